// The folder of the operating system's own programs, where the app takes the system tools it
// runs from (never from a search path).
#pragma once

#include <string>

namespace talvora::os {

// "C:\Windows\System32" on Windows, in UTF-8; "/usr/bin" elsewhere. Empty when the system does not
// say.
std::string systemFolder();

}  // namespace talvora::os
