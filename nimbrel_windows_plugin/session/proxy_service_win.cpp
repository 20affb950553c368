// Loopback port checks of the proxy-only session, Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "session/proxy_service.h"
#include "shared/win/unique_handle.h"
#include "shared/win/winsock_scope.h"

namespace nimbrel {

namespace {

// A TCP socket bound to 127.0.0.1:`port`; none when the port cannot be had.
win::UniqueSocket BindLoopback(uint16_t port) {
    win::UniqueSocket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!sock) return sock;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) sock.Close();
    return sock;
}

}  // namespace

uint16_t ProxyService::FindFreePort() {
    win::WinsockScope winsock;
    if (!winsock.Started()) return 0;
    const win::UniqueSocket sock = BindLoopback(0);
    if (!sock) return 0;
    sockaddr_in address{};
    int size = sizeof(address);
    if (getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
    return ntohs(address.sin_port);
}

bool ProxyService::IsPortFree(uint16_t port) {
    win::WinsockScope winsock;
    if (!winsock.Started()) return false;
    return BindLoopback(port).Valid();
}

}  // namespace nimbrel
