// Window messages where there is no window system: the host keeps the message table and
// delivers posted messages on its UI thread to the top-level window-procedure delegates.
#include "plugin_host/plugin_registrar.h"

namespace plugin_host {

WindowMessage PluginRegistrar::RegisterMessageId(const char* name) {
    return ref_->register_window_message(ref_->host, name);
}

bool PluginRegistrar::PostWindowMessage(NativeWindow window, WindowMessage message, WParam w, LParam l,
                                        uint32_t* error) {
    uint32_t code = 0;
    if (ref_->post_window_message(ref_->host, window, message, w, l, &code)) return true;
    if (error) *error = code;
    return false;
}

}  // namespace plugin_host
