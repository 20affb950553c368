// The full-tunnel session as the app runs it, between two network namespaces of our own (never
// the host's): a "client" namespace (the machine, with its underlay veth and a default route) in
// which this whole test process runs once the topology is built, and a "server" namespace with a
// VLESS server, a web server and the DNS server the core asks. "startVless" goes through the
// plugin's channel, the real manager, both real engines, the stand-in core and tun2socks.
#include "frame/diagnostics_log.h"
#include "frame/nimbrel_plugin.h"
#include "native/protected_runtime.h"
#include "plugin_host/ui_thread_host.h"
#include "session/proxy_service.h"
#include "session/testing/proxy_test_support.h"
#include "session/v2ray_manager.h"
#include "session/vpn_network.h"
#include "session/vpn_service.h"
#include "tests/support/child_process.h"
#include "tests/support/dns_message.h"
#include "tests/support/gtest_run.h"
#include "tests/support/privileged.h"
#include "tests/support/tun_harness.h"
#include "tests/support/underlay_namespaces.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <linux/if_tun.h>
#include <poll.h>
#include <atomic>
#include <thread>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_host::EncodableMap;
using plugin_host::EncodableValue;
using plugin_host::Envelope;
using Json = nlohmann::ordered_json;

constexpr const char* kServer = tun_harness::kRemote;  // VLESS on 443, web on 80
constexpr const char* kUpstreamDns = "1.1.1.1";       // where the core sends the machine's lookups
constexpr const char* kServerUnderlay = talvora_test::UnderlayNamespaces::kServerUnderlay;
constexpr const char* kUuid = "0e4cf1c1-45a4-4b7e-9f0e-2b8b6d9c2020";
constexpr int kVlessPort = 443;
constexpr std::size_t kTransfer = 4 * 1024 * 1024;

using talvora_test::CommandOutput;

