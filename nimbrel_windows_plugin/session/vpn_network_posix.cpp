// The full-tunnel session's network seam on Linux, spoken directly to the kernel over rtnetlink
// (no helper programs): the IPv4 main routing table, the links' state, the adapter's address.
//
// An interface is named by its index (InterfaceLuid::Value). Linux keeps no per-interface IPv4
// metric apart from the routes', so an interface's metric reads as 0. The adapter is the TUN
// interface tun2socks creates; it counts as up once it is administratively up and its carrier is
// on (tun2socks holds it open). Linux has no per-interface DNS server in the kernel either: the
// virtual DNS address is served through the capture route to it, and the system's resolver
// configuration (a machine-wide file) is left as the user has it.
#include "session/vpn_network.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace nimbrel::vpn {

namespace {

constexpr int kReceiveTimeoutMs = 3000;
constexpr std::size_t kReceiveBuffer = 65536;

// One netlink request under construction: the header, its fixed part and attributes.
class Request {
public:
    Request(std::uint16_t type, std::uint16_t flags) {
        buffer_.resize(NLMSG_HDRLEN);
        header()->nlmsg_type = type;
        header()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        header()->nlmsg_len = NLMSG_HDRLEN;
    }
    template <typename Fixed>
    Fixed* Body() {
        Append(nullptr, sizeof(Fixed));
        return reinterpret_cast<Fixed*>(buffer_.data() + NLMSG_HDRLEN);
    }
    void Attribute(std::uint16_t type, const void* data, std::size_t size) {
        rtattr attribute{};
        attribute.rta_type = type;
        attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
        Append(&attribute, sizeof attribute);  // four bytes, already aligned
        Append(data, size);
    }
    void Attribute32(std::uint16_t type, std::uint32_t value) { Attribute(type, &value, sizeof value); }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buffer_.data()); }
    const std::vector<char>& bytes() const { return buffer_; }

private:
    // Appends `size` bytes (zeros when `data` is null), padded to the netlink alignment.
    void Append(const void* data, std::size_t size) {
        const std::size_t at = buffer_.size();
        buffer_.resize(at + NLMSG_ALIGN(size), 0);
        if (data != nullptr) std::memcpy(buffer_.data() + at, data, size);
        header()->nlmsg_len = static_cast<std::uint32_t>(buffer_.size());
    }
    std::vector<char> buffer_;
};

class Socket {
public:
    Socket() {
        fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd_ < 0) return;
        timeval timeout{kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Sends `request` and hands every answer message to `each` until the kernel's acknowledgement
    // or the end of a dump. The result is 0, or the error the kernel (or the socket) reported.
    template <typename Each>
    int Exchange(Request& request, Each each) {
        if (fd_ < 0) return EIO;
        const std::uint32_t sequence = ++sequence_;
        request.header()->nlmsg_seq = sequence;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const auto& bytes = request.bytes();
        if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
            static_cast<ssize_t>(bytes.size())) {
            return errno != 0 ? errno : EIO;
        }
        std::vector<char> buffer(kReceiveBuffer);
        for (;;) {
            const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return got < 0 ? errno : EIO;
            auto length = static_cast<unsigned int>(got);
            for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, length);
                 message = NLMSG_NEXT(message, length)) {
                if (message->nlmsg_seq != sequence) continue;
                if (message->nlmsg_type == NLMSG_DONE) return 0;
                if (message->nlmsg_type == NLMSG_ERROR) {
                    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EIO;
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                    return -error->error;
                }
                each(message);
            }
        }
    }

private:
    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

// The attributes of a message whose fixed part is `Fixed`, by type.
template <typename Fixed>
std::map<unsigned short, const rtattr*> Attributes(const nlmsghdr* message, std::size_t fixed_size = sizeof(Fixed)) {
    std::map<unsigned short, const rtattr*> found;
    if (message->nlmsg_len < NLMSG_LENGTH(fixed_size)) return found;
    const auto* first = reinterpret_cast<const rtattr*>(static_cast<const char*>(NLMSG_DATA(message)) +
                                                        NLMSG_ALIGN(fixed_size));
    auto length = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(fixed_size)));
    for (const rtattr* attribute = first; RTA_OK(attribute, length); attribute = RTA_NEXT(attribute, length)) {
        found.emplace(attribute->rta_type, attribute);
    }
    return found;
}

