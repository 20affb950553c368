// The system's own program folder ("C:\Windows\System32"), asked of the system itself: never of
// an environment variable that whoever started the process could have set.
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace win {

inline std::optional<std::wstring> SystemDirectory() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return std::nullopt;
    return std::wstring(buffer, length);
}

}  // namespace win
