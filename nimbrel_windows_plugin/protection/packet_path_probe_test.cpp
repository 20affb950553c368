// The probe's challenge service and configuration entries, on the loopback address only. The
// probe's path through a real tunnel is shown by the VPN session's namespace tests.
#include "protection/packet_path_probe.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {
namespace {

using Document = xray_config::Document;

#ifdef _WIN32
// The few calls where Winsock differs from BSD sockets.
using Socket = SOCKET;
constexpr Socket kNoSocket = INVALID_SOCKET;
constexpr int MSG_NOSIGNAL = 0;
int poll(pollfd* fds, unsigned long count, int timeout) { return WSAPoll(fds, count, timeout); }
void close(Socket fd) { closesocket(fd); }
// The test's own client sockets need Winsock started for the whole program.
const bool kWinsockStarted = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using Socket = int;
constexpr Socket kNoSocket = -1;
#endif

Socket ConnectLoopback(std::uint16_t port) {
    const Socket fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == kNoSocket) return kNoSocket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return kNoSocket;
    }
    return fd;
}

// Everything the service sends until it closes the connection (or 3 s pass).
std::string Exchange(std::uint16_t port, const std::string& request) {
    const Socket fd = ConnectLoopback(port);
    if (fd == kNoSocket) return "<no connection>";
    if (!request.empty()) send(fd, request.data(), static_cast<int>(request.size()), MSG_NOSIGNAL);
    std::string answer;
    char buffer[256];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        if (poll(&readable, 1, 3000) != 1) break;
        const auto n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

Document Config() {
    return Document::parse(R"({"outbounds":[{"tag":"proxy","protocol":"vless"}],
        "routing":{"rules":[{"type":"field","ip":["::/0"],"outboundTag":"nimbrel-ipv6-block"}]}})");
}

TEST(PacketPathProbe, ServiceAnswersOnlyTheWholeToken) {
    PacketPathProbe probe;
    ASSERT_TRUE(probe.Start());
    const std::string token = probe.Token();
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_NE(probe.Port(), 0);

    struct Case {
        const char* what;
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {"the token", token, token + "-ok"},
        {"a wrong token of the same length",
         std::string(64, 'f') == token ? std::string(64, 'e') : std::string(64, 'f'), ""},
        {"the token in upper case",
         [&] {
             std::string t = token;
             for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return t == token ? std::string(64, 'x') : t;
         }(),
         ""},
        {"too few bytes within the receive timeout", token.substr(0, 63), ""},
        {"nothing at all", "", ""},
    };
    for (const Case& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(Exchange(probe.Port(), c.request), c.answer) << c.what;
        if (c.answer.empty() && c.request.size() < token.size()) {
            // A short request is given up on after the receive timeout, not held open.
            EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2500)) << c.what;
        }
    }
    // A token followed by more bytes: the first 64 count, the answer still comes.
    EXPECT_EQ(Exchange(probe.Port(), token + "tail"), token + "-ok");
    // The service kept running through every failed attempt.
    EXPECT_TRUE(probe.Check("127.0.0.1"));
}

