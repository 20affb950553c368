#pragma once
// Rewrites a core configuration written for the Xray core into one that Debian's V2Ray 4.34
// accepts and that can reach nothing outside the loopback network.
#include <string>

namespace standin::xray {

// The inbound that carries the API for V2Ray. The real core has no such inbound, so the stats
// query leaves its counters out.
inline constexpr const char* kApiInboundTag = "standin-api-in";

struct Adapted {
    bool ok = false;
    std::string config;  // compact JSON for V2Ray when ok
    std::string error;   // why the configuration is refused otherwise
};

// What changes, and why:
//  - sniffing "destOverride" keeps only the protocols V2Ray knows ("http", "tls"); "quic" and
//    "fakedns" are dropped.
//  - an "api" section with "listen" becomes V2Ray's form: a dokodemo-door inbound on that address
//    (kApiInboundTag) and a first routing rule from it to the API.
//  - routing rules without "type" get "type": "field".
//  - loopback only: proxy outbounds must name a loopback server (else refused); rules that send
//    traffic to a freedom outbound only match loopback addresses; when a freedom outbound is the
//    default, everything else is sent to a blackhole; domain resolution by the router is off and
//    DNS servers outside loopback are dropped.
Adapted adaptConfig(const std::string& xrayConfig);

bool isLoopbackAddress(const std::string& address);

}  // namespace standin::xray
