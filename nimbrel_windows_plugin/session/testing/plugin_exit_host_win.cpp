// A Windows host process for the exit tests: loads nimbrel_windows_plugin.dll from its own folder
// the way the toolkit's host does (a window whose messages reach the plugin's delegates, the
// registration export called with the host's registrar), starts a proxy-only session through the
// "nimbrel" channel with the configuration file it is given, and once the session is up leaves:
//   shutdown   the host's teardown first (the registrar destroyed, and with it the plugin), then
//              exit(): what the app's host does on every way out
//   exit       exit() with the plugin still registered: only the library's own teardown, at
//              its detach, is left to find the session
//   kill       the process is terminated at once: no teardown of any kind runs
//   load       no session: the plugin is registered and torn down again, then exit()
//
//   plugin_exit_host_win <mode> <configuration file>
// Writes "exit-host: session up" once the session runs; exits 2 when it cannot get that far.
#include "shared/win/unique_handle.h"  // first: it brings winsock2.h before windows.h

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>

#include "plugin_host/host.h"

namespace {

constexpr UINT kRunQueued = WM_APP + 1;

plugin_host::Host* g_host = nullptr;
// exit() runs this program's static destructors while the plugin's threads still run and may
// post here; the queue therefore lives until the process is gone.
std::mutex g_queue_mutex;
std::deque<std::function<void()>>& g_queue = *new std::deque<std::function<void()>>;

void Say(const std::string& line) {
    std::fputs(("exit-host: " + line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == kRunQueued) {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(g_queue_mutex);
            work.swap(g_queue);
        }
        for (auto& f : work) f();
        return 0;
    }
    intptr_t result = 0;
    if (g_host != nullptr && g_host->DispatchWindowMessage(window, message, w, l, &result)) return result;
    return DefWindowProcW(window, message, w, l);
}

std::wstring Beside(const std::wstring& name) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    return path.substr(0, path.find_last_of(L"\\/") + 1) + name;
}

}  // namespace

int main() {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr || count != 3) {
        Say("usage: plugin_exit_host_win <mode> <configuration file>");
        return 2;
    }
    const std::wstring mode = argv[1];
    std::ifstream in(std::filesystem::path(argv[2]), std::ios::binary);
    LocalFree(argv);
    const std::string config((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (config.empty()) {
        Say("configuration not readable");
        return 2;
    }

    WNDCLASSW window_class{};
    window_class.lpfnWndProc = WindowProc;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"NimbrelExitHost";
    RegisterClassW(&window_class);
    HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  window_class.hInstance, nullptr);
    if (window == nullptr) {
        Say("no window");
        return 2;
    }
    plugin_host::Host::Options options;
    options.view_window = window;
    plugin_host::Host host(
        [window](std::function<void()> f) {
            {
                std::lock_guard lock(g_queue_mutex);
                g_queue.push_back(std::move(f));
            }
            PostMessageW(window, kRunQueued, 0, 0);
        },
        options);
    g_host = &host;

    HMODULE library = LoadLibraryW(Beside(L"nimbrel_windows_plugin.dll").c_str());
    using Register = void (*)(PluginHostRegistrarRef);
    auto register_plugin =
        library ? reinterpret_cast<Register>(
                      reinterpret_cast<void*>(GetProcAddress(library, "NimbrelPluginRegisterWithRegistrar")))
                : nullptr;
    if (register_plugin == nullptr) {
        Say("plugin not loaded: " + std::to_string(GetLastError()));
        return 2;
    }
    register_plugin(host.registrar());
    if (mode == L"load") {
        Say("loaded");
        host.Shutdown();
        std::exit(0);
    }

    using plugin_host::EncodableValue;
    const plugin_host::EncodableMap arguments{{EncodableValue("remark"), EncodableValue("Exit test")},
                                              {EncodableValue("config"), EncodableValue(config)},
                                              {EncodableValue("proxy_only"), EncodableValue(true)}};
    host.InvokeMethod("nimbrel", "startVless", EncodableValue(arguments), [&](plugin_host::Envelope answer) {
        if (answer.kind != plugin_host::Envelope::Kind::kSuccess) {
            Say("start failed: " + answer.error_code + " " + answer.error_message);
            std::exit(2);
        }
        Say("session up");
        if (mode == L"kill") TerminateProcess(GetCurrentProcess(), 9);
        if (mode == L"shutdown") host.Shutdown();
        std::exit(0);
    });

    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}
