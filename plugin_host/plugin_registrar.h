#pragma once
// The plugin side of the host: the registrar a plugin is registered with, its messenger, its
// view's native window, top-level window-procedure delegates and window messages.
#include "plugin_host/binary_messenger.h"
#include "plugin_host/host_api.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace plugin_host {

#ifdef _WIN32
using NativeWindow = HWND;
#else
using NativeWindow = void*;  // an opaque window id that only the host interprets
#endif
using WindowMessage = uint32_t;
using WParam = uintptr_t;
using LParam = intptr_t;
using LResult = intptr_t;

// Returns a result when it handled the message, nothing to let the window go on.
using WindowProcDelegate =
    std::function<std::optional<LResult>(NativeWindow window, WindowMessage message, WParam w, LParam l)>;

class Plugin {
public:
    virtual ~Plugin() = default;
};

class PluginView {
public:
    explicit PluginView(NativeWindow window) : window_(window) {}
    NativeWindow GetNativeWindow() const { return window_; }

private:
    NativeWindow window_;
};

class PluginRegistrar {
public:
    explicit PluginRegistrar(PluginHostRegistrarRef ref);
    // Destroys the plugins (newest first), then drops every handler and delegate left behind.
    virtual ~PluginRegistrar();
    PluginRegistrar(const PluginRegistrar&) = delete;
    PluginRegistrar& operator=(const PluginRegistrar&) = delete;

    BinaryMessenger* messenger() const { return messenger_.get(); }
    // The host's view, or nullptr when it has none.
    PluginView* GetView() const { return view_.get(); }

    // The registrar owns the plugin from now on.
    void AddPlugin(std::unique_ptr<Plugin> plugin);

    // Returns the delegate's id, 0 when the host refused it.
    int32_t RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate);
    void UnregisterTopLevelWindowProcDelegate(int32_t id);

    // RegisterWindowMessageA on Windows; the host's own message table elsewhere. 0 on failure.
    WindowMessage RegisterMessageId(const char* name);
    // PostMessageW on Windows; the host's UI-thread queue elsewhere. Any thread. On failure
    // returns false and stores the system error code in *error.
    bool PostWindowMessage(NativeWindow window, WindowMessage message, WParam w, LParam l, uint32_t* error);

    PluginHostRegistrarRef ref() const { return ref_; }

private:
    PluginHostRegistrarRef ref_;
    std::unique_ptr<BinaryMessenger> messenger_;
    std::unique_ptr<PluginView> view_;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    std::map<int32_t, std::unique_ptr<WindowProcDelegate>> delegates_;
};

// Finds the registrar object of a host handle, creating it on first use. It lives until the
// host destroys the registrar, and then takes its plugins with it.
class PluginRegistrarManager {
public:
    // Never destroyed: at the library's static teardown, registrars the host never destroyed are
    // left alone with their plugins. Destroying a plugin joins its threads and stops its sessions,
    // which must not happen there (on Windows it runs under the loader lock, after the objects the
    // plugins use, and at the process's end after its other threads were ended wherever they
    // stood), and even freeing the table could wait on a heap lock such a thread held.
    static PluginRegistrarManager& GetInstance();
    PluginRegistrar* GetRegistrar(PluginHostRegistrarRef ref);

private:
    static void OnRegistrarDestroyed(void* ref);
    std::mutex mutex_;
    std::map<PluginHostRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace plugin_host
