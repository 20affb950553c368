// tun2socks end to end, in network namespaces of the test's own (see support/tun_harness.h): the
// client's connections to a remote address are routed into the TUN interface and must reach the
// remote server through the authenticated SOCKS5 core, intact, many at once, with closes, resets
// and DNS; wrong credentials, missing permissions and a bad file end the program with a reason.
#include "support/tun_harness.h"
#include "tests/support/privileged.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace tun_harness;

// The servers and tun2socks get the same pair, so a test that wants a refusal changes one side
// only.
const std::string kUser = "0123456789abcdef0123456789abcdef";
const std::string kPassword = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

bool Privileged() { return ::geteuid() == 0; }

// Each test gets a fresh network with its servers running. tun2socks is left to the test body,
// because some tests need its start to fail and read its exit code; those call StartTun2socks
// directly instead of StartTunnel.
class Tun2socksE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Privileged()) TALVORA_SKIP_UNPRIVILEGED("needs root to build network namespaces");
        net_ = std::make_unique<Network>();
        ASSERT_EQ(net_->error(), "");
        ASSERT_TRUE(net_->StartServers(kUser, kPassword)) << net_->error();
    }
    void StartTunnel() {
        net_->StartTun2socks(kUser, kPassword);
        ASSERT_TRUE(net_->RouteIntoTun()) << net_->error();
    }
    std::unique_ptr<Network> net_;
};

TEST_F(Tun2socksE2E, LargeDownloadArrivesIntact) {
    StartTunnel();
    // 48 × 1,048,576 = 50,331,648 bytes; the same number is the path requested, which tells the
    // server how much to send.
    constexpr std::uint64_t kSize = 48ull << 20;
    InNamespace(net_->clientNs(), [&] {
        const int s = Network::Connect(kRemote, kRemotePort, 3000);
        ASSERT_GE(s, 0);
        bool intact = false;
        // Read until the close, which must come through too.
        EXPECT_EQ(Download(s, "/" + std::to_string(kSize), intact, /*untilClose=*/true), kSize);
        EXPECT_TRUE(intact);
        ::close(s);
    });
}

TEST_F(Tun2socksE2E, ManyConnectionsAtOnce) {
    StartTunnel();
    // All connections are open before any request is sent, then served in parallel.
    constexpr int kConnections = 1000;
    constexpr std::uint64_t kSize = 96 * 1024;
    // A socket stays in the namespace it was created in, so the worker threads below can use these
    // without entering the client's namespace.
    std::vector<int> sockets;
    InNamespace(net_->clientNs(), [&] {
        for (int i = 0; i < kConnections; ++i) sockets.push_back(Network::Connect(kRemote, kRemotePort, 5000));
    });
    for (int s : sockets) ASSERT_GE(s, 0);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            // Thread t takes every eighth socket: thread 3 has 3, 11, and so on up to 995. No two
            // threads share a socket, and each serves 125.
            for (int i = t; i < kConnections; i += 8) {
                bool intact = false;
                // Sizes differ by connection: number 5 asks for 98,304 + 5 = 98,309 bytes, so data
                // delivered to the wrong connection shows up in the length.
                if (Download(sockets[i], "/" + std::to_string(kSize + i), intact) == kSize + i && intact) ++good;
                ::close(sockets[i]);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good, kConnections);
}

