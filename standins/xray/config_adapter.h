#pragma once
// Rewrites a core configuration written for the Xray core into one that Debian's V2Ray 4.34
// accepts and runs as the Xray core would. In the host's own network namespace it can reach
// nothing outside the loopback network.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace standin::xray {

// The inbound that carries the API for V2Ray. The real core has no such inbound, so the stats
// query leaves its counters out.
inline constexpr const char* kApiInboundTag = "standin-api-in";

// An outbound bound to an interface ("sockopt"."interface") gets a firewall mark instead, since
// V2Ray cannot bind a socket to a device. Before V2Ray starts, a policy routing rule sends traffic
// with that mark to a table of the same number that holds only the interface's own routes (and
// an unreachable default), so the core's sockets leave through that interface whatever other
// routes (a tunnel's capture routes) say, and fail rather than go elsewhere when it has none.
struct InterfaceBinding {
    std::string name;
    unsigned index = 0;
    std::uint32_t mark = 0;  // also the routing table's number
};

struct AdaptOptions {
    // True when the core runs in a network namespace other than the host's: the namespace is the
    // fence, so the core may reach whatever is reachable in it.
    bool fencedNamespace = false;
    // The index of an interface by name, 0 when there is none (if_nametoindex by default).
    std::function<unsigned(const std::string&)> interfaceIndex;
};

struct Adapted {
    bool ok = false;
    std::string config;                      // compact JSON for V2Ray when ok
    std::string error;                       // why the configuration is refused otherwise
    std::vector<InterfaceBinding> bindings;  // policy routes to install before V2Ray starts
};

std::uint32_t markForInterface(unsigned index);

// What changes, and why:
//  - sniffing "destOverride" keeps only the protocols V2Ray knows ("http", "tls"); "quic" and
//    "fakedns" are dropped.
//  - an "api" section with "listen" becomes V2Ray's form: a dokodemo-door inbound on that address
//    (kApiInboundTag) and a first routing rule from it to the API.
//  - routing rules without "type" get "type": "field".
//  - loopback only: proxy outbounds must name a loopback server (else refused); rules that send
//    traffic to a freedom outbound only match loopback addresses; when a freedom outbound is the
//    default, everything else is sent to a blackhole; domain resolution by the router is off and
//    DNS servers outside loopback are dropped. In a fenced namespace none of this applies.
//  - Xray members V2Ray lacks are carried by what V2Ray has (see config_adapter.cpp), or the
//    configuration is refused when they cannot be:
//      "sockopt"."interface"          a mark with a policy route (above); dropped in the host
//                                     namespace, where every destination is loopback anyway
//      "sockopt"."dialerProxy"        "proxySettings"."tag"
//      "sockopt"."domainStrategy"     server names pinned in "dns"."hosts" are dialled by address;
//                                     freedom outbounds resolve through the core's DNS
//      freedom "Force*" strategies    the matching "Use*" strategy; "targetStrategy" likewise
//      dns outbound "rewrite*"        "network", "address", "port"
//      "dns" "tcp://" servers         queried through the routing with the section's tag
//      "queryStrategy", "disableFallback", sniffing "routeOnly"   see their functions
Adapted adaptConfig(const std::string& xrayConfig);  // in the host's namespace
Adapted adaptConfig(const std::string& xrayConfig, const AdaptOptions& options);

bool isLoopbackAddress(const std::string& address);

}  // namespace standin::xray
