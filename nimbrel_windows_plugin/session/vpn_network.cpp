// The platform-neutral half of the full-tunnel session's network seam: which routes the session
// creates and which default route the core's own traffic leaves by.
#include "session/vpn_network.h"

#include "native/native.h"

#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace nimbrel::vpn {

std::vector<RouteRow> CaptureRoutes(InterfaceLuid adapter) {
    std::vector<RouteRow> routes;
    for (const auto& [destination, prefix] : {std::pair{"0.0.0.0", 1}, std::pair{"128.0.0.0", 1},
                                              std::pair{kVirtualDns, 32}}) {
        RouteRow row;
        row.interface_luid = adapter;
        row.destination = destination;
        row.prefix_length = static_cast<std::uint8_t>(prefix);
        row.next_hop = kCaptureGateway;
        row.metric = kCaptureMetric;
        row.protocol = kCaptureRouteProtocol;
        routes.push_back(std::move(row));
    }
    return routes;
}

std::optional<Underlay> ChooseUnderlay(const std::vector<DefaultRoute>& routes) {
    std::optional<Underlay> best;
    std::uint64_t best_cost = 0;
    for (const DefaultRoute& route : routes) {
        if (!route.up || route.alias == kAdapterName) continue;
        // Summed wide: two 32-bit metrics near their top must not wrap into a cheap route.
        const std::uint64_t cost = std::uint64_t{route.route_metric} + route.interface_metric;
        if (best && cost >= best_cost) continue;
        best = Underlay{route.alias, route.interface_luid};
        best_cost = cost;
    }
    return best;
}

std::optional<Underlay> FindUnderlay() {
    std::vector<DefaultRoute> routes;
    if (!os::DefaultRoutes(routes)) return std::nullopt;
    return ChooseUnderlay(routes);
}

bool TunnelDriverReady(const std::wstring& tun2socks) {
#ifdef _WIN32
    // tun2socks loads wintun.dll from its own folder and nowhere else.
    const auto wintun = native::FindBundledFile(L"wintun.dll");
    if (!wintun) return false;
    return std::filesystem::path(*wintun).parent_path() == std::filesystem::path(tun2socks).parent_path();
#else
    // The kernel's TUN driver takes Wintun's place: its control device must exist.
    (void)tun2socks;
    struct stat status {};
    return ::stat("/dev/net/tun", &status) == 0 && S_ISCHR(status.st_mode);
#endif
}

}  // namespace nimbrel::vpn
