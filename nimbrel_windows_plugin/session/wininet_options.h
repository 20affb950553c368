#pragma once
// The per-connection Internet options of the current user's default connection (WinINet): the
// connection flags, the proxy server, the bypass list and the auto-configuration URL, and the two
// notifications that make running programs reload them.
//
// Windows: InternetQueryOptionW / InternetSetOptionW with INTERNET_OPTION_PER_CONNECTION_OPTION.
// POSIX: a stand-in over the stand-in hive that the reg stand-in edits, so the app (which uses
// reg) and the plugin (which uses these options) see one machine state.
#include <cstdint>
#include <string>

namespace nimbrel::wininet {

// INTERNET_PER_CONN_FLAGS bits.
inline constexpr std::uint32_t kProxyTypeDirect = 0x00000001;
inline constexpr std::uint32_t kProxyTypeProxy = 0x00000002;
inline constexpr std::uint32_t kProxyTypeAutoProxyUrl = 0x00000004;
inline constexpr std::uint32_t kProxyTypeAutoDetect = 0x00000008;

// The four options; an absent text is held as an empty one.
struct ConnectionOptions {
    std::uint32_t flags = kProxyTypeDirect;
    std::wstring proxy_server;
    std::wstring proxy_bypass;
    std::wstring auto_config_url;
    bool operator==(const ConnectionOptions&) const = default;
};

// Reads the four options of the default connection; false when the query fails.
bool QueryDefaultConnection(ConnectionOptions& options);
// Sets flags, proxy server and bypass list of the default connection, and the
// auto-configuration URL too when `with_auto_config_url`; false when the set fails.
bool SetDefaultConnection(const ConnectionOptions& options, bool with_auto_config_url);
// INTERNET_OPTION_SETTINGS_CHANGED, then INTERNET_OPTION_REFRESH; failures are ignored.
void NotifySettingsChanged();

}  // namespace nimbrel::wininet
