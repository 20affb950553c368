#include "win_vpn/os/proxy_notify.h"

#include <windows.h>

namespace talvora::os {

void notifyProxySettingsChanged() {
    constexpr DWORD kSettingsChanged = 39;  // INTERNET_OPTION_SETTINGS_CHANGED
    constexpr DWORD kRefresh = 37;          // INTERNET_OPTION_REFRESH
    using SetOption = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
    // Only the system's own copy of the library, never one planted beside the app.
    HMODULE wininet = ::LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!wininet) return;
    if (auto set =
            reinterpret_cast<SetOption>(reinterpret_cast<void*>(::GetProcAddress(wininet, "InternetSetOptionW")))) {
        set(nullptr, kSettingsChanged, nullptr, 0);
        set(nullptr, kRefresh, nullptr, 0);
    }
    ::FreeLibrary(wininet);
}

}  // namespace talvora::os
