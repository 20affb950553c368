// A Windows installer cannot run here: the update is refused before anything is stopped.
#include "update/os/installer_launch.h"

namespace installer_launch {

bool supported() { return false; }

std::string startDetached(const std::string&, const std::vector<std::string>&) {
    return "a Windows installer cannot run on this system";
}

}  // namespace installer_launch
