// GoogleTest entry point for app tests: runs every test inside a QGuiApplication so coroutines,
// timers, sockets and processes have their event loop. Without a display the offscreen platform
// is used. Settings are redirected to a private temporary folder. A program whose every case
// skipped reports "skipped", not "passed" (gtest_run.h).
#include "base/build_settings.h"

#include <QGuiApplication>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include "tests/support/gtest_run.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    // Tests point the update servers and the accepted publishers at their own (the shipped
    // program never takes these from its environment).
    build_settings::allowTrustOverrides();
    // A window opened by a test checks for updates a few seconds in: never at the build's servers
    // (not even a name lookup), only where a test points it.
    if (qEnvironmentVariableIsEmpty("TALVORA_SETTING_UPDATE_BASES"))
        qputenv("TALVORA_SETTING_UPDATE_BASES", "http://127.0.0.1:9,http://127.0.0.1:9");
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("TalvoraTest"));
    QGuiApplication::setApplicationName(QStringLiteral("Talvora-VPN-test"));
    ::testing::InitGoogleTest(&argc, argv);
    return talvora_test::RunAllTests(argv[0]);
}
