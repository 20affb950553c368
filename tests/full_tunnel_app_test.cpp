// The installed app's full tunnel as a person uses it, between two network namespaces the test
// makes (never the host's): the app runs as root inside a "client" namespace (a machine with one
// underlay link and a default route), on a virtual X display, driven by real pointer input; a
// "server" namespace holds a V2Ray VLESS server, a web server that notes who connects, and the
// DNS server the tunnel's core asks. A leak watcher in the server namespace counts every packet
// that arrives from the client outside the tunnel's one connection to the VLESS server.
#include "tests/support/app_driver.h"
#include "tests/support/loopback_settings.h"
#include "tests/support/dns_message.h"
#include "tests/support/privileged.h"
#include "tests/support/tun_harness.h"
#include "tests/support/underlay_namespaces.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace {

using test_support::App;
using test_support::waitUntil;
using Json = nlohmann::ordered_json;

// Public-looking addresses that exist only in the server namespace: the app's configuration sends
// private and documentation ranges ("geoip:private") straight out, never through the proxy.
constexpr const char* kServer = "45.90.28.10";  // the VLESS server, whose exit is this address
constexpr const char* kWeb = "45.90.28.20";     // the web server (80)
constexpr const char* kUpstreamDns = "1.1.1.1";  // where the tunnel's core sends the lookups
constexpr const char* kClientUnderlay = talvora_test::UnderlayNamespaces::kClientUnderlay;
constexpr const char* kUuid = "0e4cf1c1-45a4-4b7e-9f0e-2b8b6d9c2020";
constexpr const char* kName = "web.tunnel.test";  // resolved only by the server namespace's DNS

using talvora_test::CommandOutput;

// The web server: "GET /N" answers N bytes; remembers the address of every peer.
class WebServer {
public:
    explicit WebServer(int ns) {
        tun_harness::InNamespace(ns, [&] {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in sa = tun_harness::Address(kWeb, 80);
            if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
        if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
    }
    ~WebServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::set<std::string> peers() const {
        std::lock_guard lock(mutex_);
        return peers_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        peers_.clear();
    }
    int hits() const { return hits_; }

private:
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
            if (c < 0) continue;
            char ip[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            {
                std::lock_guard lock(mutex_);
                peers_.insert(ip);
            }
            ++hits_;
            std::string request;
            char buf[1024];
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
                pollfd r{c, POLLIN, 0};
                if (::poll(&r, 1, 3000) != 1) break;
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, std::size_t(n));
            }
            const std::size_t size = std::strtoul(request.c_str() + std::min(request.size(), std::size_t(5)), nullptr, 10);
            const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) +
                                       "\r\nConnection: close\r\n\r\n" + std::string(size, 'x');
            ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> hits_{0};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::set<std::string> peers_;
};