bool SameFile(const std::string& a, const std::string& b) {
    struct stat x {}, y {};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

// The DNS server the core's lookups reach through the proxy: UDP and TCP on kUpstreamDns:53.
class DnsServer {
public:
    explicit DnsServer(int ns) {
        tun_harness::InNamespace(ns, [&] {
            const sockaddr_in sa = tun_harness::Address(kUpstreamDns, 53);
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int one = 1;
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 16) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
            udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (::bind(udp_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
                ::close(udp_);
                udp_ = -1;
            }
        });
        if (ok()) {
            thread_ = std::thread([this] { Serve(); });
            udp_thread_ = std::thread([this] { ServeUdp(); });
        }
    }
    ~DnsServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (udp_thread_.joinable()) udp_thread_.join();
        if (fd_ >= 0) ::close(fd_);
        if (udp_ >= 0) ::close(udp_);
    }
    bool ok() const { return fd_ >= 0 && udp_ >= 0; }
    int queries() const { return queries_; }

private:
    static std::string Read(int c, std::size_t n) {
        std::string out;
        char buf[512];
        while (out.size() < n) {
            pollfd p{c, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            const ssize_t got = ::recv(c, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<std::size_t>(got));
        }
        return out;
    }
    void Serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            // One connection may carry several queries, each with its two-byte length.
            for (;;) {
                const std::string size = Read(c, 2);
                if (size.size() != 2) break;
                const std::string query =
                    Read(c, (static_cast<std::uint8_t>(size[0]) << 8) | static_cast<std::uint8_t>(size[1]));
                ++queries_;
                const std::string answer = test_support::DnsAnswer(query, kServer);
                if (answer.empty()) break;
                const std::string framed = std::string{static_cast<char>(answer.size() >> 8),
                                                       static_cast<char>(answer.size() & 0xff)} +
                                           answer;
                if (::send(c, framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) break;
            }
            ::close(c);
        }
    }
    void ServeUdp() {
        char buf[1500];
        while (!stop_) {
            pollfd p{udp_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            ++queries_;
            const std::string answer = test_support::DnsAnswer(std::string(buf, static_cast<std::size_t>(n)), kServer);
            ::sendto(udp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1, udp_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> queries_{0};
    std::thread thread_, udp_thread_;
};

// The namespaces, the servers, and this process inside the client namespace; built once for the
// whole program on first use and torn down at its end.
class Topology {
public:
    Topology() : net_("vpn-", {kServer, kUpstreamDns}) {
        if (!net_.error().empty()) {
            error_ = net_.error();
            return;
        }
        client_ns_ = ::open(("/run/netns/" + net_.client()).c_str(), O_RDONLY | O_CLOEXEC);
        server_ns_ = ::open(("/run/netns/" + net_.server()).c_str(), O_RDONLY | O_CLOEXEC);
        if (client_ns_ < 0 || server_ns_ < 0) {
            error_ = "cannot open the namespaces";
            return;
        }
        dir_ = fs::temp_directory_path() / (net_.client() + "-dir");
        fs::create_directories(dir_);
        // The resolver of processes started with "ip netns exec" asks the tunnel's virtual DNS.
        net_.UseNameserver(vpn::kVirtualDns);

        http_ = std::make_unique<tun_harness::HttpServer>(server_ns_);
        dns_ = std::make_unique<DnsServer>(server_ns_);
        if (!http_->ok() || !dns_->ok()) {
            error_ = "cannot start the web and DNS servers";
            return;
        }
        const Json config = {
            {"log", {{"loglevel", "info"}, {"access", (dir_ / "access.log").string()}}},
            {"inbounds",
             {{{"listen", kServer},
               {"port", kVlessPort},
               {"protocol", "vless"},
               {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}}}},
            {"outbounds", {{{"protocol", "freedom"}}}}};
        std::ofstream(dir_ / "server.json") << config.dump();
        v2ray_ = tun_harness::Child(server_ns_, {"/usr/bin/v2ray", "-config", (dir_ / "server.json").string()},
                                    (dir_ / "server.log").string());
        bool up = false;
        for (int i = 0; i < 100 && !up; ++i) {
            tun_harness::InNamespace(server_ns_, [&] {
                const int s = tun_harness::Network::Connect(kServer, kVlessPort, 200);
                up = s >= 0;
                if (s >= 0) ::close(s);
            });
            if (!up) std::this_thread::sleep_for(50ms);
        }
        if (!up) {
            error_ = "the VLESS server did not start: " + tun_harness::Network::Read((dir_ / "server.log").string());
            return;
        }

        // From here on this process, and every thread and child it starts, lives in the client
        // namespace. Nothing of the session may run before that is certain.
        if (::setns(client_ns_, CLONE_NEWNET) != 0 || !SameFile("/proc/thread-self/ns/net", "/run/netns/" + net_.client())) {
            error_ = "cannot enter the client namespace";
            std::abort();
        }
        entered_ = true;
    }
    ~Topology() {
        v2ray_.Kill();
        http_.reset();
        dns_.reset();
        if (client_ns_ >= 0) ::close(client_ns_);
        if (server_ns_ >= 0) ::close(server_ns_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    bool ready() const { return entered_; }
    // No namespace could be made at all (a machine without them): the tests are skipped.
    bool cannotCreate() const { return net_.cannotCreate(); }
    const std::string& error() const { return error_; }
    const std::string& client() const { return net_.client(); }
    int serverNs() const { return server_ns_; }
    std::string AccessLog() const { return tun_harness::Network::Read((dir_ / "access.log").string()); }
    int DnsQueries() const { return dns_->queries(); }

    // The client namespace's network state that a session may change.
    std::string State() const {
        const std::string C = "ip -n " + net_.client() + " ";
        return CommandOutput(C + "-4 route show table main") + CommandOutput(C + "-o -4 addr show") +
               CommandOutput(C + "-o link show | cut -d: -f2") + Rules();
    }
    // The rules of the namespace's firewall (the protection's empty table may stay behind).
    std::string Rules() const {
        std::string rules;
        std::istringstream all(CommandOutput("ip netns exec " + net_.client() + " nft list ruleset"));
        for (std::string line; std::getline(all, line);) {
            if (line.find(" accept") != std::string::npos || line.find(" drop") != std::string::npos) {
                if (line.find("type filter hook") == std::string::npos) rules += line + "\n";
            }
        }
        return rules;
    }

private:
    talvora_test::UnderlayNamespaces net_;
    std::string error_;
    int client_ns_ = -1, server_ns_ = -1;
    bool entered_ = false;
    fs::path dir_;
    std::unique_ptr<tun_harness::HttpServer> http_;
    std::unique_ptr<DnsServer> dns_;
    tun_harness::Child v2ray_;
};

// Built by main before anything else runs, so that no thread of this process (the plugin's UI,
// worker and status threads, the session's monitor) can ever start in the host's namespace.
Topology* g_topology = nullptr;

Topology& Net() { return *g_topology; }

// An ordinary program of the client namespace fetching "/N" from the web server; the body size,
// or -1 when it failed. `through` names the interface to bind to (no tunnel) when not empty;
// `host` may be a name, which the namespace's resolver looks up through the virtual DNS.
long long Fetch(std::size_t size, const std::string& through = {}, const std::string& host = kServer,
                int seconds = 10) {
    std::string command = "ip netns exec " + Net().client() + " curl -4 -s -o /dev/null -w '%{http_code} %{size_download}' -m " +
                          std::to_string(seconds);
    if (!through.empty()) command += " --interface " + through;
    command += " http://" + host + "/" + std::to_string(size);
    const std::string out = CommandOutput(command);
    if (out.rfind("200 ", 0) != 0) return -1;
    return std::atoll(out.c_str() + 4);
}

// A connection straight out of the underlay, around the tunnel.
bool DirectReaches() { return Fetch(10, "uplink", kServer, 2) == 10; }

std::string Vless(const std::string& address = kServer) {
    const Json caller = {{"inbounds",
                          {{{"tag", "socks-in"},
                            {"protocol", "socks"},
                            {"listen", "127.0.0.1"},
                            {"port", 10808},
                            {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}}}}}},
                         {"outbounds",
                          {{{"tag", "proxy"},
                            {"protocol", "vless"},
                            {"settings",
                             {{"vnext",
                               {{{"address", address},
                                 {"port", kVlessPort},
                                 {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}}},
                           {{"tag", "direct"}, {"protocol", "freedom"}}}}};
    return caller.dump();
}

// Waits up to `limit` for `condition`.
using test_support::Eventually;

bool Logged(const std::string& line) { return DiagnosticsLog::Instance().Snapshot().find(line) != std::string::npos; }

TEST(ChooseUnderlayTest, PicksTheCheapestUpInterfaceThatIsNotTheAdapter) {
    auto route = [](const char* alias, std::uint64_t index, std::uint32_t metric, std::uint32_t interface_metric,
                    bool up) {
        vpn::DefaultRoute r;
        r.alias = alias;
        r.interface_luid.Value = index;
        r.route_metric = metric;
        r.interface_metric = interface_metric;
        r.up = up;
        return r;
    };
    struct Case {
        const char* what;
        std::vector<vpn::DefaultRoute> routes;
        std::optional<std::string> alias;
        std::uint64_t index;
    };
    const std::vector<Case> cases = {
        {"no default route", {}, std::nullopt, 0},
        {"only the adapter", {route("nimbrel_tun", 9, 0, 0, true)}, std::nullopt, 0},
        {"only down interfaces", {route("eth0", 2, 0, 0, false)}, std::nullopt, 0},
        {"route plus interface metric decides",
         {route("wifi", 3, 10, 50, true), route("eth0", 2, 40, 5, true)},
         "eth0",
         2},
        {"the first one on a tie", {route("a", 4, 10, 10, true), route("b", 5, 20, 0, true)}, "a", 4},
        {"the adapter is never the underlay even when cheapest",
         {route("nimbrel_tun", 9, 0, 0, true), route("eth0", 2, 100, 0, true)},
         "eth0",
         2},
        {"a down interface is skipped even when cheapest",
         {route("eth0", 2, 0, 0, false), route("wifi", 3, 600, 0, true)},
         "wifi",
         3},
        {"metrics near their top do not wrap",
         {route("high", 6, 0xFFFFFFFFu, 2, true), route("low", 7, 10, 0, true)},
         "low",
         7},
    };
    for (const Case& c : cases) {
        const auto chosen = vpn::ChooseUnderlay(c.routes);
        ASSERT_EQ(chosen.has_value(), c.alias.has_value()) << c.what;
        if (!chosen) continue;
        EXPECT_EQ(chosen->alias, *c.alias) << c.what;
        EXPECT_EQ(chosen->interface_luid.Value, c.index) << c.what;
    }
}

TEST(TrafficStatsTest, SumsOnlyTheInboundTrafficCounters) {
    struct Case {
        const char* what;
        std::string output;
        bool ok;
        int64_t up, down;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    const std::vector<Case> cases = {
        {"inbound counters summed",
         R"({"stat":[{"name":"inbound>>>socks-in>>>traffic>>>uplink","value":100},
                     {"name":"inbound>>>socks-in>>>traffic>>>downlink","value":2000},
                     {"name":"inbound>>>api>>>traffic>>>downlink","value":5}]})",
         true, 100, 2005},
        {"outbound and user counters ignored",
         R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":7},
                     {"name":"user>>>a>>>traffic>>>downlink","value":8},
                     {"name":"inbound>>>in>>>traffic>>>uplink","value":1}]})",
         true, 1, 0},
        {"negative, fractional, textual and missing values skipped",
         R"({"stat":[{"name":"inbound>>>in>>>traffic>>>uplink","value":-4},
                     {"name":"inbound>>>in>>>traffic>>>uplink","value":1.5},
                     {"name":"inbound>>>in>>>traffic>>>uplink","value":"9"},
                     {"name":"inbound>>>in>>>traffic>>>uplink"},
                     {"name":5,"value":5}, 7,
                     {"name":"inbound>>>in>>>traffic>>>downlink","value":3}]})",
         true, 0, 3},
        {"an addition past the largest total is skipped",
         R"({"stat":[{"name":"inbound>>>a>>>traffic>>>uplink","value":9223372036854775807},
                     {"name":"inbound>>>b>>>traffic>>>uplink","value":1},
                     {"name":"inbound>>>c>>>traffic>>>uplink","value":18446744073709551615}]})",
         true, max, 0},
        {"an empty list", R"({"stat":[]})", true, 0, 0},
        {"no list", R"({"stats":[]})", false, -1, -1},
        {"not an object", R"([{"stat":[]}])", false, -1, -1},
        {"not JSON", "rpc error: connection refused", false, -1, -1},
    };
    for (const Case& c : cases) {
        int64_t up = -1, down = -1;
        EXPECT_EQ(VpnService::SumTrafficStats(c.output, up, down), c.ok) << c.what;
        EXPECT_EQ(up, c.up) << c.what;
        EXPECT_EQ(down, c.down) << c.what;
    }
}

