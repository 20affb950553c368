// The full-tunnel configuration run by the stand-in core between two network namespaces of our
// own: a client (the machine, with its underlay veth, a TUN device and the tunnel's capture routes)
// and a server (a VLESS server, a web server and a DNS server). Nothing here leaves those
// namespaces; the host's namespace, routes and firewall are never touched.
#include "protection/packet_path_probe.h"
#include "xray_config/xray_config.h"
#include "tests/support/child_process.h"
#include "tests/support/dns_message.h"
#include "tests/support/eventually.h"
#include "tests/support/netns_sweep.h"
#include "tests/support/privileged.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::Child;
using test_support::slurp;

const std::string kXray = TALVORA_DIST_DIR "/xray/xray";
constexpr const char* kV2ray = "/usr/bin/v2ray";

// Addresses inside the namespaces only.
constexpr const char* kClientUnderlay = "10.19.0.1";
constexpr const char* kServerUnderlay = "10.19.0.2";
constexpr const char* kServer = "203.0.113.10";  // the VLESS server and the web server
constexpr const char* kUpstreamDns = "1.1.1.1";  // the fixed DNS upstream, served in the server namespace
constexpr const char* kAnsweredAddress = "203.0.113.77";
constexpr const char* kServerName = "vpn.h19.test";  // pinned by the resolver
constexpr const char* kUuid = "27848739-7e62-4138-9fd3-098a63964b6b";
constexpr int kVlessPort = 443, kWebPort = 8080;
// Ports inside the client namespace, which nothing else uses.
constexpr int kSocksPort = 10808;

int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    std::string cmd;
    for (const auto& a : args) cmd += "'" + a + "' ";
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = ::pclose(p);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `fn` on a thread that has entered the named namespace; sockets it opens belong there.
template <typename Fn>
auto inNamespace(const std::string& name, Fn fn) {
    decltype(fn()) result{};
    std::thread t([&] {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            if (fd >= 0) ::close(fd);
            ADD_FAILURE() << "cannot enter namespace " << name;
            return;
        }
        ::close(fd);
        result = fn();
    });
    t.join();
    return result;
}