// The DNS server the tunnel's core asks (UDP and TCP on kUpstreamDns:53): every A question is
// answered with kWeb.
class NameServer {
public:
    explicit NameServer(int ns) {
        tun_harness::InNamespace(ns, [&] {
            const sockaddr_in sa = tun_harness::Address(kUpstreamDns, 53);
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            bound_ = ::bind(udp_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 &&
                     ::bind(tcp_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && ::listen(tcp_, 16) == 0;
        });
        if (bound_) thread_ = std::thread([this] { Serve(); });
    }
    ~NameServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(udp_);
        ::close(tcp_);
    }
    bool ok() const { return bound_; }

private:
    void Serve() {
        while (!stop_) {
            pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
            if (::poll(p, 2, 100) <= 0) continue;
            if (p[0].revents & POLLIN) {
                char q[1500];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(udp_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n > 12) {
                    const std::string a = test_support::DnsAnswer(std::string(q, std::size_t(n)), kWeb);
                    ::sendto(udp_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                }
            }
            if (p[1].revents & POLLIN) {
                const int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) std::thread([c] { AnswerStream(c); }).detach();
            }
        }
    }
    // Queries on one connection, each behind its two-byte length, until the peer closes.
    static void AnswerStream(int c) {
        std::string in;
        char buf[1500];
        for (;;) {
            pollfd r{c, POLLIN, 0};
            if (::poll(&r, 1, 5000) != 1) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, std::size_t(n));
            while (in.size() >= 2) {
                const std::size_t size = (std::uint8_t(in[0]) << 8) | std::uint8_t(in[1]);
                if (in.size() < 2 + size) break;
                const std::string a = test_support::DnsAnswer(in.substr(2, size), kWeb);
                in.erase(0, 2 + size);
                const std::string framed = std::string{char(a.size() >> 8), char(a.size() & 0xff)} + a;
                ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
            }
        }
        ::close(c);
    }
    int udp_ = -1, tcp_ = -1;
    bool bound_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The two namespaces, their servers and the leak watcher; torn down with the object.
class Topology {
public:
    Topology() : net_("ftapp-", {kServer, kWeb, kUpstreamDns}) {
        // The leak watcher: everything from the client's link except the tunnel's connection to
        // the VLESS server (IPv4, and IPv6 beyond the link's own addresses).
        net_.Run({
            "ip netns exec " + net_.server() + " nft add table inet leakwatch",
            "ip netns exec " + net_.server() + " nft add chain inet leakwatch in '{ type filter hook prerouting priority -300; }'",
            "ip netns exec " + net_.server() + " nft add rule inet leakwatch in iifname downlink ip daddr " + kServer +
                " tcp dport 443 accept",
            "ip netns exec " + net_.server() + " nft add rule inet leakwatch in iifname downlink meta nfproto ipv4 counter",
            "ip netns exec " + net_.server() +
                " nft add rule inet leakwatch in iifname downlink ip6 saddr != fe80::/10 counter",
        });
        if (!net_.error().empty()) {
            error_ = net_.error();
            return;
        }
        serverNs_ = ::open(("/run/netns/" + net_.server()).c_str(), O_RDONLY | O_CLOEXEC);
        // Programs started with "ip netns exec" in the client resolve through the tunnel's DNS.
        net_.UseNameserver("198.18.0.2");

        web_ = std::make_unique<WebServer>(serverNs_);
        dns_ = std::make_unique<NameServer>(serverNs_);
        if (!web_->ok() || !dns_->ok()) {
            error_ = "cannot start the web and DNS servers";
            return;
        }
        const Json config = {
            {"inbounds",
             {{{"listen", kServer},
               {"port", 443},
               {"protocol", "vless"},
               {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}}}},
            // Its exit: connections onward leave from the server's own address; names it is
            // handed are resolved by the namespace's DNS server.
            {"dns", {{"servers", {kUpstreamDns}}}},
            {"outbounds",
             {{{"protocol", "freedom"}, {"sendThrough", kServer}, {"settings", {{"domainStrategy", "UseIPv4"}}}}}}};
        QFile file(dir_.filePath(QStringLiteral("server.json")));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(config.dump()));
        file.close();
        v2ray_ = tun_harness::Child(serverNs_,
                                    {"/usr/bin/v2ray", "-config", dir_.filePath(QStringLiteral("server.json")).toStdString()},
                                    dir_.filePath(QStringLiteral("server.log")).toStdString());
        ready_ = waitUntil([&] { return CommandOutput("ip netns exec " + net_.server() + " ss -ltn").find(":443") != std::string::npos; },
                           10000);
        if (!ready_) error_ = "the VLESS server did not start";
    }
    ~Topology() {
        v2ray_.Kill();
        web_.reset();
        dns_.reset();
        if (serverNs_ >= 0) ::close(serverNs_);
    }
    bool ready() const { return ready_; }
    bool cannotCreate() const { return net_.cannotCreate(); }
    const std::string& error() const { return error_; }
    const std::string& client() const { return net_.client(); }
    WebServer& web() { return *web_; }

