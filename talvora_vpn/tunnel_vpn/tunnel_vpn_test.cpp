// The full-tunnel bridge: the configuration it hands the plugin, its reading of the plugin's
// status stream, the choice between the app's own bridge and the tunnel, and the real plugin
// loaded in this process the way the app loads it.
#include "tunnel_vpn/mode_bridge.h"
#include "tunnel_vpn/plugin_bridge.h"

#include "base/app_error.h"
#include "core/connection_control.h"
#include "plugin_host/qt/qt_plugin_host.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/privileged.h"
#include "win_vpn/win_vless.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>
#include <unistd.h>

using plugin_host::EncodableList;
using plugin_host::EncodableValue;
using Json = nlohmann::ordered_json;

namespace {

// The error text a task ends with ("" when it succeeds). Waiting on a failing task directly
// never returns with this QCoro: its failure stays inside the waiting coroutine.
template <typename T>
QCoro::Task<QString> failureOf(QCoro::Task<T> task) {
    // The await sits inside the try so that a failure is caught in this coroutine and leaves it as
    // an ordinary value. Exceptions not derived from std::exception still escape.
    try {
        co_await std::move(task);
    } catch (const std::exception& e) {
        co_return errorText(e);
    }
    co_return QString();
}

// Tasks can only be moved, so the caller's task is handed over whole. waitFor then runs the event
// loop until the wrapper ends, which it does for success and failure alike.
template <typename T>
QString failure(QCoro::Task<T> task) {
    return QCoro::waitFor(failureOf(std::move(task)));
}

const QString kLink =
    QStringLiteral("vless://0e4cf1c1-45a4-4b7e-9f0e-2b8b6d9c2020@10.20.0.2:443?type=tcp&security=none#Tunnel");

// Both texts are compared as ordered JSON, where objects are equal only when their keys also stand
// in the same order. Reordering the app's settings would therefore fail this test as surely as
// changing them.
TEST(TunnelConfig, KeepsOnlyTheSocksInboundOfTheAppsConfiguration) {
    const QString app = WinVless::parse(kLink).config;
    // The run without direct rules gives the last check its meaning: "domain:ru" must be absent
    // there and present in the second run, so the reduction can neither add the rules nor drop
    // them.
    for (const bool bypassRu : {false, true}) {
        const QString given = bypassRu ? ConnectionControl::_withDirectRules(app) : app;
        const Json before = Json::parse(given.toStdString());
        const Json after = Json::parse(PluginBridge::tunnelConfig(given).toStdString());
        // This has to end the test on failure, because indexing a constant JSON array past its end
        // is undefined.
        ASSERT_EQ(after["inbounds"].size(), 1u) << bypassRu;
        EXPECT_EQ(after["inbounds"][0]["protocol"], "socks");
        EXPECT_EQ(after["inbounds"][0]["port"], WinVless::kSocksPort);
        EXPECT_EQ(after["inbounds"][0]["listen"], "127.0.0.1");
        // Everything else, the direct rules with it, is the app's own.
        Json rest = after, beforeRest = before;
        rest.erase("inbounds");
        beforeRest.erase("inbounds");
        EXPECT_EQ(rest, beforeRest) << bypassRu;
        // The search covers the whole text, not just the inbounds: a rule or outbound that still
        // mentioned the HTTP port would fail too, as would the same digits inside a longer number.
        EXPECT_EQ(after.dump().find(std::to_string(WinVless::kHttpPort)), std::string::npos);
        EXPECT_EQ(bypassRu, after.dump().find("domain:ru") != std::string::npos);
    }
}

TEST(TunnelConfig, RefusesWhatHasNoSingleSocksInbound) {
    // Each text breaks one condition: it does not parse, its top level is no object, the inbounds
    // are missing or no array, none is SOCKS, two are, or the entries are no objects. The error
    // must be an AppError each time; a JSON library exception that slipped through would fail the
    // check.
    const char* refused[] = {
        "not json",
        "[]",
        R"({"outbounds":[]})",
        R"({"inbounds":{}})",
        R"({"inbounds":[{"protocol":"http","port":1}]})",
        R"({"inbounds":[{"protocol":"socks","port":1},{"protocol":"socks","port":2}]})",
        R"({"inbounds":[7,"socks"]})",
    };
    for (const char* config : refused)
        EXPECT_THROW(PluginBridge::tunnelConfig(QString::fromUtf8(config)), AppError) << config;
    // The brackets balance, so this is well-formed JSON nested 400 levels deep. It must end in the
    // same AppError, not in exhausted stack or another exception.
    const QString deep = QString(400, u'[') + QString(400, u']');
    EXPECT_THROW(PluginBridge::tunnelConfig(deep), AppError);
}

EncodableValue statusList(std::initializer_list<const char*> items) {
    EncodableList list;
    for (const char* item : items) list.emplace_back(std::string(item));
    return EncodableValue(std::move(list));
}

TEST(TunnelStatus, ThePluginsListReadsAsTheAppsStatuses) {
    // A case without a state expects the event to be dropped; its speeds and blocked flag are then
    // not looked at.
    struct Case {
        const char* what;
        EncodableValue event;
        bool starting;
        std::optional<QString> state;
        double up, down;
        bool blocked;
    };
    // In the first row the per-second speeds are 300 and 4000 and the totals 9000 and 80000, all
    // different, so reading the wrong position shows. The two CONNECTING rows differ only in
    // `starting`, which alone decides `blocked`. Texts such as "-5" and "x" become 0 and keep the
    // event, while items that are not texts at all discard it.
    const Case cases[] = {
        {"connected with the last second's speeds", statusList({"12", "300", "4000", "9000", "80000", "CONNECTED"}),
         false, QStringLiteral("CONNECTED"), 300, 4000, false},
        {"disconnected", statusList({"0", "0", "0", "0", "0", "DISCONNECTED"}), false, QStringLiteral("DISCONNECTED"), 0,
         0, false},
        {"filters without a session during our start", statusList({"1", "0", "0", "0", "0", "CONNECTING"}), true,
         QStringLiteral("CONNECTING"), 0, 0, false},
        {"filters without a session at any other time", statusList({"1", "0", "0", "0", "0", "CONNECTING"}), false,
         QStringLiteral("CONNECTING"), 0, 0, true},
        {"counters that are no whole numbers count as none", statusList({"1", "-5", "x", "0", "0", "CONNECTED"}), false,
         QStringLiteral("CONNECTED"), 0, 0, false},
        {"an unknown state", statusList({"0", "0", "0", "0", "0", "EXPLODED"}), false, std::nullopt, 0, 0, false},
        {"too short", statusList({"0", "CONNECTED"}), false, std::nullopt, 0, 0, false},
        {"not texts", EncodableValue(EncodableList{EncodableValue(1), EncodableValue(2), EncodableValue(3),
                                                   EncodableValue(4), EncodableValue(5), EncodableValue("CONNECTED")}),
         false, std::nullopt, 0, 0, false},
        {"the stream's end", EncodableValue(), false, std::nullopt, 0, 0, false},
    };
    for (const Case& c : cases) {
        const auto status = PluginBridge::statusOf(c.event, c.starting);
        // After this check either both optionals hold a value or neither does, so the next line's
        // skip is enough to make the dereferences below valid.
        ASSERT_EQ(status.has_value(), c.state.has_value()) << c.what;
        if (!status) continue;
        EXPECT_EQ(status->state, *c.state) << c.what;
        EXPECT_EQ(status->connectionState.name, c.state->toLower()) << c.what;
        EXPECT_EQ(status->uploadSpeed, c.up) << c.what;
        EXPECT_EQ(status->downloadSpeed, c.down) << c.what;
        EXPECT_EQ(status->blocked, c.blocked) << c.what;
        // The controller reads the state and its lowercase name together, so the pair is also put
        // through its own mapping. The checks above do not stop the test, so a mismatch there
        // still shows here whether the controller would notice it.
        EXPECT_EQ(ConnectionControl::_mapState(status->state, status->connectionState.name),
                  ConnectionControl::_mapState(*c.state, c.state->toLower()))
            << c.what;
    }
}

// A mode bridge over two fakes; `dir` holds the tunnel's programs when they are "bundled".
struct Modes {
    QTemporaryDir dir;
    // Declared before the bridge and so destroyed after it: a status sent while the bridge goes
    // down still finds the list.
    QList<WinStatus> seen;
    // Borrowed pointers, null until the bridge runs the matching factory and valid only while it
    // keeps the fake it was given.
    FakeBridge* proxy = nullptr;
    FakeBridge* tunnel = nullptr;
    std::unique_ptr<ModeBridge> bridge;

