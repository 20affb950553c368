/*
 * Builds a WinVless as the bridge, handing it the caller's listener.
 */
#include "win_vpn/default_bridge.h"

#include "win_vpn/win_vless.h"

std::unique_ptr<VpnBridge> makeDefaultBridge(VpnBridge::Listener listener) {
    return std::make_unique<WinVless>(std::move(listener));
}
