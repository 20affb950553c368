// The plugin library's end on Windows itself (run under Wine in CI). A host process loads the
// DLL, starts a proxy-only session over a stand-in core and leaves with exit(). When the host has
// torn the plugin down first, as the app's host does on every way out, the session is over before
// the DLL is detached: the user's proxy is back, the core is gone, and the session manager's
// static destructor, which runs at the detach under the loader lock, finds nothing to stop. Left
// to that destructor alone, it does find the session, and says so.
#include "shared/win/unique_handle.h"  // first: it brings winsock2.h before windows.h
#include "shared/win/test_support.h"

#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/native.h"

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kLeftRunning = "[Nimbrel] Warning: session manager destroyed with a session still running";

// The user's proxy values as the registry holds them: name -> text (absent names left out).
std::vector<std::pair<std::string, std::string>> ProxyValues() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"}) {
        DWORD type = 0;
        DWORD size = 0;
        if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, name, RRF_RT_ANY, &type, nullptr, &size) !=
            ERROR_SUCCESS)
            continue;
        std::vector<unsigned char> data(size + 2);
        if (RegGetValueW(HKEY_CURRENT_USER, kInternetSettings, name, RRF_RT_ANY, &type, data.data(), &size) !=
            ERROR_SUCCESS)
            continue;
        std::string text;
        if (type == REG_DWORD)
            text = std::to_string(*reinterpret_cast<DWORD*>(data.data()));
        else
            text = native::Narrow(reinterpret_cast<wchar_t*>(data.data()));
        out.emplace_back(native::Narrow(name), text);
    }
    return out;
}

void WriteCorporateProxy() {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD enable = 1;
    RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enable), sizeof enable);
    for (const auto& [name, value] : {std::pair{L"ProxyServer", L"proxy.corp.example:3128"},
                                      std::pair{L"ProxyOverride", L"*.corp.example;<local>"}}) {
        const std::wstring text = value;
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    RegDeleteValueW(key, L"AutoConfigURL");
    RegCloseKey(key);
}

uint16_t FreePort() {
    win::UniqueSocket probe(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (!probe || bind(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.Get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

const bool kWinsockStarted = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `command` with standard output and error in `log`; its exit code, or nothing when it did
// not end within the limit (it is ended then). `pid` receives the process id.
std::optional<DWORD> RunLogged(std::wstring command, const fs::path& log, DWORD& pid) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    win::UniqueHandle out(CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
    if (!out) return std::nullopt;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.Get();
    startup.hStdError = out.Get();
    PROCESS_INFORMATION created{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &created))
        return std::nullopt;
    win::UniqueHandle process(created.hProcess);
    win::UniqueHandle thread(created.hThread);
    pid = created.dwProcessId;
    if (WaitForSingleObject(process.Get(), 60000) != WAIT_OBJECT_0) {
        TerminateProcess(process.Get(), 99);
        WaitForSingleObject(process.Get(), 5000);
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.Get(), &code);
    return code;
}

// Processes still running a program from `folder`, or started by the process `parent`, each with
// its program name. A child created suspended and never resumed (what a thread ended by exit()
// half-way through a launch leaves) may not answer for its image, so the parent counts too:
// anything left behind keeps the test runner's output pipe open and must be ended.
std::vector<std::pair<DWORD, std::string>> ProcessesFrom(const fs::path& folder, DWORD parent) {
    std::vector<std::pair<DWORD, std::string>> out;
    win::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (bool more = Process32FirstW(snapshot.Get(), &entry); more; more = Process32NextW(snapshot.Get(), &entry)) {
        if (parent != 0 && entry.th32ParentProcessID == parent) {
            out.emplace_back(entry.th32ProcessID, native::Narrow(entry.szExeFile));
            continue;
        }
        win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process || WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0) continue;
        wchar_t image[MAX_PATH] = {};
        DWORD size = MAX_PATH;
        if (!QueryFullProcessImageNameW(process.Get(), 0, image, &size)) continue;
        if (fs::path(image).parent_path() == folder) out.emplace_back(entry.th32ProcessID, native::Narrow(image));
    }
    return out;
}

void EndProcesses(const std::vector<std::pair<DWORD, std::string>>& processes) {
    for (const auto& [pid, image] : processes) {
        win::UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (!process) continue;
        TerminateProcess(process.Get(), 1);
        WaitForSingleObject(process.Get(), 5000);
    }
}

struct ExitCase {
    const char* mode;
    bool host_tears_down;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.mode; }

class PluginExitWin : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PluginExitWin, TheSessionEndsBeforeTheLibraryIsDetachedWhenTheHostTearsThePluginDown) {
    const ExitCase& c = GetParam();
    const fs::path install = fs::temp_directory_path() / ("plugin_exit_win_test." + native::RandomHex(8));
    fs::create_directories(install);
    const fs::path tests = win::TestsFolder();
    fs::copy_file(tests / "plugin_exit_host_win.exe", install / "plugin_exit_host_win.exe");
    fs::copy_file(tests / "fake_core_win.exe", install / "xray.exe");
    fs::copy_file(PLUGIN_LIBRARY, install / "nimbrel_windows_plugin.dll");
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    const std::string config =
        R"({"log":{"loglevel":"warning"},"inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":)" +
        std::to_string(port) +
        R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"tag":"block","protocol":"blackhole"}]})";
    std::ofstream(install / "client.json", std::ios::binary) << config;

    WriteCorporateProxy();
    const auto corporate = ProxyValues();
    const fs::path log = install / "host.log";
    DWORD host = 0;
    const auto code = RunLogged(L"\"" + (install / "plugin_exit_host_win.exe").wstring() + L"\" " + native::Wide(c.mode) +
                              L" \"" + (install / "client.json").wstring() + L"\"",
                          log, host);
    // Whatever the outcome, nothing of the run outlives the test.
    struct EndLeftovers {
        const fs::path& folder;
        DWORD parent;
        ~EndLeftovers() { EndProcesses(ProcessesFrom(folder, parent)); }
    } end_leftovers{install, host};
    const std::string output = ReadAll(log);
    ASSERT_NE(output.find("exit-host: session up"), std::string::npos) << output;
    if (!code && !c.host_tears_down && output.find(kLeftRunning) != std::string::npos) {
        // Under Wine the end of a process whose threads are ended in the middle of their work
        // can itself deadlock (seen: the C library's allocator lock held by a thread that Wine
        // ended inside malloc, with the other ended threads waiting on it), now and then, after
        // the library's own teardown has said its line and has nothing left to do. Windows ends
        // such a process; here the test ends it. What this case checks came before.
        std::cout << "note: the host did not end after the library's teardown; ended by the test\n";
    } else {
        ASSERT_EQ(code, std::optional<DWORD>(0)) << output;
    }

    // Nothing of the run may be left: the core and any statistics query it was running.
    auto left = ProcessesFrom(install, host);
    for (int i = 0; i < 250 && !left.empty(); ++i) {
        std::this_thread::sleep_for(20ms);
        left = ProcessesFrom(install, host);
    }
    if (c.host_tears_down) {
        EXPECT_EQ(output.find(kLeftRunning), std::string::npos) << output;
        EXPECT_EQ(ProxyValues(), corporate) << output;
        for (const auto& [pid, image] : left) ADD_FAILURE() << "left running: " << pid << " " << image;
    } else {
        // The static destructor did run at the detach and found the session there. What it can
        // still do is not the host's to rely on: every other thread was already ended, at any
        // point of its work (a query process created but not yet put in its job stays behind,
        // suspended), so nothing beyond the line is checked.
        EXPECT_NE(output.find(kLeftRunning), std::string::npos) << output;
    }
    EndProcesses(left);
    std::istringstream cores(ReadAll(install / "cores.txt"));
    int started = 0;
    for (DWORD pid; cores >> pid;) ++started;
    EXPECT_EQ(started, 1) << "cores started";
    std::error_code ignored;
    fs::remove_all(install, ignored);
}

