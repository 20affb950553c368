#include "config.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace standin::tun2socks {

namespace {

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool PercentDecode(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        const int hi = HexValue(in[i + 1]);
        const int lo = HexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

bool ParseDecimal(std::string_view s, long max, long& out) {
    if (s.empty() || s.size() > 9) return false;
    long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > max) return false;
    out = v;
    return true;
}

bool ParseDevice(std::string_view value, Config& config, std::string& error) {
    constexpr std::string_view kScheme = "tun://";
    if (value.substr(0, kScheme.size()) != kScheme) {
        error = "device must be \"tun://NAME\"";
        return false;
    }
    const std::string_view name = value.substr(kScheme.size());
    if (!ValidInterfaceName(name)) {
        error = "device \"" + std::string(value) + "\" does not name a valid interface (1 to 15 characters)";
        return false;
    }
    config.device = std::string(name);
    return true;
}

bool ParseProxy(std::string_view value, Config& config, std::string& error) {
    constexpr std::string_view kScheme = "socks5://";
    if (value.substr(0, kScheme.size()) != kScheme) {
        error = "proxy must be \"socks5://USER:PASS@127.0.0.1:PORT\"";
        return false;
    }
    std::string_view rest = value.substr(kScheme.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    const auto at = rest.rfind('@');
    if (at == std::string_view::npos) {
        error = "proxy has no user name and password (socks5://USER:PASS@HOST:PORT)";
        return false;
    }
    const std::string_view userinfo = rest.substr(0, at);
    const std::string_view hostport = rest.substr(at + 1);
    const auto colon = userinfo.find(':');
    if (colon == std::string_view::npos) {
        error = "proxy has a user name but no password";
        return false;
    }
    if (!PercentDecode(userinfo.substr(0, colon), config.user) ||
        !PercentDecode(userinfo.substr(colon + 1), config.password)) {
        error = "proxy user name or password has a broken percent escape";
        return false;
    }
    // RFC 1929 carries each in one length byte.
    if (config.user.empty() || config.user.size() > 255 || config.password.empty() || config.password.size() > 255) {
        error = "proxy user name and password must each be 1 to 255 bytes";
        return false;
    }
    const auto portColon = hostport.rfind(':');
    long port = 0;
    if (portColon == std::string_view::npos || !ParseDecimal(hostport.substr(portColon + 1), 65535, port) ||
        port == 0) {
        error = "proxy address must be HOST:PORT with a port from 1 to 65535";
        return false;
    }
    std::string host(hostport.substr(0, portColon));
    if (host == "localhost") host = "127.0.0.1";
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) != 1) {
        error = "proxy host \"" + host + "\" is not an IPv4 address";
        return false;
    }
    const std::uint32_t a = ntohl(addr.s_addr);
    // The SOCKS inbound is the local core; this program never dials anything else.
    if ((a >> 24) != 127) {
        error = "proxy host " + host + " is outside the loopback network 127.0.0.0/8";
        return false;
    }
    config.proxy_address = a;
    config.proxy_port = static_cast<std::uint16_t>(port);
    return true;
}

bool ParseLogLevel(std::string_view value, Config& config, std::string& error) {
    static const std::map<std::string_view, LogLevel> kLevels = {
        {"silent", LogLevel::kSilent}, {"error", LogLevel::kError}, {"warning", LogLevel::kWarning},
        {"warn", LogLevel::kWarning},  {"info", LogLevel::kInfo},   {"debug", LogLevel::kDebug}};
    const auto it = kLevels.find(value);
    if (it == kLevels.end()) {
        error = "loglevel must be one of silent, error, warning, info, debug";
        return false;
    }
    config.log_level = it->second;
    return true;
}

bool ParseMtu(std::string_view value, Config& config, std::string& error) {
    long mtu = 0;
    if (!ParseDecimal(value, 65535, mtu) || mtu < 576) {
        error = "mtu must be a number from 576 to 65535";
        return false;
    }
    config.mtu = static_cast<int>(mtu);
    return true;
}

}  // namespace

bool ValidInterfaceName(std::string_view name) {
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u >= 0x7f || c == '/' || c == ':') return false;
    }
    return true;
}

std::optional<Config> ParseConfig(std::string_view text, std::string& error) {
    if (text.size() > kMaxConfigBytes) {
        error = "configuration is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
        return std::nullopt;
    }
    if (text.find('\0') != std::string_view::npos) {
        error = "configuration contains a NUL byte";
        return std::nullopt;
    }
    Config config;
    std::map<std::string, int> seen;
    std::size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const auto nl = text.find('\n');
        std::string_view line = Trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::string where = "line " + std::to_string(lineNo) + ": ";
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            error = where + "expected \"key: value\"";
            return std::nullopt;
        }
        const std::string key(Trim(line.substr(0, colon)));
        std::string_view value = Trim(line.substr(colon + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (seen.count(key)) {
            error = where + "\"" + key + "\" is given twice (first on line " + std::to_string(seen[key]) + ")";
            return std::nullopt;
        }
        seen[key] = static_cast<int>(lineNo);
        std::string why;
        bool ok = false;
        if (key == "device")
            ok = ParseDevice(value, config, why);
        else if (key == "proxy")
            ok = ParseProxy(value, config, why);
        else if (key == "loglevel")
            ok = ParseLogLevel(value, config, why);
        else if (key == "mtu")
            ok = ParseMtu(value, config, why);
        else
            why = "unknown setting \"" + key + "\"";
        if (!ok) {
            error = where + why;
            return std::nullopt;
        }
    }
    if (!seen.count("device") || !seen.count("proxy")) {
        error = !seen.count("device") ? "no \"device\" setting" : "no \"proxy\" setting";
        return std::nullopt;
    }
    return config;
}

std::optional<Config> LoadConfig(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string text(kMaxConfigBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        error = "cannot read " + path;
        return std::nullopt;
    }
    std::string why;
    auto config = ParseConfig(text, why);
    if (!config) error = path + ": " + why;
    return config;
}

}  // namespace standin::tun2socks