// The Linux side of the network seam on a TUN interface of our own, without a session.
TEST(LinuxNetworkTest, AdapterAddressCaptureRoutesAndDefaultRoutes) {
    if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("network namespaces need root");
    if (g_topology != nullptr && Net().cannotCreate()) TALVORA_SKIP_UNPRIVILEGED(Net().error());
    ASSERT_TRUE(g_topology != nullptr && Net().ready()) << (g_topology ? Net().error() : "");
    ASSERT_TRUE(SameFile("/proc/thread-self/ns/net", "/run/netns/" + Net().client()));
    const std::string C = "ip -n " + Net().client() + " ";
    const std::string routes_before = CommandOutput(C + "-4 route show table main");

    // Created and held open, but administratively down: not up yet.
    const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ASSERT_GE(tun, 0);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, vpn::kAdapterName, IFNAMSIZ - 1);
    ASSERT_EQ(::ioctl(tun, TUNSETIFF, &request), 0);
    EXPECT_FALSE(vpn::os::InterfaceUp(vpn::kAdapterName));
    ASSERT_TRUE(tun_harness::Sh(C + "link set nimbrel_tun up"));
    const auto adapter = vpn::os::InterfaceUp(vpn::kAdapterName);
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->Value, ::if_nametoindex(vpn::kAdapterName));
    EXPECT_FALSE(vpn::os::InterfaceUp("no-such-link"));

    // The address: assigned once; a second assignment reports that it is held already, and the
    // address still reads as ready (the session then reuses it).
    EXPECT_FALSE(vpn::os::AdapterAddressReady(*adapter));
    EXPECT_TRUE(vpn::os::AssignAdapterAddress());
    EXPECT_FALSE(vpn::os::AssignAdapterAddress());
    EXPECT_TRUE(vpn::os::AdapterAddressReady(*adapter));
    InterfaceLuid loopback{};
    loopback.Value = ::if_nametoindex("lo");
    EXPECT_FALSE(vpn::os::AdapterAddressReady(loopback));
    EXPECT_TRUE(vpn::os::AssignVirtualDns());

    // The capture routes exactly as listed; a route that exists already is refused with its code.
    const auto capture = vpn::CaptureRoutes(*adapter);
    for (const auto& route : capture) EXPECT_EQ(vpn::os::AddRoute(route), 0u) << route.destination;
    EXPECT_EQ(vpn::os::AddRoute(capture[0]), static_cast<std::uint32_t>(EEXIST));
    const std::string on_adapter = C + "-4 route show table main dev nimbrel_tun proto 3";
    EXPECT_EQ(CommandOutput(on_adapter), "0.0.0.0/1 via 10.0.85.1 \n128.0.0.0/1 via 10.0.85.1 \n198.18.0.2 via 10.0.85.1 \n");

    // Default routes with their metrics; the adapter is never the underlay.
    ASSERT_TRUE(tun_harness::Sh(C + "route add default via 10.0.85.1 dev nimbrel_tun metric 5"));
    std::vector<vpn::DefaultRoute> defaults;
    ASSERT_TRUE(vpn::os::DefaultRoutes(defaults));
    ASSERT_EQ(defaults.size(), 2u);
    std::map<std::string, vpn::DefaultRoute> by_alias;
    for (const auto& route : defaults) by_alias[route.alias] = route;
    EXPECT_EQ(by_alias["uplink"].route_metric, 0u);
    EXPECT_TRUE(by_alias["uplink"].up);
    EXPECT_EQ(by_alias["uplink"].interface_luid.Value, ::if_nametoindex("uplink"));
    EXPECT_EQ(by_alias["nimbrel_tun"].route_metric, 5u);
    const auto underlay = vpn::FindUnderlay();
    ASSERT_TRUE(underlay);
    EXPECT_EQ(underlay->alias, "uplink");
    ASSERT_TRUE(tun_harness::Sh(C + "route del default via 10.0.85.1 dev nimbrel_tun metric 5"));

    // Removal takes exactly our routes; one already gone counts as removed.
    for (const auto& route : capture) EXPECT_TRUE(vpn::os::DeleteRoute(route)) << route.destination;
    EXPECT_TRUE(vpn::os::DeleteRoute(capture[0]));
    EXPECT_EQ(CommandOutput(on_adapter), "");
    ::close(tun);
    EXPECT_EQ(CommandOutput(C + "-4 route show table main"), routes_before);

    EXPECT_EQ(vpn::os::ResolveIPv4("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(vpn::os::ResolveIPv4("localhost"), "127.0.0.1");
}

Envelope CallOn(plugin_host::UiThreadHost& ui, const std::string& method, EncodableMap args = {}) {
    auto future = ui.InvokeMethod("nimbrel", method, EncodableValue(std::move(args)));
    auto answer = plugin_host::WaitFor(future, 120s);
    EXPECT_TRUE(answer) << method << " was not answered";
    return answer.value_or(Envelope{});
}

Envelope StartOn(plugin_host::UiThreadHost& ui, const std::string& config, bool proxy_only = false) {
    return CallOn(ui, "startVless",
                  {{EncodableValue("remark"), EncodableValue("Namespaces")},
                   {EncodableValue("config"), EncodableValue(config)},
                   {EncodableValue("proxy_only"), EncodableValue(proxy_only)}});
}

// The plugin as a process loads it, with the real manager and both real engines, listening for
// status events.
struct LoadedPlugin {
    LoadedPlugin() {
        auto service = std::make_unique<VpnService>();
        vpn = service.get();
        manager = std::make_unique<V2rayManager>(std::make_unique<ProxyService>(), std::move(service));
        ui.RunSync([&] {
            auto* registrar = plugin_host::PluginRegistrarManager::GetInstance().GetRegistrar(ui.registrar());
            registrar->AddPlugin(std::make_unique<NimbrelPlugin>(registrar, *manager));
            ui.host().Listen("nimbrel/status", EncodableValue(), [&](Envelope e) { status.Add(e); });
        });
    }
    ~LoadedPlugin() {
        ui.Shutdown();
        manager.reset();
    }
    VpnService* vpn = nullptr;
    std::unique_ptr<V2rayManager> manager;
    testing::StatusEvents status;
    plugin_host::UiThreadHost ui;
};

// A body fetched through a SOCKS5 proxy on 127.0.0.1:`port` by an ordinary program; -1 on failure.
long long FetchThroughSocks(std::uint16_t port, std::size_t size) {
    const std::string out = CommandOutput("ip netns exec " + Net().client() +
                                   " curl -4 -s -o /dev/null -w '%{http_code} %{size_download}' -m 10 --socks5 127.0.0.1:" +
                                   std::to_string(port) + " http://" + kServer + "/" + std::to_string(size));
    if (out.rfind("200 ", 0) != 0) return -1;
    return std::atoll(out.c_str() + 4);
}

// The SOCKS port the user's proxy names ("socks=localhost:<port>"), 0 when none.
std::uint16_t ProxiedPort() {
    for (const auto& [name, value] : testing::ProxyValues()) {
        if (name == "ProxyServer" && value.rfind("socks=localhost:", 0) == 0) {
            return static_cast<std::uint16_t>(std::atoi(value.c_str() + 16));
        }
    }
    return 0;
}

// The client namespace with the plugin, the real manager and both real engines.
class VpnSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("network namespaces need root");
        if (g_topology != nullptr && Net().cannotCreate()) TALVORA_SKIP_UNPRIVILEGED(Net().error());
    ASSERT_TRUE(g_topology != nullptr && Net().ready()) << (g_topology ? Net().error() : "");
        ASSERT_TRUE(SameFile("/proc/thread-self/ns/net", "/run/netns/" + Net().client()));
        fs::create_directories(runtimes_);
        native::detail::SetRuntimeParentForTesting(native::Wide(runtimes_.string()));
        ASSERT_TRUE(DirectReaches()) << "the server is not reachable before any session";
        before_ = Net().State();
        auto vpn = std::make_unique<VpnService>();
        vpn_ = vpn.get();
        manager_ = std::make_unique<V2rayManager>(std::make_unique<ProxyService>(), std::move(vpn));
        ui_.RunSync([&] {
            auto* registrar = plugin_host::PluginRegistrarManager::GetInstance().GetRegistrar(ui_.registrar());
            registrar->AddPlugin(std::make_unique<NimbrelPlugin>(registrar, *manager_));
            ui_.host().Listen("nimbrel/status", EncodableValue(), [&](Envelope e) { status_.Add(e); });
        });
    }

    void TearDown() override {
        if (!manager_) return;
        ui_.Shutdown();
        manager_->Stop();
        manager_.reset();
        native::detail::SetRuntimeParentForTesting(L"");
        // Whatever a failed test left, the next one starts from an open namespace.
        tun_harness::Sh("ip netns exec " + Net().client() + " nft delete table inet nimbrel_protection");
    }

    Envelope Call(const std::string& method, EncodableMap args = {}) { return CallOn(ui_, method, std::move(args)); }

    Envelope StartVless(const std::string& config, bool proxy_only = false) {
        return StartOn(ui_, config, proxy_only);
    }

    // A full tunnel in a process of its own, killed without a word once it forwards: its filters
    // stay in force, its tunnel goes with it.
    void KillHostedTunnel() {
        // What this process's plugin does when it loads is over before the host needs the engine.
        Call("getServerDelay", {{EncodableValue("config"), EncodableValue("{}")},
                                {EncodableValue("url"), EncodableValue("http://127.0.0.1/")}});
        const fs::path config = machine_.dir() / "host-config.json";
        std::ofstream(config) << Vless();
        const fs::path log = machine_.dir() / "host.log";
        fs::remove(log);
        test_support::Child host(
            test_support::spawnLogged({VPN_SESSION_HOST, config.string(), runtimes_.string()}, log));
        ASSERT_GT(host.pid, 0);
        ASSERT_TRUE(Eventually([&] { return test_support::slurp(log).find("started") != std::string::npos; }, 60s));
        ASSERT_NE(test_support::slurp(log).find("started 1"), std::string::npos) << test_support::slurp(log);
        EXPECT_EQ(Fetch(1000), 1000);

        host.stop();  // SIGKILL
        EXPECT_TRUE(Eventually([] {
            return CommandOutput("ip -n " + Net().client() + " -o link show").find("nimbrel_tun") == std::string::npos;
        }, 10s)) << "tun2socks outlived its host";
        EXPECT_FALSE(Net().Rules().empty());
        EXPECT_EQ(Fetch(10, {}, kServer, 2), -1);
        EXPECT_FALSE(DirectReaches());
    }

    std::vector<std::string> Runtimes() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(runtimes_, ec)) out.push_back(entry.path().filename());
        return out;
    }

    static bool CaptureRoutesPresent() {
        const std::string routes = CommandOutput("ip -n " + Net().client() + " -4 route show table main");
        return routes.find("0.0.0.0/1 via 10.0.85.1 dev nimbrel_tun") != std::string::npos &&
               routes.find("128.0.0.0/1 via 10.0.85.1 dev nimbrel_tun") != std::string::npos &&
               routes.find("198.18.0.2 via 10.0.85.1 dev nimbrel_tun") != std::string::npos;
    }

    testing::StandinMachine machine_;
    fs::path runtimes_ = machine_.dir() / "runtimes";
    std::string before_;
    VpnService* vpn_ = nullptr;
    std::unique_ptr<V2rayManager> manager_;
    testing::StatusEvents status_;
    plugin_host::UiThreadHost ui_;
};

