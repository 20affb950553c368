#pragma once
#include "base/kv.h"
#include "base/store_and_bridge.h"
#include "base/task_owner.h"
#include "base/vpn_bridge.h"
#include "base/vpn_state.h"
#include "core/connection_control.h"
#include "core/diagnostics_report.h"
#include "core/event_log.h"
#include "core/latency.h"
#include "core/server_list.h"
#include "core/subscription_loader.h"
#include "subscriptions/server_link.h"
#include "subscriptions/sub_meta.h"
#include "subscriptions/subscription_client.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <chrono>
#include <functional>
#include <optional>

struct AppControllerOptions {
    // Creates the connection bridge (TalvoraApp gives the platform's own when none is named).
    VpnBridgeFactory bridgeFactory;
    KVOptions kvOptions;
    // The operating system's version text sent to subscription servers; default asks the platform.
    std::function<QString()> osVersion;
};

// The app's one state holder, composed of its parts: the server list, the event log, connection
// control, latency, the subscription loader and the report. The screens read it through const
// accessors and call its operations; every operation that changes what they read ends with
// changed().
class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)

public:
    using Options = AppControllerOptions;

    explicit AppController(Options options = {}, QObject* parent = nullptr);
    ~AppController() override;

    // ---- what the screens read ----
    bool bypassRu() const { return _bypassRu; }
    bool autoUpdate() const { return _autoUpdate; }
    bool pingOnStart() const { return _pingOnStart; }
    // The person's choice of the full tunnel (stored; off by default).
    bool fullTunnel() const { return _fullTunnel; }
    // Why the full tunnel was refused at the last attempt to switch it on; empty otherwise.
    const QString& fullTunnelRefusal() const { return _fullTunnelRefusal; }
    // The full tunnel carries every packet right now.
    bool tunnelProtected() const { return _fullTunnel && _connection.state() == VpnState::on && !_connection.blocked(); }
    // A change of the full-tunnel choice is under way (checking, or reconnecting in the new mode).
    bool fullTunnelSwitching() const { return _switchingMode; }
    // Leak protection is in force without a working session: the network is blocked.
    bool protectionBlocked() const { return _connection.blocked(); }
    VpnState state() const { return _connection.state(); }
    bool busy() const { return _connection.busy(); }
    const std::optional<QDateTime>& connectedAt() const { return _connection.connectedAt(); }
    const QString& rawState() const { return _connection.rawState(); }
    const std::optional<QString>& error() const { return _connection.error(); }
    double upSpeed() const { return _connection.upSpeed(); }
    double downSpeed() const { return _connection.downSpeed(); }
    std::chrono::milliseconds elapsed() const { return _connection.elapsed(); }
    const QString& source() const { return _subs.source(); }
    const SubMeta& meta() const { return _subs.meta(); }
    const std::optional<QDateTime>& updatedAt() const { return _subs.updatedAt(); }
    bool loading() const { return _subs.loading(); }
    const ServerList& serverList() const { return _list; }
    const QList<ServerLink>& servers() const { return _list.servers(); }
    int selected() const { return _list.selected(); }
    const QMap<int, int>& pings() const { return _list.pings(); }
    bool pinging() const { return _list.pinging(); }
    bool checking() const { return _list.checking(); }
    const QStringList& events() const { return _log.lines(); }
    QString title() const;
    KV* store() const { return _backends.store(); }
    // The controller's background tasks; their life ends with dispose().
    TaskOwner& tasks() { return _tasks; }

    // ---- start-up and lifecycle ----
    QCoro::Task<void> init();
    // Stops the core (restoring the system proxy); never fails.
    QCoro::Task<void> shutdown();
    // Cancels what still runs in the background (never waits for it) and stops the timers.
    void dispose();
    QCoro::Task<void> setAutoUpdate(bool value);
    QCoro::Task<void> setPingOnStart(bool value);
    // Switches the full tunnel on or off; a connection that is on reconnects in the new mode.
    // Switching on is refused, with the reason kept for the screen, where the full tunnel cannot
    // run (no administrator rights, a bundled program missing).
    QCoro::Task<void> setFullTunnel(bool on);
    // "Снять защиту": stops the tunnel's leftovers and removes its filters.
    QCoro::Task<void> releaseProtection();

    // ---- subscriptions ----
    QCoro::Task<std::optional<QString>> refresh(bool silent = false);
    QCoro::Task<bool> addSource(QString text);
    QCoro::Task<void> clearAll();

    // ---- connection control ----
    // The power button: connects the selected server, or stops the running connection.
    QCoro::Task<void> toggle();
    // Selects a server; while on, switches the connection to it in the background.
    void select(int index);

    // ---- latency ----
    // Measures every server at once; completes when all values are in.
    QCoro::Task<void> pingAll();
    // Measures the selected server.
    QCoro::Task<void> checkSelected();
    // Measures everything and selects the fastest server; answers the message for the user.
    QCoro::Task<QString> bestServer();

    // ---- diagnostics ----
    // The copyable diagnostics report; never fails, ready within about 6 s.
    QCoro::Task<QString> debugReport();

signals:
    // The one change notification: every change of what the screens read ends with it.
    void changed();

private:
    void notify() { emit changed(); }

    Options _options;
    bool _bypassRu = true;
    bool _autoUpdate = true;
    bool _pingOnStart = true;
    bool _fullTunnel = false;
    QString _fullTunnelRefusal;
    bool _switchingMode = false;
    EventLog _log;
    ServerList _list;
    TaskOwner _tasks;
    // Before the bridge: the bridge's status listener reaches it until the bridge is gone.
    ConnectionControl _connection;
    StoreAndBridge _backends;
    SubscriptionClient _client;
    SubscriptionLoader _subs;
    Latency _latency;
    DiagnosticsReport _report;

    friend class AppControllerTestAccess;
};
