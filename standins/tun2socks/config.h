#pragma once
// The tun2socks configuration file, as the VPN session writes it:
//   device: tun://NAME
//   proxy: socks5://USER:PASS@127.0.0.1:PORT
//   loglevel: silent
//   mtu: 1500
// One "key: value" per line; blank lines and lines starting with '#' are ignored; a value may be
// quoted. "device" and "proxy" are required.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace standin::tun2socks {

enum class LogLevel { kSilent, kError, kWarning, kInfo, kDebug };

struct Config {
    std::string device;               // interface name (after "tun://")
    std::string user;                 // SOCKS5 user name, percent-decoded
    std::string password;             // SOCKS5 password, percent-decoded
    std::uint32_t proxy_address = 0;  // IPv4, host byte order; always inside 127.0.0.0/8
    std::uint16_t proxy_port = 0;
    LogLevel log_level = LogLevel::kInfo;
    int mtu = 1500;
};

// The largest configuration file read; anything longer is refused.
inline constexpr std::size_t kMaxConfigBytes = 64 * 1024;

// Parses the file's text. On failure returns nothing and sets `error` to a message naming the line
// and what is wrong (never the password itself).
std::optional<Config> ParseConfig(std::string_view text, std::string& error);

// Reads and parses the file at `path`.
std::optional<Config> LoadConfig(const std::string& path, std::string& error);

// Whether `name` can name a Linux network interface (1 to 15 bytes, no '/', ':', whitespace, not
// "." or "..").
bool ValidInterfaceName(std::string_view name);

}  // namespace standin::tun2socks