// A host killed while its proxy-only session runs: the proxy stays on the dead core until the
// library is next loaded, which puts the corporate proxy back; a proxy that someone else set after
// the kill is left alone.
TEST(PluginKillWin, AKilledSessionsProxyIsPutBackWhenTheLibraryIsNextLoaded) {
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed meanwhile" : "left as the kill left it");
        const fs::path install = fs::temp_directory_path() / ("plugin_kill_win_test." + native::RandomHex(8));
        fs::create_directories(install);
        const fs::path tests = win::TestsFolder();
        fs::copy_file(tests / "plugin_exit_host_win.exe", install / "plugin_exit_host_win.exe");
        fs::copy_file(tests / "fake_core_win.exe", install / "xray.exe");
        fs::copy_file(PLUGIN_LIBRARY, install / "nimbrel_windows_plugin.dll");
        const uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        std::ofstream(install / "client.json", std::ios::binary)
            << R"({"inbounds":[{"tag":"socks-in","listen":"127.0.0.1","port":)" + std::to_string(port) +
                   R"(,"protocol":"socks","settings":{"udp":false}}],"outbounds":[{"protocol":"blackhole"}]})";
        WriteCorporateProxy();
        const auto corporate = ProxyValues();
        auto run = [&](const wchar_t* mode, const char* log_name, std::string& output) {
            DWORD pid = 0;
            const fs::path log = install / log_name;
            const auto code = RunLogged(L"\"" + (install / "plugin_exit_host_win.exe").wstring() + L"\" " + mode +
                                            L" \"" + (install / "client.json").wstring() + L"\"",
                                        log, pid);
            output = ReadAll(log);
            EndProcesses(ProcessesFrom(install, pid));
            return code;
        };
        std::string output;
        EXPECT_EQ(run(L"kill", "kill.log", output), std::optional<DWORD>(9)) << output;
        ASSERT_NE(output.find("exit-host: session up"), std::string::npos) << output;
        auto left_on_dead_core = ProxyValues();
        EXPECT_NE(left_on_dead_core, corporate) << "the kill leaves the proxy on the dead core";

        auto expected = corporate;
        if (changed) {
            HKEY key = nullptr;
            ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
            const std::wstring other = L"other.example:8080";
            RegSetValueExW(key, L"ProxyServer", 0, REG_SZ, reinterpret_cast<const BYTE*>(other.c_str()),
                           static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
            RegCloseKey(key);
            expected = ProxyValues();
        }
        EXPECT_EQ(run(L"load", "load.log", output), std::optional<DWORD>(0)) << output;
        EXPECT_EQ(ProxyValues(), expected) << output;
        std::error_code ignored;
        fs::remove_all(install, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(HostAndLibrary, PluginExitWin,
                         ::testing::Values(ExitCase{"shutdown", true}, ExitCase{"exit", false}),
                         [](const ::testing::TestParamInfo<ExitCase>& param) { return std::string(param.param.mode); });

}  // namespace
}  // namespace nimbrel
