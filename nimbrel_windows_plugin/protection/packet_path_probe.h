// The packet-path probe: a small TCP challenge service on 127.0.0.1 with a secret token, and the
// core configuration entries that redirect connections for one fixed address inside the tunnel
// to it. A connection to that address can only reach the service, and earn its answer (the token
// followed by "-ok"), by travelling the whole private path: the routes, the tunnel adapter,
// tun2socks, the core's authenticated inbound, the core's routing and back.
//
// One connection is served at a time; every send, receive and connect is bounded by 750 ms.
// Nothing here throws or logs; failures come back as false.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "xray_config/xray_config.h"

#ifdef _WIN32
#include "shared/win/unique_handle.h"
#endif

namespace nimbrel {

namespace probe {

inline constexpr const char* kListenAddress = "127.0.0.1";
inline constexpr int kBacklog = 4;
inline constexpr const char* kTarget = "198.18.0.3";
inline constexpr const char* kAnswerSuffix = "-ok";
inline constexpr int kAcceptPollMs = 100;
inline constexpr int kTimeoutMs = 750;
inline constexpr const char* kTag = "nimbrel-packet-probe";

}  // namespace probe

class PacketPathProbe {
public:
    PacketPathProbe() = default;
    ~PacketPathProbe();
    PacketPathProbe(const PacketPathProbe&) = delete;
    PacketPathProbe& operator=(const PacketPathProbe&) = delete;

    // Draws the token, opens the listener on 127.0.0.1 (port chosen by the system) and starts
    // serving. Called once per instance.
    bool Start();
    // Appends the probe outbound to "outbounds" and puts the probe rule first in
    // "routing"."rules". Needs a successful Start; false (document unchanged) otherwise or when
    // either member is not an array.
    bool Configure(xray_config::Document& document) const;
    // True when a connection to `address` on the probe's port carried the token to the listener
    // and brought the right answer back.
    bool Check(const char* address) const;

    // For tests: the listener's port (0 before Start) and the token.
    std::uint16_t Port() const { return port_; }
    const std::string& Token() const { return token_; }

private:
    void Serve();

#ifdef _WIN32
    win::UniqueSocket listener_;
#else
    int listener_ = -1;
#endif
    bool sockets_initialised_ = false;
    std::uint16_t port_ = 0;
    std::string token_;
    std::atomic<bool> running_{false};
    std::thread server_;
};

}  // namespace nimbrel
