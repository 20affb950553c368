#pragma once
#include <QString>
#include <QStringList>
#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>

class KV;

// One status event of the connection bridge.
struct WinStatus {
    struct ConnectionState {
        QString name;  // the state in lower case
    };
    QString state;  // "CONNECTING", "CONNECTED" or "DISCONNECTED"
    ConnectionState connectionState;
    double uploadSpeed = 0;    // bytes per second
    double downloadSpeed = 0;  // bytes per second
    // Leak protection is in force without a working session: the machine has no network until
    // a connect succeeds or the protection is removed on purpose.
    bool blocked = false;

    static WinStatus of(const QString& state) { return WinStatus{state, {state.toLower()}, 0, 0, false}; }
};

// The controller's connection back end. WinVless implements it with the Xray core; tests use fakes.
// Operations fail by throwing AppError (or another std::exception) from the coroutine.
class VpnBridge {
public:
    using Listener = std::function<void(const WinStatus&)>;
    virtual ~VpnBridge() = default;

    virtual QCoro::Task<void> initializeVless(QString providerBundleIdentifier = {}, QString groupIdentifier = {},
                                              QString keychainAccessGroup = {}) = 0;
    virtual QCoro::Task<void> startVless(QString config, QString remark = {}, QStringList blockedApps = {}) = 0;
    virtual QCoro::Task<void> stopVless() = 0;
    virtual QCoro::Task<int> getConnectedServerDelay() = 0;
    virtual QCoro::Task<QString> getCoreVersion() = 0;
    virtual QCoro::Task<QString> getProviderDebugSnapshot() = 0;
    virtual QCoro::Task<bool> requestPermission() = 0;
    virtual QString logTail() const = 0;

    // The app's store, once it is open: what the bridge must find again after a crash (the
    // user's own proxy settings) is kept there. Never called when the app runs without a store.
    // The store outlives the bridge.
    virtual void useStore(KV* store) { (void)store; }

    // ---- full tunnel: every packet through the connection, everything else blocked ----
    // Why the full tunnel cannot be used here (no rights, a program missing); none when it can.
    virtual QCoro::Task<std::optional<QString>> fullTunnelRefusal() {
        co_return QStringLiteral("Весь трафик через VPN недоступен в этой сборке");
    }
    // The mode of the next start. The caller stops a running connection before switching.
    virtual void setFullTunnel(bool on) { (void)on; }
    virtual bool fullTunnel() const { return false; }
    // Removes leak protection that is in force without a session (an explicit stop).
    virtual QCoro::Task<void> releaseProtection() { co_return; }
    // The tunnel's own diagnostics log; empty outside full-tunnel mode.
    virtual QCoro::Task<QString> tunnelDiagnostics() { co_return QString(); }
};

// Creates the bridge for a controller, wiring the controller's status listener.
using VpnBridgeFactory = std::function<std::unique_ptr<VpnBridge>(VpnBridge::Listener)>;
