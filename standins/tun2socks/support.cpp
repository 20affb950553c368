#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace standin::tun2socks {

namespace {
LogLevel g_level = LogLevel::kInfo;
}  // namespace

void SetLogLevel(LogLevel level) { g_level = level; }

void Log(LogLevel level, const char* format, ...) {
    if (g_level == LogLevel::kSilent || level > g_level) return;
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "tun2socks: %s\n", line);
}

[[noreturn]] void Die(int code, const std::string& message) {
    std::fprintf(stderr, "tun2socks: %s\n", message.c_str());
    std::fflush(stderr);
    ::_exit(code);
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

std::string Text(Endpoint e) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", e.address >> 24, (e.address >> 16) & 255, (e.address >> 8) & 255,
                  e.address & 255, e.port);
    return buf;
}

sockaddr_in ToSockaddr(Endpoint e) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(e.address);
    sa.sin_port = htons(e.port);
    return sa;
}

Endpoint FromSockaddr(const sockaddr_in& sa) { return Endpoint{ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)}; }

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void SetInt(int fd, int level, int option, int value) { ::setsockopt(fd, level, option, &value, sizeof value); }

void CloseWithReset(int& fd) {
    if (fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    CloseFd(fd);
}

}  // namespace standin::tun2socks
