/*
 * Gives callers off Windows an empty function, so they need no platform test.
 */
#include "win_vpn/os/proxy_notify.h"

namespace talvora::os {

void notifyProxySettingsChanged() {}

}  // namespace talvora::os
