#include "tun_shuttle.h"

#include "support.h"

#include <net/if.h>  // before the linux headers, which then leave its definitions alone

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace standin::tun2socks {

int OpenTun(const std::string& name, std::string& error) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        error = Errno("cannot open /dev/net/tun");
        return -1;
    }
    ifreq ifr{};
    // The virtio header carries segmentation and checksum offload, so whole 64 KiB TCP segments
    // move between the two stacks in one read and one write.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        error = Errno(("cannot create TUN interface \"" + name + "\"").c_str());
        if (errno == EPERM || errno == EACCES) error += " (creating an interface needs CAP_NET_ADMIN)";
        if (errno == EBUSY) error += " (the interface is in use by another program)";
        ::close(fd);
        return -1;
    }
    const unsigned offload = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(fd, TUNSETOFFLOAD, offload) != 0) {
        error = Errno("cannot enable offloads on the TUN interface");
        ::close(fd);
        return -1;
    }
    return fd;
}

bool LinkUp(const std::string& name, int mtu, std::string& error) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = Errno("socket");
        return false;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    bool ok = true;
    if (mtu > 0) {
        ifr.ifr_mtu = mtu;
        if (::ioctl(s, SIOCSIFMTU, &ifr) != 0) {
            error = Errno(("cannot set the MTU of " + name).c_str());
            ok = false;
        }
    }
    // A burst not yet read waits in the queue instead of being dropped.
    ifr.ifr_qlen = 4096;
    ::ioctl(s, SIOCSIFTXQLEN, &ifr);
    if (ok && ::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
        error = Errno(("cannot read the flags of " + name).c_str());
        ok = false;
    }
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) {
            error = Errno(("cannot bring up " + name).c_str());
            ok = false;
        }
    }
    ::close(s);
    return ok;
}

// The shuttle: one thread moves the packets both ways. With a thread per direction every packet
// woke the other thread (the answer a write provokes lands in the other interface's queue), two
// wake-ups per data packet and its ACK on a machine with few cores; here the answer is simply
// found in the queue on the next turn. Each turn takes at most kBurst packets from one side before
// serving the other, so neither direction (and no stream) waits behind a long queue of the other.
// The event loop of the relay stays on its own thread: with the packets in it, many parallel
// streams starved.

namespace {

constexpr int kBurst = 64;

struct Side {
    int fd;
    const char* name;
};

// Moves up to kBurst packets from `from` to `to`; how many it read.
int Move(const Side& from, const Side& to, std::uint8_t* packet) {
    int moved = 0;
    while (moved < kBurst) {
        const ssize_t n = ::read(from.fd, packet, kMaxPacket);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) break;
            Die(kExitFailure, Errno((std::string("reading ") + from.name).c_str()));
        }
        ++moved;
        constexpr std::size_t kHdr = kVnetHeader;
        if (static_cast<std::size_t>(n) <= kHdr || (packet[kHdr] >> 4) != 4) continue;  // IPv4 only
        // A packet the other stack refuses (for example a malformed one) is dropped, as a
        // network would.
        while (::write(to.fd, packet, static_cast<std::size_t>(n)) < 0 && errno == EINTR) {
        }
    }
    return moved;
}

}  // namespace

void Shuttle(int outer, const char* outerName, int inner, const char* innerName) {
    const Side a{outer, outerName}, b{inner, innerName};
    for (const Side& s : {a, b})
        if (::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK) != 0)
            Die(kExitFailure, Errno((std::string("cannot make ") + s.name + " non-blocking").c_str()));
    std::vector<std::uint8_t> packet(kMaxPacket);
    for (;;) {
        const int moved = Move(a, b, packet.data()) + Move(b, a, packet.data());
        if (moved > 0) continue;
        pollfd fds[2] = {{a.fd, POLLIN, 0}, {b.fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) Die(kExitFailure, Errno("poll"));
        for (const pollfd& p : fds)
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL))
                Die(kExitFailure, std::string("the TUN interface ") + (p.fd == a.fd ? a.name : b.name) + " failed");
    }
}

}  // namespace standin::tun2socks
