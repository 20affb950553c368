// tun2socks for Linux: serves a TUN interface by relaying its TCP connections and UDP datagrams
// to a SOCKS5 server with user name/password (the core's local inbound).
//
//   tun2socks -config PATH
//
// The TCP/IP work is done by the kernel's own stack, not by code of ours: packets read from the
// TUN interface NAME are written into a second TUN interface inside a private network namespace
// of this process, where nftables TPROXY rules hand every TCP connection and UDP datagram, whatever
// its destination, to one transparent listener each. The accepted socket's local address is the
// connection's original destination, which becomes the SOCKS5 CONNECT; a datagram's original
// destination (IP_RECVORIGDSTADDR) goes out through a UDP ASSOCIATE. Answers go back the same way:
// the private stack's packets leave through its TUN interface and are written into NAME.
//
// The interface exists while the process runs; it is the kernel's, so it goes with the process
// however that ends. Exit codes: 0 after SIGTERM/SIGINT, 1 on a setup or runtime failure, 2 for a
// bad command line or configuration, 3 when the SOCKS server refuses the credentials.
//
// The command line and the start-up order live here; the parts are the TUN shuttle
// (tun_shuttle), the private stack with its transparent listeners (transparent_listeners) and
// the SOCKS5 relay (socks_relay).
#include "config.h"
#include "socks_relay.h"
#include "support.h"
#include "transparent_listeners.h"
#include "tun_shuttle.h"

#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace standin::tun2socks;

int main(int argc, char** argv) {
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "-config" || a == "--config") && i + 1 < argc)
            path = argv[++i];
        else if (a.rfind("-config=", 0) == 0 || a.rfind("--config=", 0) == 0)
            path = a.substr(a.find('=') + 1);
        else
            Die(kExitUsage, "unknown argument \"" + a + "\"; usage: tun2socks -config PATH");
    }
    if (path.empty()) Die(kExitUsage, "usage: tun2socks -config PATH");
    std::string error;
    const auto config = LoadConfig(path, error);
    if (!config) Die(kExitUsage, error);
    SetLogLevel(config->log_level);

    std::signal(SIGPIPE, SIG_IGN);
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    // Blocked before any thread starts, so every thread leaves them to the loop's signalfd.
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    CheckCredentials(*config);

    const int outerNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (outerNs < 0) Die(kExitFailure, Errno("cannot open this process's network namespace"));
    const int tun = OpenTun(config->device, error);
    if (tun < 0) Die(kExitFailure, error);
    if (!LinkUp(config->device, config->mtu, error)) Die(kExitFailure, error);

    if (::unshare(CLONE_NEWNET) != 0)
        Die(kExitFailure,
            Errno("cannot create a private network namespace") + (errno == EPERM ? " (needs CAP_SYS_ADMIN)" : ""));
    const int innerNs = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    Inner inner;
    if (innerNs < 0 || !BuildInner(config->mtu, inner, error))
        Die(kExitFailure, "cannot set up the private network stack: " + (error.empty() ? Errno("open") : error));
    // Connections to the SOCKS server are made from the namespace we were started in.
    if (::setns(outerNs, CLONE_NEWNET) != 0) Die(kExitFailure, Errno("setns"));

    std::thread(Shuttle, tun, config->device.c_str(), inner.tun, kInnerTun).detach();
    Log(LogLevel::kInfo, "serving %s through SOCKS5 %s", config->device.c_str(),
        Text(Endpoint{config->proxy_address, config->proxy_port}).c_str());
    RunRelay(*config, inner, outerNs, innerNs);
}
