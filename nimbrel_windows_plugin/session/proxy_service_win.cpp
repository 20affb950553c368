// Loopback port checks of the proxy-only session, Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "session/proxy_service.h"

namespace nimbrel {

namespace {

// Starts Winsock for the object's lifetime.
class WinsockScope {
public:
    WinsockScope() {
        WSADATA data{};
        started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WinsockScope() {
        if (started_) WSACleanup();
    }
    WinsockScope(const WinsockScope&) = delete;
    WinsockScope& operator=(const WinsockScope&) = delete;
    bool ok() const { return started_; }

private:
    bool started_ = false;
};

SOCKET BindLoopback(uint16_t port) {
    SOCKET sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (sock == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        closesocket(sock);
        return INVALID_SOCKET;
    }
    return sock;
}

}  // namespace

uint16_t ProxyService::FindFreePort() {
    WinsockScope winsock;
    if (!winsock.ok()) return 0;
    SOCKET sock = BindLoopback(0);
    if (sock == INVALID_SOCKET) return 0;
    sockaddr_in address{};
    int size = sizeof(address);
    uint16_t port = 0;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) == 0) port = ntohs(address.sin_port);
    closesocket(sock);
    return port;
}

bool ProxyService::IsPortFree(uint16_t port) {
    WinsockScope winsock;
    if (!winsock.ok()) return false;
    SOCKET sock = BindLoopback(port);
    if (sock == INVALID_SOCKET) return false;
    closesocket(sock);
    return true;
}

}  // namespace nimbrel
