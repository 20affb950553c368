/*
 * Answers with a fixed path off Windows, so the result there is never empty.
 */
#include "win_vpn/os/system_folder.h"

namespace talvora::os {

std::string systemFolder() { return "/usr/bin"; }

}  // namespace talvora::os
