// Starts the real talvora_app from the install folder and reads its standard output: the
// plugin beside it is loaded and registered before the window comes up. The app is stopped as
// soon as the plugin's start-up lines are seen, long before it would do anything else.
#include "tests/support/loopback_settings.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

TEST(AppStartup, LoadsTheNativePluginFromBesideTheExecutable) {
    static int argc = 1;
    static char name[] = "app_startup_test";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path());
    env.insert(QStringLiteral("APPDATA"), home.path());
    env.insert(QStringLiteral("STANDIN_ROOT"), home.path());
    test_support::useLoopbackSettings(env, QStringLiteral("http://127.0.0.1:1"));  // nothing listens there
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProgram(QStringLiteral(TALVORA_DIST_DIR "/talvora_app"));
    process.start();
    ASSERT_TRUE(process.waitForStarted(30000)) << process.errorString().toStdString();

    QByteArray out;
    while (!out.contains("[Nimbrel] Plugin initialized\n") && process.state() == QProcess::Running) {
        process.waitForReadyRead(1000);
        out += process.readAllStandardOutput();
        if (out.size() > (1 << 20)) break;
    }
    out += process.readAllStandardOutput();
    process.kill();
    process.waitForFinished(30000);

    const std::string text = out.toStdString();
    EXPECT_NE(text.find("[Nimbrel] Main window handle obtained: "), std::string::npos) << text;
    EXPECT_NE(text.find("[Nimbrel] Window message ID registered: "), std::string::npos) << text;
    EXPECT_NE(text.find("[Nimbrel] Window proc delegate registered successfully\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[Nimbrel] Plugin initialized\n"), std::string::npos) << text;
}

}  // namespace
