#pragma once
// Every outside address the build knows (flag images, subscription mirrors, the relay, the
// delay-test endpoint, the direct-routing domains), pointed at loopback through the build-setting
// overrides, for tests that run the app: whatever the app fetches goes to `base`, a loopback
// HTTP server of the test's (or a closed loopback port), and never leaves the machine.
#include <QByteArray>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <utility>

namespace test_support {

inline QList<std::pair<QByteArray, QString>> loopbackSettings(const QString& base) {
    return {
        {"TALVORA_SETTING_FLAG_IMAGE_HOST", base},
        {"TALVORA_SETTING_SUB_MIRRORS", base + QStringLiteral("/mirror-a,") + base + QStringLiteral("/mirror-b")},
        {"TALVORA_SETTING_RELAY_ADDRESS", QStringLiteral("127.0.0.1")},
        {"TALVORA_SETTING_RELAY_TABLE", QStringLiteral("relayed.talvora.invalid:443")},
        {"TALVORA_SETTING_DIRECT_DOMAINS", QStringLiteral("direct.talvora.invalid")},
        {"TALVORA_SETTING_CONNECTIVITY_CHECK_URL", base + QStringLiteral("/generate_204")},
    };
}

// For this process (an app inside the test).
inline void useLoopbackSettings(const QString& base) {
    for (const auto& [name, value] : loopbackSettings(base)) qputenv(name.constData(), value.toUtf8());
}
inline void dropLoopbackSettings() {
    for (const auto& [name, value] : loopbackSettings(QString())) qunsetenv(name.constData());
}

// For an app the test starts.
inline void useLoopbackSettings(QProcessEnvironment& env, const QString& base) {
    for (const auto& [name, value] : loopbackSettings(base)) env.insert(QString::fromLatin1(name), value);
}

}  // namespace test_support