    // Packets from the client outside the tunnel, as the watcher counted them.
    long long leaks() const {
        long long total = 0;
        static const QRegularExpression counter(QStringLiteral("counter packets (\\d+)"));
        auto it = counter.globalMatch(QString::fromStdString(CommandOutput("ip netns exec " + net_.server() + " nft list chain inet leakwatch in")));
        while (it.hasNext()) total += it.next().captured(1).toLongLong();
        return total;
    }
    // A plain program of the client namespace (no proxy settings) fetching "/N"; its body size,
    // or -1 when it failed.
    long long fetch(const std::string& host, int size = 1000, int seconds = 8) const {
        const std::string out = CommandOutput("ip netns exec " + net_.client() + " env -u http_proxy -u https_proxy -u all_proxy "
                                       "curl -4 -s --noproxy '*' -o /dev/null -w '%{http_code} %{size_download}' -m " +
                                       std::to_string(seconds) + " http://" + host + "/" + std::to_string(size));
        return out.rfind("200 ", 0) == 0 ? std::atoll(out.c_str() + 4) : -1;
    }
    // Through the app's own HTTP inbound (the proxy mode), from inside the client namespace.
    long long fetchThroughProxy(int size = 1000) const {
        const std::string out = CommandOutput("ip netns exec " + net_.client() + " curl -4 -s -x http://127.0.0.1:29809 -o /dev/null "
                                       "-w '%{http_code} %{size_download}' -m 8 http://" + std::string(kWeb) + "/" +
                                       std::to_string(size));
        return out.rfind("200 ", 0) == 0 ? std::atoll(out.c_str() + 4) : -1;
    }
    // Ends the tun2socks of the client namespace's session (false when none runs).
    bool killTun2socks() const {
        bool killed = false;
        for (const QString& pid : QString::fromStdString(CommandOutput("ip netns pids " + net_.client())).split(u'\n', Qt::SkipEmptyParts)) {
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid.trimmed()));
            if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "tun2socks")
                killed = ::kill(pid.trimmed().toInt(), SIGKILL) == 0 || killed;
        }
        return killed;
    }
    // What the client namespace's network looks like, for a failure's message.
    std::string state() const {
        const std::string C = "ip -n " + net_.client() + " ";
        return CommandOutput(C + "-4 route show table all") + CommandOutput(C + "rule") + CommandOutput(C + "-o -4 addr") +
               CommandOutput("ip netns exec " + net_.client() + " nft list ruleset") +
               CommandOutput("ip netns exec " + net_.client() + " ip route get " + kWeb);
    }
    // The tunnel's capture routes in the client's main table.
    bool tunnelRoutes() const {
        return CommandOutput("ip -n " + net_.client() + " -4 route show table main").find("0.0.0.0/1 via 10.0.85.1 dev nimbrel_tun") !=
               std::string::npos;
    }
    // Rules of the protection's table that drop traffic (none once it is released).
    bool protectionInForce() const {
        return CommandOutput("ip netns exec " + net_.client() + " nft list ruleset").find(" drop") != std::string::npos;
    }

private:
    talvora_test::UnderlayNamespaces net_;
    std::string error_;
    bool ready_ = false;
    int serverNs_ = -1;
    QTemporaryDir dir_;
    std::unique_ptr<WebServer> web_;
    std::unique_ptr<NameServer> dns_;
    tun_harness::Child v2ray_;
};