TEST_F(Tun2socksE2E, DnsToTheVirtualAddressIsAnsweredThroughTheCore) {
    StartTunnel();
    InNamespace(net_->clientNs(), [&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in dns = Address(kVirtualDns, 53);
        const std::uint8_t query[] = {0x12, 0x34, 1,   0,   0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                                      'a',  'm',  'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
        std::uint8_t answer[512];
        ssize_t n = -1;
        // UDP may lose a packet, so the query is sent up to three times, each with a wait of two
        // seconds. On a timeout n stays -1 and the loop goes on.
        for (int attempt = 0; attempt < 3 && n < 0; ++attempt) {
            ::sendto(s, query, sizeof query, 0, reinterpret_cast<const sockaddr*>(&dns), sizeof dns);
            pollfd p{s, POLLIN, 0};
            if (::poll(&p, 1, 2000) == 1) n = ::recv(s, answer, sizeof answer, 0);
        }
        // The answer repeats the question and adds an address record, which takes 2 + 2 + 2 + 4 +
        // 2 + 4 = 16 bytes when its name is compressed. With a query of 29 bytes that makes at
        // least 45.
        ASSERT_GE(n, static_cast<ssize_t>(sizeof query + 16));
        EXPECT_EQ(answer[0], 0x12);
        EXPECT_EQ(answer[1], 0x34);
        // The address is read from the last four bytes, which holds as long as the address record
        // ends the answer.
        char ip[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, answer + n - 4, ip, sizeof ip);
        EXPECT_STREQ(ip, kDnsAnswer);
        ::close(s);
    });
}

TEST_F(Tun2socksE2E, KillingItRemovesTheInterface) {
    StartTunnel();
    InNamespace(net_->clientNs(), [&] {
        const int s = Network::Connect(kRemote, kRemotePort, 3000);
        // Shows that the tunnel carried connections before the kill, so the failed connect at the
        // end means something.
        EXPECT_GE(s, 0);
        if (s >= 0) ::close(s);
    });
    // SIGKILL cannot be caught, so no clean-up code of the program runs; the interface has to go
    // with the process.
    net_->Tun2socks().Kill(SIGKILL);
    bool gone = false;
    // Removal may lag behind the kill, so it is polled for about two seconds (200 × 10 ms).
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = !net_->TunExists();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    // With the interface gone, the remote address must be out of reach rather than reached by
    // another route.
    InNamespace(net_->clientNs(), [&] { EXPECT_LT(Network::Connect(kRemote, kRemotePort, 500), 0); });
}

TEST_F(Tun2socksE2E, WrongCredentialsEndItWithAReason) {
    Child& tun2socks = net_->StartTun2socks(kUser, "wrong");
    // The exit code tells the causes apart: 3 for refused credentials, 1 for a missing permission,
    // 2 for a bad command line or file.
    EXPECT_EQ(tun2socks.WaitExit(10000), 3);
    EXPECT_NE(net_->Tun2socksErrors().find("refused the user name and password"), std::string::npos)
        << net_->Tun2socksErrors();
    EXPECT_FALSE(net_->TunExists());
    InNamespace(net_->clientNs(), [&] { EXPECT_LT(Network::Connect(kRemote, kRemotePort, 500), 0); });
}

TEST_F(Tun2socksE2E, MissingPermissionEndsItWithAReason) {
    // The credentials are right here, so the dropped capabilities are the one thing that can stop
    // it.
    Child& tun2socks = net_->StartTun2socks(kUser, kPassword, /*dropCapabilities=*/true);
    EXPECT_EQ(tun2socks.WaitExit(10000), 1);
    EXPECT_NE(net_->Tun2socksErrors().find("CAP_NET_ADMIN"), std::string::npos) << net_->Tun2socksErrors();
    EXPECT_FALSE(net_->TunExists());
}

TEST(Tun2socks, BadCommandLineOrFileEndsItWithAReason) {
    const std::string dir = ::testing::TempDir();
    // The process id keeps the files of test runs going on at the same time apart.
    const std::string tag = dir + "/h18-" + std::to_string(::getpid());
    const std::string file = tag + "-tun2socks-bad.yaml", errFile = tag + "-tun2socks.err";
    std::ofstream(file) << "device: tun://t0\nproxy: socks5://u:p@192.0.2.1:1080\n";
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{}, "usage: tun2socks -config PATH"},
        {{"-config"}, "usage"},
        {{"-verbose"}, "unknown argument"},
        {{"-config", tag + "-missing.yaml"}, "cannot read"},
        {{"-config", file}, "outside the loopback network"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {Dist() + "/tun2socks"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // Child takes a namespace descriptor; passing the test's own runs the program where the
        // test already is, so no network has to be built.
        const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        Child child(self, argv, errFile);
        EXPECT_EQ(child.WaitExit(5000), 2);
        ::close(self);
        const std::string err = Network::Read(errFile);
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    std::remove(file.c_str());
    std::remove(errFile.c_str());
}

}  // namespace
