#include "base/vpn_bridge.h"
#include "win_vless.h"

std::unique_ptr<VpnBridge> makeDefaultBridge(VpnBridge::Listener listener) {
    return std::make_unique<WinVless>(std::move(listener));
}
