#include "tun_shuttle.h"

#include "support.h"

#include <net/if.h>  // before the linux headers, which then leave its definitions alone

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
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

// Packet pumps between the two TUN interfaces: one blocking thread per direction (moving them
// into the event loop helped one stream but starved many parallel ones on a loaded machine).

void Pump(int from, int to, const char* what) {
    std::vector<std::uint8_t> packet(kMaxPacket);
    for (;;) {
        const ssize_t n = ::read(from, packet.data(), packet.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            Die(kExitFailure, Errno((std::string("reading ") + what).c_str()));
        }
        constexpr std::size_t kHdr = kVnetHeader;
        if (static_cast<std::size_t>(n) <= kHdr || (packet[kHdr] >> 4) != 4) continue;  // IPv4 only
        // A packet the other stack refuses (for example a malformed one) is dropped, as a
        // network would.
        while (::write(to, packet.data(), static_cast<std::size_t>(n)) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace standin::tun2socks
