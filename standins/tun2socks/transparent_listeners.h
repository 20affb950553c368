#pragma once
// The private network stack: a namespace of this process with its own TUN interface, a routing
// table that makes every destination arriving there local, and nftables TPROXY rules that hand
// each TCP connection and UDP datagram to one transparent listener each.
#include "support.h"

#include <string>

namespace standin::tun2socks {

constexpr const char* kInnerTun = "t2s0";  // the TUN interface inside the private namespace
constexpr int kInnerTable = 100;           // its routing table: every destination is local

// The private namespace: its own TUN interface, a routing table that makes every destination
// arriving there local, and TPROXY rules that give each TCP connection and UDP datagram to the
// two listeners.
struct Inner {
    int tun = -1;
    int tcpListener = -1;
    int udpListener = -1;
};

// A non-blocking socket of `type` bound to `bindTo` that may take any destination address (TPROXY)
// or send from one; -1 with `error` set on failure.
int TransparentSocket(int type, Endpoint bindTo, std::string& error);

// Builds it in the calling thread's namespace (the private one); false with `error` set.
bool BuildInner(int mtu, Inner& inner, std::string& error);

}  // namespace standin::tun2socks
