// End to end with real processes on loopback: a vmess link to a V2Ray server, the bridge
// starting the stand-in core, the per-user proxy in the stand-in hive, a request through the
// core's HTTP inbound, and the way back to the user's own proxy.
#include "core/app_controller.h"
#include "ui/navigator.h"
#include "update/updater.h"
#include "win_vpn/win_vless.h"

#include "support/loopback_v2ray.h"
#include "support/signed_pe.h"
#include "support/standin_env.h"
#include "support/test_http_server.h"
#include "support/win_vless_access.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using standin::hive::Value;
using test_support::ProxyValues;
using test_support::VmessServer;
using test_support::waitForPort;
using test_support::WebServer;
using Access = WinVlessTestAccess;

namespace {

using Json = nlohmann::ordered_json;

// GET through the core's HTTP inbound; the body, or an error text.
QString getThroughCore(const QString& url) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), WinVless::kHttpPort));
    QNetworkRequest request{QUrl(url)};
    // A transfer that stalls for 10 seconds is aborted, which also finishes the reply, so the wait
    // below ends. The caller then gets an "error: ..." text, which shows up in the failed
    // comparison.
    request.setTransferTimeout(10000);
    QNetworkReply* reply = manager.get(request);
    QCoro::waitFor(qCoro(reply).waitForFinished());
    const QString out = reply->error() == QNetworkReply::NoError ? QString::fromUtf8(reply->readAll())
                                                                 : QStringLiteral("error: ") + reply->errorString();
    delete reply;
    return out;
}

// The tests compare whole lists of these states, so a missing, repeated or reordered notification
// fails them just as a wrong text does.
const QString kConnecting = QStringLiteral("CONNECTING"), kConnected = QStringLiteral("CONNECTED"),
              kDisconnected = QStringLiteral("DISCONNECTED");

// Takes one bridge through three rounds: start and stop, start and a core that ends by itself, and
// two starts in a row. The user's proxy is written once, so each round must restore it for the
// next check to hold.
TEST(ConnectEndToEnd, VmessThroughTheCoreAndBackToTheUsersProxy) {
    test_support::StandinEnv env;
    qputenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL", "http://check.talvora.invalid/generate_204");
    WebServer web;
    VmessServer server(env.path(), web.port());
    ASSERT_TRUE(waitForPort(server.port, server.process)) << server.process.readAll().toStdString();

    test_support::writeProxy(test_support::corporateProxy());
    // Declared before the bridge that gets its listener, so the log is still there when the bridge
    // is destroyed.
    test_support::StatusLog log;
    WinVless bridge(log.listener(), {QStringLiteral(TALVORA_DIST_DIR)});
    QCoro::waitFor(bridge.initializeVless());

    const WinParsed parsed = WinVless::parse(server.link());
    EXPECT_EQ(parsed.remark, QStringLiteral("E2E"));
    ASSERT_EQ(test_support::errorOf(bridge.startVless(parsed.config, parsed.remark)), QString())
        << bridge.logTail().toStdString();
    EXPECT_EQ(log.states, (QStringList{kConnecting, kConnected}));
    // Proxy switched on, its address, and the bypass list. The address is written out here, while
    // getThroughCore takes the port from WinVless::kHttpPort, so a change of port has to be made
    // in both.
    EXPECT_EQ(test_support::readProxy(), (ProxyValues{Value::dword(1), Value::sz("127.0.0.1:29809"),
                                                      Value::sz(WinVless::kBypassList.toStdString())}));
    EXPECT_EQ(QCoro::waitFor(bridge.getProviderDebugSnapshot()), kConnected);

    // A name the client never resolves: it travels through the vmess server, whose only way
    // out is the loopback web server.
    EXPECT_EQ(getThroughCore(QStringLiteral("http://e2e.talvora.invalid/hello")), QStringLiteral("talvora-e2e"));
    // The body alone would not show which name was asked for. The host recorded by the web server
    // shows that the name arrived unresolved at the far end.
    EXPECT_TRUE(web.hosts.contains(QStringLiteral("e2e.talvora.invalid"))) << web.hosts.join(u',').toStdString();
    // A measured delay is at least 1 while connected; the same call gives -1 once the bridge is
    // stopped, as checked below.
    EXPECT_GE(QCoro::waitFor(bridge.getConnectedServerDelay()), 1);

    QCoro::waitFor(bridge.stopVless());
    EXPECT_EQ(log.states, (QStringList{kConnecting, kConnected, kDisconnected}));
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_EQ(QCoro::waitFor(bridge.getProviderDebugSnapshot()), kDisconnected);
    EXPECT_EQ(QCoro::waitFor(bridge.getConnectedServerDelay()), -1);

    // Connected again, the core then ends by itself: one "DISCONNECTED" and the user's proxy back.
    log.states.clear();
    ASSERT_EQ(test_support::errorOf(bridge.startVless(parsed.config)), QString());
    ASSERT_EQ(log.states, (QStringList{kConnecting, kConnected}));
    QCoro::waitFor(Access::freePorts(bridge));  // ends the core, as a crash would
    // Nothing here awaits the end of the core, so the log is polled for its third state, for at
    // most 100 × 50 ms = 5 seconds.
    for (int i = 0; i < 100 && log.states.size() < 3; ++i) QCoro::waitFor(QCoro::sleepFor(50ms));
    // The third state alone does not show that the bridge has finished. Its background work is
    // awaited first, so that the proxy is read afterwards and a second "DISCONNECTED" would be in
    // the list.
    QCoro::waitFor(Access::backgroundSettled(bridge));
    EXPECT_EQ(log.states, (QStringList{kConnecting, kConnected, kDisconnected}));
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());

    // A start over a running core stops it first.
    log.states.clear();
    ASSERT_EQ(test_support::errorOf(bridge.startVless(parsed.config)), QString());
    ASSERT_EQ(test_support::errorOf(bridge.startVless(parsed.config)), QString());
    EXPECT_EQ(log.states, (QStringList{kConnecting, kConnected, kDisconnected, kConnecting, kConnected}));
    QCoro::waitFor(bridge.stopVless());
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    qunsetenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL");
}

}  // namespace

