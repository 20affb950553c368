// The Windows child program for the process helper tests. It does what its first argument says:
//   print ARG...          each argument on its own line (UTF-8)
//   env                   the environment, one entry a line
//   cwd                   the working directory
//   stdin                 the number of bytes read from standard input before end of file
//   handle VALUE          "open" when the handle VALUE (decimal) is valid in this process, else "closed"
//   exit N                exits with code N
//   flood N PIDFILE       writes its pid to PIDFILE, N bytes to stdout, then exits with code 0
//   flood-stay N PIDFILE  the same, but stays alive afterwards
//   tree PIDFILE          starts a grandchild ("sleep"), writes both pids to PIDFILE, then sleeps
//   tree-exit PIDFILE     the same, but exits with code 5 once the pids are written: the
//                         grandchild outlives its parent
//   sleep                 sleeps forever
#include "shared/win/unique_handle.h"  // first: it brings winsock2.h before windows.h

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}

void Out(const std::string& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void WriteTextFile(const std::wstring& path, const std::string& text) {
    // Written under a temporary name and renamed, so a reader never sees half the pids.
    const std::wstring partial = path + L".part";
    win::UniqueHandle file(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file) return;
    DWORD written = 0;
    WriteFile(file.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    file.Close();
    MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

[[noreturn]] void SleepForever() {
    for (;;) Sleep(INFINITE);
}

DWORD StartSleeper() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &process)) {
        return 0;
    }
    const win::UniqueHandle thread(process.hThread);
    const win::UniqueHandle child(process.hProcess);
    return process.dwProcessId;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) return 100;
    const std::wstring mode = argv[1];

    if (mode == L"print") {
        for (int i = 2; i < argc; ++i) Out(Utf8(argv[i]) + "\n");
        return 0;
    }
    if (mode == L"env") {
        wchar_t* strings = GetEnvironmentStringsW();
        for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
            Out(Utf8(entry) + "\n");
        }
        FreeEnvironmentStringsW(strings);
        return 0;
    }
    if (mode == L"cwd") {
        wchar_t buffer[MAX_PATH] = {};
        GetCurrentDirectoryW(MAX_PATH, buffer);
        Out(Utf8(buffer) + "\n");
        return 0;
    }
    if (mode == L"stdin") {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        char buffer[256];
        DWORD got = 0;
        unsigned long total = 0;
        while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) total += got;
        Out(std::to_string(total) + "\n");
        return 0;
    }
    if (mode == L"handle" && argc == 3) {
        const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
        DWORD flags = 0;
        Out(GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open\n" : "closed\n");
        return 0;
    }
    if (mode == L"exit" && argc == 3) return _wtoi(argv[2]);
    if ((mode == L"flood" || mode == L"flood-stay") && argc == 4) {
        WriteTextFile(argv[3], std::to_string(GetCurrentProcessId()) + "\n");
        const std::string chunk(4096, 'x');
        for (long left = _wtol(argv[2]); left > 0;) {
            const long n = left < 4096 ? left : 4096;
            Out(chunk.substr(0, static_cast<std::size_t>(n)));
            left -= n;
        }
        if (mode == L"flood-stay") SleepForever();
        return 0;
    }
    if ((mode == L"tree" || mode == L"tree-exit") && argc == 3) {
        const DWORD grandchild = StartSleeper();
        if (grandchild == 0) return 101;
        WriteTextFile(argv[2], std::to_string(GetCurrentProcessId()) + "\n" + std::to_string(grandchild) + "\n");
        if (mode == L"tree-exit") return 5;
        SleepForever();
    }
    if (mode == L"sleep") SleepForever();
    return 100;
}
