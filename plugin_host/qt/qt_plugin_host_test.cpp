// Loads the built plugin library through the Qt host, as the app does at start-up, and talks to
// it over its channels on the Qt main thread. This build has no session engines, so a start is
// refused the way the plugin refuses an unavailable engine.
#include "qt_plugin_host.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace plugin_host {
namespace {

QCoreApplication& App() {
    static int argc = 1;
    static char name[] = "qt_plugin_host_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

bool Pump(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QThread::msleep(2);
    }
    return done();
}

Envelope Call(QtPluginHost& qt, const std::string& method, const EncodableValue& args = EncodableValue()) {
    std::optional<Envelope> answer;
    qt.host().InvokeMethod("nimbrel", method, args, [&](Envelope e) { answer = std::move(e); });
    EXPECT_TRUE(Pump([&] { return answer.has_value(); })) << method;
    return answer.value_or(Envelope{});
}

const QString kPlugin = QStringLiteral(TALVORA_DIST_DIR "/nimbrel_windows_plugin.so");

TEST(QtPluginHost, LoadsThePluginAndServesItsChannelsOnTheMainThread) {
    App();
    std::optional<QtPluginHost> qt;
    qt.emplace();
    testing::internal::CaptureStdout();
    QString error;
    bool loaded = qt->loadPlugin(kPlugin, &error);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << error.toStdString();
    EXPECT_NE(out.find("[Nimbrel] Window message ID registered: "), std::string::npos) << out;
    EXPECT_NE(out.find("[Nimbrel] Window proc delegate registered successfully\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[Nimbrel] Plugin initialized\n"), std::string::npos) << out;

    EXPECT_TRUE(Call(*qt, "getCoreVersion").value == EncodableValue("Unknown"));
    EXPECT_EQ(Call(*qt, "getConnectedserverDelay", EncodableValue(EncodableMap{})).kind,
              Envelope::Kind::kNotImplemented);

    std::vector<EncodableValue> events;
    qt->host().Listen("nimbrel/status", EncodableValue(), [&](Envelope e) { events.push_back(e.value); });
    ASSERT_TRUE(Pump([&] { return !events.empty(); }));
    EXPECT_TRUE(events[0] == EncodableValue(EncodableList{"0", "0", "0", "0", "0", "DISCONNECTED"}));

    // The answer of a queued call comes back through the posted window message.
    EncodableMap args{{EncodableValue("remark"), EncodableValue("r")},
                      {EncodableValue("config"), EncodableValue(R"({"inbounds":[],"outbounds":[]})")},
                      {EncodableValue("proxy_only"), EncodableValue(true)}};
    Envelope start = Call(*qt, "startVless", EncodableValue(args));
    EXPECT_EQ(start.kind, Envelope::Kind::kError);
    EXPECT_EQ(start.error_code, "VPN_START_FAILED");
    Envelope snapshot = Call(*qt, "getProviderDebugSnapshot");
    ASSERT_TRUE(snapshot.value.Is<std::string>());
    EXPECT_EQ(snapshot.value.Get<std::string>(),
              "--- Windows Xray/tun2socks diagnostics ---\n[runtime] Starting Windows proxy-only session\n");

    Envelope stop = Call(*qt, "stopVless");
    EXPECT_TRUE(stop.value == EncodableValue(false));
    ASSERT_TRUE(Pump([&] { return events.size() >= 2; }));

    qt.reset();  // the plugin goes with the host; nothing is left to deliver
    QCoreApplication::processEvents();
}

TEST(QtPluginHost, RefusesALibraryThatIsMissingOrNoPlugin) {
    App();
    QtPluginHost qt;
    QString error;
    EXPECT_FALSE(qt.loadPlugin(QStringLiteral(TALVORA_DIST_DIR "/no_such_plugin.so"), &error));
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_FALSE(qt.loadPlugin(QStringLiteral("libz.so.1"), &error));
    EXPECT_FALSE(error.isEmpty());
}

}  // namespace
}  // namespace plugin_host
