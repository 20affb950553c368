// What the Windows test programs ask of the machine they run on.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

namespace win {

// True under Wine, whose ntdll exports its version.
inline bool UnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Folder of the running test program, where the programs it starts are built too.
inline std::wstring TestsFolder() {
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return std::filesystem::path(buffer).parent_path().wstring();
}

}  // namespace win
