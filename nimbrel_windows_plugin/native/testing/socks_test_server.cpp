/*
 * Runs a small SOCKS5 server on loopback that takes a client through the greeting and, at most,
 * the user name and password exchange, then closes the connection. The constructor binds the
 * listener and starts one thread, which accepts clients and serves them one after another. The
 * behavior given at construction decides where the exchange stops or goes wrong. What the client
 * sent is kept under a mutex, so a test can fetch a copy while the thread runs.
 */
#include "native/testing/socks_test_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace nimbrel::native::testing {

namespace {

#ifdef _WIN32
// The few calls where Winsock differs from BSD sockets.
using ssize_t = int;
using socklen_t = int;
// Winsock has neither of these flags; zero lets the shared code pass them or combine them with
// others without effect.
constexpr int MSG_NOSIGNAL = 0;
constexpr int SOCK_CLOEXEC = 0;
int recv(SocketHandle fd, std::uint8_t* data, std::size_t size, int flags) {
    return ::recv(fd, reinterpret_cast<char*>(data), static_cast<int>(size), flags);
}
int send(SocketHandle fd, const std::uint8_t* data, std::size_t size, int flags) {
    return ::send(fd, reinterpret_cast<const char*>(data), static_cast<int>(size), flags);
}
int poll(pollfd* fds, unsigned long count, int timeout) { return WSAPoll(fds, count, timeout); }
SocketHandle accept4(SocketHandle fd, sockaddr* address, socklen_t* length, int) { return accept(fd, address, length); }
void close(SocketHandle fd) { closesocket(fd); }
bool Invalid(SocketHandle fd) { return fd == INVALID_SOCKET; }
// Winsock stays started for the whole test program.
const bool kWinsockStarted = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
bool Invalid(int fd) { return fd < 0; }
#endif

// TCP may deliver a message in pieces, so this loops until size bytes have arrived. False means
// the peer closed early or recv failed; data may then be partly filled.
bool ReadExact(SocketHandle fd, std::uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = recv(fd, data, size, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void Send(SocketHandle fd, std::initializer_list<std::uint8_t> bytes) {
    std::vector<std::uint8_t> data(bytes);
    (void)send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

}  // namespace

SocksTestServer::SocksTestServer(Behavior behavior, std::string user, std::string password)
    : behavior_(behavior), user_(std::move(user)), password_(std::move(password)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at zero, so bind picks a free one, and getsockname writes the chosen
    // number back into address.
    if (Invalid(listener_) || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 8) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    // Started last, because Serve uses the listener at once.
    thread_ = std::thread([this] { Serve(); });
}

SocksTestServer::~SocksTestServer() {
    // The flag must be set before the join, or Serve would not end, and the listener is closed
    // only once the thread no longer polls it. A client still being handled delays the join until
    // Handle returns.
    stop_ = true;
    thread_.join();
    close(listener_);
}

SocksTestServer::Seen SocksTestServer::seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void SocksTestServer::Serve() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms timeout lets the loop look at stop_ again even when no client connects.
        if (poll(&p, 1, 20) <= 0) continue;
        SocketHandle client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (Invalid(client)) continue;
        Handle(client);
        close(client);
    }
}

void SocksTestServer::Handle(SocketHandle client) {
    if (behavior_ == Behavior::kCloseAtOnce) return;
    std::uint8_t head[2];
    if (!ReadExact(client, head, 2)) return;
    // The second byte counts the methods that follow: 05 02 00 02 gives the methods 00 and 02.
    std::vector<std::uint8_t> methods(head[1]);
    if (!methods.empty() && !ReadExact(client, methods.data(), methods.size())) return;
    {
        std::lock_guard lock(mutex_);
        // Each complete greeting clears the previous client's record. This happens before the
        // version check, so a greeting with a wrong version is recorded too.
        seen_ = Seen{};
        seen_.greeting = methods;
    }
    if (head[0] != 0x05) return;
    auto offers = [&](std::uint8_t m) {
        for (auto x : methods) {
            if (x == m) return true;
        }
        return false;
    };
    switch (behavior_) {
        case Behavior::kSilent: {
            // Hold the connection until the client gives up.
            std::uint8_t byte;
            (void)recv(client, &byte, 1, 0);
            return;
        }
        case Behavior::kBadVersion:
            Send(client, {0x04, 0x00});
            return;
        case Behavior::kNoAuth:
            // 0xFF tells the client that none of its methods is acceptable.
            Send(client, {0x05, static_cast<std::uint8_t>(offers(0x00) ? 0x00 : 0xFF)});
            return;
        case Behavior::kUserPass:
            break;
        case Behavior::kCloseAtOnce:
            return;
    }
    if (!offers(0x02)) {
        Send(client, {0x05, 0xFF});
        return;
    }
    Send(client, {0x05, 0x02});
    // Both strings carry a one-byte length, so 01 01 61 01 62 reads as user "a" and password "b".
    // Either may be empty.
    std::uint8_t version_and_length[2];
    if (!ReadExact(client, version_and_length, 2)) return;
    std::string user(version_and_length[1], '\0');
    if (!user.empty() && !ReadExact(client, reinterpret_cast<std::uint8_t*>(user.data()), user.size())) return;
    std::uint8_t password_length;
    if (!ReadExact(client, &password_length, 1)) return;
    std::string password(password_length, '\0');
    if (!password.empty() && !ReadExact(client, reinterpret_cast<std::uint8_t*>(password.data()), password.size())) {
        return;
    }
    {
        // Stored before the reply goes out, so a client that has received the answer finds its
        // credentials in seen(), even if they were rejected.
        std::lock_guard lock(mutex_);
        seen_.auth_request = true;
        seen_.user = user;
        seen_.password = password;
    }
    const bool ok = version_and_length[0] == 0x01 && user == user_ && password == password_;
    Send(client, {0x01, static_cast<std::uint8_t>(ok ? 0x00 : 0x01)});
}

}  // namespace nimbrel::native::testing
