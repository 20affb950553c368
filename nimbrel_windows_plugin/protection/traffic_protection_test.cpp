// Traffic protection on Linux, exercised for real inside network namespaces that each test
// creates for itself: a "client" namespace where the code under test runs (in a forked child
// that entered it) and a "remote" namespace behind a veth pair with a TCP listener. The host's
// own namespace, routes and firewall are never touched.
#include "protection/traffic_protection.h"
#include "tests/support/privileged.h"
#include "tests/support/netns_sweep.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "native/native.h"
#include "native/protected_runtime.h"

namespace nimbrel {
namespace {

// Runs the protection code against the real kernel firewall and judges it by what traffic still
// passes and by the text of the rule set. The fixture builds two linked namespaces and a remote
// listener; each test then runs its body in a forked child inside one of them. A child reports
// through a pipe as text, with the empty string for success, because a failed expectation in a
// forked copy would not reach the parent's test result. Tests that need a lock holder to stay
// alive park the child after it has reported a line, and let it go by closing a second pipe.
const std::wstring kCore = native::Wide(NATIVE_TEST_CHILD);
constexpr char kClientV4[] = "10.77.0.1";
constexpr char kRemoteV4[] = "10.77.0.2";
constexpr char kRemoteV6[] = "fd77::2";
constexpr char kTunnelPeer[] = "10.78.0.2";

// True only when the command exits with status 0; its output is dropped, so a failed step shows up
// just as a failed assertion.
bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Error output is merged in, so a failing nft shows its message in the compared text instead of an
// empty rule set. If the command cannot be started the result is empty.
std::string Output(const std::string& command) {
    std::string text;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

// Continues after short writes and interrupted calls; any other failure ends it with part of the
// text possibly written.
bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until end of file or until `limit` passes; false on timeout.
bool ReadAll(int fd, std::string& text, std::chrono::milliseconds limit) {
    // One absolute deadline for the whole read, so output arriving in small pieces does not
    // stretch the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Also keeps a negative value from poll, which would take it as waiting without end.
        if (left.count() <= 0) return false;
        pollfd waiting{fd, POLLIN, 0};
        int ready = poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[1024];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the text. Finish then looks at the exit status to
        // tell whether the child ended properly.
        if (n <= 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool EnterNamespace(const std::string& name) {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // setns moves only the calling thread. It is called in a freshly forked child with a single
    // thread, so the threads and processes the body starts later inherit the namespace.
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// What a namespace child sees of its parent: a control pipe that reaches end of file when the
// parent says go, and the answer pipe on which it may report lines before its final answer.
struct Channel {
    int control;
    int answer;
    void Say(const std::string& line) const { WriteAll(answer, line + "\n"); }
    // Nothing is ever written to the control pipe; read returns 0 once the last copy of its write
    // end is closed. The parent's death has the same effect, so a parked child does not linger.
    void AwaitGo() const {
        char c;
        while (read(control, &c, 1) < 0 && errno == EINTR) {
        }
    }
};

// A process forked into a namespace that runs `body`; its text answer (empty means success) comes
// back through a pipe. `Finish` collects it.
class NamespaceChild {
public:
    NamespaceChild(const std::string& ns, const std::function<std::string(const Channel&)>& body) {
        int answer[2], control[2];
        // O_CLOEXEC keeps programs started by the child from holding a pipe end open, which would
        // delay end of file. If a pipe cannot be made, pid_ stays -1 and Finish reports a failure.
        if (pipe2(answer, O_CLOEXEC) != 0 || pipe2(control, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(answer[0]);
            close(control[1]);
            // The body's locals are destroyed before its result is written. A TrafficProtection
            // declared in it has thus given up its lock by the time the parent reads the end of
            // the answer.
            std::string result =
                EnterNamespace(ns) ? body(Channel{control[0], answer[1]}) : "cannot enter the namespace";
            WriteAll(answer[1], result);
            // Leaves without running the exit handlers and static destructors inherited from the
            // test process, which belong to the parent.
            _exit(0);
        }
        // The parent must drop its copy of the answer's write end, or ReadAll would never see end
        // of file after the child exits.
        close(answer[1]);
        close(control[0]);
        answer_ = answer[0];
        control_ = control[1];
    }
    ~NamespaceChild() {
        // Covers tests that leave early through a failed assertion: the child is killed and reaped
        // before its pipes are closed.
        Kill();
        if (answer_ >= 0) close(answer_);
        if (control_ >= 0) close(control_);
    }
    // Lets a child that waits on its control descriptor go on.
    void Signal() {
        // Closing the write end is the signal itself. Children forked after this one inherit a
        // copy of it, so they have to be finished first for the end of file to arrive.
        if (control_ >= 0) close(control_);
        control_ = -1;
    }
    std::string Finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::string text;
        if (pid_ <= 0) return "fork failed";
        // The answer is read before waitpid, so a child with more text than the pipe holds can
        // finish writing instead of blocking while the parent waits for it.
        if (!ReadAll(answer_, text, limit)) {
            Kill();
            return "timed out";
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        // The process is reaped; clearing the number keeps the destructor from signalling an
        // unrelated process that reused it.
        pid_ = -1;
        // A crash in the body appears here, together with whatever text was written before it.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child died: " + text;
        return text;
    }
    // The next line the child reports (without its end), or empty after 30 s or at end of file.
    std::string ReadLine() {
        // Reads one byte at a time so that nothing beyond the newline is taken. After the line
        // "installed" has been read here, Finish still gets the final answer whole.
        std::string text;
        for (;;) {
            pollfd waiting{answer_, POLLIN, 0};
            if (poll(&waiting, 1, 30000) <= 0) return {};
            char c;
            if (read(answer_, &c, 1) != 1) return {};
            if (c == '\n') return text;
            text.push_back(c);
        }
    }
    void Kill() {
        if (pid_ <= 0) return;
        // SIGKILL lets no destructor run, which is what the test of a killed installer relies on.
        // Waiting afterwards means the process is gone, and its file locks with it, when this
        // returns.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int answer_ = -1;
    int control_ = -1;
};

// The body runs in a copy of the test's memory: it can read what it captures, but changes it makes
// there do not come back. Only the returned text does, within the default limit of 60 s.
std::string InNamespace(const std::string& ns, const std::function<std::string()>& body) {
    NamespaceChild child(ns, [&](const Channel&) { return body(); });
    return child.Finish();
}

bool TcpConnects(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t length;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // The address text selects the family: what does not parse as IPv4 is taken as IPv6. Both
    // views share one zeroed sockaddr_storage.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v4;
    } else {
        inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof *v6;
    }
    int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        // A packet dropped by a filter brings no reply, so it is the 700 ms limit that turns a
        // block into false. POLLOUT is also raised for a refused connection, hence the look at
        // SO_ERROR.
        ok = poll(&waiting, 1, 700) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
    }
    close(fd);
    return ok;
}

// A listener on a loopback address of the current namespace; the port, or 0.
int LoopbackListener(int family, int& fd) {
    // The descriptor goes to the caller in every case, also when 0 is returned later, and the
    // caller closes it.
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof *v6;
    }
    // The port in the zeroed address is 0, so the kernel assigns a free one; getsockname reads it
    // back for the return value.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 8) != 0) return 0;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return 0;
    return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// Runs the test core through Launch (so it gets the core's identity) and reports whether it
// could connect.
bool CoreConnects(const std::string& address, int port, const std::wstring& executable = kCore) {
    auto core = native::Launch(executable, {L"connect", native::Wide(address), std::to_wstring(port)}, false);
    if (!core) return false;
    // Gives the core 500 rounds of 10 ms, about 5 s, to finish its attempt.
    for (int i = 0; i < 500 && core->IsRunning(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::uint32_t code = 1;
    // Counts as connected only when an exit code is available and is 0, so a core that was blocked
    // or failed otherwise gives false.
    return core->ExitCode(code) && code == 0;
}

std::string Fail(const std::string& what, const TrafficProtection& protection) {
    return what + " (error " + std::to_string(protection.Error()) + ")";
}

// Separates the fixtures of one process; the process id in the name separates test runs going on
// at the same time.
std::atomic<int> namespace_counter{0};

// A client namespace with a veth pair to a remote namespace that runs a TCP listener on IPv4 and
// IPv6; everything is torn down at the end, also after a failure.
class ProtectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("needs root for network namespaces");
        talvora_test::RemoveNamespacesOfEndedRuns("h17-");
        const std::string tag = "h17-" + std::to_string(getpid()) + "-" + std::to_string(namespace_counter++);
        // Both names are set before anything is created, so TearDown can remove a namespace even
        // when a later setup step fails.
        client_ = tag + "-c";
        remote_ = tag + "-r";
        ASSERT_TRUE(Shell("ip netns add " + client_));
        ASSERT_TRUE(Shell("ip netns add " + remote_));
        ASSERT_TRUE(Shell("ip -n " + client_ + " link add v0 type veth peer name v1 netns " + remote_));
        for (const auto& [ns, dev, v4, v6] :
             {std::tuple{client_, "v0", kClientV4, "fd77::1"}, std::tuple{remote_, "v1", kRemoteV4, kRemoteV6}}) {
            // A new namespace starts with its loopback interface down, and the loopback checks
            // need it up.
            ASSERT_TRUE(Shell("ip -n " + ns + " link set lo up"));
            ASSERT_TRUE(Shell("ip -n " + ns + " addr add " + std::string(v4) + "/24 dev " + dev));
            // nodad skips duplicate address detection, during which the IPv6 address could not be
            // used yet.
            ASSERT_TRUE(Shell("ip -n " + ns + " addr add " + std::string(v6) + "/64 dev " + dev + " nodad"));
            ASSERT_TRUE(Shell("ip -n " + ns + " link set " + dev + " up"));
        }
        // The remote listener accepts and closes connections until it is killed.
        server_ = std::make_unique<NamespaceChild>(remote_, [](const Channel& channel) -> std::string {
            int fd = socket(AF_INET6, SOCK_STREAM, 0);
            // With IPV6_V6ONLY off, one IPv6 socket bound to the zero address also takes IPv4
            // connections, so a single port serves both families.
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            socklen_t length = sizeof address;
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 64) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
                return "listen";
            }
            // Sent only once the socket listens, so a parent that has read the port can connect to
            // it. The loop below never returns; the child ends when it is killed.
            channel.Say(std::to_string(ntohs(address.sin6_port)));
            for (;;) {
                int peer = accept(fd, nullptr, nullptr);
                if (peer >= 0) close(peer);
            }
        });
        // An empty line, as after a failed start, turns into 0 here and fails the assertion.
        port_ = std::atoi(server_->ReadLine().c_str());
        ASSERT_NE(port_, 0) << "remote listener did not start";
        // A fresh link needs a moment (carrier, neighbour discovery) before both families pass.
        const int port = port_;
        // Tries both families up to 100 times. Having seen them pass once, a test can take a later
        // failed connection as the work of the filters and not of a link that is still coming up.
        ASSERT_EQ(InNamespace(client_,
                              [port]() -> std::string {
                                  for (int i = 0; i < 100; ++i) {
                                      if (TcpConnects(kRemoteV4, port) && TcpConnects(kRemoteV6, port)) return "";
                                      std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                  }
                                  return "the remote host is not reachable";
                              }),
                  "");
    }

    void TearDown() override {
        // The listener goes first, because a process still inside a namespace keeps it alive after
        // its name is deleted.
        server_.reset();
        // The names are empty when SetUp skipped the test, and then there is nothing to delete.
        if (!client_.empty()) Shell("ip netns del " + client_);
        if (!remote_.empty()) Shell("ip netns del " + remote_);
    }

    // For use from the test process, which stays outside the namespace. Bodies that already run
    // inside call nft directly.
    std::string Ruleset() { return Output("ip netns exec " + client_ + " nft list ruleset"); }

    std::string client_, remote_;
    int port_ = 0;
    std::unique_ptr<NamespaceChild> server_;
};

TEST(FilterPlanTest, HoldsTheFiltersOfEachLayerInOrder) {
    using protection::Filter;
    using protection::Layer;
    // Each option adds one entry to each of the two IPv4 layers: 10 entries with neither, 12 with
    // one of them and 14 with both.
    EXPECT_EQ(protection::FilterPlan(true, true).size(), 14u);
    EXPECT_EQ(protection::FilterPlan(false, true).size(), 12u);
    EXPECT_EQ(protection::FilterPlan(false, false).size(), 10u);
    // The entries are copied into tuples because FilterEntry defines no comparison of its own,
    // while tuples compare field by field and gtest can compare whole vectors of them.
    std::vector<std::tuple<Layer, Filter, std::uint64_t, bool>> seen;
    for (const auto& entry : protection::FilterPlan(true, false))
        seen.emplace_back(entry.layer, entry.filter, entry.weight, entry.permit);
    // The order is part of the expectation. The nftables backend adds rules in this sequence, so a
    // block entry ahead of a permit would shut that permit out.
    const std::vector<std::tuple<Layer, Filter, std::uint64_t, bool>> expected = {
        {Layer::kConnectV4, Filter::kLoopback, 100, true}, {Layer::kConnectV4, Filter::kProtectedCore, 90, true},
        {Layer::kConnectV4, Filter::kTunnel, 80, true},    {Layer::kConnectV4, Filter::kBlock, 1, false},
        {Layer::kAcceptV4, Filter::kLoopback, 100, true},  {Layer::kAcceptV4, Filter::kProtectedCore, 90, true},
        {Layer::kAcceptV4, Filter::kTunnel, 80, true},     {Layer::kAcceptV4, Filter::kBlock, 1, false},
        {Layer::kConnectV6, Filter::kLoopback, 100, true}, {Layer::kConnectV6, Filter::kBlock, 1, false},
        {Layer::kAcceptV6, Filter::kLoopback, 100, true},  {Layer::kAcceptV6, Filter::kBlock, 1, false},
    };
    EXPECT_EQ(seen, expected);
}

TEST_F(ProtectionTest, BlocksEverythingButLoopbackAndTheLaunchedCoreUntilReleased) {
    const int port = port_;
    EXPECT_EQ(InNamespace(client_,
                          [&]() -> std::string {
                              if (!TcpConnects(kRemoteV4, port)) return "no IPv4 path before Install";
                              if (!TcpConnects(kRemoteV6, port)) return "no IPv6 path before Install";
                              // An empty identity source makes the nftables backend use its
                              // default DHCP user, root, so the plan installed here includes the
                              // DHCP exception.
                              TrafficProtection protection(nullptr);
                              if (!protection.Inspect() || protection.Active()) return "Inspect of a clean namespace";
                              if (!protection.Install(kCore, nullptr)) return Fail("Install", protection);
                              if (!protection.Active()) return "not active after Install";
                              // This process runs as root and is blocked all the same: the core
                              // rule looks at the group id of the socket, not at privilege.
                              if (TcpConnects(kRemoteV4, port)) return "an ordinary process still reaches IPv4";
                              if (TcpConnects(kRemoteV6, port)) return "an ordinary process still reaches IPv6";
                              if (!CoreConnects(kRemoteV4, port)) return "the launched core cannot connect";
                              // The plan holds no core entry for the IPv6 layers, so even the
                              // launched core meets the block filter there.
                              if (CoreConnects(kRemoteV6, port)) return "the core reaches IPv6";
                              // Both ends of a loopback connection are in this namespace, so each
                              // connection has to pass the outbound and the inbound chain.
                              for (int family : {AF_INET, AF_INET6}) {
                                  int listener = -1;
                                  const int local = LoopbackListener(family, listener);
                                  const bool ok =
                                      local != 0 && TcpConnects(family == AF_INET ? "127.0.0.1" : "::1", local);
                                  close(listener);
                                  if (!ok) return "loopback blocked";
                              }
                              // The same core started without elevation does not get through.
                              pid_t plain = fork();
                              if (plain == 0) {
                                  // The group is dropped before the user, since a process that has
                                  // given up root may no longer change its group. Exit code 3
                                  // tells a failed drop apart from a connection that got through.
                                  if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
                                  // The codes are turned round: 1 when the core got through and 0
                                  // when it was blocked, so the parent can treat any nonzero
                                  // status as a failure.
                                  _exit(CoreConnects(kRemoteV4, port) ? 1 : 0);
                              }
                              int status = 0;
                              waitpid(plain, &status, 0);
                              if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                                  return "a core launched without elevation got through";
                              if (!protection.Release()) return Fail("Release", protection);
                              if (protection.Active()) return "active after Release";
                              // Both families are tried again, since Release has to remove the
                              // IPv4 and the IPv6 block rules alike.
                              if (!TcpConnects(kRemoteV4, port) || !TcpConnects(kRemoteV6, port))
                                  return "Release did not restore the open state";
                              return "";
                          }),
              "");
}

TEST_F(ProtectionTest, OnlyTheCopyInTheProtectedRuntimeIsLetThrough) {
    const int port = port_;
    EXPECT_EQ(InNamespace(client_,
                          [&]() -> std::string {
                              // The runtime supplies a second path for the same core, and the
                              // permitted group id is derived from the path. Installing for
                              // runtime.Executable() thus gives its sockets a different group from
                              // those of kCore.
                              native::ProtectedRuntime runtime;
                              if (!runtime.Create(kCore)) return "cannot create the runtime";
                              TrafficProtection protection(nullptr);
                              if (!protection.Install(runtime.Executable(), nullptr))
                                  return Fail("Install", protection);
                              if (!CoreConnects(kRemoteV4, port, runtime.Executable()))
                                  return "the runtime's core cannot connect";
                              // Launched in the same way with the same privileges, kCore still
                              // carries the group of its own path, which no rule permits.
                              if (CoreConnects(kRemoteV4, port, kCore)) return "the original executable got through";
                              return protection.Release() ? "" : Fail("Release", protection);
                          }),
              "");
}

TEST_F(ProtectionTest, TunnelInterfaceIsPermittedOnceInstalledWithIt) {
    // The device is made persistent from outside. The child attaches to it by name below and then
    // reads what the kernel sends into it.
    ASSERT_TRUE(Shell("ip -n " + client_ + " tuntap add dev ntun mode tun"));
    ASSERT_TRUE(Shell("ip -n " + client_ + " addr add 10.78.0.1/24 dev ntun"));
    ASSERT_TRUE(Shell("ip -n " + client_ + " link set ntun up"));
    const int port = port_;
    EXPECT_EQ(InNamespace(
                  client_,
                  [&]() -> std::string {
                      int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
                      ifreq request{};
                      // Without the packet information header, each read starts at the IP header,
                      // which the checks on bytes 0 and 9 depend on.
                      request.ifr_flags = IFF_TUN | IFF_NO_PI;
                      std::snprintf(request.ifr_name, IFNAMSIZ, "ntun");
                      if (tun < 0 || ioctl(tun, TUNSETIFF, &request) != 0) return "cannot attach the tunnel";
                      // An ordinary datagram towards the tunnel's peer; true when it came out of the
                      // tunnel.
                      auto through_tunnel = [&] {
                          char drain[2048];
                          // Empties the queue first, so a datagram left over from an earlier
                          // attempt cannot pass for the one sent now.
                          while (recv(tun, drain, sizeof drain, MSG_DONTWAIT) > 0) {
                          }
                          int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                          sockaddr_in peer{};
                          peer.sin_family = AF_INET;
                          peer.sin_port = htons(9);
                          inet_pton(AF_INET, kTunnelPeer, &peer.sin_addr);
                          const char payload[] = "through the tunnel";
                          sendto(udp, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
                          close(udp);
                          for (;;) {
                              pollfd waiting{tun, POLLIN, 0};
                              // Other packets may come out of the tunnel too and are skipped; 500
                              // ms without any packet ends the search.
                              if (poll(&waiting, 1, 500) != 1) return false;
                              char packet[2048];
                              ssize_t n = read(tun, packet, sizeof packet);
                              // 20 bytes is the shortest IPv4 header. The high half of byte 0 is
                              // the version, so 0x45 gives 4, and byte 9 is the protocol. The
                              // payload must match as well, to tell this datagram from other UDP
                              // traffic.
                              if (n >= 20 && (packet[0] >> 4) == 4 && packet[9] == IPPROTO_UDP &&
                                  std::string(packet, static_cast<std::size_t>(n)).find(payload) != std::string::npos) {
                                  return true;
                              }
                          }
                      };
                      // The link comes up once the tunnel is attached.
                      bool open_path = false;
                      // Up to 20 attempts. Traffic has to pass before Install, or the blocked
                      // result further down would prove nothing.
                      for (int i = 0; i < 20 && !open_path; ++i) open_path = through_tunnel();
                      if (!open_path) return "no tunnel traffic before Install";
                      TrafficProtection protection(nullptr);
                      if (!protection.Install(kCore, nullptr)) return Fail("Install", protection);
                      // The route still points to the tunnel, but without a tunnel entry the
                      // datagram falls through to the IPv4 block rule of the outbound chain.
                      if (through_tunnel()) return "tunnel traffic passes without the interface filter";
                      InterfaceLuid luid{};
                      // On POSIX, Value carries the interface index, which the rule text uses as
                      // the number after oif and iif.
                      luid.Value = if_nametoindex("ntun");
                      if (!protection.Install(kCore, &luid)) return Fail("Install with tunnel", protection);
                      if (!through_tunnel()) return "tunnel traffic blocked with the interface filter";
                      // The tunnel rule matches the outgoing interface alone, so a connection
                      // leaving through the veth device stays blocked.
                      if (TcpConnects(kRemoteV4, port)) return "the underlay opened with the tunnel";
                      if (!protection.Release()) return Fail("Release", protection);
                      close(tun);
                      return "";
                  }),
              "");
}

TEST_F(ProtectionTest, FiltersOutliveAKilledInstallerUntilALaterProcessReleasesThem) {
    NamespaceChild installer(client_, [](const Channel& channel) -> std::string {
        TrafficProtection protection(nullptr);
        if (!protection.Install(kCore, nullptr)) return Fail("Install", protection);
        // Reported after Install and followed by a wait, so the installer is certain to hold its
        // rules and its lock when the parent kills it.
        channel.Say("installed");
        channel.AwaitGo();
        return "";
    });
    const int port = port_;
    ASSERT_EQ(installer.ReadLine(), "installed");
    const std::string installed = Ruleset();
    ASSERT_NE(installed.find("drop"), std::string::npos);
    // No chance to clean up.
    installer.Kill();

    // The process died without running a destructor, yet the rules are the same text: they belong
    // to the kernel's table, not to the process.
    EXPECT_EQ(Ruleset(), installed);
    EXPECT_EQ(InNamespace(client_,
                          [&]() -> std::string {
                              if (TcpConnects(kRemoteV4, port)) return "filters gone with the installer";
                              TrafficProtection protection(nullptr);
                              if (!protection.Inspect()) return Fail("Inspect", protection);
                              // A new object starts out inactive, so a true value here can only
                              // have come from Inspect listing the rules in the kernel.
                              if (!protection.Active()) return "Inspect does not see the earlier filters";
                              if (!protection.Release()) return Fail("Release", protection);
                              if (protection.Active()) return "active after Release";
                              if (!TcpConnects(kRemoteV4, port)) return "Release did not open the path";
                              // The first object is still in scope. A second one can open the
                              // engine because a successful Release closes it and gives up the
                              // lock.
                              TrafficProtection again(nullptr);
                              if (!again.Inspect() || again.Active()) return "Inspect after Release";
                              return "";
                          }),
              "");
    // Release deletes the rules but leaves the table and its chains with policy accept, so the
    // check looks for a drop rule and not for an empty listing.
    EXPECT_EQ(Ruleset().find("drop"), std::string::npos);
}

// The whole rule set of one installation without a tunnel, DHCP client running as root.
std::string ExpectedRuleset(std::uint32_t group, const std::string& tunnel_rules_out = "",
                            const std::string& tunnel_rules_in = "") {
    const std::string g = std::to_string(group);
    const std::string c = " comment \"Nimbrel traffic protection\"\n";
    // Has to match the output of nft list ruleset byte for byte, tabs and blank line included. The
    // tunnel rules go between the core and DHCP rules, following the weights 90, 80 and 70; the
    // IPv6 rules come after all IPv4 rules of their chain.
    return "table inet nimbrel_protection {\n"
           "\tchain outbound {\n"
           "\t\ttype filter hook output priority filter; policy accept;\n"
           "\t\tmeta nfproto ipv4 oif \"lo\" accept" +
           c + "\t\tmeta nfproto ipv4 meta skgid " + g + " ct mark set ct mark | 0x4e000000 accept" + c +
           tunnel_rules_out + "\t\tmeta nfproto ipv4 meta skuid 0 udp sport 68 udp dport 67 accept" + c +
           "\t\tmeta nfproto ipv4 drop" + c + "\t\tmeta nfproto ipv6 oif \"lo\" accept" + c +
           "\t\tmeta nfproto ipv6 drop" + c +
           "\t}\n\n"
           "\tchain inbound {\n"
           "\t\ttype filter hook input priority filter; policy accept;\n"
           "\t\tmeta nfproto ipv4 iif \"lo\" accept" +
           c + "\t\tmeta nfproto ipv4 ct mark & 0x4e000000 == 0x4e000000 accept" + c + tunnel_rules_in +
           "\t\tmeta nfproto ipv4 udp sport 67 udp dport 68 accept" + c + "\t\tmeta nfproto ipv4 drop" + c +
           "\t\tmeta nfproto ipv6 iif \"lo\" accept" + c + "\t\tmeta nfproto ipv6 drop" + c +
           "\t}\n"
           "}\n";
}

TEST_F(ProtectionTest, RepeatedInstallsLeaveExactlyOneSet) {
    const std::string c = " comment \"Nimbrel traffic protection\"\n";
    // A core at a path every machine has, so the group id its sockets carry is written out here,
    // not worked out again by the code under test.
    const std::wstring core = L"/usr/bin/true";
    // Belongs to the path above; with another path this number has to change too.
    constexpr std::uint32_t group = 2124502267;
    const std::string plain = ExpectedRuleset(group);
    // No interface with index 7 needs to exist, and none should: nft would then list its name in
    // place of the number and the comparison would fail.
    const std::string with_tunnel =
        ExpectedRuleset(group, "\t\tmeta nfproto ipv4 oif 7 accept" + c, "\t\tmeta nfproto ipv4 iif 7 accept" + c);
    EXPECT_EQ(InNamespace(client_,
                          [&]() -> std::string {
                              TrafficProtection protection(nullptr);
                              InterfaceLuid luid{};
                              luid.Value = 7;
                              auto ruleset = [&] { return Output("nft list ruleset"); };
                              if (!protection.Install(core, nullptr)) return Fail("Install", protection);
                              if (ruleset() != plain) return "first set:\n" + ruleset();
                              // An Install that added rules without deleting the earlier ones
                              // would list every line twice here.
                              if (!protection.Install(core, nullptr)) return Fail("second Install", protection);
                              if (ruleset() != plain) return "after a repeated Install:\n" + ruleset();
                              if (!protection.Install(core, &luid)) return Fail("Install with tunnel", protection);
                              if (ruleset() != with_tunnel) return "with tunnel:\n" + ruleset();
                              // Going back to no tunnel shows that rules missing from the new plan
                              // are removed, not merely that equal ones are replaced.
                              if (!protection.Install(core, nullptr)) return Fail("Install again", protection);
                              if (ruleset() != plain) return "back without tunnel:\n" + ruleset();
                              if (!protection.Release()) return Fail("Release", protection);
                              return "";
                          }),
              "");
}

// A new start inspects (and may release) on its own thread while the running session's monitor
// reinstalls on another: each call must see and leave one whole set.
TEST_F(ProtectionTest, CallsFromTwoThreadsEachSeeOneWholeSet) {
    const std::string c = " comment \"Nimbrel traffic protection\"\n";
    // The path of this core depends on the build, so the group is computed here; the test on
    // repeated installs checks the derivation against a written number.
    const std::uint32_t group = native::ApplicationGroupId(kCore);
    const std::string plain = ExpectedRuleset(group);
    const std::string with_tunnel =
        ExpectedRuleset(group, "\t\tmeta nfproto ipv4 oif 7 accept" + c, "\t\tmeta nfproto ipv4 iif 7 accept" + c);
    EXPECT_EQ(InNamespace(client_,
                          [&]() -> std::string {
                              TrafficProtection protection(nullptr);
                              if (!protection.Install(kCore, nullptr)) return Fail("Install", protection);
                              std::atomic<bool> installing{true};
                              // A plain string shared between threads: at any time one helper
                              // thread writes it, and the main thread reads it only after joining
                              // that thread.
                              std::string monitor_failure;
                              std::thread monitor([&] {
                                  InterfaceLuid luid{};
                                  luid.Value = 7;
                                  // Even rounds install with the tunnel and odd ones without, so
                                  // consecutive installs differ and a mixture of two sets would be
                                  // visible.
                                  for (int i = 0; i < 150 && monitor_failure.empty(); ++i) {
                                      if (!protection.Install(kCore, i % 2 == 0 ? &luid : nullptr))
                                          monitor_failure = Fail("Install " + std::to_string(i), protection);
                                  }
                                  // Set after a failed round as well, so the inspecting loop below
                                  // ends in either case.
                                  installing = false;
                              });
                              std::string failure;
                              int inspections = 0;
                              // A full set is in force from the first Install on, and each later
                              // one swaps the rules in a single transaction. No inspection may
                              // therefore find the table empty, however the calls interleave.
                              while (installing && failure.empty()) {
                                  if (!protection.Inspect()) failure = Fail("Inspect", protection);
                                  else if (!protection.Active()) failure = "Inspect saw no filters";
                                  ++inspections;
                              }
                              monitor.join();
                              if (!monitor_failure.empty()) return monitor_failure;
                              if (!failure.empty()) return failure + " after " + std::to_string(inspections);
                              const std::string rules = Output("nft list ruleset");
                              // The last round, number 149, is odd and leaves the plain set; the
                              // tunnel set is accepted as well, since the point is that the rules
                              // form one whole set.
                              if (rules != plain && rules != with_tunnel) return "mixed set:\n" + rules;
                              // A release racing an install leaves either nothing or one whole set.
                              std::thread releaser([&] {
                                  if (!protection.Release()) monitor_failure = Fail("Release", protection);
                              });
                              // Either order is valid. If the release comes first, Install opens
                              // the engine again and leaves a full set; if it comes second, no
                              // drop rule remains.
                              if (!protection.Install(kCore, nullptr)) failure = Fail("last Install", protection);
                              releaser.join();
                              if (!monitor_failure.empty() || !failure.empty()) return monitor_failure + failure;
                              const std::string last = Output("nft list ruleset");
                              // After a release the table and its chains are still listed, so the
                              // absence of a drop rule stands for the empty outcome.
                              if (last != plain && last.find("drop") != std::string::npos) return "last set:\n" + last;
                              return protection.Release() ? "" : Fail("final Release", protection);
                          }),
              "");
}

TEST_F(ProtectionTest, SecondHolderFailsWith183AndChangesNothing) {
    NamespaceChild holder(client_, [](const Channel& channel) -> std::string {
        TrafficProtection protection(nullptr);
        if (!protection.Install(kCore, nullptr)) return Fail("Install", protection);
        // A second instance in the same process is a second holder too.
        TrafficProtection second(nullptr);
        // A flock lock belongs to the open file and not to the process, so a second open of the
        // lock file is refused even here.
        if (second.Inspect() || second.Error() != protection::kAlreadyHeld) return "second instance in-process";
        channel.Say("installed");
        channel.AwaitGo();
        return "";
    });
    ASSERT_EQ(holder.ReadLine(), "installed");
    const std::string before = Ruleset();
    ASSERT_NE(before.find("drop"), std::string::npos);

    EXPECT_EQ(InNamespace(client_,
                          []() -> std::string {
                              TrafficProtection protection(nullptr);
                              InterfaceLuid luid{};
                              // An interface in the request makes its rules differ from the
                              // holder's, so an Install that went through would show in the
                              // comparison of rule sets below.
                              luid.Value = 1;
                              if (protection.Install(kCore, &luid)) return "a second holder installed";
                              if (protection.Error() != protection::kAlreadyHeld)
                                  return "error " + std::to_string(protection.Error());
                              // Release fails while opening the engine, before it lists or deletes
                              // a rule. A second holder therefore cannot open the machine under
                              // the first one.
                              if (protection.Release()) return "a second holder released";
                              if (protection.Inspect()) return "a second holder inspected";
                              return "";
                          }),
              "");
    EXPECT_EQ(Ruleset(), before);

    // The holder now leaves its body, its destructor unlinks and closes the lock file, and only
    // then does its answer end. Once Finish returns, the lock is free.
    holder.Signal();
    EXPECT_EQ(holder.Finish(), "");
    // The holder has gone: the next one may open the engine.
    EXPECT_EQ(InNamespace(client_,
                          []() -> std::string {
                              // The holder left its rules in place. A fresh object can release
                              // them without Inspect or Install first, because Release opens the
                              // engine and lists the rules itself.
                              TrafficProtection protection(nullptr);
                              return protection.Release() ? "" : Fail("Release after the holder left", protection);
                          }),
              "");
}

// An ordinary user of the namespace tries every name a lock of ours could live under first: it
// must neither block an elevated start nor the release that opens the machine again.
TEST_F(ProtectionTest, AnUnprivilegedSquatterCannotStopAnElevatedStartOrRelease) {
    NamespaceChild squatter(client_, [](const Channel& channel) -> std::string {
        if (setgid(65534) != 0 || setuid(65534) != 0) return "cannot drop privileges";
        // The fixed abstract socket name that any user of the namespace can bind.
        const int socket_lock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string name = "NimbrelProtectedVpn";
        // The first byte of sun_path stays 0, which marks an abstract name on Linux. Such a name
        // ends by length and not by a terminator, so the address length counts that byte and the
        // 19 characters exactly.
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const bool bound = bind(socket_lock, reinterpret_cast<const sockaddr*>(&address),
                                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0;
        // The root-owned lock directory and this namespace's lock file in it.
        struct stat ns {};
        // Builds the path by the same rule as the backend, from device and inode of this thread's
        // network namespace, so the attempt hits the very file an elevated start would use.
        stat("/proc/thread-self/ns/net", &ns);
        const std::string path = "/run/nimbrel/protection-" + std::to_string(ns.st_dev) + "-" +
                                 std::to_string(ns.st_ino) + ".lock";
        const bool made_directory = mkdir("/run/nimbrel", 0777) == 0;
        const int file = open(path.c_str(), O_RDWR | O_CREAT, 0666);
        const bool locked = file >= 0 && flock(file, LOCK_EX | LOCK_NB) == 0;
        // Failing to create the directory is expected both when it exists and when /run is closed
        // to this user. Success in either attempt means that the lock's place can be taken without
        // root.
        if (made_directory || locked) return "the squatter got hold of the lock";
        // The socket name may be in use already, which does not matter to the test; both messages
        // begin with the same word so that the parent can go on.
        channel.Say(bound ? "squatting" : "squatting without the socket");
        channel.AwaitGo();
        return "";
    });
    const std::string said = squatter.ReadLine();
    // rfind with position 0 tests for a prefix. On a mismatch the message adds the rest of the
    // child's answer, which explains why it stopped.
    ASSERT_EQ(said.rfind("squatting", 0), 0u) << said << squatter.Finish();
    const int port = port_;
    EXPECT_EQ(InNamespace(client_,
                          [&]() -> std::string {
                              TrafficProtection protection(nullptr);
                              if (!protection.Inspect()) return Fail("Inspect", protection);
                              if (!protection.Install(kCore, nullptr)) return Fail("Install", protection);
                              if (TcpConnects(kRemoteV4, port)) return "not blocked";
                              return "";
                          }),
              "");
    // The installer has gone; a later process releases while the squatter still sits there.
    EXPECT_EQ(InNamespace(client_,
                          [&]() -> std::string {
                              TrafficProtection protection(nullptr);
                              // Finds the rules that the earlier child left behind, so this also
                              // shows that the lock could be taken a second time beside the
                              // squatter.
                              if (!protection.Inspect() || !protection.Active()) return Fail("Inspect", protection);
                              if (!protection.Release()) return Fail("Release", protection);
                              if (!TcpConnects(kRemoteV4, port)) return "Release did not open the path";
                              return "";
                          }),
              "");
    squatter.Signal();
    EXPECT_EQ(squatter.Finish(), "");
}

// The filters are per network namespace, and so is the lock: a holder in one namespace does not
// keep another namespace's session from starting.
TEST_F(ProtectionTest, EachNamespaceHasItsOwnLock) {
    NamespaceChild holder(client_, [](const Channel& channel) -> std::string {
        TrafficProtection protection(nullptr);
        // Inspect by itself takes the lock, and the object keeps it until Release or destruction;
        // no rules are needed to be a holder.
        if (!protection.Inspect()) return Fail("Inspect", protection);
        channel.Say("holding");
        channel.AwaitGo();
        return "";
    });
    ASSERT_EQ(holder.ReadLine(), "holding");
    // Runs while the first child still holds its lock. The namespace inode in the file name gives
    // this child a different file.
    EXPECT_EQ(InNamespace(remote_,
                          []() -> std::string {
                              TrafficProtection protection(nullptr);
                              if (!protection.Install(kCore, nullptr)) return Fail("Install", protection);
                              return protection.Release() ? "" : Fail("Release", protection);
                          }),
              "");
    EXPECT_EQ(InNamespace(client_,
                          []() -> std::string {
                              TrafficProtection protection(nullptr);
                              // The counterpart in the holder's own namespace: the same call has
                              // to fail there, which shows that the holder was still in place
                              // during the check above.
                              if (protection.Inspect() || protection.Error() != protection::kAlreadyHeld)
                                  return "a second holder in the same namespace";
                              return "";
                          }),
              "");
    holder.Signal();
    EXPECT_EQ(holder.Finish(), "");
}

TEST_F(ProtectionTest, RefusedBatchLeavesTheEarlierSetAsItWas) {
    EXPECT_EQ(InNamespace(client_,
                          []() -> std::string {
                              TrafficProtection protection(nullptr);
                              if (!protection.Install(kCore, nullptr)) return Fail("Install", protection);
                              // Taken from the kernel and not written out, because the test only
                              // asks whether the text stays the same.
                              const std::string before = Output("nft list ruleset");
                              // The kernel refuses the last command, after the old rules were deleted and
                              // the new ones added within the batch.
                              protection::SetBatchFaultForTesting(
                                  "delete rule inet nimbrel_protection outbound handle 4000000000\n");
                              // An index that the first Install did not use, so even a partly
                              // applied batch would change the listing.
                              InterfaceLuid luid{};
                              luid.Value = 1;
                              if (protection.Install(kCore, &luid)) return "a refused batch reported success";
                              if (protection.Error() == 0) return "no error recorded";
                              // active_ is changed only after the kernel has accepted the batch,
                              // so it still describes the earlier set.
                              if (!protection.Active()) return "active changed";
                              if (Output("nft list ruleset") != before) return "rule set changed";
                              // A missing executable has no identity: nothing changes either.
                              if (protection.Install(L"/nonexistent/xray", &luid)) return "missing executable";
                              if (protection.Error() != ENOENT) return "error " + std::to_string(protection.Error());
                              if (Output("nft list ruleset") != before) return "rule set changed";
                              return protection.Release() ? "" : Fail("Release", protection);
                          }),
              "");
}

TEST_F(ProtectionTest, DhcpExceptionFollowsTheClientIdentity) {
    EXPECT_EQ(InNamespace(client_,
                          []() -> std::string {
                              // An empty identity is not a number, so the plan leaves out the DHCP
                              // entries instead of falling back to root. The fallback applies only
                              // when no source is given at all.
                              TrafficProtection unknown([] { return std::wstring(); });
                              if (!unknown.Install(kCore, nullptr)) return Fail("Install", unknown);
                              std::string rules = Output("nft list ruleset");
                              // Remote port 67 appears as a destination in the outbound DHCP rule
                              // alone; the inbound one names it as the source port.
                              if (rules.find("dport 67") != std::string::npos) return "exception without identity";
                              // Needed before the next object can work: this one stays in scope
                              // and would otherwise keep the lock of the namespace.
                              if (!unknown.Release()) return Fail("Release", unknown);
                              TrafficProtection named([] { return std::wstring(L"101"); });
                              if (!named.Install(kCore, nullptr)) return Fail("Install", named);
                              rules = Output("nft list ruleset");
                              // The text 101 is read digit by digit as 1, 10 and 101 and has to
                              // come back as the user id in the outbound rule.
                              if (rules.find("meta skuid 101 udp sport 68 udp dport 67 accept") == std::string::npos)
                                  return "exception for uid 101 missing:\n" + rules;
                              return named.Release() ? "" : Fail("Release", named);
                          }),
              "");
}

}  // namespace
}  // namespace nimbrel
