/*
 * Copies the window, message and both parameters out of the MSG behind a native event.
 */
#include "plugin_host/qt/os/window_message.h"

#include <windows.h>

namespace plugin_host::os {

bool readWindowMessage(std::string_view type, const void* event, WindowMessage& out) {
    // Must precede the cast: only this type promises a MSG; on refusal `out` stays unchanged.
    if (type != "windows_generic_MSG" || event == nullptr) return false;
    const MSG* msg = static_cast<const MSG*>(event);
    out.window = msg->hwnd;
    out.message = msg->message;
    out.wparam = msg->wParam;
    out.lparam = msg->lParam;
    return true;
}

}  // namespace plugin_host::os