    // The lambdas hold `this`, so the object must stay where it was built.
    Modes() {
        bridge = std::make_unique<ModeBridge>(
            [this](const WinStatus& s) { seen << s; },
            [this](VpnBridge::Listener l) {
                // The raw pointer is taken before the return, which gives the ownership away.
                auto b = std::make_unique<FakeBridge>(std::move(l));
                proxy = b.get();
                return b;
            },
            [this](VpnBridge::Listener l) {
                auto b = std::make_unique<FakeBridge>(std::move(l));
                tunnel = b.get();
                return b;
            },
            ModeBridge::Options{dir.path(), {QStringLiteral("xray"), QStringLiteral("tun2socks")}});
    }
    // For "xray/xray" the parent directory is made first, since opening a file does not create its
    // directories. The file stays empty: the refusal test below shows that its presence is enough.
    void bundle(const QString& relative) {
        QDir(dir.path()).mkpath(QFileInfo(relative).path());
        QFile f(dir.filePath(relative));
        f.open(QIODevice::WriteOnly);
    }
    // A blocked status gets a "!" after its state, so one list comparison checks order, state and
    // protection together.
    QStringList states() const {
        QStringList out;
        for (const WinStatus& s : seen) out << s.state + (s.blocked ? QStringLiteral("!") : QString());
        return out;
    }
};

TEST(ModeBridge, EachCallGoesToTheChosenBridgeAndOnlyItsStatusesCount) {
    Modes m;
    // Initialization reaches both bridges before a mode is chosen, so the tunnel can already
    // report leftover protection while the proxy is in use.
    QCoro::waitFor(m.bridge->initializeVless());
    EXPECT_EQ(m.proxy->calls, QStringList{QStringLiteral("initializeVless")});
    EXPECT_EQ(m.tunnel->calls, QStringList{QStringLiteral("initializeVless")});

    QCoro::waitFor(m.bridge->startVless(QStringLiteral("{}")));
    QCoro::waitFor(m.bridge->stopVless());
    // The three are initializeVless, startVless and stopVless; the filter leaves out other calls
    // the mode bridge may make.
    EXPECT_EQ(m.proxy->calls.filter(QStringLiteral("Vless")).size(), 3);
    EXPECT_EQ(m.states(), (QStringList{"CONNECTING", "CONNECTED", "DISCONNECTED"}));
    // The tunnel's ordinary statuses are not the connection's while the proxy mode is chosen;
    // protection without a session is, and so is its end.
    m.seen.clear();
    m.tunnel->emitStatus(QStringLiteral("CONNECTED"));
    // Sent straight to the listener because the blocked flag has to be set on the status itself.
    WinStatus blocked = WinStatus::of(QStringLiteral("CONNECTING"));
    blocked.blocked = true;
    m.tunnel->listener(blocked);
    m.tunnel->emitStatus(QStringLiteral("DISCONNECTED"));
    // Of the four tunnel statuses two get through: CONNECTED is dropped, the blocked one passes,
    // the first DISCONNECTED passes because it ends that protection, and this repeat is dropped
    // because nothing is left to end.
    m.tunnel->emitStatus(QStringLiteral("DISCONNECTED"));
    EXPECT_EQ(m.states(), (QStringList{"CONNECTING!", "DISCONNECTED"}));

    m.bridge->setFullTunnel(true);
    EXPECT_TRUE(m.bridge->fullTunnel());
    m.seen.clear();
    m.tunnel->tunnelLog = QStringLiteral("plugin log");
    m.tunnel->full = true;
    QCoro::waitFor(m.bridge->startVless(QStringLiteral("{}")));
    // With the tunnel chosen the roles turn round, and the proxy's status must not end the
    // tunnel's connection.
    m.proxy->emitStatus(QStringLiteral("DISCONNECTED"));
    EXPECT_EQ(m.states(), (QStringList{"CONNECTING", "CONNECTED"}));
    EXPECT_EQ(m.tunnel->startedConfigs.size(), 1);
    // Still the one start from the proxy part above, so the second start did not go to both
    // bridges.
    EXPECT_EQ(m.proxy->startedConfigs.size(), 1);
    EXPECT_EQ(QCoro::waitFor(m.bridge->tunnelDiagnostics()), QStringLiteral("plugin log"));
    // "Снять защиту" stops the tunnel whatever the mode.
    m.bridge->setFullTunnel(false);
    // Cleared so that the comparison below sees only what releasing the protection calls.
    m.tunnel->calls.clear();
    QCoro::waitFor(m.bridge->releaseProtection());
    EXPECT_EQ(m.tunnel->calls, QStringList{QStringLiteral("stopVless")});
    // The fake still holds its log text; the answer is empty because the proxy mode is chosen.
    EXPECT_TRUE(QCoro::waitFor(m.bridge->tunnelDiagnostics()).isEmpty());
}

// The refusals come in a fixed order: missing programs in the order of the options, one per
// answer, and the rights only once both files exist. Each step removes one obstacle and expects
// the next.
TEST(ModeBridge, RefusesTheTunnelWithoutItsProgramsOrRights) {
    Modes m;
    EXPECT_EQ(QCoro::waitFor(m.bridge->fullTunnelRefusal()),
              std::optional<QString>(QStringLiteral("Не найдена программа туннеля: xray")));
    m.bundle(QStringLiteral("xray/xray"));
    EXPECT_EQ(QCoro::waitFor(m.bridge->fullTunnelRefusal()),
              std::optional<QString>(QStringLiteral("Не найдена программа туннеля: tun2socks")));
    m.bundle(QStringLiteral("tun2socks"));
    m.tunnel->permission = false;
    EXPECT_EQ(QCoro::waitFor(m.bridge->fullTunnelRefusal()),
              std::optional<QString>(
                  QStringLiteral("Нужны права администратора: запустите Talvora-VPN от имени администратора")));
    m.tunnel->permission = true;
    EXPECT_EQ(QCoro::waitFor(m.bridge->fullTunnelRefusal()), std::nullopt);
}

TEST(PluginBridge, WithoutThePluginEveryCallSaysSo) {
    QList<WinStatus> seen;
    PluginBridge bridge(nullptr, [&](const WinStatus& s) { seen << s; });
    EXPECT_EQ(failure(bridge.initializeVless()), QStringLiteral("модуль полного туннеля не загружен"));
    EXPECT_EQ(failure(bridge.requestPermission()), QStringLiteral("модуль полного туннеля не загружен"));
    EXPECT_EQ(failure(bridge.startVless(WinVless::parse(kLink).config)),
              QStringLiteral("модуль полного туннеля не загружен"));
    // Unlike the calls above, the delay reports its failure as -1 and stopping succeeds, so both
    // can be waited on directly.
    EXPECT_EQ(QCoro::waitFor(bridge.getConnectedServerDelay()), -1);
    QCoro::waitFor(bridge.stopVless());  // nothing runs, nothing to stop
    EXPECT_TRUE(seen.isEmpty());
}

// The plugin the app ships, loaded through the app's host. As root the test first moves to a
// network namespace of its own, so the plugin's look at the firewall never sees the host's.
TEST(PluginBridge, SpeaksToTheLoadedPluginOverItsChannels) {
    // unshare moves only the calling thread, and threads started later inherit its namespace, so
    // this must come before the plugin is loaded. The process does not move back afterwards.
    if (::geteuid() == 0) {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";
    }
    // Nothing of the tunnel is bundled beside this program: a start is refused before it acts.
    const QString here = QCoreApplication::applicationDirPath();
    // A hard stop, because with the program present the start further down might really change the
    // machine's network.
    ASSERT_FALSE(QFileInfo::exists(here + QStringLiteral("/tun2socks")));

    plugin_host::QtPluginHost host;
    QString error;
    ASSERT_TRUE(host.loadPlugin(QStringLiteral(TALVORA_DIST_DIR "/nimbrel_windows_plugin.so"), &error))
        << error.toStdString();
    // The list and the host are declared outside the inner block so that both outlive the bridge,
    // which refers to them until it is destroyed.
    QList<WinStatus> seen;
    {
        PluginBridge bridge(&host.host(), [&](const WinStatus& s) { seen << s; });
        QCoro::waitFor(bridge.initializeVless(QStringLiteral("ru.talvora.vpn")));
        // The first status arrives through the event loop, after initialization has returned. The
        // wait is bounded to 500 passes of up to 10 ms, about 5 seconds, so a silent plugin fails
        // the next check instead of hanging the test.
        for (int i = 0; i < 500 && seen.isEmpty(); ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ASSERT_FALSE(seen.isEmpty());
        EXPECT_EQ(seen[0].state, QStringLiteral("DISCONNECTED"));

        EXPECT_EQ(QCoro::waitFor(bridge.requestPermission()), ::geteuid() == 0);
        EXPECT_FALSE(QCoro::waitFor(bridge.getCoreVersion()).isEmpty());
        EXPECT_EQ(QCoro::waitFor(bridge.getConnectedServerDelay()), -1);
        EXPECT_EQ(QCoro::waitFor(bridge.getServerDelay(WinVless::parse(kLink).config, QStringLiteral("http://127.0.0.1:9/"))), -1);

        const QString refused = failure(bridge.startVless(WinVless::parse(kLink).config, QStringLiteral("Tunnel")));
        // Only the error code at the front is compared; the reason after it is left open and
        // printed on failure.
        EXPECT_TRUE(refused.startsWith(QStringLiteral("VPN_START_FAILED: "))) << refused.toStdString();
        const QString snapshot = QCoro::waitFor(bridge.getProviderDebugSnapshot());
        EXPECT_TRUE(snapshot.contains(QStringLiteral("Starting Windows VPN session"))) << snapshot.toStdString();
        // Equality also requires that asking for the snapshot adds no line to it.
        EXPECT_EQ(QCoro::waitFor(bridge.tunnelDiagnostics()), snapshot);
        // Stopping after a refused start must succeed although no session exists, and the failure
        // must still be in the log tail afterwards.
        QCoro::waitFor(bridge.stopVless());
        EXPECT_TRUE(bridge.logTail().contains(QStringLiteral("start failed: VPN_START_FAILED")));
    }
    // Checked after the bridge is gone, so statuses sent during its destruction count as well. The
    // refused start must at no point have looked like a blocked network.
    for (const WinStatus& s : seen) EXPECT_FALSE(s.blocked) << s.state.toStdString();
    EXPECT_EQ(seen.last().state, QStringLiteral("DISCONNECTED"));
}

}  // namespace
