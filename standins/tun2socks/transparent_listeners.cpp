#include "transparent_listeners.h"

#include "support.h"
#include "tun_shuttle.h"

#include <net/if.h>  // before the linux headers, which then leave its definitions alone

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nftables/libnftables.h>
#include <sys/socket.h>
#include <unistd.h>

namespace standin::tun2socks {

namespace {

class NetlinkMessage {
public:
    NetlinkMessage(std::uint16_t type, std::uint16_t flags) {
        auto* h = Header();
        h->nlmsg_len = NLMSG_LENGTH(0);
        h->nlmsg_type = type;
        h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        h->nlmsg_seq = 1;
    }
    template <typename T>
    void Body(const T& body) {
        std::memcpy(buf_ + Header()->nlmsg_len, &body, sizeof body);
        Header()->nlmsg_len = NLMSG_ALIGN(Header()->nlmsg_len + sizeof body);
    }
    void Attr(std::uint16_t type, const void* data, std::size_t size) {
        auto* a = reinterpret_cast<rtattr*>(buf_ + NLMSG_ALIGN(Header()->nlmsg_len));
        a->rta_type = type;
        a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
        std::memcpy(RTA_DATA(a), data, size);
        Header()->nlmsg_len = NLMSG_ALIGN(Header()->nlmsg_len) + RTA_ALIGN(a->rta_len);
    }
    void U32(std::uint16_t type, std::uint32_t v) { Attr(type, &v, sizeof v); }
    nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(buf_); }

    // Sends the request on a fresh rtnetlink socket and waits for the kernel's answer.
    bool Send(std::string& error) {
        const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (s < 0) {
            error = Errno("netlink socket");
            return false;
        }
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        bool ok = ::sendto(s, buf_, Header()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) >= 0;
        if (!ok) error = Errno("netlink send");
        alignas(nlmsghdr) char answer[4096];
        while (ok) {
            const ssize_t n = ::recv(s, answer, sizeof answer, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                error = Errno("netlink receive");
                ok = false;
                break;
            }
            const auto* h = reinterpret_cast<const nlmsghdr*>(answer);
            if (!NLMSG_OK(h, static_cast<unsigned>(n)) || h->nlmsg_type != NLMSG_ERROR) continue;
            const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
            if (e->error != 0) {
                errno = -e->error;
                error = Errno("netlink request");
                ok = false;
            }
            break;
        }
        ::close(s);
        return ok;
    }

private:
    alignas(nlmsghdr) char buf_[512] = {};
};

bool AddRoute(std::uint32_t table, std::uint8_t type, std::uint8_t scope, const std::string& dev, std::string& error) {
    const unsigned index = ::if_nametoindex(dev.c_str());
    if (index == 0) {
        error = Errno(("no interface " + dev).c_str());
        return false;
    }
    NetlinkMessage m(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL);
    rtmsg r{};
    r.rtm_family = AF_INET;
    r.rtm_table = RT_TABLE_UNSPEC;
    r.rtm_protocol = RTPROT_BOOT;
    r.rtm_scope = scope;
    r.rtm_type = type;
    m.Body(r);
    m.U32(RTA_TABLE, table);
    m.U32(RTA_OIF, index);
    return m.Send(error);
}

bool AddRuleFromInterface(const std::string& dev, std::uint32_t table, std::uint32_t priority, std::string& error) {
    NetlinkMessage m(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL);
    fib_rule_hdr r{};
    r.family = AF_INET;
    r.action = FR_ACT_TO_TBL;
    m.Body(r);
    m.Attr(FRA_IIFNAME, dev.c_str(), dev.size() + 1);
    m.U32(FRA_TABLE, table);
    m.U32(FRA_PRIORITY, priority);
    return m.Send(error);
}

bool RunNft(const std::string& commands, std::string& error) {
    nft_ctx* ctx = ::nft_ctx_new(NFT_CTX_DEFAULT);
    if (!ctx) {
        error = "cannot start libnftables";
        return false;
    }
    ::nft_ctx_buffer_error(ctx);
    ::nft_ctx_buffer_output(ctx);
    const bool ok = ::nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0;
    if (!ok) error = std::string("nftables refused the rules: ") + ::nft_ctx_get_error_buffer(ctx);
    ::nft_ctx_free(ctx);
    return ok;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

}  // namespace

int TransparentSocket(int type, Endpoint bindTo, std::string& error) {
    const int s = ::socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        error = Errno("socket");
        return -1;
    }
    SetInt(s, SOL_IP, IP_TRANSPARENT, 1);
    SetInt(s, SOL_SOCKET, SO_REUSEADDR, 1);
    const sockaddr_in sa = ToSockaddr(bindTo);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        error = Errno(("cannot bind a transparent socket to " + Text(bindTo)).c_str());
        ::close(s);
        return -1;
    }
    return s;
}

bool BuildInner(int mtu, Inner& inner, std::string& error) {
    if (!LinkUp("lo", 0, error)) return false;
    inner.tun = OpenTun(kInnerTun, error);
    if (inner.tun < 0 || !LinkUp(kInnerTun, mtu, error)) return false;
    // Answers leave through the TUN interface; what arrives from it is delivered locally.
    if (!AddRoute(RT_TABLE_MAIN, RTN_UNICAST, RT_SCOPE_LINK, kInnerTun, error) ||
        !AddRoute(kInnerTable, RTN_LOCAL, RT_SCOPE_HOST, "lo", error) ||
        !AddRuleFromInterface(kInnerTun, kInnerTable, 100, error))
        return false;
    const Endpoint any{0x7f000001, 0};
    inner.tcpListener = TransparentSocket(SOCK_STREAM, any, error);
    if (inner.tcpListener < 0) return false;
    // The private stack's connections cross nothing but this process: no loss, and no queue but
    // the shuttle's. A pacing congestion control (BBR, where it is the machine's default) would
    // arm a timer for every send there, which cost about as much CPU as moving the packets; CUBIC
    // does not pace. The connections accepted here take the listener's choice.
    static constexpr char kCongestion[] = "cubic";
    if (::setsockopt(inner.tcpListener, IPPROTO_TCP, TCP_CONGESTION, kCongestion, sizeof kCongestion - 1) != 0)
        Log(LogLevel::kDebug, "%s", Errno("cannot choose CUBIC for the private stack").c_str());
    if (::listen(inner.tcpListener, SOMAXCONN) != 0) {
        error = Errno("listen");
        return false;
    }
    inner.udpListener = TransparentSocket(SOCK_DGRAM, any, error);
    if (inner.udpListener < 0) return false;
    SetInt(inner.udpListener, SOL_IP, IP_RECVORIGDSTADDR, 1);
    const std::string rules =
        "table ip tun2socks {\n"
        "  chain prerouting {\n"
        "    type filter hook prerouting priority mangle; policy accept;\n"
        "    iifname \"" +
        std::string(kInnerTun) +
        "\" meta l4proto tcp tproxy to 127.0.0.1:" + std::to_string(LocalPort(inner.tcpListener)) +
        " accept\n"
        "    iifname \"" +
        std::string(kInnerTun) +
        "\" meta l4proto udp tproxy to 127.0.0.1:" + std::to_string(LocalPort(inner.udpListener)) +
        " accept\n"
        "    iifname \"" +
        std::string(kInnerTun) +
        "\" drop\n"
        "  }\n"
        "}\n";
    return RunNft(rules, error);
}

}  // namespace standin::tun2socks