// An ordinary program of the client namespace that keeps fetching from the web server (every
// 100 ms, each try at most 1 s) while it is in scope: whatever the machine's network does in
// between (a switch, a recovery, a crash), its packets are there for the leak watcher to see.
class Chatter {
public:
    explicit Chatter(const Topology& net) {
        process_.start(QStringLiteral("ip"),
                       {QStringLiteral("netns"), QStringLiteral("exec"), QString::fromStdString(net.client()),
                        QStringLiteral("sh"), QStringLiteral("-c"),
                        QStringLiteral("while :; do curl -4 -s --noproxy '*' -o /dev/null -m 1 http://%1/1; sleep 0.1; done")
                            .arg(QString::fromLatin1(kWeb))});
        process_.waitForStarted(5000);
    }
    ~Chatter() {
        process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
};

// The app's home, store and stand-in state; the app starts in the client namespace.
struct Person {
    QTemporaryDir home;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    explicit Person(bool bypassRu = false) {
        for (const char* d : {"home", "config/Talvora", "data", "cache", "state", "runtime", "standins/root", "appdata"})
            QDir(home.path()).mkpath(QString::fromLatin1(d));
        QFile::setPermissions(home.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // Nothing measured or fetched at start; the sites' direct rules as asked.
        // Two entries for the one server, so that switching servers can be shown.
        QString link;
        for (const char* name : {"Tunnel", "Second"})
            link += QStringLiteral("vless://%1@%2:443?type=tcp&security=none#%3\n")
                        .arg(QString::fromLatin1(kUuid), QString::fromLatin1(kServer), QString::fromLatin1(name));
        QFile store(home.filePath(QStringLiteral("config/Talvora/Talvora-VPN.json")));
        store.open(QIODevice::WriteOnly);
        store.write(QJsonDocument(QJsonObject{{"cache", link},
                                              {"pingOnStart", false},
                                              {"autoUpdate", false},
                                              {"bypassRu", bypassRu}})
                        .toJson());
        store.close();
        const std::pair<const char*, QString> vars[] = {
            {"HOME", home.filePath(QStringLiteral("home"))},
            {"XDG_CONFIG_HOME", home.filePath(QStringLiteral("config"))},
            {"XDG_DATA_HOME", home.filePath(QStringLiteral("data"))},
            {"XDG_CACHE_HOME", home.filePath(QStringLiteral("cache"))},
            {"XDG_STATE_HOME", home.filePath(QStringLiteral("state"))},
            {"XDG_RUNTIME_DIR", home.filePath(QStringLiteral("runtime"))},
            {"STANDIN_ROOT", home.filePath(QStringLiteral("standins/root"))},
            {"APPDATA", home.filePath(QStringLiteral("appdata"))},
            {"QT_QPA_PLATFORM", QStringLiteral("xcb")},
            {"TALVORA_UI_PROBE", QStringLiteral("1")},
        };
        for (const auto& [name, value] : vars) env.insert(QString::fromLatin1(name), value);
        test_support::useLoopbackSettings(env, QStringLiteral("http://127.0.0.1:9"));
        env.remove(QStringLiteral("QT_QUICK_CONTROLS_STYLE"));
    }
    std::unique_ptr<App> start(const Topology& net) const {
        return std::make_unique<App>(env, QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
                                                      QString::fromStdString(net.client())});
    }
    // The same app started by an ordinary user (nobody) of the client namespace: its folders and
    // a copy of the display's key become that user's. It runs from an installed copy in a folder
    // that user can reach: the build's own folder may sit under a checkout only its owner can enter.
    std::unique_ptr<App> startUnprivileged(const Topology& net) {
        const QString key = home.filePath(QStringLiteral("Xauthority"));
        QFile::copy(QString::fromLocal8Bit(qgetenv("XAUTHORITY")), key);
        env.insert(QStringLiteral("XAUTHORITY"), key);
        const std::string installed = home.filePath(QStringLiteral("installed")).toStdString();
        tun_harness::Sh("cp -a '" TALVORA_DIST_DIR "' '" + installed + "'");
        tun_harness::Sh("chmod 755 " + home.path().toStdString() + " && chown -R 65534:65534 " + home.path().toStdString());
        return std::make_unique<App>(env,
                                     QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
                                                 QString::fromStdString(net.client()), QStringLiteral("setpriv"),
                                                 QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                 QStringLiteral("--clear-groups")},
                                     QString::fromStdString(installed + "/talvora_app"));
    }
    // The stand-in's per-user proxy switch as the app left it.
    QString proxyEnable() const {
        QProcess reg;
        reg.setProcessEnvironment(env);
        reg.start(QStringLiteral(TALVORA_DIST_DIR "/standins/reg"),
                  {QStringLiteral("query"),
                   QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"),
                   QStringLiteral("/v"), QStringLiteral("ProxyEnable")});
        reg.waitForFinished(10000);
        const QString out = QString::fromUtf8(reg.readAllStandardOutput());
        return out.contains(QStringLiteral("0x1")) ? QStringLiteral("on") : QStringLiteral("off");
    }
};