namespace {

// The controller over the real bridge: the stand-in core, the reg stand-in and a loopback V2Ray server.
struct ControllerOverCore {
    // The order of the members matters: `server` and `prefs` are built from `env`, and `server`
    // also from `web`.
    test_support::StandinEnv env;
    WebServer web;
    VmessServer server{env.path(), web.port()};
    QString prefs = env.path() + QStringLiteral("/prefs.json");
    std::unique_ptr<AppController> c;

    ControllerOverCore() {
        qputenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL", "http://check.talvora.invalid/generate_204");
        // Fills the file that platformStore opens below, with the same path and format. The two
        // links, one per line, become the two servers the tests count on, and sync() writes them
        // out before the controller reads the file.
        QSettings seed(prefs, KV::jsonSettingsFormat());
        seed.setValue(QStringLiteral("cache"),
                      server.link(QStringLiteral("Первый")) + u'\n' + server.link(QStringLiteral("Второй")));
        seed.setValue(QStringLiteral("pingOnStart"), false);
        seed.sync();
        AppControllerOptions o;
        // Each call opens a new QSettings on the same file. The lambda keeps `this`, so it must
        // not be called after the struct is gone; the destructor destroys the controller first.
        o.kvOptions.platformStore = [this] { return std::make_unique<QSettings>(prefs, KV::jsonSettingsFormat()); };
        o.bridgeFactory = [](VpnBridge::Listener l) {
            return std::make_unique<WinVless>(std::move(l), WinVless::Options{QStringLiteral(TALVORA_DIST_DIR)});
        };
        c = std::make_unique<AppController>(o);
        QCoro::waitFor(c->init());
    }
    ~ControllerOverCore() {
        QCoro::waitFor(c->shutdown());
        c.reset();
        qunsetenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL");
    }
    // A constructor cannot hold a fatal gtest assertion, so each test asserts this itself before
    // it connects.
    bool ready() { return waitForPort(server.port, server.process); }
};

// Switches servers while connected and checks each state on the way, then disconnects. A switch
// has to pass through off, not jump from one server to the other.
TEST(ControllerEndToEnd, ToggleSwitchAndBackToTheUsersProxy) {
    ControllerOverCore t;
    ASSERT_TRUE(t.ready()) << t.server.process.readAll().toStdString();
    ASSERT_EQ(t.c->servers().size(), 2);
    test_support::writeProxy(test_support::corporateProxy());

    QCoro::waitFor(t.c->toggle());
    ASSERT_EQ(t.c->state(), VpnState::on) << t.c->error().value_or(QString()).toStdString();
    EXPECT_EQ(test_support::readProxy().server, Value::sz("127.0.0.1:29809"));
    EXPECT_EQ(getThroughCore(QStringLiteral("http://e2e.talvora.invalid/one")), QStringLiteral("talvora-e2e"));

    QList<VpnState> states{t.c->state()};
    // Disconnected before `states` goes: stopping at the end still notifies.
    const QMetaObject::Connection recording = QObject::connect(t.c.get(), &AppController::changed, t.c.get(), [&] {
        // `changed` can also fire when the state is the same, so a repeat of the last entry is
        // dropped. The list starts with `on` and grows only by transitions.
        if (states.isEmpty() || states.last() != t.c->state()) states << t.c->state();
    });
    t.c->select(1);
    // Counts the event lines made of one word followed by "время: стоп ". select() is not awaited,
    // so the first such line marks the end of the switch, waited for up to 600 × 50 ms = 30
    // seconds.
    auto timed = [&] { return t.c->events().filter(QRegularExpression(QStringLiteral("^\\S+ время: стоп "))).size(); };
    for (int i = 0; i < 600 && timed() == 0; ++i) QCoro::waitFor(QCoro::sleepFor(50ms));
    EXPECT_EQ(states, (QList<VpnState>{VpnState::on, VpnState::disconnecting, VpnState::off, VpnState::connecting,
                                       VpnState::on}));
    EXPECT_EQ(timed(), 1);
    EXPECT_EQ(t.c->state(), VpnState::on);
    EXPECT_EQ(getThroughCore(QStringLiteral("http://e2e.talvora.invalid/two")), QStringLiteral("talvora-e2e"));
    // Lets a running ping finish, for up to 5 seconds, before the recording ends and the next
    // toggle disconnects.
    for (int i = 0; i < 100 && t.c->pinging(); ++i) QCoro::waitFor(QCoro::sleepFor(50ms));
    QObject::disconnect(recording);

    QCoro::waitFor(t.c->toggle());
    for (int i = 0; i < 100 && t.c->state() != VpnState::off; ++i) QCoro::waitFor(QCoro::sleepFor(50ms));
    EXPECT_EQ(t.c->state(), VpnState::off);
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_FALSE(t.c->error().has_value());
    QCoro::waitFor(QCoro::sleepFor(1600ms));  // the stop's confirmation runs out while this test still owns it
}

TEST(ControllerEndToEnd, RulesTheCoreRefusesAreDroppedForOneRetry) {
    qputenv("TALVORA_SETTING_DIRECT_DOMAINS", "refused.talvora.invalid");
    qputenv("STANDIN_XRAY_REFUSE", "domain:refused.talvora.invalid");
    {
        // The inner scope shuts down the controller and its core before the variables are unset.
        ControllerOverCore t;
        ASSERT_TRUE(t.ready());
        QCoro::waitFor(t.c->toggle());
        EXPECT_EQ(t.c->state(), VpnState::on) << t.c->error().value_or(QString()).toStdString();
        EXPECT_FALSE(t.c->error().has_value());
        const QStringList refused =
            t.c->events().filter(QRegularExpression(QStringLiteral("^правила сайтов отклонены: ")));
        // Exactly one refusal is logged, although the connection ends up on and no error is shown.
        // The event line is thus the only trace of the failed first start, and it must carry the
        // core's own message.
        ASSERT_EQ(refused.size(), 1);
        EXPECT_TRUE(refused[0].contains(QStringLiteral("xray не запустился: "))) << refused[0].toStdString();
        EXPECT_TRUE(refused[0].contains(QStringLiteral("refused: domain:refused.talvora.invalid")));
        EXPECT_EQ(getThroughCore(QStringLiteral("http://e2e.talvora.invalid/plain")), QStringLiteral("talvora-e2e"));
    }
    qunsetenv("STANDIN_XRAY_REFUSE");
    qunsetenv("TALVORA_SETTING_DIRECT_DOMAINS");
}

}  // namespace

