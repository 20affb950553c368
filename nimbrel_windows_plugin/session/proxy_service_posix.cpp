// Loopback port checks of the proxy-only session, POSIX sockets.
#include "session/proxy_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nimbrel {

namespace {

// A TCP socket bound to 127.0.0.1:port, or -1. SO_REUSEADDR gives Windows' bind rule: a port
// that only lingers in TIME_WAIT is free, one with a listener is not.
int BindLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

uint16_t ProxyService::FindFreePort() {
    const int fd = BindLoopback(0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool ProxyService::IsPortFree(uint16_t port) {
    const int fd = BindLoopback(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace nimbrel
