#pragma once
// A private test network for tun2socks, built in network namespaces of its own (never the host's):
//
//   client namespace                                   server namespace
//   ----------------                                   ----------------
//   apps -> routes 203.0.113.0/24, 198.18.0.2 -> TUN   HTTP server 203.0.113.10:80
//   tun2socks (TUN <-> SOCKS5 127.0.0.1:1080)          DNS server 198.18.0.2:53
//   SOCKS5 core (the stand-in xray, user/password)     (both on its loopback)
//     its own sockets are marked and policy-routed --veth--> 10.77.0.2
//
// So the remote addresses are reachable from the client namespace only through the SOCKS server.
// The harness needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN); Ready() says whether it could be built.
#include "dns_message.h"
#include "netns_sweep.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tun_harness {

inline constexpr const char* kRemote = "203.0.113.10";  // the HTTP server, behind the SOCKS server
inline constexpr std::uint16_t kRemotePort = 80;
inline constexpr const char* kVirtualDns = "198.18.0.2";
inline constexpr const char* kTunName = "nimbrel_tun";
inline constexpr const char* kTunAddress = "10.0.85.2/24";
inline constexpr std::uint16_t kSocksPort = 1080;  // inside the client namespace only
inline constexpr const char* kDnsAnswer = "10.1.2.3";

inline std::string Dist() { return TALVORA_DIST_DIR; }

inline bool Sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Deterministic content of any length: byte i of every response is Pattern()[i % kPeriod]. The
// period is a prime, so no buffer size of a relay lines up with it: a lost, repeated or reordered
// piece shows.
inline constexpr std::size_t kPeriod = 65521;
inline const std::vector<std::uint8_t>& Pattern() {
    static const std::vector<std::uint8_t> pattern = [] {
        std::vector<std::uint8_t> p(kPeriod);
        for (std::uint64_t i = 0; i < kPeriod; ++i) {
            std::uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
            x ^= x >> 29;
            p[i] = static_cast<std::uint8_t>(x ^ (x >> 17));
        }
        return p;
    }();
    return pattern;
}
// Whether `data` is the content from offset `at` on.
inline bool MatchesContent(const std::uint8_t* data, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const std::size_t off = static_cast<std::size_t>(at % kPeriod);
        const std::size_t n = std::min(size, kPeriod - off);
        if (std::memcmp(data, Pattern().data() + off, n) != 0) return false;
        data += n;
        size -= n;
        at += n;
    }
    return true;
}

// Runs `fn` on a thread that has entered the namespace `nsFd`; sockets it opens live there.
inline void InNamespace(int nsFd, const std::function<void()>& fn) {
    std::thread t([&] {
        if (::setns(nsFd, CLONE_NEWNET) != 0) std::abort();
        fn();
    });
    t.join();
}