bool haveDisplayAndHands() {
    return QGuiApplication::platformName() == QStringLiteral("xcb") &&
           !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
}

constexpr int kConnectLimitMs = 60000;

bool waitShown(App& app, const QString& path, int ms = kConnectLimitMs) {
    return waitUntil([&] { return app.shows(path); }, ms);
}

// Settings, then the full-tunnel row by pointer, until its switch shows on.
::testing::AssertionResult switchFullTunnelOn(App& app) {
    if (!app.click(QStringLiteral("railItem_2")) || !app.click(QStringLiteral("fullTunnelRow")))
        return ::testing::AssertionFailure() << "the full-tunnel row could not be clicked";
    if (!waitUntil([&] { return app.prop(QStringLiteral("fullTunnelRowSwitch"), QStringLiteral("checked")) ==
                                QStringLiteral("true"); },
                   15000))
        return ::testing::AssertionFailure() << "the switch stayed off: "
                                             << app.text(QStringLiteral("fullTunnelRowSubtitle")).toStdString()
                                             << app.log().toStdString();
    return ::testing::AssertionSuccess();
}

// The switch on in Settings, then Home and the power button, until the protection is shown under
// the state.
::testing::AssertionResult connectInFullTunnel(App& app) {
    if (::testing::AssertionResult on = switchFullTunnelOn(app); !on) return on;
    if (!app.click(QStringLiteral("railItem_0")) || !app.click(QStringLiteral("powerButton")))
        return ::testing::AssertionFailure() << "the power button could not be clicked";
    if (!waitShown(app, QStringLiteral("tunnelProtectedText")))
        return ::testing::AssertionFailure() << "no protection shown: " << app.log().toStdString();
    return ::testing::AssertionSuccess();
}

// Every test runs on a display with the person's hands, as root, between namespaces of its own.
class FullTunnelApp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!haveDisplayAndHands()) GTEST_SKIP() << "needs an X display (xvfb-run) and xdotool";
        if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("network namespaces and the full tunnel need root");
        net_.emplace();
        if (net_->cannotCreate()) TALVORA_SKIP_UNPRIVILEGED(net_->error());
        ASSERT_TRUE(net_->ready()) << net_->error();
    }

    std::optional<Topology> net_;
};

