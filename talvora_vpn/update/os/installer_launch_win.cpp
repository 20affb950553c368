// Starts the installer with CreateProcessW as a process of its own: no console, no inherited
// handles, and out of any job the app runs in (a job that ends its processes with the app would
// end the installer as soon as the app exits for it).
#include "update/os/installer_launch.h"

#include "shared/win/utf8.h"

#include <windows.h>

#include <string>

namespace installer_launch {

namespace {

// One argument as the C runtime's command-line parser reads it back.
std::wstring quoted(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

}  // namespace

bool supported() { return true; }

std::string startDetached(const std::string& pathUtf8, const std::vector<std::string>& args) {
    const std::wstring path = win::Wide(pathUtf8);
    if (path.empty()) return "installer path is not valid UTF-8";
    std::wstring commandLine = quoted(path);
    for (const std::string& a : args) commandLine += L" " + quoted(win::Wide(a));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    // A job may forbid leaving it; then the installer starts inside it, as a plain child would.
    BOOL ok = ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                               flags | CREATE_BREAKAWAY_FROM_JOB, nullptr, nullptr, &si, &pi);
    if (!ok && ::GetLastError() == ERROR_ACCESS_DENIED)
        ok = ::CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                              &si, &pi);
    if (!ok) return "CreateProcessW failed, code=" + std::to_string(::GetLastError());
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return {};
}

}  // namespace installer_launch
