// Window messages on Windows: the system's own registered messages and message queue.
#include "plugin_host/plugin_registrar.h"

namespace plugin_host {

WindowMessage PluginRegistrar::RegisterMessageId(const char* name) { return ::RegisterWindowMessageA(name); }

bool PluginRegistrar::PostWindowMessage(NativeWindow window, WindowMessage message, WParam w, LParam l,
                                        uint32_t* error) {
    if (::PostMessageW(window, message, w, l)) return true;
    if (error) *error = ::GetLastError();
    return false;
}

}  // namespace plugin_host
