#pragma once
// The SOCKS5 side: every TCP connection and UDP datagram the private stack hands over is relayed
// through the SOCKS5 server (CONNECT and UDP ASSOCIATE), in one event loop.
#include "config.h"
#include "transparent_listeners.h"

namespace standin::tun2socks {

// Connects to the SOCKS server and runs the greeting and authentication, blocking for at most a
// few seconds: wrong credentials end the program before any interface exists.
void CheckCredentials(const Config& config);

// Relays for ever. Connections to the SOCKS server are made from `outerNs`; the answers of UDP
// targets are sent from `innerNs`.
[[noreturn]] void RunRelay(const Config& config, Inner inner, int outerNs, int innerNs);

}  // namespace standin::tun2socks