inline sockaddr_in Address(const char* ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// A process started inside a namespace, its standard error in a file; killed by its owner.
class Child {
public:
    Child() = default;
    Child(int nsFd, std::vector<std::string> argv, const std::string& errFile, bool dropCapabilities = false) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(err, 2);
            if (dropCapabilities) {
                // Root without capabilities: as an unprivileged caller sees the machine.
                for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
            }
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        Kill();
        pid_ = o.pid_;
        o.pid_ = -1;
        return *this;
    }
    ~Child() { Kill(); }

    pid_t pid() const { return pid_; }
    // The exit status once it ended within `ms` (-1 while it still runs); a signal gives 128+N.
    int WaitExit(int ms) {
        if (pid_ <= 0) return exit_;
        for (int waited = 0;; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exit_;
            }
            if (waited >= ms) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void Kill(int sig = SIGKILL) {
        if (pid_ <= 0) return;
        ::kill(pid_, sig);
        WaitExit(5000);
    }

private:
    pid_t pid_ = -1;
    int exit_ = -1;
};

// The HTTP server: "GET /N" answers N bytes of the content; "GET /reset/N" sends N bytes and then
// resets the connection. One thread per connection.
class HttpServer {
public:
    explicit HttpServer(int nsFd) {
        InNamespace(nsFd, [&] {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            const sockaddr_in sa = Address(kRemote, kRemotePort);
            if (::bind(listener_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
                ::listen(listener_, 4096) != 0) {
                ::close(listener_);
                listener_ = -1;
            }
        });
        if (listener_ >= 0) thread_ = std::thread([this] { Serve(); });
    }
    ~HttpServer() {
        stop_ = true;
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        for (auto& t : workers_) t.join();
        if (listener_ >= 0) ::close(listener_);
    }
    bool ok() const { return listener_ >= 0; }
    int accepted() const { return accepted_; }

private:
    void Serve() {
        while (!stop_) {
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back([c] { Handle(c); });
        }
    }
    static void Handle(int c) {
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        const bool reset = request.rfind("GET /reset/", 0) == 0;
        const std::size_t at = request.find('/') + (reset ? 7 : 1);
        const std::uint64_t size = std::strtoull(request.c_str() + at, nullptr, 10);
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n";
        bool ok = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        std::vector<std::uint8_t> chunk(64 * 1024);
        for (std::uint64_t sent = 0; ok && sent < size;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - sent));
            for (std::size_t i = 0; i < n;) {
                const std::size_t off = static_cast<std::size_t>((sent + i) % kPeriod);
                const std::size_t m = std::min(n - i, kPeriod - off);
                std::memcpy(chunk.data() + i, Pattern().data() + off, m);
                i += m;
            }
            for (std::size_t off = 0; ok && off < n;) {
                const ssize_t w = ::send(c, chunk.data() + off, n - off, MSG_NOSIGNAL);
                ok = w > 0;
                if (ok) off += static_cast<std::size_t>(w);
            }
            sent += n;
        }
        if (reset) {
            linger l{1, 0};
            ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        } else {
            ::shutdown(c, SHUT_WR);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
        }
        ::close(c);
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
};

// Answers every DNS query with one A record, kDnsAnswer.
class DnsServer {
public:
    explicit DnsServer(int nsFd) {
        InNamespace(nsFd, [&] {
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const sockaddr_in sa = Address(kVirtualDns, 53);
            if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
                ::close(fd_);
                fd_ = -1;
            }
        });
        if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
    }
    ~DnsServer() {
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

private:
    void Serve() {
        std::uint8_t q[1500];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) continue;
            const std::string r = test_support::DnsAnswer(std::string(reinterpret_cast<const char*>(q), std::size_t(n)), kDnsAnswer);
            ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class Network {
public:
    Network() : prefix_("h18-" + std::to_string(::getpid()) + "-") {
        talvora_test::RemoveNamespacesOfEndedRuns("h18-");
        client_ = prefix_ + "c";
        server_ = prefix_ + "s";
        const std::string vc = "h18v" + std::to_string(::getpid()) + "c",
                          vs = "h18v" + std::to_string(::getpid()) + "s";
        const std::string C = "ip -n " + client_ + " ", S = "ip -n " + server_ + " ";
        const std::vector<std::string> steps = {
            "ip netns add " + client_,
            "ip netns add " + server_,
            "ip -n " + client_ + " link add " + vc + " type veth peer name " + vs + " netns " + server_,
            C + "link set lo up",
            S + "link set lo up",
            C + "addr add 10.77.0.1/24 dev " + vc,
            C + "link set " + vc + " up",
            S + "addr add 10.77.0.2/24 dev " + vs,
            S + "link set " + vs + " up",
            S + "addr add " + std::string(kRemote) + "/32 dev lo",
            S + "addr add " + std::string(kVirtualDns) + "/32 dev lo",
            S + "route add 10.0.85.0/24 via 10.77.0.1",
            // Only the SOCKS server's marked sockets leave by the veth.
            C + "rule add fwmark 24 lookup 118",
            C + "route add default via 10.77.0.2 table 118",
        };
        for (const auto& s : steps)
            if (!Sh(s)) {
                error_ = "cannot build the test network: " + s;
                return;
            }
        clientNs_ = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
        serverNs_ = ::open(("/run/netns/" + server_).c_str(), O_RDONLY | O_CLOEXEC);
        dir_ = std::filesystem::temp_directory_path() / (prefix_ + "files");
        std::filesystem::create_directories(dir_);
        if (clientNs_ < 0 || serverNs_ < 0) error_ = "cannot open the namespaces";
    }
    ~Network() {
        tun2socks_.Kill();
        core_.Kill();
        http_.reset();
        dns_.reset();
        if (clientNs_ >= 0) ::close(clientNs_);
        if (serverNs_ >= 0) ::close(serverNs_);
        Sh("ip netns del " + client_);
        Sh("ip netns del " + server_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::string& error() const { return error_; }
    int clientNs() const { return clientNs_; }
    std::string File(const std::string& name) const { return (dir_ / name).string(); }
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The servers behind the SOCKS server and the SOCKS server itself.
    bool StartServers(const std::string& user, const std::string& password) {
        http_ = std::make_unique<HttpServer>(serverNs_);
        dns_ = std::make_unique<DnsServer>(serverNs_);
        if (!http_->ok() || !dns_->ok()) return Fail("cannot start the HTTP and DNS servers");
        // The stand-in core, as the VPN session runs it, with a SOCKS inbound that wants the user
        // name and password; its own sockets carry mark 24, which the policy rule above sends out
        // by the veth.
        const std::string config = File("core.json");
        std::ofstream(config)
            << R"({"log":{"loglevel":"none"},"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":)" << kSocksPort
            << R"(,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":")" << user << R"(","pass":")"
            << password << R"("}],"udp":true}}],)"
            << R"("outbounds":[{"tag":"direct","protocol":"freedom","streamSettings":{"sockopt":{"mark":24}}}]})";
        core_ = Child(clientNs_, {Dist() + "/xray/xray", "run", "-c", config}, File("core.err"));
        for (int i = 0; i < 100; ++i) {
            int s = -1;
            InNamespace(clientNs_, [&] { s = Connect("127.0.0.1", kSocksPort, 200); });
            if (s >= 0) {
                ::close(s);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return Fail("the SOCKS server did not start: " + Read(File("core.err")));
    }

    // Writes the configuration file and starts tun2socks in the client namespace.
    Child& StartTun2socks(const std::string& user, const std::string& password, bool dropCapabilities = false) {
        const std::string config = File("tun2socks.yaml");
        std::ofstream(config) << "device: tun://" << kTunName << "\nproxy: socks5://" << user << ":" << password
                              << "@127.0.0.1:" << kSocksPort << "\nloglevel: silent\nmtu: 1500\n";
        tun2socks_ =
            Child(clientNs_, {Dist() + "/tun2socks", "-config", config}, File("tun2socks.err"), dropCapabilities);
        return tun2socks_;
    }
    Child& Tun2socks() { return tun2socks_; }
    Child& Core() { return core_; }
    std::string Tun2socksErrors() const { return Read(File("tun2socks.err")); }

    bool TunExists() {
        bool exists = false;
        InNamespace(clientNs_, [&] { exists = ::if_nametoindex(kTunName) != 0; });
        return exists;
    }
    // Waits for the interface, then routes the remote addresses into it, as the VPN session does.
    bool RouteIntoTun() {
        for (int i = 0; i < 200 && !TunExists(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string C = "ip -n " + client_ + " ";
        if (!TunExists() || !Sh(C + "addr add " + kTunAddress + " dev " + kTunName) ||
            !Sh(C + "route add 203.0.113.0/24 dev " + kTunName) ||
            !Sh(C + "route add " + std::string(kVirtualDns) + "/32 dev " + kTunName))
            return Fail("cannot route into the TUN interface: " + Tun2socksErrors());
        return true;
    }

    // A TCP connection from the calling thread's namespace; -1 when it fails within `ms`.
    static int Connect(const char* ip, std::uint16_t port, int ms) {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const sockaddr_in sa = Address(ip, port);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
            ::close(s);
            return -1;
        }
        pollfd p{s, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, ms) != 1 || ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(s);
            return -1;
        }
        ::fcntl(s, F_SETFL, 0);
        return s;
    }

    // A connection to the remote server straight through the SOCKS server (CONNECT with user
    // name and password), from the calling thread's namespace; -1 on failure.
    static int SocksConnect(const std::string& user, const std::string& password, const char* ip, std::uint16_t port) {
        const int s = Connect("127.0.0.1", kSocksPort, 3000);
        if (s < 0) return -1;
        std::string out = {5, 1, 2};
        out += '\x01';
        out += static_cast<char>(user.size()) + user + static_cast<char>(password.size()) + password;
        out += std::string{5, 1, 0, 1};
        in_addr a{};
        ::inet_pton(AF_INET, ip, &a);
        out.append(reinterpret_cast<const char*>(&a.s_addr), 4);
        out += static_cast<char>(port >> 8);
        out += static_cast<char>(port & 255);
        // Everything at once; the answers are 2 + 2 + 10 bytes.
        std::uint8_t in[14];
        std::size_t got = 0;
        bool ok = ::send(s, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
        while (ok && got < sizeof in) {
            const ssize_t n = ::recv(s, in + got, sizeof in - got, 0);
            ok = n > 0;
            if (ok) got += static_cast<std::size_t>(n);
        }
        if (!ok || in[1] != 2 || in[3] != 0 || in[5] != 0) {
            ::close(s);
            return -1;
        }
        return s;
    }

private:
    bool Fail(const std::string& why) {
        error_ = why;
        return false;
    }

    std::string prefix_, client_, server_, error_;
    std::filesystem::path dir_;
    int clientNs_ = -1, serverNs_ = -1;
    std::unique_ptr<HttpServer> http_;
    std::unique_ptr<DnsServer> dns_;
    Child core_, tun2socks_;
};

// Downloads "/N" from the remote server on an open connection; returns the body size, and whether
// every byte matched, through `intact`. Reads until the server's close arrives when `untilClose`,
// else until the announced length.
inline std::uint64_t Download(int s, const std::string& path, bool& intact, bool untilClose = false) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: remote\r\n\r\n";
    intact = false;
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    std::vector<std::uint8_t> buf(256 * 1024);
    std::string head;
    std::uint64_t body = 0, expected = 0;
    bool ok = true, inBody = false;
    for (;;) {
        const ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::size_t from = 0;
        if (!inBody) {
            head.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
            const auto end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            const auto cl = head.find("Content-Length: ");
            expected = cl == std::string::npos ? 0 : std::strtoull(head.c_str() + cl + 16, nullptr, 10);
            from = static_cast<std::size_t>(n) - (head.size() - end - 4);
            inBody = true;
        }
        const std::size_t got = static_cast<std::size_t>(n) - from;
        ok = ok && MatchesContent(buf.data() + from, got, body);
        body += got;
        if (inBody && !untilClose && body >= expected) break;
    }
    intact = ok && inBody && body == expected;
    return body;
}

}  // namespace tun_harness
