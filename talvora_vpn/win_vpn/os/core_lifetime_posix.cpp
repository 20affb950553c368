// Linux: the parent-death signal, armed in the child before it runs the core.
#include "win_vpn/os/core_lifetime.h"

#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

namespace talvora::os {

void endWithParent(int parent) noexcept {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(127);
    // The parent may have died between fork and prctl: then no signal will ever come, and the
    // child has been handed to another process already.
    if (::getppid() != parent) ::_exit(127);
}

}  // namespace talvora::os
