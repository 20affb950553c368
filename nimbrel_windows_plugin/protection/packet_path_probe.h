// The packet-path probe: a small TCP challenge service on 127.0.0.1 with a secret token, and the
// core configuration entries that redirect connections for one fixed address inside the tunnel
// to it. A connection to that address can only reach the service, and earn its answer (the token
// followed by "-ok"), by travelling the whole private path: the routes, the tunnel adapter,
// tun2socks, the core's authenticated inbound, the core's routing and back.
//
// Up to kMaxClients connections are served at once, each within one overall 750 ms from its
// accept (a client that trickles bytes is cut off at its deadline, not after each receive), so a
// local process cannot hold the service and fail the session's health checks. On Windows, once
// the session names its core process, connections owned by any other process are closed unheard
// (when the system can tell the owner). Check's connect, send and receive are each bounded by
// 750 ms. Nothing here throws; failures come back as false; the server thread logs one line if
// something unforeseen ends it.
#pragma once

#include <atomic>
#include <cstddef>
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
// Room for a burst of clients beyond those being served.
inline constexpr int kBacklog = 16;
inline constexpr const char* kTarget = "198.18.0.3";
inline constexpr const char* kAnswerSuffix = "-ok";
inline constexpr int kAcceptPollMs = 100;
inline constexpr int kTimeoutMs = 750;
inline constexpr const char* kTag = "nimbrel-packet-probe";
// Connections served at the same time; more wait in the listen backlog.
inline constexpr std::size_t kMaxClients = 16;

// One client's exchange: the bytes it has sent so far and the answer it is still owed.
struct Exchange {
    std::string received;
    std::string answer;
    std::size_t sent = 0;
    // How many more bytes to read; 0 once the token's length has arrived.
    std::size_t Wanted(const std::string& token) const { return token.size() - received.size(); }
    // Takes what arrived; false when the client got it wrong and is to be closed unanswered.
    bool Take(const char* data, std::size_t size, const std::string& token);
    bool Answering() const { return !answer.empty(); }
    bool Done() const { return Answering() && sent == answer.size(); }
};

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

    // Serves only connections whose client socket belongs to this process from now on (Windows,
    // where the owner of a loopback connection can be looked up; elsewhere every local client
    // is served within its deadline). 0 serves every client.
    void AcceptOnlyFrom(std::uint32_t process_id) { peer_process_.store(process_id); }

    // For tests: the listener's port (0 before Start) and the token.
    std::uint16_t Port() const { return port_; }
    const std::string& Token() const { return token_; }

private:
    // The server thread: ServeClients inside a catch-all.
    void Serve();
    void ServeClients();

#ifdef _WIN32
    win::UniqueSocket listener_;
#else
    int listener_ = -1;
#endif
    bool sockets_initialised_ = false;
    std::uint16_t port_ = 0;
    std::string token_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint32_t> peer_process_{0};
    std::thread server_;
};

}  // namespace nimbrel