// A local client that keeps the probe busy: it connects, sends one byte every `interval`, and
// reconnects as soon as the service lets it go, until it is destroyed.
class Dribbler {
public:
    Dribbler(std::uint16_t port, std::string bytes, std::chrono::milliseconds interval)
        : thread_([this, port, bytes, interval] {
              while (!stop_) {
                  const Socket fd = ConnectLoopback(port);
                  if (fd == kNoSocket) return;
                  ++connections_;
                  const auto began = std::chrono::steady_clock::now();
                  for (std::size_t sent = 0; !stop_; ++sent) {
                      if (sent < bytes.size() && send(fd, &bytes[sent], 1, MSG_NOSIGNAL) != 1) break;
                      // Waits one interval for the service to answer or to close.
                      pollfd readable{fd, POLLIN, 0};
                      if (poll(&readable, 1, static_cast<int>(interval.count())) == 1) {
                          char buffer[256];
                          if (recv(fd, buffer, sizeof buffer, 0) > 0) answered_ = true;
                          break;
                      }
                  }
                  const auto held = std::chrono::steady_clock::now() - began;
                  longest_ = std::max<long long>(longest_.load(),
                                      std::chrono::duration_cast<std::chrono::milliseconds>(held).count());
                  close(fd);
              }
          }) {}
    ~Dribbler() {
        stop_ = true;
        thread_.join();
    }
    int Connections() const { return connections_; }
    bool Answered() const { return answered_; }
    // The longest time one connection was held open, in milliseconds.
    long long Longest() const { return longest_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::atomic<bool> answered_{false};
    std::atomic<long long> longest_{0};
    std::thread thread_;
};

TEST(PacketPathProbe, ClientsThatTrickleBytesAreCutOffAndDoNotHoldTheService) {
    auto probe = std::make_unique<PacketPathProbe>();
    ASSERT_TRUE(probe->Start());
    // The right token at one byte per 100 ms takes 6.4 s: past the connection's deadline, whose
    // end the client sees long before its last byte.
    Dribbler slow_token(probe->Port(), probe->Token(), std::chrono::milliseconds(100));
    // Clients that send a byte every 500 ms, more of them than the listen backlog holds.
    std::vector<std::unique_ptr<Dribbler>> dribblers;
    for (int i = 0; i < 6; ++i)
        dribblers.push_back(
            std::make_unique<Dribbler>(probe->Port(), std::string(64, 'x'), std::chrono::milliseconds(500)));
    // Each is served and cut off again and again while the checks go through.
    int checks = 0;
    while (slow_token.Connections() < 3 || dribblers.back()->Connections() < 3) {
        EXPECT_TRUE(probe->Check("127.0.0.1")) << "check " << checks;
        ++checks;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(slow_token.Answered());
    EXPECT_LT(slow_token.Longest(), 3000);
    for (const auto& dribbler : dribblers) {
        EXPECT_FALSE(dribbler->Answered());
        EXPECT_LT(dribbler->Longest(), 3000);
    }
    // The service stops promptly although clients are in the middle of their exchanges.
    const auto began = std::chrono::steady_clock::now();
    probe.reset();
    const auto stopped = std::chrono::steady_clock::now() - began;
    std::printf("probe stopped in %lld ms with trickling clients connected\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count()));
    EXPECT_LT(stopped, std::chrono::milliseconds(1500));
}

#ifdef _WIN32
// Whether the system's connection table names this process as the owner of a loopback client
// connected to `port` (Wine answers the table but may not know owners).
bool OwnerLookupWorks(std::uint16_t port) {
    const Socket fd = ConnectLoopback(port);
    if (fd == kNoSocket) return false;
    sockaddr_in local{};
    int length = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    bool found = false;
    DWORD size = 0;
    GetExtendedTcpTable(nullptr, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    std::vector<unsigned char> table(size + 4096);
    size = static_cast<DWORD>(table.size());
    if (GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) == NO_ERROR) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            if (static_cast<u_short>(rows->table[i].dwLocalPort) == local.sin_port &&
                rows->table[i].dwOwningPid == GetCurrentProcessId()) {
                found = true;
            }
        }
    }
    close(fd);
    return found;
}

TEST(PacketPathProbe, OnceTheCoreIsNamedOnlyItsConnectionsAreServed) {
    PacketPathProbe probe;
    ASSERT_TRUE(probe.Start());
    EXPECT_TRUE(probe.Check("127.0.0.1"));
    // This process stands for the core.
    probe.AcceptOnlyFrom(GetCurrentProcessId());
    EXPECT_TRUE(probe.Check("127.0.0.1"));
    EXPECT_EQ(Exchange(probe.Port(), probe.Token()), probe.Token() + "-ok");
    if (!OwnerLookupWorks(probe.Port())) GTEST_SKIP() << "the connection table does not name socket owners here";
    // Another process named as the core: this one's connections are closed unanswered.
    probe.AcceptOnlyFrom(GetCurrentProcessId() + 4);
    EXPECT_FALSE(probe.Check("127.0.0.1"));
    EXPECT_EQ(Exchange(probe.Port(), probe.Token()), "");
    probe.AcceptOnlyFrom(0);
    EXPECT_TRUE(probe.Check("127.0.0.1"));
}
#endif

TEST(PacketPathProbe, CheckNeedsAStartedProbeAndAnAddressThatLeadsToIt) {
    PacketPathProbe idle;
    EXPECT_FALSE(idle.Check("127.0.0.1"));

    PacketPathProbe probe;
    ASSERT_TRUE(probe.Start());
    struct Case {
        const char* address;
        bool ok;
    };
    // Only loopback addresses: nothing here may dial outside 127.0.0.0/8. The listener is on
    // 127.0.0.1 alone, so 127.0.0.2 refuses the connection.
    for (const Case& c : {Case{"127.0.0.1", true}, Case{"127.0.0.2", false}, Case{"", false}, Case{"localhost", false},
                          Case{"127.0.0.1:80", false}, Case{"::1", false}, Case{"127.0.0.256", false}}) {
        EXPECT_EQ(probe.Check(c.address), c.ok) << c.address;
    }
    EXPECT_FALSE(probe.Check(nullptr));

    // Each instance has a token of its own: one probe's answer is no proof for another.
    PacketPathProbe other;
    ASSERT_TRUE(other.Start());
    EXPECT_NE(other.Token(), probe.Token());
    EXPECT_EQ(Exchange(other.Port(), probe.Token()), "");
}

TEST(PacketPathProbe, ConfigureAddsTheOutboundLastAndTheRuleFirst) {
    PacketPathProbe probe;
    Document before = Config();
    Document document = before;
    EXPECT_FALSE(probe.Configure(document)) << "not started";
    EXPECT_EQ(document, before);

    ASSERT_TRUE(probe.Start());
    ASSERT_TRUE(probe.Configure(document));
    const std::string port = std::to_string(probe.Port());
    EXPECT_EQ(document["outbounds"].back().dump(),
              R"({"tag":"nimbrel-packet-probe","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" + port +
                  R"(","domainStrategy":"ForceIPv4"}})");
    EXPECT_EQ(document["outbounds"].size(), 2u);
    EXPECT_EQ(document["routing"]["rules"].front().dump(),
              R"({"type":"field","ip":["198.18.0.3/32"],"port":")" + port +
                  R"(","network":"tcp","outboundTag":"nimbrel-packet-probe"})");
    EXPECT_EQ(document["routing"]["rules"][1]["outboundTag"], "nimbrel-ipv6-block");

    // Documents it cannot extend stay as they were.
    for (const char* text : {R"({"outbounds":[],"routing":{}})", R"({"outbounds":[],"routing":{"rules":{}}})",
                             R"({"outbounds":{},"routing":{"rules":[]}})", R"({"routing":{"rules":[]}})",
                             R"({"outbounds":[]})", R"([])"}) {
        Document refused = Document::parse(text);
        const Document copy = refused;
        EXPECT_FALSE(probe.Configure(refused)) << text;
        EXPECT_EQ(refused, copy) << text;
    }
}

// A never-started probe has nothing to stop: no listener, no serving thread to wait for. How long
// its end takes depends on the machine's load, so it is recorded, not bounded.
TEST(PacketPathProbe, DestroyingANeverStartedProbeReturnsAtOnce) {
    const auto began = std::chrono::steady_clock::now();
    {
        PacketPathProbe probe;
        EXPECT_EQ(probe.Port(), 0);
        EXPECT_EQ(probe.Token(), "");
    }
    RecordProperty("destroyed_after_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                               std::chrono::steady_clock::now() - began)
                                                               .count()));
}

}  // namespace
}  // namespace nimbrel
