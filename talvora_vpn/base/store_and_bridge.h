#pragma once
// The app's store and its connection bridge, held together in this order: the bridge writes to
// the store until it is gone (a proxy restore after the core's own exit may still be finishing
// while the bridge goes), so the store is declared first and ends last.
#include "base/kv.h"
#include "base/vpn_bridge.h"

#include <memory>

class StoreAndBridge {
public:
    // Null until the store is open, and for good when no store could be opened.
    KV* store() const { return _store.get(); }
    // Null until the controller starts.
    VpnBridge* bridge() const { return _bridge.get(); }

    void setBridge(std::unique_ptr<VpnBridge> bridge) { _bridge = std::move(bridge); }
    // Keeps the opened store (or none) and hands it to the bridge.
    void setStore(std::unique_ptr<KV> store) {
        _store = std::move(store);
        if (_store && _bridge) _bridge->useStore(_store.get());
    }

private:
    std::unique_ptr<KV> _store;
    std::unique_ptr<VpnBridge> _bridge;
};
