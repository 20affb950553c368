#pragma once
// What every part of tun2socks uses: the exit codes, the log, a fatal end, and socket addresses.
#include "config.h"
#include "socks5.h"

#include <netinet/in.h>
#include <string>

namespace standin::tun2socks {

using socks5::Endpoint;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCredentials = 3;

// Lines below this level are not written (LogLevel::kInfo until the configuration says).
void SetLogLevel(LogLevel level);
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Fatal errors are always written, whatever the log level: the caller must learn why we ended.
[[noreturn]] void Die(int code, const std::string& message);
// `what` followed by the text of errno.
std::string Errno(const char* what);

std::string Text(Endpoint e);
sockaddr_in ToSockaddr(Endpoint e);
Endpoint FromSockaddr(const sockaddr_in& sa);
void CloseFd(int& fd);
void SetInt(int fd, int level, int option, int value);
// Closing with a zero linger time sends a reset instead of a FIN.
void CloseWithReset(int& fd);

}  // namespace standin::tun2socks
