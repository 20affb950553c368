#pragma once
// The bridge of this platform's build: the Xray core bridge.
#include "base/vpn_bridge.h"

#include <memory>

std::unique_ptr<VpnBridge> makeDefaultBridge(VpnBridge::Listener listener);