TEST_F(VpnSessionTest, ForwardsAnOrdinaryProgramsTrafficAndNamesThroughTheTunnelUntilStopped) {
    const Envelope started = StartVless(Vless());
    ASSERT_EQ(started.kind, Envelope::Kind::kSuccess)
        << started.error_message << "\n" << DiagnosticsLog::Instance().Snapshot();
    EXPECT_TRUE(started.value == EncodableValue(false));  // the channel's answer for "started"
    EXPECT_TRUE(manager_->IsRunning());
    EXPECT_TRUE(manager_->IsProtecting());
    EXPECT_TRUE(CaptureRoutesPresent());
    const std::wstring runtime = vpn_->RuntimeDirectory();
    EXPECT_FALSE(runtime.empty());
    // tun2socks runs from its copy in the private runtime, as the core does (whose stand-in
    // hands over to the system's V2Ray, so its image is elsewhere).
    {
        std::error_code error;
        const fs::path image = fs::read_symlink("/proc/" + std::to_string(vpn_->Tun2socksProcessId()) + "/exe", error);
        EXPECT_EQ(image, fs::path(runtime) / "tun2socks");
    }
    for (const char* line : {"Mandatory Windows traffic protection installed", "Authenticated Xray listener ready",
                             "Wintun capture and virtual DNS ready; checking packet forwarding",
                             "Protected VPN forwarding ready"}) {
        EXPECT_TRUE(Logged(line)) << line;
    }

    const auto connected = status_.WaitFor(0, [](const auto& e) { return e[5] == "CONNECTED"; });
    ASSERT_TRUE(connected);
    const std::size_t seen = status_.Count();

    // An ordinary program's request by address and by name, through the tunnel and the server.
    EXPECT_EQ(Fetch(kTransfer), static_cast<long long>(kTransfer)) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_NE(Net().AccessLog().find("accepted tcp:" + std::string(kServer) + ":80"), std::string::npos)
        << Net().AccessLog();
    const int queries = Net().DnsQueries();
    EXPECT_EQ(Fetch(1000, {}, "www.vpn.test"), 1000);
    EXPECT_GT(Net().DnsQueries(), queries) << "the name was not resolved through the virtual DNS";
    // Straight out of the underlay, around the tunnel: dropped.
    EXPECT_FALSE(DirectReaches());
    // The session's probe is answered through the tunnel (it keeps forwarding), but one whose rule
    // the core's configuration lacks is not, although it answers on its own address.
    PacketPathProbe stranger;
    ASSERT_TRUE(stranger.Start());
    EXPECT_TRUE(stranger.Check("127.0.0.1"));
    EXPECT_FALSE(stranger.Check(vpn::kProbeAddress));

    const auto grown = status_.WaitFor(seen, [&](const auto& e) {
        return e[5] == "CONNECTED" && std::stoll(e[4]) >= std::stoll((*connected)[4]) + int64_t(kTransfer) &&
               std::stoll(e[3]) > std::stoll((*connected)[3]);
    });
    EXPECT_TRUE(grown) << "the totals never grew by the transfer";

    const Envelope stopped = Call("stopVless");
    EXPECT_TRUE(stopped.value == EncodableValue(false));
    EXPECT_FALSE(manager_->IsRunning());
    EXPECT_FALSE(manager_->IsProtecting());
    EXPECT_EQ(Net().State(), before_);
    EXPECT_TRUE(Runtimes().empty());
    EXPECT_FALSE(fs::exists(runtime));
    EXPECT_TRUE(DirectReaches());
}


// While the path is rebuilt after tun2socks or the core died, nothing leaves outside the tunnel;
// the session comes back by itself within seconds.
TEST_F(VpnSessionTest, KilledWorkersAreRebuiltWhileEverythingStaysBlocked) {
    const Envelope started = StartVless(Vless());
    ASSERT_EQ(started.kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    struct Case {
        const char* what;
        std::function<std::uint32_t()> pid;
    };
    for (const Case& c : {Case{"tun2socks", [&] { return vpn_->Tun2socksProcessId(); }},
                          Case{"the core", [&] { return vpn_->CoreProcessId(); }}}) {
        const std::uint32_t pid = c.pid();
        ASSERT_NE(pid, 0u) << c.what;
        DiagnosticsLog::Instance().Reset();
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0) << c.what;
        // The health cycle notices within about a second and takes the path down.
        ASSERT_TRUE(Eventually([] { return Logged("VPN forwarding unavailable; traffic remains blocked during recovery"); },
                               10s))
            << c.what << "\n" << DiagnosticsLog::Instance().Snapshot();
        // Within the pause before the next build: by the routes that are left, or around the
        // tunnel, nothing gets out.
        EXPECT_EQ(Fetch(10, {}, kServer, 1), -1) << c.what;
        EXPECT_FALSE(vpn_->IsRunning()) << c.what;
        EXPECT_TRUE(vpn_->IsProtecting()) << c.what;
        EXPECT_FALSE(CaptureRoutesPresent()) << c.what;
        EXPECT_FALSE(DirectReaches()) << c.what;

        EXPECT_TRUE(Eventually([&] { return vpn_->IsRunning(); }, 15s))
            << c.what << "\n" << DiagnosticsLog::Instance().Snapshot();
        EXPECT_NE(c.pid(), pid) << c.what;
        EXPECT_TRUE(CaptureRoutesPresent()) << c.what;
        EXPECT_EQ(Fetch(1000), 1000) << c.what;
        EXPECT_FALSE(DirectReaches()) << c.what;
    }
    Call("stopVless");
    EXPECT_EQ(Net().State(), before_);
    EXPECT_TRUE(DirectReaches());
}