TEST_F(FullTunnelApp, APersonSwitchesItOnConnectsSurvivesAKillAndOpensTheNetworkAgain) {
    Topology& net = *net_;
    Person person;

    // The watcher's positive control: a direct fetch before anything runs is seen.
    ASSERT_EQ(net.fetch(kWeb, 10, 3), 10);
    const long long before = net.leaks();
    ASSERT_GT(before, 0) << "the leak watcher sees nothing at all";
    EXPECT_TRUE(net.web().peers().count(kClientUnderlay));

    auto app = person.start(net);
    ASSERT_TRUE(waitShown(*app, QStringLiteral("powerButton"), 30000)) << app->log().toStdString();

    // The switch by pointer in Settings, then connect at Home: the protection is shown under the
    // state.
    ASSERT_TRUE(connectInFullTunnel(*app));
    EXPECT_EQ(app->text(QStringLiteral("tunnelProtectedText")), QStringLiteral("Весь трафик защищён"));
    EXPECT_TRUE(net.tunnelRoutes());
    EXPECT_EQ(person.proxyEnable(), QStringLiteral("off"));  // the tunnel needs no proxy setting

    // A plain program of the machine goes through the tunnel: the web server sees the proxy's
    // exit, never the client; the name resolves through the tunnel too.
    net.web().forget();
    const long long at = net.leaks();
    EXPECT_EQ(net.fetch(kWeb, 100000), 100000);
    EXPECT_EQ(net.fetch(kName, 2000), 2000);
    EXPECT_EQ(net.web().peers(), std::set<std::string>{kServer}) << net.state();
    EXPECT_EQ(net.leaks(), at) << "a packet left the client outside the tunnel while connected";

    // Another server while connected: the tunnel is handed over, nothing leaks.
    const long long beforeSwitch = net.leaks();
    {
        const int hits = net.web().hits();
        Chatter chatter(net);
        ASSERT_TRUE(waitUntil([&] { return net.web().hits() > hits; }, 10000)) << "the chatter reaches nothing";
        ASSERT_TRUE(app->click(QStringLiteral("cardTile_1")));
        ASSERT_TRUE(waitUntil([&] { return app->text(QStringLiteral("selectedName")) == QStringLiteral("Second") &&
                                           app->shows(QStringLiteral("tunnelProtectedText")); },
                              kConnectLimitMs))
            << app->log().toStdString();
        QTest::qWait(500);
    }
    EXPECT_EQ(net.fetch(kWeb, 1000), 1000);
    EXPECT_EQ(net.leaks(), beforeSwitch) << "a packet left the client outside the tunnel while switching servers";

    // Full tunnel -> proxy -> full tunnel while connected: connected in the new mode each time,
    // with the routes and the user's proxy setting as that mode has them.
    ASSERT_TRUE(app->click(QStringLiteral("railItem_2")));
    ASSERT_TRUE(app->click(QStringLiteral("fullTunnelRow")));
    ASSERT_TRUE(waitUntil([&] { return app->prop(QStringLiteral("fullTunnelRowSwitch"), QStringLiteral("checked")) ==
                                       QStringLiteral("false") &&
                                   app->find(QStringLiteral("fullTunnelRow")).enabled &&
                                   person.proxyEnable() == QStringLiteral("on"); },
                          kConnectLimitMs))
        << app->log().toStdString();
    EXPECT_FALSE(net.tunnelRoutes());
    EXPECT_FALSE(net.protectionInForce());
    EXPECT_EQ(net.fetchThroughProxy(3000), 3000);
    ASSERT_TRUE(waitUntil([&] { return app->find(QStringLiteral("fullTunnelRow")).enabled; }, kConnectLimitMs));
    ASSERT_TRUE(app->click(QStringLiteral("fullTunnelRow")));
    ASSERT_TRUE(waitUntil([&] { return app->prop(QStringLiteral("fullTunnelRowSwitch"), QStringLiteral("checked")) ==
                                       QStringLiteral("true"); },
                          15000))
        << app->text(QStringLiteral("fullTunnelRowSubtitle")).toStdString() << " enabled "
        << app->find(QStringLiteral("fullTunnelRow")).enabled;
    ASSERT_TRUE(app->click(QStringLiteral("railItem_0")));
    ASSERT_TRUE(waitShown(*app, QStringLiteral("tunnelProtectedText")))
        << app->text(QStringLiteral("stateText")).toStdString() << " / " << app->text(QStringLiteral("errorText")).toStdString()
        << "\n" << app->log(60000).toStdString();
    EXPECT_TRUE(net.tunnelRoutes());
    EXPECT_EQ(person.proxyEnable(), QStringLiteral("off"));
    EXPECT_EQ(net.fetch(kWeb, 1000), 1000);

    // tun2socks killed under the session: the tunnel recovers by itself, and nothing leaks
    // meanwhile.
    const long long beforeRecovery = net.leaks();
    {
        Chatter chatter(net);
        ASSERT_TRUE(net.killTun2socks());
        EXPECT_TRUE(waitUntil([&] { return net.fetch(kWeb, 500, 3) == 500; }, kConnectLimitMs)) << app->log().toStdString();
    }
    EXPECT_TRUE(net.protectionInForce());
    EXPECT_EQ(net.leaks(), beforeRecovery) << "a packet left the client outside the tunnel during the recovery";

    // The app killed outright: the protection stays in force and nothing leaks.
    const long long beforeKill = net.leaks();
    {
        Chatter chatter(net);
        app->process().kill();
        ASSERT_TRUE(app->process().waitForFinished(10000));
        app.reset();
        EXPECT_TRUE(net.protectionInForce());
        EXPECT_EQ(net.fetch(kWeb, 10, 3), -1);
    }
    EXPECT_EQ(net.leaks(), beforeKill) << "a packet left the client outside the tunnel after the kill";

    // The next start shows the blocked network; "Снять защиту" opens it again.
    app = person.start(net);
    ASSERT_TRUE(waitShown(*app, QStringLiteral("blockedText"))) << app->log().toStdString();
    EXPECT_EQ(app->text(QStringLiteral("blockedText")), QStringLiteral("Интернет заблокирован защитой от утечек"));
    ASSERT_TRUE(app->click(QStringLiteral("releaseProtectionButton")));
    ASSERT_TRUE(waitUntil([&] { return !app->shows(QStringLiteral("blockedPanel")); }, kConnectLimitMs))
        << app->log().toStdString();
    EXPECT_FALSE(net.protectionInForce());
    net.web().forget();
    EXPECT_EQ(net.fetch(kWeb, 10, 5), 10);
    EXPECT_EQ(net.web().peers(), std::set<std::string>{kClientUnderlay});  // the direct path again
}