bool Read32(const std::map<unsigned short, const rtattr*>& attributes, unsigned short type, std::uint32_t& value) {
    const auto it = attributes.find(type);
    if (it == attributes.end() || RTA_PAYLOAD(it->second) < sizeof value) return false;
    std::memcpy(&value, RTA_DATA(it->second), sizeof value);
    return true;
}

bool Address4(const std::string& text, in_addr& address) { return ::inet_pton(AF_INET, text.c_str(), &address) == 1; }

// The state of every link: index -> (name, up with carrier).
bool Links(std::map<std::uint32_t, std::pair<std::string, bool>>& links) {
    Socket socket;
    Request request(RTM_GETLINK, NLM_F_DUMP);
    request.Body<ifinfomsg>()->ifi_family = AF_UNSPEC;
    return socket.Exchange(request, [&](const nlmsghdr* message) {
               if (message->nlmsg_type != RTM_NEWLINK) return;
               const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(message));
               const auto attributes = Attributes<ifinfomsg>(message);
               const auto name = attributes.find(IFLA_IFNAME);
               if (name == attributes.end()) return;
               const std::string alias(static_cast<const char*>(RTA_DATA(name->second)),
                                       ::strnlen(static_cast<const char*>(RTA_DATA(name->second)),
                                                 RTA_PAYLOAD(name->second)));
               const bool up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
               links[static_cast<std::uint32_t>(info->ifi_index)] = {alias, up};
           }) == 0;
}

// A route request of `type` for `route` in the main table.
Request RouteRequest(std::uint16_t type, std::uint16_t flags, const RouteRow& route, bool& valid) {
    Request request(type, flags);
    auto* body = request.Body<rtmsg>();
    body->rtm_family = AF_INET;
    body->rtm_dst_len = route.prefix_length;
    body->rtm_table = RT_TABLE_MAIN;
    body->rtm_protocol = static_cast<unsigned char>(route.protocol);
    body->rtm_scope = RT_SCOPE_UNIVERSE;
    body->rtm_type = RTN_UNICAST;
    in_addr destination{}, gateway{};
    valid = route.prefix_length <= 32 && Address4(route.destination, destination) &&
            Address4(route.next_hop, gateway) && route.interface_luid.Value > 0 &&
            route.interface_luid.Value <= 0xFFFFFFFFu;
    request.Attribute(RTA_DST, &destination, sizeof destination);
    request.Attribute(RTA_GATEWAY, &gateway, sizeof gateway);
    request.Attribute32(RTA_OIF, static_cast<std::uint32_t>(route.interface_luid.Value));
    request.Attribute32(RTA_PRIORITY, route.metric);
    request.Attribute32(RTA_TABLE, RT_TABLE_MAIN);
    return request;
}

std::optional<std::uint32_t> AdapterIndex() {
    const unsigned int index = ::if_nametoindex(kAdapterName);
    if (index == 0) return std::nullopt;
    return index;
}

}  // namespace

namespace os {

bool DefaultRoutes(std::vector<DefaultRoute>& routes) {
    routes.clear();
    struct Found {
        std::uint32_t index;
        std::uint32_t metric;
    };
    std::vector<Found> found;
    Socket socket;
    Request request(RTM_GETROUTE, NLM_F_DUMP);
    request.Body<rtmsg>()->rtm_family = AF_INET;
    const int error = socket.Exchange(request, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE) return;
        const auto* body = static_cast<const rtmsg*>(NLMSG_DATA(message));
        if (body->rtm_family != AF_INET || body->rtm_dst_len != 0 || body->rtm_type != RTN_UNICAST) return;
        const auto attributes = Attributes<rtmsg>(message);
        std::uint32_t table = body->rtm_table;
        Read32(attributes, RTA_TABLE, table);
        // Policy tables (such as the core's own binding table) are not the machine's default.
        if (table != RT_TABLE_MAIN) return;
        std::uint32_t index = 0, metric = 0;
        if (!Read32(attributes, RTA_OIF, index)) return;
        Read32(attributes, RTA_PRIORITY, metric);
        found.push_back({index, metric});
    });
    if (error != 0) return false;
    std::map<std::uint32_t, std::pair<std::string, bool>> links;
    if (!found.empty() && !Links(links)) return false;
    for (const Found& route : found) {
        const auto link = links.find(route.index);
        if (link == links.end()) continue;
        DefaultRoute row;
        row.alias = link->second.first;
        row.interface_luid.Value = route.index;
        row.route_metric = route.metric;
        row.interface_metric = 0;
        row.up = link->second.second;
        routes.push_back(std::move(row));
    }
    return true;
}

