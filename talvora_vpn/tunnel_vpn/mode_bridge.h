#pragma once
// The app's connection in the mode the person chose: the app's own bridge (the core and the
// per-user proxy) by default, or the full tunnel of the native plugin. Only one of them ever
// holds the proxy or the core's ports: the mode changes only while both are stopped.
#include "base/vpn_bridge.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class ModeBridge final : public VpnBridge {
public:
    struct Options {
        // The folder where the tunnel's programs are bundled; empty: the running program's folder.
        QString appDir;
        // The programs the tunnel runs, looked for in that folder (or its "xray" folder).
        QStringList tunnelPrograms = defaultTunnelPrograms();
    };
    // Either bridge's statuses reach the listener only while its mode is chosen; the tunnel's
    // report of protection without a session always does (it must never go unseen).
    using Factory = std::function<std::unique_ptr<VpnBridge>(Listener)>;
    ModeBridge(Listener listener, const Factory& proxy, const Factory& tunnel, Options options);
    ModeBridge(Listener listener, const Factory& proxy, const Factory& tunnel)
        : ModeBridge(std::move(listener), proxy, tunnel, Options{}) {}
    ~ModeBridge() override;

    static QStringList defaultTunnelPrograms();

    QCoro::Task<void> initializeVless(QString providerBundleIdentifier = {}, QString groupIdentifier = {},
                                      QString keychainAccessGroup = {}) override;
    QCoro::Task<void> startVless(QString config, QString remark = {}, QStringList blockedApps = {}) override;
    QCoro::Task<void> stopVless() override;
    QCoro::Task<int> getConnectedServerDelay() override;
    QCoro::Task<QString> getCoreVersion() override;
    QCoro::Task<QString> getProviderDebugSnapshot() override;
    QCoro::Task<bool> requestPermission() override;
    QString logTail() const override;
    void useStore(KV* store) override;

    QCoro::Task<std::optional<QString>> fullTunnelRefusal() override;
    void setFullTunnel(bool on) override { _full = on; }
    bool fullTunnel() const override { return _full; }
    QCoro::Task<void> releaseProtection() override;
    QCoro::Task<QString> tunnelDiagnostics() override;

private:
    VpnBridge& active() const { return _full ? *_tunnel : *_proxy; }

    Listener _listener;
    Options _options;
    bool _full = false;
    bool _tunnelBlocked = false;  // the tunnel's last status told of protection without a session
    std::unique_ptr<VpnBridge> _proxy;
    std::unique_ptr<VpnBridge> _tunnel;
};

namespace plugin_host {
class Host;
}

// The app's bridge: its own core bridge for the proxy mode and the plugin served by `host` (null
// when it could not be loaded) for the full tunnel.
std::unique_ptr<VpnBridge> makeModeBridge(plugin_host::Host* host, VpnBridge::Listener listener);
