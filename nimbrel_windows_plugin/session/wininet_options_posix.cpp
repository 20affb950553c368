// Stand-in for WinINet's per-connection options over the stand-in hive, in the values that
// Windows mirrors them to under the user's Internet Settings key (which is what the app reads and
// writes through reg):
//   flags' proxy bit        "ProxyEnable"   REG_DWORD 1 or 0
//   flags' auto-detect bit  "AutoDetect"    REG_DWORD 1, absent when clear
//   proxy server            "ProxyServer"   REG_SZ, absent when empty
//   bypass list             "ProxyOverride" REG_SZ, absent when empty
//   auto-configuration URL  "AutoConfigURL" REG_SZ, present only while the auto-proxy-URL bit is
//                           set (the flag and the URL travel together here; Windows keeps a
//                           disabled URL in a binary blob that has no stand-in).
// The direct bit is always reported, as WinINet does.
#include "session/wininet_options.h"

#include "common/hive.h"
#include "native/native.h"

#include <optional>
#include <utility>
#include <vector>

namespace nimbrel::wininet {

namespace {

constexpr const char* kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

bool SameName(const std::string& a, const char* b) {
    std::string x = a, y = b;
    for (auto* s : {&x, &y})
        for (auto& c : *s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return x == y;
}

std::optional<standin::hive::Value> Text(const std::wstring& text) {
    if (text.empty()) return std::nullopt;
    return standin::hive::Value::sz(native::Narrow(text));
}

}  // namespace

bool QueryDefaultConnection(ConnectionOptions& options) {
    options = ConnectionOptions{};
    const auto values = standin::hive::list(kInternetSettings);
    if (!values) return true;  // no key yet: nothing configured
    for (const auto& [name, value] : *values) {
        if (SameName(name, "ProxyEnable") && value.isNumber() && value.number != 0) {
            options.flags |= kProxyTypeProxy;
        } else if (SameName(name, "AutoDetect") && value.isNumber() && value.number != 0) {
            options.flags |= kProxyTypeAutoDetect;
        } else if (SameName(name, "ProxyServer") && !value.isNumber()) {
            options.proxy_server = native::Wide(value.text);
        } else if (SameName(name, "ProxyOverride") && !value.isNumber()) {
            options.proxy_bypass = native::Wide(value.text);
        } else if (SameName(name, "AutoConfigURL") && !value.isNumber() && !value.text.empty()) {
            options.auto_config_url = native::Wide(value.text);
            options.flags |= kProxyTypeAutoProxyUrl;
        }
    }
    return true;
}

bool SetDefaultConnection(const ConnectionOptions& options, bool with_auto_config_url) {
    std::vector<std::pair<std::string, std::optional<standin::hive::Value>>> changes = {
        {"ProxyEnable", standin::hive::Value::dword((options.flags & kProxyTypeProxy) != 0 ? 1 : 0)},
        {"AutoDetect",
         (options.flags & kProxyTypeAutoDetect) != 0 ? std::optional(standin::hive::Value::dword(1)) : std::nullopt},
        {"ProxyServer", Text(options.proxy_server)},
        {"ProxyOverride", Text(options.proxy_bypass)},
    };
    if ((options.flags & kProxyTypeAutoProxyUrl) == 0) {
        changes.emplace_back("AutoConfigURL", std::nullopt);
    } else if (with_auto_config_url) {
        changes.emplace_back("AutoConfigURL", Text(options.auto_config_url));
    }
    return standin::hive::apply(kInternetSettings, changes);
}

// Every reader of the stand-in hive reads it afresh: nobody needs telling.
void NotifySettingsChanged() {}

}  // namespace nimbrel::wininet
