// The network pieces of the full-tunnel session: the interface the core's own traffic leaves by
// (the underlay), the tunnel adapter's state and address, its virtual DNS server, the routes
// that capture the machine's IPv4 traffic into the tunnel, and the system resolver used to learn
// a proxy server's address before the filters are in force.
//
// Windows: IP Helper for routes, interfaces and unicast addresses, netsh.exe (through
// native::SystemCommand) for the adapter's address and DNS server.
// POSIX: real Linux networking (rtnetlink or iproute2) on a TUN interface; an interface is named
// by its index (InterfaceLuid::Value).
//
// Nothing here throws or logs; failures come back as false, no value or a system error code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protection/traffic_protection.h"

namespace nimbrel::vpn {

inline constexpr const char* kAdapterName = "nimbrel_tun";
inline constexpr const char* kAdapterAddress = "10.0.85.2";
inline constexpr const char* kAdapterMask = "255.255.255.0";
inline constexpr std::uint8_t kAdapterPrefixLength = 24;
inline constexpr const char* kCaptureGateway = "10.0.85.1";
inline constexpr const char* kVirtualDns = "198.18.0.2";
inline constexpr const char* kProbeAddress = "198.18.0.3";
inline constexpr std::uint32_t kCaptureMetric = 0;
// Route protocol "network management" (MIB_IPPROTO_NETMGMT).
inline constexpr std::uint32_t kCaptureRouteProtocol = 3;

// One IPv4 route of the table, as far as the session reads or writes it.
struct RouteRow {
    InterfaceLuid interface_luid{};
    std::string destination;  // dotted IPv4
    std::uint8_t prefix_length = 0;
    std::string next_hop;  // dotted IPv4
    std::uint32_t metric = 0;
    std::uint32_t protocol = kCaptureRouteProtocol;
};

// The capture routes, in the order they are created: each on the adapter, via the capture
// gateway, metric 0, protocol 3.
std::vector<RouteRow> CaptureRoutes(InterfaceLuid adapter);

// A default route (prefix length 0) with what the underlay choice weighs.
struct DefaultRoute {
    std::string alias;  // the interface's alias, UTF-8
    InterfaceLuid interface_luid{};
    std::uint32_t route_metric = 0;
    std::uint32_t interface_metric = 0;  // the interface's IPv4 metric
    bool up = false;                     // operational status reads as up
};

struct Underlay {
    std::string alias;
    InterfaceLuid interface_luid{};
};

// The underlay among `routes`: an up interface whose alias is not the adapter's, with the lowest
// route metric plus interface metric; the first one on a tie.
std::optional<Underlay> ChooseUnderlay(const std::vector<DefaultRoute>& routes);
// ChooseUnderlay over the system's current IPv4 default routes.
std::optional<Underlay> FindUnderlay();

// Whether the driver that tun2socks (at `tun2socks`) needs for its adapter is in place. Windows:
// "wintun.dll" is bundled in the same folder as tun2socks, which loads it from there. POSIX: the
// kernel's TUN control device (/dev/net/tun) exists.
bool TunnelDriverReady(const std::wstring& tun2socks);

namespace os {

// Every IPv4 default route of the system; false when the table cannot be read.
bool DefaultRoutes(std::vector<DefaultRoute>& routes);
// The interface named `alias` when its operational status is up.
std::optional<InterfaceLuid> InterfaceUp(const std::string& alias);
// Gives the adapter its static address (kAdapterAddress/kAdapterMask, no gateway); true when
// the system command succeeded.
bool AssignAdapterAddress();
// True when the adapter holds kAdapterAddress as a preferred (duplicate-address detection done)
// unicast address with on-link prefix length kAdapterPrefixLength.
bool AdapterAddressReady(InterfaceLuid adapter);
// Points the adapter's DNS server at kVirtualDns (as far as the platform allows).
bool AssignVirtualDns();
// Creates one route; 0 on success, else the system error code.
std::uint32_t AddRoute(const RouteRow& route);
// Deletes one route created by AddRoute; true when it is gone.
bool DeleteRoute(const RouteRow& route);
// The first IPv4 address of `host` from the system resolver (stream sockets) as dotted text;
// empty on failure.
std::string ResolveIPv4(const std::string& host);

}  // namespace os

}  // namespace nimbrel::vpn