std::optional<InterfaceLuid> InterfaceUp(const std::string& alias) {
    std::map<std::uint32_t, std::pair<std::string, bool>> links;
    if (!Links(links)) return std::nullopt;
    for (const auto& [index, link] : links) {
        if (link.first != alias || !link.second) continue;
        InterfaceLuid luid{};
        luid.Value = index;
        return luid;
    }
    return std::nullopt;
}

bool AssignAdapterAddress() {
    const auto index = AdapterIndex();
    if (!index) return false;
    in_addr address{};
    Address4(kAdapterAddress, address);
    // Exclusive, like the system command it stands for: an adapter that already holds the address
    // reports the failure and the session checks whether the address is usable anyway.
    Request request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK);
    auto* body = request.Body<ifaddrmsg>();
    body->ifa_family = AF_INET;
    body->ifa_prefixlen = kAdapterPrefixLength;
    body->ifa_scope = RT_SCOPE_UNIVERSE;
    body->ifa_index = *index;
    request.Attribute(IFA_LOCAL, &address, sizeof address);
    request.Attribute(IFA_ADDRESS, &address, sizeof address);
    Socket socket;
    return socket.Exchange(request, [](const nlmsghdr*) {}) == 0;
}

bool AdapterAddressReady(InterfaceLuid adapter) {
    in_addr wanted{};
    Address4(kAdapterAddress, wanted);
    bool ready = false;
    Socket socket;
    Request request(RTM_GETADDR, NLM_F_DUMP);
    request.Body<ifaddrmsg>()->ifa_family = AF_INET;
    const int error = socket.Exchange(request, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWADDR) return;
        const auto* body = static_cast<const ifaddrmsg*>(NLMSG_DATA(message));
        if (body->ifa_family != AF_INET || body->ifa_index != adapter.Value) return;
        const auto attributes = Attributes<ifaddrmsg>(message);
        std::uint32_t local = 0, flags = body->ifa_flags;
        if (!Read32(attributes, IFA_LOCAL, local) && !Read32(attributes, IFA_ADDRESS, local)) return;
        Read32(attributes, IFA_FLAGS, flags);
        // Preferred: neither still being checked for duplicates nor refused, nor deprecated.
        const bool preferred = (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED)) == 0;
        if (local == wanted.s_addr && body->ifa_prefixlen == kAdapterPrefixLength && preferred) ready = true;
    });
    return error == 0 && ready;
}

bool AssignVirtualDns() { return AdapterIndex().has_value(); }

std::uint32_t AddRoute(const RouteRow& route) {
    bool valid = false;
    Request request = RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK, route, valid);
    if (!valid) return EINVAL;
    Socket socket;
    return static_cast<std::uint32_t>(socket.Exchange(request, [](const nlmsghdr*) {}));
}

bool DeleteRoute(const RouteRow& route) {
    bool valid = false;
    Request request = RouteRequest(RTM_DELROUTE, NLM_F_ACK, route, valid);
    if (!valid) return false;
    Socket socket;
    const int error = socket.Exchange(request, [](const nlmsghdr*) {});
    // A route whose interface went away (tun2socks ended) went with it.
    return error == 0 || error == ESRCH || error == ENODEV;
}

std::string ResolveIPv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return {};
    std::string text;
    char buffer[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
    if (result->ai_family == AF_INET && ::inet_ntop(AF_INET, &address->sin_addr, buffer, sizeof buffer) != nullptr) {
        text = buffer;
    }
    ::freeaddrinfo(result);
    return text;
}

}  // namespace os

}  // namespace nimbrel::vpn