namespace {

// The update's hand-off over the real bridge: by the time the installer is started, the core is
// gone from its ports and the user's own proxy is back.
TEST(ControllerEndToEnd, TheInstallerStartsOnlyOnceTheCoreIsStoppedAndTheProxyRestored) {
    test_support::TestSigners signers;
    ASSERT_TRUE(signers.ok()) << signers.log().toStdString();
    const QByteArray installer =
        signers.sign(test_support::standInInstaller(QStringLiteral("newer")), QStringLiteral("publisher"));
    ASSERT_GE(installer.size(), 1000000);
    // The installer above is signed by a signer made for this run, so the expected publisher and
    // the CA file are set to match it before the updater is built.
    qputenv("TALVORA_SETTING_UPDATE_PUBLISHERS", signers.fingerprint(QStringLiteral("publisher")).toUtf8());
    qputenv("TALVORA_SETTING_UPDATE_CA_FILE", signers.caFile().toUtf8());
    TestHttpServer updates;
    updates.on("/static/version.json", {200, {}, R"({"build": 54})", 0});
    updates.on("/static/Talvora-VPN-Setup.exe", {200, {}, installer, 0});
    {
        ControllerOverCore t;
        ASSERT_TRUE(t.ready()) << t.server.process.readAll().toStdString();
        test_support::writeProxy(test_support::corporateProxy());
        QCoro::waitFor(t.c->toggle());
        ASSERT_EQ(t.c->state(), VpnState::on) << t.c->error().value_or(QString()).toStdString();

        update::UpdaterOptions o;
        o.prompt = &appNavigator();
        // Only the first address has a server of this test behind it, so the update must succeed
        // although the second one gives nothing.
        o.bases = {QStringLiteral("http://127.0.0.1:%1").arg(updates.port()), QStringLiteral("http://127.0.0.1:9")};
        QTemporaryDir dir;
        o.downloadFolder = dir.path();
        // Returns the shutdown's task, so the updater can wait for it. The fixture's destructor
        // calls shutdown() again, so a second call has to be harmless.
        o.stopCore = [&t] { return t.c->shutdown(); };
        QStringList launched;
        QByteArray launchedBytes;
        std::optional<ProxyValues> proxyAtLaunch;
        // Starts as true, so the check at the end also fails if the launcher is never called.
        bool coreListening = true;
        o.launcher.unavailable = [] { return QString(); };
        // Stands in for running the installer. Proxy and port are read inside the call because
        // their state at this very moment is what is tested; read after startUpdate(), they would
        // also look right if the stop came too late.
        o.launcher.start = [&](const QString& path, const QStringList& args) {
            launched = QStringList{path} + args;
            QFile file(path);
            if (file.open(QIODevice::ReadOnly)) launchedBytes = file.readAll();
            proxyAtLaunch = test_support::readProxy();
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, WinVless::kSocksPort);
            coreListening = probe.waitForConnected(300);
            return QString();
        };
        std::optional<int> exitCode;
        // Records the code instead of ending the test process.
        o.exit = [&](int code) { exitCode = code; };
        update::Updater u(o);

        appNavigator().attach();
        ASSERT_TRUE(QCoro::waitFor(u.fetchUpdate()).has_value());
        QCoro::waitFor(u.startUpdate());
        appNavigator().detach();

        // The installer's path and three switches; the path is left out of the next comparison
        // because it lies in a temporary folder.
        ASSERT_EQ(launched.size(), 4);
        EXPECT_EQ(launched.mid(1), (QStringList{QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                                QStringLiteral("/CLOSEAPPLICATIONS")}));
        // Compared as a plain condition, so a mismatch does not print two arrays of a megabyte or
        // more.
        EXPECT_TRUE(launchedBytes == installer);
        EXPECT_EQ(proxyAtLaunch, test_support::corporateProxy());
        EXPECT_FALSE(coreListening);
        EXPECT_EQ(exitCode, 0);
    }
    qunsetenv("TALVORA_SETTING_UPDATE_PUBLISHERS");
    qunsetenv("TALVORA_SETTING_UPDATE_CA_FILE");
}

}  // namespace
