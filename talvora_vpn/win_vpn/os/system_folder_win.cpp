/*
 * Converts the folder found by the shared Windows helper to UTF-8, or returns an empty string.
 */
#include "win_vpn/os/system_folder.h"

#include "shared/win/system_directory.h"
#include "shared/win/utf8.h"

namespace talvora::os {

std::string systemFolder() {
    const auto folder = win::SystemDirectory();
    return folder ? win::Utf8(*folder) : std::string();
}

}  // namespace talvora::os
