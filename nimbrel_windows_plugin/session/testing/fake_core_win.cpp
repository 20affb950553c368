// A stand-in core for the Windows exit tests, installed as "xray.exe" beside a host: enough of
// the core's contract for a proxy-only session to come up, and nothing that carries traffic.
//   run -config PATH   appends its pid to "cores.txt" beside itself, then serves the SOCKS
//                      inbound of the configuration on 127.0.0.1: every client gets the answer
//                      "no authentication" to its greeting and is closed. Runs until killed.
//   version            "Xray 1.8.24 (fake core)"
//   anything else      exits with code 1 (the statistics queries find nothing)
#include "shared/win/unique_handle.h"  // first: it brings winsock2.h before windows.h

#include <windows.h>
#include <shellapi.h>
#include <ws2tcpip.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "xray_config/xray_config.h"

namespace {

void Out(const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::wstring Beside(const std::wstring& name) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

int Serve(const std::wstring& config_path) {
    std::ifstream in(std::filesystem::path(config_path), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto port = nimbrel::xray_config::SocksPort(text);
    if (!port) return 2;
    {
        std::ofstream cores(std::filesystem::path(Beside(L"cores.txt")), std::ios::app);
        cores << GetCurrentProcessId() << "\n";
    }
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return 3;
    win::UniqueSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener) return 4;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(*port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.Get(), 8) != 0)
        return 5;
    for (;;) {
        win::UniqueSocket client(accept(listener.Get(), nullptr, nullptr));
        if (!client) continue;
        char greeting[3] = {};
        if (recv(client.Get(), greeting, sizeof greeting, MSG_WAITALL) != sizeof greeting) continue;
        const char answer[2] = {0x05, 0x00};
        send(client.Get(), answer, sizeof answer, 0);
    }
}

}  // namespace

int main() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return 1;
    const std::wstring command = count > 1 ? argv[1] : L"";
    const std::wstring flag = count > 2 ? argv[2] : L"";
    const std::wstring path = count > 3 ? argv[3] : L"";
    LocalFree(argv);
    if (command == L"version") {
        Out("Xray 1.8.24 (fake core)\n");
        return 0;
    }
    if (command == L"run" && (flag == L"-config" || flag == L"-c") && !path.empty()) return Serve(path);
    return 1;
}