// Pulling the cable: the default route goes with the link, the path is taken down, and it comes
// back once the link and its default route return.
TEST_F(VpnSessionTest, UnderlayLinkDownRebuildsThePathWhenItReturns) {
    const Envelope started = StartVless(Vless());
    ASSERT_EQ(started.kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    const std::string C = "ip -n " + Net().client() + " ";
    ASSERT_TRUE(tun_harness::Sh(C + "link set uplink down"));
    EXPECT_TRUE(Eventually([] { return Logged("Outbound interface changed; rebuilding the protected VPN path"); }, 5s))
        << DiagnosticsLog::Instance().Snapshot();
    EXPECT_TRUE(Eventually([] { return Logged("VPN forwarding unavailable; traffic remains blocked during recovery"); },
                           5s));
    EXPECT_FALSE(vpn_->IsRunning());
    EXPECT_TRUE(Eventually([] { return Logged("No usable underlay for native recovery"); }, 10s));
    EXPECT_FALSE(vpn_->IsRunning());

    ASSERT_TRUE(tun_harness::Sh(C + "link set uplink up"));
    ASSERT_TRUE(tun_harness::Sh(C + "route add default via " + std::string(kServerUnderlay) + " dev uplink"));
    EXPECT_TRUE(Eventually([&] { return vpn_->IsRunning(); }, 20s)) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_EQ(Fetch(1000), 1000);
    EXPECT_FALSE(DirectReaches());
    Call("stopVless");
    EXPECT_EQ(Net().State(), before_);
}

// The process hosting the plugin dies without a word: its workers go with it, its filters stay
// and keep everything blocked, and the next process's stop opens the machine again.
TEST_F(VpnSessionTest, FiltersOutliveAKilledHostUntilTheNextProcessStops) {
    ASSERT_NO_FATAL_FAILURE(KillHostedTunnel());
    // The killed host's runtime (its core copy and configurations) is left behind.
    const std::vector<std::string> left = Runtimes();
    ASSERT_EQ(left.size(), 1u);

    // The next process finds the filters in force: a server given by name cannot be looked up
    // outside the tunnel, one given as an address starts, and the filters stay all the while.
    const Envelope by_name = StartVless(Vless("vpn.unknown.invalid"));
    EXPECT_EQ(by_name.kind, Envelope::Kind::kError);
    EXPECT_EQ(by_name.error_message,
              "VPN forwarding is unavailable; traffic protection remains active. Check diagnostics, retry or "
              "explicitly stop.");
    EXPECT_TRUE(Logged("[vpn] Endpoint is not cached while traffic protection is active; explicitly stop before "
                       "bootstrapping a new endpoint\n[vpn] VPN configuration rejected or endpoint bootstrap "
                       "unavailable\n"))
        << DiagnosticsLog::Instance().Snapshot();
    EXPECT_FALSE(Net().Rules().empty());
    EXPECT_FALSE(DirectReaches());
    const Envelope by_address = StartVless(Vless());
    EXPECT_EQ(by_address.kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_EQ(Fetch(1000), 1000);
    // The start swept the killed host's runtime; only its own is there.
    const std::vector<std::string> now = Runtimes();
    EXPECT_EQ(now.size(), 1u);
    EXPECT_TRUE(std::find(now.begin(), now.end(), left.front()) == now.end());

    const Envelope stopped = Call("stopVless");
    EXPECT_TRUE(stopped.value == EncodableValue(false));
    EXPECT_EQ(Net().State(), before_);
    EXPECT_TRUE(DirectReaches());
}

// The process after a killed host learns from the filtering engine that its filters are in
// force: the status stream reports protecting; a proxy-only start removes them before it starts,
// and its proxy really carries traffic; a stop without any start removes them too.
TEST_F(VpnSessionTest, TheNextProcessKnowsAndRemovesTheFiltersOfAKilledHost) {
    for (const bool proxy_start : {true, false}) {
        SCOPED_TRACE(proxy_start ? "a proxy-only start" : "a stop without any start");
        ASSERT_NO_FATAL_FAILURE(KillHostedTunnel());
        LoadedPlugin next;
        EXPECT_TRUE(next.status.WaitFor(0, [](const auto& e) { return e[5] == "CONNECTING"; }))
            << DiagnosticsLog::Instance().Snapshot();
        EXPECT_TRUE(next.manager->IsProtecting());
        EXPECT_FALSE(next.manager->IsRunning());
        EXPECT_FALSE(DirectReaches());
        if (proxy_start) {
            DiagnosticsLog::Instance().Reset();
            const Envelope started = StartOn(next.ui, Vless(), true);
            ASSERT_EQ(started.kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
            EXPECT_TRUE(Logged("[runtime] Removing the traffic protection of an earlier VPN session\n"));
            EXPECT_TRUE(Net().Rules().empty());
            EXPECT_FALSE(next.manager->IsProtecting());
            const std::uint16_t port = ProxiedPort();
            ASSERT_NE(port, 0);
            EXPECT_EQ(FetchThroughSocks(port, 1000), 1000);
            EXPECT_TRUE(next.status.WaitFor(0, [](const auto& e) { return e[5] == "CONNECTED"; }));
        }
        CallOn(next.ui, "stopVless");
        EXPECT_TRUE(Net().Rules().empty());
        EXPECT_FALSE(next.manager->IsProtecting());
        EXPECT_EQ(Net().State(), before_);
        EXPECT_TRUE(DirectReaches());
    }
}

// Starts that cannot go ahead: each says why, and a running session carries on as before.
TEST_F(VpnSessionTest, RefusedStartsSayWhyAndLeaveARunningSessionAlone) {
    const fs::path empty_host = machine_.dir() / "empty-host";
    fs::create_directories(empty_host);
    struct Case {
        const char* what;
        bool with_session;
        std::string config;
        std::vector<std::string> messages;
        std::function<bool(VpnService&, const std::string&)> start;
    };
    auto through_manager = [&](VpnService&, const std::string& config) { return manager_->Start(config, false); };
    auto without_bundled_programs = [&](VpnService&, const std::string& config) {
        native::SetHostDirectoryForTesting(native::Wide(empty_host.string()));
        const bool ok = manager_->Start(config, false);
        native::SetHostDirectoryForTesting(native::Wide(TALVORA_DIST_DIR));
        return ok;
    };
    const std::vector<Case> cases = {
        {"bundled programs missing",
         false,
         Vless(),
         {"VPN requires administrator rights and bundled native executables"},
         without_bundled_programs},
        {"not elevated",
         false,
         Vless(),
         {"VPN requires administrator rights and bundled native executables"},
         [&](VpnService&, const std::string& config) {
             if (::seteuid(65534) != 0) return true;
             const bool ok = manager_->Start(config, false);
             return ::seteuid(0) != 0 || ok;
         }},
        {"configuration refused", false, R"({"inbounds":[],"outbounds":[]})",
         {"VPN configuration rejected or endpoint bootstrap unavailable"}, through_manager},
        {"endpoint that does not resolve", false, Vless("vpn.unknown.invalid"),
         {"VPN configuration rejected or endpoint bootstrap unavailable"}, through_manager},
        {"filtering engine held by another session",
         false,
         Vless(),
         {"Windows traffic protection is unavailable, code=183"},
         [&](VpnService&, const std::string& config) {
             TrafficProtection holder(nullptr);
             if (!holder.Inspect()) return true;
             return manager_->Start(config, false);
         }},
        {"bundled programs missing, while a session runs",
         true,
         Vless(),
         {"VPN requires administrator rights and bundled native executables"},
         without_bundled_programs},
        {"filtering engine held by the running session", true, Vless(),
         {"Windows traffic protection is unavailable, code=183"},
         [&](VpnService&, const std::string& config) { return VpnService().Start(config); }},
        {"configuration refused, while a session runs", true, R"({"inbounds":[{"protocol":"http","port":1}]})",
         {"VPN configuration rejected or endpoint bootstrap unavailable"}, through_manager},
        {"endpoint not cached while protected",
         true,
         Vless("vpn.unknown.invalid"),
         {"Endpoint is not cached while traffic protection is active; explicitly stop before bootstrapping a new "
          "endpoint",
          "VPN configuration rejected or endpoint bootstrap unavailable"},
         through_manager},
    };
    bool session = false;
    for (const Case& c : cases) {
        if (c.with_session && !session) {
            ASSERT_TRUE(manager_->Start(Vless(), false)) << DiagnosticsLog::Instance().Snapshot();
            session = true;
        }
        const std::uint32_t core = vpn_->CoreProcessId();
        const std::wstring runtime = vpn_->RuntimeDirectory();
        DiagnosticsLog::Instance().Reset();
        EXPECT_FALSE(c.start(*vpn_, c.config)) << c.what;
        const std::string log = DiagnosticsLog::Instance().Snapshot();
        std::string expected = std::string(DiagnosticsLog::kSnapshotHeader) + "\n";
        for (const std::string& line : c.messages) expected += "[vpn] " + line + "\n";
        EXPECT_NE(log.find(expected.substr(expected.find('\n') + 1)), std::string::npos) << c.what << "\n" << log;
        EXPECT_EQ(log.find("Mandatory Windows traffic protection installed"), std::string::npos) << c.what;
        if (c.with_session) {
            EXPECT_TRUE(vpn_->IsRunning()) << c.what;
            EXPECT_TRUE(vpn_->IsProtecting()) << c.what;
            EXPECT_EQ(vpn_->CoreProcessId(), core) << c.what;
            EXPECT_EQ(vpn_->RuntimeDirectory(), runtime) << c.what;
            EXPECT_TRUE(CaptureRoutesPresent()) << c.what;
            EXPECT_EQ(Fetch(1000), 1000) << c.what;
        } else {
            EXPECT_FALSE(vpn_->IsProtecting()) << c.what;
            EXPECT_EQ(Net().State(), before_) << c.what;
            EXPECT_TRUE(Runtimes().empty()) << c.what;
        }
    }
    manager_->Stop();
    EXPECT_EQ(Net().State(), before_);
}

// A build that fails after the filters went in: the caller hears that protection remains, the
// monitor keeps rebuilding with everything blocked, and forwarding starts once a build succeeds.
TEST_F(VpnSessionTest, AFailedFirstBuildKeepsProtectionAndRecoversByItself) {
    auto refuse = std::make_unique<testing::ScopedEnv>("STANDIN_XRAY_REFUSE", "refused-by-this-core");
    Json config = Json::parse(Vless());
    config["outbounds"].push_back({{"tag", "refused-by-this-core"}, {"protocol", "freedom"}});
    const Envelope started = StartVless(config.dump());
    EXPECT_EQ(started.kind, Envelope::Kind::kError);
    EXPECT_EQ(started.error_code, "VPN_START_FAILED");
    EXPECT_EQ(started.error_message,
              "VPN forwarding is unavailable; traffic protection remains active. Check diagnostics, retry or "
              "explicitly stop.");
    EXPECT_TRUE(Logged("[vpn] Authenticated Xray listener unavailable, process code=23"))
        << DiagnosticsLog::Instance().Snapshot();
    EXPECT_TRUE(manager_->IsProtecting());
    EXPECT_FALSE(manager_->IsRunning());
    EXPECT_TRUE(status_.WaitFor(0, [](const auto& e) { return e[5] == "CONNECTING"; }));
    EXPECT_FALSE(DirectReaches());
    EXPECT_EQ(Fetch(10, {}, kServer, 2), -1);

    refuse.reset();
    EXPECT_TRUE(Eventually([&] { return manager_->IsRunning(); }, 20s)) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_TRUE(status_.WaitFor(0, [](const auto& e) { return e[5] == "CONNECTED"; }));
    EXPECT_EQ(Fetch(1000), 1000);
    Call("stopVless");
    EXPECT_EQ(Net().State(), before_);
}

// A local program that trickles one byte every 500 ms to the probe's port, reconnecting each
// time it is cut off, holds neither the session's health checks nor its stop.
TEST_F(VpnSessionTest, AClientTricklingToTheProbeNeitherBreaksTheSessionNorDelaysItsStop) {
    const Envelope started = StartVless(Vless());
    ASSERT_EQ(started.kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    // The probe is this process's only TCP listener on 127.0.0.1.
    int port = 0;
    {
        std::istringstream listeners(CommandOutput("ss -Hltnp src 127.0.0.1"));
        const std::string owner = "pid=" + std::to_string(::getpid()) + ",";
        for (std::string line; std::getline(listeners, line);) {
            const auto at = line.find("127.0.0.1:");
            if (line.find(owner) != std::string::npos && at != std::string::npos) {
                ASSERT_EQ(port, 0) << "more than one listener of this process";
                port = std::atoi(line.c_str() + at + 10);
            }
        }
    }
    ASSERT_NE(port, 0) << CommandOutput("ss -Hltnp src 127.0.0.1");
    DiagnosticsLog::Instance().Reset();
    std::atomic<bool> stop{false};
    std::atomic<int> cut_off{0};
    std::thread trickler([&] {
        while (!stop) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                return;
            }
            while (!stop && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
                pollfd readable{fd, POLLIN, 0};
                if (::poll(&readable, 1, 500) == 1) {
                    ++cut_off;
                    break;
                }
            }
            ::close(fd);
        }
    });
    // Ten health checks' worth of trickling, each connection cut off by the service.
    const bool trickled = Eventually([&] { return cut_off >= 8; }, 60s);
    EXPECT_TRUE(trickled);
    EXPECT_TRUE(vpn_->IsRunning());
    EXPECT_FALSE(Logged("VPN forwarding unavailable")) << DiagnosticsLog::Instance().Snapshot();
    // Stopped while a trickling client is connected.
    const auto began = std::chrono::steady_clock::now();
    const Envelope stopped = Call("stopVless");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    std::printf("stopVless returned in %lld ms with a trickling client at the probe\n",
                static_cast<long long>(took.count()));
    stop = true;
    trickler.join();
    EXPECT_TRUE(stopped.value == EncodableValue(false));
    EXPECT_LT(took, 5s);
    EXPECT_EQ(Net().State(), before_);
}

// A capture route the system refuses: the attempt fails with the system's code, the user's own
// route is left alone, everything stays blocked, and the path comes up once the route is gone.
TEST_F(VpnSessionTest, ARefusedCaptureRouteFailsTheBuildAndLeavesTheUsersRouteAlone) {
    const std::string C = "ip -n " + Net().client() + " ";
    const std::string users_route = "128.0.0.0/1 via " + std::string(kServerUnderlay) + " dev uplink";
    ASSERT_TRUE(tun_harness::Sh(C + "route add " + users_route + " metric 0"));
    EXPECT_FALSE(manager_->Start(Vless(), false));
    EXPECT_TRUE(Logged("[vpn] Cannot install an owned capture route, code=17\n"))
        << DiagnosticsLog::Instance().Snapshot();
    EXPECT_TRUE(vpn_->IsProtecting());
    EXPECT_TRUE(Eventually([&] {
        return CommandOutput(C + "-4 route show table main").find("nimbrel_tun") == std::string::npos;
    }, 10s));
    EXPECT_NE(CommandOutput(C + "-4 route show table main").find(users_route), std::string::npos);
    EXPECT_FALSE(DirectReaches());

    ASSERT_TRUE(tun_harness::Sh(C + "route del " + users_route + " metric 0"));
    EXPECT_TRUE(Eventually([&] { return vpn_->IsRunning(); }, 20s)) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_EQ(Fetch(1000), 1000);
    manager_->Stop();
    EXPECT_EQ(Net().State(), before_);
}

// A stop while a build waits for the adapter ends the wait at once and leaves no route, process
// or private file. This tun2socks never makes its adapter.
TEST_F(VpnSessionTest, StopDuringTheAdapterWaitCancelsTheBuild) {
    const fs::path host = machine_.dir() / "silent-host";
    fs::create_directories(host / "xray");
    for (const char* file : {"xray", "geoip.dat", "geosite.dat"}) {
        fs::copy_file(fs::path(TALVORA_DIST_DIR) / "xray" / file, host / "xray" / file);
    }
    std::ofstream(host / "tun2socks") << "#!/bin/sh\nexec /bin/sleep 600\n";
    fs::permissions(host / "tun2socks", fs::perms::owner_all);
    native::SetHostDirectoryForTesting(native::Wide(host.string()));

    // The first build gives up after its whole adapter wait; the monitor then tries again.
    EXPECT_FALSE(manager_->Start(Vless(), false));
    EXPECT_TRUE(Logged("[vpn] Wintun adapter unavailable or startup cancelled\n"))
        << DiagnosticsLog::Instance().Snapshot();
    DiagnosticsLog::Instance().Reset();
    ASSERT_TRUE(Eventually([] { return Logged("Authenticated Xray listener ready"); }, 15s));
    std::uint32_t tun2socks = 0;
    ASSERT_TRUE(Eventually([&] { return (tun2socks = vpn_->Tun2socksProcessId()) != 0; }, 5s));
    std::this_thread::sleep_for(300ms);  // well inside the adapter wait
    ASSERT_EQ(DiagnosticsLog::Instance().Snapshot().find("Wintun adapter unavailable"), std::string::npos);

    const auto stopping = std::chrono::steady_clock::now();
    manager_->Stop();
    // The wait ends within one poll; closing the two programs is bounded by their jobs.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s);
    EXPECT_TRUE(Logged("[vpn] Wintun adapter unavailable or startup cancelled\n"))
        << DiagnosticsLog::Instance().Snapshot();
    EXPECT_FALSE(testing::ProcessAlive(tun2socks));
    EXPECT_EQ(vpn_->CoreProcessId(), 0u);
    EXPECT_TRUE(Runtimes().empty());
    EXPECT_EQ(Net().State(), before_);
    native::SetHostDirectoryForTesting(native::Wide(TALVORA_DIST_DIR));
}

// A first build still running when the start's wait ends (its core answers late): the caller
// hears that the start failed, and the start is undone. No route, adapter, filter or runtime of
// it is left, and none appears once the late core would have answered.
TEST_F(VpnSessionTest, AStartReportedAsFailedLeavesTheMachineAsItWas) {
    const fs::path host = machine_.dir() / "late-core-host";
    const fs::path opened = machine_.dir() / "late-core-opened";
    fs::create_directories(host / "xray");
    for (const char* file : {"geoip.dat", "geosite.dat"}) {
        fs::copy_file(fs::path(TALVORA_DIST_DIR) / "xray" / file, host / "xray" / file);
    }
    std::ofstream(host / "xray" / "xray") << "#!/bin/sh\nif [ \"$1\" = run ]; then /bin/sleep 3; touch '"
                                          << opened.string() << "'; fi\nexec " TALVORA_DIST_DIR "/xray/xray \"$@\"\n";
    fs::permissions(host / "xray" / "xray", fs::perms::owner_all);
    fs::copy_file(fs::path(TALVORA_DIST_DIR) / "tun2socks", host / "tun2socks");
    native::SetHostDirectoryForTesting(native::Wide(host.string()));

    VpnService late(1s);
    DiagnosticsLog::Instance().Reset();
    EXPECT_FALSE(late.Start(Vless()));
    EXPECT_TRUE(Logged("[vpn] VPN start did not finish in time; it is called off\n"))
        << DiagnosticsLog::Instance().Snapshot();
    EXPECT_FALSE(late.IsProtecting());
    EXPECT_FALSE(late.IsRunning());
    EXPECT_EQ(late.CoreProcessId(), 0u);
    EXPECT_EQ(Net().State(), before_);
    EXPECT_TRUE(Runtimes().empty());
    // Past the moment the late core would have answered and the build gone on.
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(fs::exists(opened)) << "the late core was left to start";
    EXPECT_EQ(Net().State(), before_);
    EXPECT_TRUE(Runtimes().empty());
    EXPECT_TRUE(DirectReaches());
    native::SetHostDirectoryForTesting(native::Wide(TALVORA_DIST_DIR));
}

// The race between starts and a recovering session's monitor on the traffic protection. Every
// build of the session fails after its filters went in: its tun2socks makes an adapter that
// carries nothing, so the packet-path check fails and the monitor rebuilds, installing the filter
// set again for the adapter each time. Meanwhile this thread keeps starting sessions that are
// refused at the configuration and at the private runtime, each asking the protection first. A
// watcher lists the protection table all along and must never find it absent or with a partial
// set. scripts/tsan-plugin runs this under ThreadSanitizer.
TEST(ProtectionRaceTest, RefusedStartsNeverDisturbTheFiltersOfARecoveringSession) {
    if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("network namespaces need root");
    if (g_topology != nullptr && Net().cannotCreate()) TALVORA_SKIP_UNPRIVILEGED(Net().error());
    ASSERT_TRUE(g_topology != nullptr && Net().ready()) << (g_topology ? Net().error() : "");
    testing::StandinMachine machine;
    const fs::path runtimes = machine.dir() / "runtimes";
    const fs::path not_a_folder = machine.dir() / "not-a-folder";
    fs::create_directories(runtimes);
    std::ofstream(not_a_folder) << "a file where the runtimes would go\n";
    native::detail::SetRuntimeParentForTesting(native::Wide(runtimes.string()));
    const fs::path host = machine.dir() / "deaf-host";
    fs::create_directories(host / "xray");
    for (const char* file : {"xray", "geoip.dat", "geosite.dat"}) {
        fs::copy_file(fs::path(TALVORA_DIST_DIR) / "xray" / file, host / "xray" / file);
    }
    // The adapter is one end of a veth pair whose other end swallows everything.
    std::ofstream(host / "tun2socks") << "#!/bin/sh\n/usr/sbin/ip link add " << vpn::kAdapterName
                                      << " type veth peer name nimbrel_sink 2>/dev/null\n"
                                         "/usr/sbin/ip link set nimbrel_sink up || exit 1\n/usr/sbin/ip link set "
                                      << vpn::kAdapterName << " up || exit 1\nexec /bin/sleep 600\n";
    fs::permissions(host / "tun2socks", fs::perms::owner_all);
    native::SetHostDirectoryForTesting(native::Wide(host.string()));
    const std::string before = Net().State();

    VpnService session;
    ASSERT_FALSE(session.Start(Vless())) << DiagnosticsLog::Instance().Snapshot();
    ASSERT_TRUE(session.IsProtecting());
    EXPECT_TRUE(Logged("Private packet-path challenge did not complete")) << DiagnosticsLog::Instance().Snapshot();

    // The watcher: every listing must hold the whole set (12 rules before an adapter, 14 with one,
    // 4 of them the drops). Each set the monitor installs has rules with new handles.
    std::atomic<bool> watching{true};
    std::mutex seen_mutex;
    std::set<std::string> sets;
    std::vector<std::string> faults;
    std::size_t listings = 0;
    auto count_sets = [&] {
        std::lock_guard lock(seen_mutex);
        return sets.size();
    };
    std::thread watcher([&] {
        while (watching) {
            const std::string listing = CommandOutput("nft -a list table inet nimbrel_protection");
            std::istringstream lines(listing);
            int rules = 0, drops = 0;
            std::string handles;
            for (std::string line; std::getline(lines, line);) {
                if (line.find("type filter hook") != std::string::npos) continue;
                const bool accept = line.find(" accept") != std::string::npos;
                const bool drop = line.find(" drop") != std::string::npos;
                if (!accept && !drop) continue;
                ++rules;
                if (drop) ++drops;
                handles += line.substr(line.rfind(' ') + 1) + ",";
            }
            std::lock_guard lock(seen_mutex);
            ++listings;
            if (listing.find("table inet nimbrel_protection") == std::string::npos || (rules != 12 && rules != 14) ||
                drops != 4) {
                faults.push_back(listing);
            } else {
                sets.insert(handles);
            }
        }
    });

    // Refused starts until the monitor has put in two more sets while they ran.
    int refused = 0;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < deadline && count_sets() < 3) {
        EXPECT_FALSE(session.Start(R"({"inbounds":[],"outbounds":[]})"));  // refused at the configuration
        native::detail::SetRuntimeParentForTesting(native::Wide(not_a_folder.string()));
        EXPECT_FALSE(session.Start(Vless()));  // refused at the private runtime
        native::detail::SetRuntimeParentForTesting(native::Wide(runtimes.string()));
        EXPECT_TRUE(session.IsProtecting());
        refused += 2;
        std::this_thread::sleep_for(20ms);
    }
    watching = false;
    watcher.join();
    RecordProperty("refused_starts", refused);
    RecordProperty("listings", static_cast<int>(listings));
    EXPECT_GE(sets.size(), 3u) << "the monitor did not reinstall the filters while the starts ran";
    EXPECT_GT(listings, 0u);
    for (const std::string& fault : faults) ADD_FAILURE() << "the table was absent or partial:\n" << fault;
    EXPECT_TRUE(Logged("Cannot create private administrator-owned VPN runtime")) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_TRUE(Logged("VPN configuration rejected or endpoint bootstrap unavailable"));
    std::cout << "refused starts: " << refused << ", listings: " << listings << ", filter sets: " << sets.size()
              << std::endl;

    session.Stop();
    EXPECT_TRUE(Net().Rules().empty());
    tun_harness::Sh("ip link del " + std::string(vpn::kAdapterName));
    EXPECT_EQ(Net().State(), before);
    native::detail::SetRuntimeParentForTesting(L"");
    native::SetHostDirectoryForTesting(native::Wide(TALVORA_DIST_DIR));
}

// A VPN-to-VPN handover measured: how long ordinary traffic through the tunnel stops while the old
// session hands over to the new one, and that nothing got out around the tunnel meanwhile. The
// figure is printed and recorded, not asserted (timing belongs to the benchmarks).
TEST_F(VpnSessionTest, HandoverBlocksForAMomentAndNothingLeaks) {
    ASSERT_EQ(StartVless(Vless()).kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    ASSERT_EQ(Fetch(1000), 1000);
    using Clock = std::chrono::steady_clock;
    std::atomic<bool> measuring{true}, leaked{false};
    std::atomic<int> leak_checks{0};
    std::mutex m;
    std::vector<std::pair<Clock::time_point, bool>> fetches;  // end of each fetch, and whether it got through
    // Straight out of the underlay with a short limit, so a leak at any moment would be caught:
    // in these namespaces a connection that is let through completes in well under a millisecond.
    std::thread leak_watcher([&] {
        const std::string command = "ip netns exec " + Net().client() +
                                    " curl -4 -s -o /dev/null -w '%{http_code}' --connect-timeout 0.2 -m 0.5 "
                                    "--interface uplink http://" + std::string(kServer) + "/10";
        while (measuring) {
            if (CommandOutput(command).rfind("200", 0) == 0) leaked = true;
            ++leak_checks;
        }
    });
    // Through the tunnel, each try bounded by 0.3 s: the figure is accurate to about that.
    std::thread fetcher([&] {
        const std::string command = "ip netns exec " + Net().client() +
                                    " curl -4 -s -o /dev/null -w '%{http_code}' -m 0.3 http://" + std::string(kServer) +
                                    "/10";
        while (measuring) {
            const bool ok = CommandOutput(command).rfind("200", 0) == 0;
            std::lock_guard lock(m);
            fetches.emplace_back(Clock::now(), ok);
        }
    });
    std::this_thread::sleep_for(1s);
    const auto switching = Clock::now();
    const Envelope again = StartVless(Vless());
    const auto switched = Clock::now();
    // Until traffic flows again through the new session.
    const bool flows = Eventually([&] {
        std::lock_guard lock(m);
        return !fetches.empty() && fetches.back().second && fetches.back().first > switched;
    }, 20s);
    measuring = false;
    fetcher.join();
    leak_watcher.join();
    ASSERT_EQ(again.kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_TRUE(flows);
    EXPECT_FALSE(leaked) << "a connection around the tunnel got out during the handover";
    EXPECT_GT(leak_checks.load(), 0);

    // The longest stretch without a successful fetch that overlaps the handover.
    Clock::time_point last_ok{};
    Clock::duration blocked{};
    for (const auto& [at, ok] : fetches) {
        if (!ok) continue;
        if (last_ok != Clock::time_point{} && at > switching) blocked = std::max(blocked, at - last_ok);
        last_ok = at;
    }
    const auto ms = [](Clock::duration d) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    RecordProperty("handover_start_ms", ms(switched - switching));
    RecordProperty("handover_blocked_ms", ms(blocked));
    RecordProperty("leak_checks", leak_checks.load());
    std::cout << "VPN-to-VPN handover: start answered after " << ms(switched - switching)
              << " ms; tunnel traffic stopped for at most " << ms(blocked) << " ms (" << fetches.size()
              << " fetches); " << leak_checks.load() << " direct connections tried, "
              << (leaked ? "some got out" : "none got out") << std::endl;
    Call("stopVless");
    EXPECT_EQ(Net().State(), before_);
}

// Switching modes through the channel with both real engines.
TEST_F(VpnSessionTest, SwitchingModesLeavesNothingOfTheOtherMode) {
    testing::WriteCorporateProxy();
    const auto corporate = testing::ProxyValues();

    // Full tunnel, then proxy-only: no filter, route or adapter is left.
    ASSERT_EQ(StartVless(Vless()).kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    const Envelope proxy = StartVless(Vless(), true);
    ASSERT_EQ(proxy.kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_TRUE(manager_->IsRunning());
    EXPECT_FALSE(manager_->IsProtecting());
    EXPECT_EQ(Net().State(), before_);
    EXPECT_TRUE(Runtimes().empty());
    EXPECT_NE(testing::ProxyValues(), corporate);

    // Proxy-only, then full tunnel: the user's own proxy is back.
    ASSERT_EQ(StartVless(Vless()).kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_EQ(testing::ProxyValues(), corporate);
    EXPECT_TRUE(manager_->IsProtecting());
    EXPECT_EQ(Fetch(1000), 1000);

    // A second full tunnel with a new server hands over with the filters in force all along.
    const std::wstring first_runtime = vpn_->RuntimeDirectory();
    std::atomic<bool> switching{true}, leaked{false};
    std::thread watcher([&] {
        while (switching) leaked = leaked || DirectReaches();
    });
    const Envelope again = StartVless(Vless());
    switching = false;
    watcher.join();
    ASSERT_EQ(again.kind, Envelope::Kind::kSuccess) << DiagnosticsLog::Instance().Snapshot();
    EXPECT_FALSE(leaked);
    EXPECT_FALSE(fs::exists(first_runtime));
    EXPECT_EQ(Runtimes().size(), 1u);
    EXPECT_EQ(Fetch(1000), 1000);

    Call("stopVless");
    EXPECT_EQ(Net().State(), before_);
    EXPECT_EQ(testing::ProxyValues(), corporate);
}

}  // namespace
}  // namespace nimbrel

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<nimbrel::Topology> topology;
    if (::geteuid() == 0) {
        topology = std::make_unique<nimbrel::Topology>();
        nimbrel::g_topology = topology.get();
    }
    const int result = talvora_test::RunAllTests(argv[0]);
    nimbrel::g_topology = nullptr;
    return result;
}