// A thread that lives in a namespace and serves until stopped.
class NamespaceThread {
public:
    NamespaceThread(const std::string& ns, std::function<void(std::atomic<bool>&)> body)
        : thread_([this, ns, body] {
              const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
              const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
              if (fd >= 0) ::close(fd);
              if (entered) body(running_);
          }) {}
    ~NamespaceThread() {
        running_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> running_{true};
    std::thread thread_;
};

int listenOn(const char* address, int port, int type) {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (type == SOCK_STREAM && ::listen(s, 16) != 0)) {
        ::close(s);
        return -1;
    }
    return s;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

bool sendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::string recvExactly(int fd, size_t n, int ms = 5000) {
    std::string out;
    char buf[4096];
    while (out.size() < n && readable(fd, ms)) {
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

std::string recvUntilClosed(int fd, int ms = 5000) {
    std::string out;
    char buf[4096];
    while (readable(fd, ms)) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

// ---- SOCKS5 with user name and password ----

int socksHandshake(const std::string& user, const std::string& pass, char command, const char* address, int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSocksPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string req = {5, command, 0, 1};
    in_addr dst{};
    ::inet_pton(AF_INET, address, &dst);
    req.append(reinterpret_cast<const char*>(&dst), 4);
    req += {char(port >> 8), char(port & 0xff)};
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && sendAll(s, {5, 1, 2}) &&
                    recvExactly(s, 2) == std::string{5, 2} &&
                    sendAll(s, std::string{1, char(user.size())} + user + char(pass.size()) + pass) &&
                    recvExactly(s, 2) == std::string{1, 0} && sendAll(s, req) &&
                    recvExactly(s, 10).substr(0, 2) == std::string{5, 0};
    if (!ok) {
        ::close(s);
        return -1;
    }
    return s;
}

bool socksPortOpen() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kSocksPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
    return test_support::spawnLogged(args, log, {"XRAY_LOCATION_ASSET=" TALVORA_DIST_DIR "/xray"});
}

class FullTunnelCore : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("network namespaces need root");
        talvora_test::RemoveNamespacesOfEndedRuns("h19-");
        const std::string tag = "h19-" + std::to_string(::getpid()) + "-";
        client_ = tag + "client";
        server_ = tag + "server";
        dir_ = fs::temp_directory_path() / (tag + "full-tunnel");
        fs::create_directories(dir_);
        std::string out;
        if (run({"ip", "netns", "add", client_}, &out) != 0) TALVORA_SKIP_UNPRIVILEGED("cannot create a namespace: " << out);
        created_.push_back(client_);
        ASSERT_EQ(run({"ip", "netns", "add", server_}, &out), 0) << out;
        created_.push_back(server_);
        // The veth pair is made inside the client namespace, so no interface ever appears in the
        // host's. The client reaches the server's addresses through a gateway, as a machine reaches
        // its VPN server: only the default route leads there, so the capture routes win over it.
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", client_, "link", "add", "uplink", "type", "veth", "peer", "name", "downlink", "netns",
             server_},
            {"ip", "-n", client_, "link", "set", "lo", "up"},
            {"ip", "-n", client_, "addr", "add", std::string(kClientUnderlay) + "/24", "dev", "uplink"},
            {"ip", "-n", client_, "link", "set", "uplink", "up"},
            {"ip", "-n", client_, "route", "add", "default", "via", kServerUnderlay, "dev", "uplink"},
            {"ip", "-n", server_, "link", "set", "lo", "up"},
            {"ip", "-n", server_, "addr", "add", std::string(kServerUnderlay) + "/24", "dev", "downlink"},
            {"ip", "-n", server_, "link", "set", "downlink", "up"},
            {"ip", "-n", server_, "addr", "add", std::string(kServer) + "/32", "dev", "lo"},
            {"ip", "-n", server_, "addr", "add", std::string(kUpstreamDns) + "/32", "dev", "lo"},
            {"ip", "-n", client_, "tuntap", "add", "dev", "tun0", "mode", "tun"},
            {"ip", "-n", client_, "addr", "add", "10.0.85.2/24", "dev", "tun0"},
            {"ip", "-n", client_, "link", "set", "tun0", "up"},
        };
        for (const auto& step : steps) ASSERT_EQ(run(step, &out), 0) << step[3] << " " << step[4] << ": " << out;
    }

    void TearDown() override {
        core_.stop();
        v2rayServer_.stop();
        for (const auto& ns : created_) run({"ip", "netns", "del", ns});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void addCaptureRoutes() {
        for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "198.18.0.2/32"}) {
            std::string out;
            ASSERT_EQ(
                run({"ip", "-n", client_, "route", "add", prefix, "via", "10.0.85.1", "dev", "tun0", "metric", "0"},
                    &out),
                0)
                << out;
        }
    }

    void startVlessServer() {
        const Json config = {{"log", {{"loglevel", "warning"}}},
                             {"inbounds",
                              {{{"listen", kServer},
                                {"port", kVlessPort},
                                {"protocol", "vless"},
                                {"settings", {{"clients", {{{"id", kUuid}}}}, {"decryption", "none"}}}}}},
                             {"outbounds", {{{"protocol", "freedom"}}}}};
        const fs::path path = dir_ / "server.json";
        std::ofstream(path) << config.dump();
        v2rayServer_.pid =
            spawn({"/usr/sbin/ip", "netns", "exec", server_, kV2ray, "-config", path.string()}, dir_ / "server.log");
        ASSERT_GT(v2rayServer_.pid, 0);
        const bool up = inNamespace(server_, [] {
            for (int i = 0; i < 100; ++i) {
                const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_port = htons(kVlessPort);
                ::inet_pton(AF_INET, kServer, &a.sin_addr);
                const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                ::close(s);
                if (ok) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        });
        ASSERT_TRUE(up) << slurp(dir_ / "server.log");
    }

    // The caller's configuration as the plugin receives it, turned into the core's configuration
    // the way the session does it: prepared for the full tunnel with the session's credentials and
    // underlay (which binds the core's sockets to it), then the probe's outbound and first rule.
    std::string protectedConfig(const std::string& underlay, const nimbrel::PacketPathProbe& probe) {
        const Json caller = {{"inbounds",
                              {{{"tag", "socks-in"},
                                {"protocol", "socks"},
                                {"listen", "127.0.0.1"},
                                {"port", kSocksPort},
                                {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}}}}}},
                             {"outbounds",
                              {{{"tag", "proxy"},
                                {"protocol", "vless"},
                                {"settings",
                                 {{"vnext",
                                   {{{"address", kServerName},
                                     {"port", kVlessPort},
                                     {"users", {{{"id", kUuid}, {"encryption", "none"}}}}}}}}}},
                               {{"tag", "direct"}, {"protocol", "freedom"}}}}};
        const auto prepared = nimbrel::xray_config::PrepareProtectedVpn(
            caller.dump(), user_, pass_, underlay,
            [](const std::string& host) { return host == kServerName ? std::string(kServer) : std::string(); });
        EXPECT_TRUE(prepared.has_value());
        if (!prepared) return {};
        nimbrel::xray_config::Document doc = nimbrel::xray_config::Parse(*prepared);
        EXPECT_TRUE(probe.Configure(doc));
        return doc.dump();
    }

    void startCore(const std::string& config) {
        const fs::path path = dir_ / "core.json";
        std::ofstream(path) << config;
        core_.pid = spawn({"/usr/sbin/ip", "netns", "exec", client_, kXray, "run", "-config", path.string()},
                          dir_ / "core.log");
        ASSERT_GT(core_.pid, 0);
        const bool up = inNamespace(client_, [this] {
            for (int i = 0; i < 100; ++i) {
                if (socksPortOpen()) return true;
                if (::waitpid(core_.pid, nullptr, WNOHANG) == core_.pid) {
                    core_.pid = -1;
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return false;
        });
        ASSERT_TRUE(up) << slurp(dir_ / "core.log");
    }

    std::string client_, server_;
    std::vector<std::string> created_;
    fs::path dir_;
    Child v2rayServer_, core_;
    const std::string user_ = std::string(32, 'a');
    const std::string pass_ = std::string(64, 'b');
};

// Holds the TUN device open (so its link is up, as under tun2socks) and records the destinations
// of the TCP packets the capture routes send into it; nothing is answered.
class TunWatch {
public:
    explicit TunWatch(const std::string& ns)
        : thread_(ns, [this](std::atomic<bool>& running) {
              const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
              ifreq ifr{};
              ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
              std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
              if (fd < 0 || ::ioctl(fd, TUNSETIFF, &ifr) != 0) {
                  opened_ = -1;
                  if (fd >= 0) ::close(fd);
                  return;
              }
              opened_ = 1;
              unsigned char packet[2048];
              while (running) {
                  if (!readable(fd, 50)) continue;
                  const ssize_t n = ::read(fd, packet, sizeof packet);
                  if (n < 24 || (packet[0] >> 4) != 4 || packet[9] != IPPROTO_TCP) continue;
                  const size_t ihl = size_t(packet[0] & 0xf) * 4;
                  char dst[INET_ADDRSTRLEN] = {};
                  ::inet_ntop(AF_INET, packet + 16, dst, sizeof dst);
                  const int port = (packet[ihl + 2] << 8) | packet[ihl + 3];
                  std::lock_guard lock(mutex_);
                  seen_.push_back(std::string(dst) + ":" + std::to_string(port));
              }
              ::close(fd);
          }) {
        for (int i = 0; i < 100 && opened_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bool opened() const { return opened_ == 1; }
    bool saw(const std::string& destination) {
        std::lock_guard lock(mutex_);
        return std::find(seen_.begin(), seen_.end(), destination) != seen_.end();
    }

private:
    std::atomic<int> opened_{0};
    std::mutex mutex_;
    std::vector<std::string> seen_;
    NamespaceThread thread_;  // last: it stops before the members it uses go
};

TEST_F(FullTunnelCore, PreparedConfigurationRunsBetweenNamespaces) {
    // Server side: the web server, the DNS upstream (over UDP and TCP) and the VLESS server.
    // Both count what arrives straight from the client's underlay address: through the proxy,
    // requests come from the VLESS server inside the server namespace instead.
    std::atomic<int> dnsQueries{0}, direct{0};
    const auto fromClient = [](const sockaddr_in& peer) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        return std::string(text) == kClientUnderlay;
    };
    NamespaceThread web(server_, [&](std::atomic<bool>& running) {
        const int l = listenOn(kServer, kWebPort, SOCK_STREAM);
        while (l >= 0 && running) {
            if (!readable(l, 50)) continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            const int c = ::accept4(l, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
            if (c < 0) continue;
            if (fromClient(peer)) ++direct;
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos && readable(c, 2000)) {
                char buf[1024];
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, size_t(n));
            }
            sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 16\r\nConnection: close\r\n\r\nserver-namespace");
            ::close(c);
        }
        if (l >= 0) ::close(l);
    });
    NamespaceThread dns(server_, [&](std::atomic<bool>& running) {
        const int u = listenOn(kUpstreamDns, 53, SOCK_DGRAM);
        const int t = listenOn(kUpstreamDns, 53, SOCK_STREAM);
        while (u >= 0 && t >= 0 && running) {
            pollfd p[2] = {{u, POLLIN, 0}, {t, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                char buf[512];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                const ssize_t n = ::recvfrom(u, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
                if (n <= 0) continue;
                ++dnsQueries;
                if (fromClient(from)) ++direct;
                const std::string r = test_support::DnsAnswer(std::string(buf, size_t(n)), kAnsweredAddress);
                ::sendto(u, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            }
            if (p[1].revents & POLLIN) {
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                const int c = ::accept4(t, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
                if (c < 0) continue;
                if (fromClient(peer)) ++direct;
                const std::string size = recvExactly(c, 2, 2000);
                if (size.size() == 2) {
                    const std::string q = recvExactly(c, (uint8_t(size[0]) << 8) | uint8_t(size[1]), 2000);
                    ++dnsQueries;
                    const std::string r = test_support::DnsAnswer(q, kAnsweredAddress);
                    sendAll(c, std::string{char(r.size() >> 8), char(r.size() & 0xff)} + r);
                }
                ::close(c);
            }
        }
        if (u >= 0) ::close(u);
        if (t >= 0) ::close(t);
    });
    ASSERT_NO_FATAL_FAILURE(startVlessServer());

    // The tunnel's capture routes, with something holding the TUN.
    TunWatch tun(client_);
    ASSERT_TRUE(tun.opened());
    ASSERT_NO_FATAL_FAILURE(addCaptureRoutes());
    // The probe's challenge service in the client namespace, reached through its redirect.
    nimbrel::PacketPathProbe probe;
    ASSERT_TRUE(inNamespace(client_, [&] { return probe.Start(); }));
    ASSERT_NE(probe.Port(), 0);

    const std::string config = protectedConfig("uplink", probe);
    ASSERT_FALSE(config.empty());
    ASSERT_NO_FATAL_FAILURE(startCore(config));

    // A SOCKS5 request with the session's credentials reaches the server namespace's web server,
    // so the core's own connection to the VLESS server left through the underlay: the TUN is a
    // dead end and saw nothing more of it.
    const std::string page = inNamespace(client_, [&] {
        const int s = socksHandshake(user_, pass_, 1, kServer, kWebPort);
        if (s < 0) return std::string("no SOCKS connection");
        sendAll(s, "GET / HTTP/1.1\r\nHost: web\r\nConnection: close\r\n\r\n");
        const std::string r = recvUntilClosed(s);
        ::close(s);
        return r;
    });
    EXPECT_NE(page.find("server-namespace"), std::string::npos) << page << slurp(dir_ / "core.log");
    EXPECT_EQ(inNamespace(client_, [&] { return socksHandshake(user_, "wrong", 1, kServer, kWebPort); }), -1)
        << "the inbound takes only the session's credentials";

    // A name lookup as tun2socks forwards the machine's: UDP to the virtual DNS address through
    // the SOCKS inbound. The core's DNS asks the upstream through the proxy, and the server
    // namespace's DNS server answers.
    const std::string answer = inNamespace(client_, [&] {
        const int control = socksHandshake(user_, pass_, 3, "0.0.0.0", 0);
        if (control < 0) return std::string();
        const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_port = htons(kSocksPort);
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string datagram = {0, 0, 0, 1, char(198), 18, 0, 2, 0, 53};
        datagram += test_support::DnsQuery(0x1919, "www.h19.test", 1);
        std::string result;
        for (int attempt = 0; attempt < 3 && result.empty(); ++attempt) {
            ::sendto(u, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&relay), sizeof relay);
            if (!readable(u, 3000)) continue;
            char buf[1024];
            const ssize_t n = ::recv(u, buf, sizeof buf, 0);
            if (n > 10) result.assign(buf + 10, size_t(n - 10));
        }
        ::close(u);
        ::close(control);
        return result;
    });
    EXPECT_EQ(test_support::AnsweredAddress(answer), kAnsweredAddress) << slurp(dir_ / "core.log");
    EXPECT_GE(dnsQueries.load(), 1);
    EXPECT_LE(dnsQueries.load(), 3) << "each query reaches the upstream once, without a loop";
    EXPECT_EQ(direct.load(), 0) << "the web and DNS requests came through the proxy";

    // The probe's rule and redirect: a connection to the probe address inside the tunnel ends at
    // the challenge service on the client's loopback.
    const std::string challenge = inNamespace(client_, [&] {
        const int s = socksHandshake(user_, pass_, 1, nimbrel::probe::kTarget, probe.Port());
        if (s < 0) return std::string();
        sendAll(s, probe.Token());
        const std::string r = recvExactly(s, probe.Token().size() + 3);
        ::close(s);
        return r;
    });
    EXPECT_EQ(challenge, probe.Token() + "-ok");

    // None of the core's packets to its server went into the TUN, while a plain connection from
    // the same namespace to the same server does: the capture routes were in force all along.
    const std::string serverEndpoint = std::string(kServer) + ":" + std::to_string(kVlessPort);
    EXPECT_FALSE(tun.saw(serverEndpoint));
    const int plain = inNamespace(client_, [] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kVlessPort);
        ::inet_pton(AF_INET, kServer, &a.sin_addr);
        ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        return s;
    });
    // The connection attempt keeps sending into the TUN until it is closed: wait until it was seen.
    EXPECT_TRUE(test_support::Eventually([&] { return tun.saw(serverEndpoint); }, std::chrono::seconds(30)))
        << "the capture routes are not in force";
    ::close(plain);
}

// In the host's namespace the stand-in still refuses to dial anything outside loopback.
TEST_F(FullTunnelCore, HostNamespaceRefusesTheServer) {
    nimbrel::PacketPathProbe probe;
    ASSERT_TRUE(probe.Start());
    const std::string config = protectedConfig("lo", probe);
    ASSERT_FALSE(config.empty());
    const fs::path path = dir_ / "host.json";
    std::ofstream(path) << config;
    std::string out;
    EXPECT_NE(run({kXray, "run", "-config", path.string()}, &out), 0);
    EXPECT_NE(out.find("outside the loopback network"), std::string::npos) << out;
}

}  // namespace
