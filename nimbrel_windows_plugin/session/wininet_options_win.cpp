// WinINet backend of the per-connection options.
#include <windows.h>
#include <wininet.h>

#include <vector>

#include "session/wininet_options.h"

namespace nimbrel::wininet {

namespace {

// Takes a text WinINet allocated for a query, releasing its memory.
std::wstring Take(LPWSTR& text) {
    // The text is copied before GlobalFree releases it, as WinINet requires of the caller for
    // queried strings. A null pointer gives an empty string, the form ConnectionOptions uses for
    // an absent text, and clearing the pointer keeps a second call from freeing the same memory
    // again.
    std::wstring out;
    if (text != nullptr) {
        out = text;
        GlobalFree(text);
        text = nullptr;
    }
    return out;
}

}  // namespace

bool QueryDefaultConnection(ConnectionOptions& options) {
    INTERNET_PER_CONN_OPTIONW query[4] = {};
    query[0].dwOption = INTERNET_PER_CONN_FLAGS;
    query[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    query[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    query[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;  // the default (LAN) connection
    list.dwOptionCount = 4;
    list.pOptions = query;
    DWORD size = sizeof(list);
    // A failed query returns before any field of options is written, so the caller's values
    // survive. After a success, each of the three texts has to pass through Take, or its
    // allocation leaks.
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return false;
    options.flags = query[0].Value.dwValue;
    options.proxy_server = Take(query[1].Value.pszValue);
    options.proxy_bypass = Take(query[2].Value.pszValue);
    options.auto_config_url = Take(query[3].Value.pszValue);
    return true;
}

bool SetDefaultConnection(const ConnectionOptions& options, bool with_auto_config_url) {
    // WinINet copies the texts; the caller's buffers stay untouched.
    std::wstring server = options.proxy_server;
    std::wstring bypass = options.proxy_bypass;
    std::wstring url = options.auto_config_url;
    INTERNET_PER_CONN_OPTIONW set[4] = {};
    set[0].dwOption = INTERNET_PER_CONN_FLAGS;
    set[0].Value.dwValue = options.flags;
    set[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    // The option structure wants a non-const pointer while options is const, so it is given the
    // local copies, which live until the call below has returned.
    set[1].Value.pszValue = server.data();
    set[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    set[2].Value.pszValue = bypass.data();
    set[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
    set[3].Value.pszValue = url.data();
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof(list);
    list.pszConnection = nullptr;
    // The URL sits last in the array, so a count of 3 simply leaves it out of the request.
    list.dwOptionCount = with_auto_config_url ? 4 : 3;
    list.pOptions = set;
    return InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof(list)) != FALSE;
}

void NotifySettingsChanged() {
    InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace nimbrel::wininet
