// Windows backend of the packet-path probe: Winsock 2.2.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>

#include "native/native.h"
#include "protection/packet_path_probe.h"
#include "shared/win/unique_handle.h"

namespace nimbrel {

namespace {

void SetTimeouts(SOCKET s) {
    const DWORD timeout = probe::kTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
}

// Receives exactly `size` bytes; a closed connection, an error or a timeout ends it.
bool ReceiveExact(SOCKET s, char* data, std::size_t size) {
    while (size > 0) {
        const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
        const int n = recv(s, data, chunk, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(SOCKET s, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t left = text.size() - done;
        const int chunk = left > 65536 ? 65536 : static_cast<int>(left);
        const int n = send(s, text.data() + done, chunk, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SetBlocking(SOCKET s, bool blocking) {
    u_long mode = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

}  // namespace

PacketPathProbe::~PacketPathProbe() {
    running_.store(false);
    if (server_.joinable()) server_.join();
    listener_.Close();
    if (sockets_initialised_) WSACleanup();
    sockets_initialised_ = false;
    token_.clear();
}

bool PacketPathProbe::Start() {
    if (running_.load() || sockets_initialised_) return false;
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    sockets_initialised_ = true;
    token_ = native::RandomHex(32);
    if (token_.empty()) return false;
    listener_.Reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener_) return false;
    const SOCKET listener = listener_.Get();
    const BOOL exclusive = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    if (inet_pton(AF_INET, probe::kListenAddress, &address.sin_addr) != 1) return false;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    if (listen(listener, probe::kBacklog) != 0) return false;
    int length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    port_ = ntohs(address.sin_port);
    running_.store(true);
    try {
        server_ = std::thread([this] { Serve(); });
    } catch (...) {
        running_.store(false);
        return false;
    }
    return true;
}

void PacketPathProbe::Serve() {
    const SOCKET listener = listener_.Get();
    while (running_.load()) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(listener, &readable);
        timeval poll_interval{0, probe::kAcceptPollMs * 1000};
        if (select(0, &readable, nullptr, nullptr, &poll_interval) <= 0) continue;
        const win::UniqueSocket connection(accept(listener, nullptr, nullptr));
        if (!connection) continue;
        SetTimeouts(connection.Get());
        std::string received(token_.size(), '\0');
        if (ReceiveExact(connection.Get(), received.data(), received.size()) && received == token_) {
            SendAll(connection.Get(), token_ + probe::kAnswerSuffix);
        }
    }
}

bool PacketPathProbe::Check(const char* address) const {
    if (!running_.load() || address == nullptr) return false;
    const win::UniqueSocket owned(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!owned) return false;
    const SOCKET s = owned.Get();
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port_);
    bool connected = inet_pton(AF_INET, address, &destination.sin_addr) == 1;
    if (connected && SetBlocking(s, false)) {
        if (connect(s, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
            connected = false;
            if (WSAGetLastError() == WSAEWOULDBLOCK) {
                fd_set writable;
                FD_ZERO(&writable);
                FD_SET(s, &writable);
                timeval timeout{0, probe::kTimeoutMs * 1000};
                int error = -1;
                int length = sizeof error;
                connected = select(0, nullptr, &writable, nullptr, &timeout) == 1 &&
                            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
                            error == 0;
            }
        }
    } else {
        connected = false;
    }
    bool result = false;
    if (connected && SetBlocking(s, true)) {
        SetTimeouts(s);
        const std::string expected = token_ + probe::kAnswerSuffix;
        std::string answer(expected.size(), '\0');
        result = SendAll(s, token_) && ReceiveExact(s, answer.data(), answer.size()) && answer == expected;
    }
    return result;
}

}  // namespace nimbrel
