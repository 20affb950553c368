// A loopback SOCKS5 server for tests: answers the greeting and, when credentials are set, the
// RFC 1929 user name/password exchange, then closes. It never connects anywhere.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::native::testing {

#ifdef _WIN32
using SocketHandle = std::uintptr_t;  // SOCKET
#else
using SocketHandle = int;
#endif

class SocksTestServer {
public:
    enum class Behavior {
        kNoAuth,       // offers method 0x00 only
        kUserPass,     // requires method 0x02 and the configured credentials
        kSilent,       // accepts, reads, never answers
        kCloseAtOnce,  // accepts and closes
        kBadVersion,   // answers the greeting with version 0x04
    };

    explicit SocksTestServer(Behavior behavior, std::string user = {}, std::string password = {});
    ~SocksTestServer();
    SocksTestServer(const SocksTestServer&) = delete;
    SocksTestServer& operator=(const SocksTestServer&) = delete;

    std::uint16_t port() const { return port_; }

    // What the last client sent.
    struct Seen {
        std::vector<std::uint8_t> greeting;  // the method list
        bool auth_request = false;
        std::string user;
        std::string password;
    };
    Seen seen() const;

private:
    void Serve();
    void Handle(SocketHandle client);

    Behavior behavior_;
    std::string user_;
    std::string password_;
    SocketHandle listener_ = static_cast<SocketHandle>(-1);
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Seen seen_;
    std::thread thread_;
};

}  // namespace nimbrel::native::testing