TEST_F(FullTunnelApp, WithTheSitesRuleANameInADirectZoneGoesStraightOutAndOthersThroughTheProxy) {
    Topology& net = *net_;
    Person person(/*bypassRu=*/true);
    auto app = person.start(net);
    ASSERT_TRUE(waitShown(*app, QStringLiteral("powerButton"), 30000)) << app->log().toStdString();
    ASSERT_TRUE(connectInFullTunnel(*app));
    EXPECT_TRUE(net.protectionInForce());

    // A name in a direct zone: the core fetches it itself over the underlay.
    net.web().forget();
    EXPECT_EQ(net.fetch("shop.example.ru", 2000), 2000);
    EXPECT_EQ(net.web().peers(), std::set<std::string>{kClientUnderlay});
    // Any other name: through the proxy.
    net.web().forget();
    EXPECT_EQ(net.fetch(kName, 2000), 2000);
    EXPECT_EQ(net.web().peers(), std::set<std::string>{kServer});
    EXPECT_TRUE(net.protectionInForce());
    EXPECT_TRUE(net.tunnelRoutes());
}

TEST_F(FullTunnelApp, WithoutRightsTheSwitchSaysWhyAndStaysOff) {
    Topology& net = *net_;
    Person person;
    auto app = person.startUnprivileged(net);
    ASSERT_TRUE(waitShown(*app, QStringLiteral("powerButton"), 30000)) << app->log().toStdString();
    ASSERT_TRUE(app->click(QStringLiteral("railItem_2")));
    ASSERT_TRUE(app->click(QStringLiteral("fullTunnelRow")));
    const QString refusal = QStringLiteral("Нужны права администратора: запустите Talvora-VPN от имени администратора");
    ASSERT_TRUE(waitUntil([&] { return app->text(QStringLiteral("fullTunnelRowSubtitle")) == refusal; }, 15000))
        << app->text(QStringLiteral("fullTunnelRowSubtitle")).toStdString() << app->log().toStdString();
    EXPECT_EQ(app->prop(QStringLiteral("fullTunnelRowSwitch"), QStringLiteral("checked")), QStringLiteral("false"));
    EXPECT_FALSE(net.tunnelRoutes());
    EXPECT_FALSE(net.protectionInForce());
}

}  // namespace
