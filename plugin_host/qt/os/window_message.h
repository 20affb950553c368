// Reading a window message out of the UI toolkit's native event, for the window-procedure
// delegates of the plugin host.
#pragma once

#include <cstdint>
#include <string_view>

namespace plugin_host::os {

struct WindowMessage {
    void* window = nullptr;
    std::uint32_t message = 0;
    std::uintptr_t wparam = 0;
    std::intptr_t lparam = 0;
};

// The window message that a native event of `type` carries; false when it carries none (always
// off Windows, where the host delivers the plugin's messages itself).
bool readWindowMessage(std::string_view type, const void* event, WindowMessage& out);

}  // namespace plugin_host::os
