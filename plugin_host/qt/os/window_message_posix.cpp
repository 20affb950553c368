/*
 * Answers false for every event and leaves the output untouched.
 */
#include "plugin_host/qt/os/window_message.h"

namespace plugin_host::os {

bool readWindowMessage(std::string_view, const void*, WindowMessage&) { return false; }

}  // namespace plugin_host::os
