#pragma once
// Connection control: the power button, the server choice with the switch while connected, the
// state the bridge's statuses map to, and the direct-routing rules added to a core configuration.
#include "base/task_owner.h"
#include "base/vpn_bridge.h"
#include "base/vpn_state.h"

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

class EventLog;
class QTimer;
class ServerList;
class StoreAndBridge;

class ConnectionControl : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        // Every change of what this part shows ends with it.
        std::function<void()> notify;
        // Whether the direct-routing rule is added to a connection.
        std::function<bool()> bypassRu;
        // Measures the list again; runs after a switch.
        std::function<QCoro::Task<void>()> pingAll;
    };

    ConnectionControl(StoreAndBridge& backends, ServerList& list, EventLog& log, TaskOwner& tasks, Hooks hooks,
                      QObject* parent = nullptr);
    ~ConnectionControl() override;

    VpnState state() const { return _state; }
    // A connect runs.
    bool busy() const { return _busy; }
    const std::optional<QDateTime>& connectedAt() const { return _connectedAt; }
    // The bridge's last status text (its name when it has none).
    const QString& rawState() const { return _rawState; }
    // The message line under the power button; subscription operations use it as well.
    const std::optional<QString>& error() const { return _error; }
    void setError(std::optional<QString> error) { _error = std::move(error); }
    // Leak protection is in force without a working session (the network is blocked).
    bool blocked() const { return _blocked; }
    double upSpeed() const { return _upSpeed; }
    double downSpeed() const { return _downSpeed; }
    std::chrono::milliseconds elapsed() const;

    // The power button: connects the selected server, or stops the running connection.
    QCoro::Task<void> toggle();
    // Selects a server; while on, switches the connection to it in the background.
    void select(int index);
    // Runs `between` with the connection stopped; a connection that was on or connecting
    // connects again afterwards (the mode of the connection changes this way).
    QCoro::Task<void> whileStopped(std::function<void()> between);
    // Removes leak protection left without a session; the network opens again.
    QCoro::Task<void> releaseProtection();

    // The bridge's status listener.
    void _onStatus(const WinStatus& status);
    // Start-up: the bridge's one-time initialization, then whether a core already serves.
    QCoro::Task<void> _syncState();
    // Looks every few seconds, while off and idle, whether a core serves (started elsewhere).
    void startPolling();
    // Stops every timer (the controller is being disposed).
    void stopTimers();

    // The core configuration with the direct-routing rule added; the input itself when it is
    // not a JSON object.
    static QString _withDirectRules(const QString& config);
    // The direct-routing rule list: the three zones, then the service domains of the build.
    static QStringList directRuleList();
    static VpnState _mapState(const QString& raw, const QString& name);

private:
    QCoro::Task<void> _reconnect(std::function<void()> between = {});
    QCoro::Task<void> _confirmOff();
    QCoro::Task<void> _ensureInit();
    void _setOn();
    void _setOff();
    QCoro::Task<void> _probe();
    QCoro::Task<int> _probeMs();
    QCoro::Task<bool> _snapshotConnected();
    void notify() { _hooks.notify(); }

    StoreAndBridge& _backends;
    ServerList& _list;
    EventLog& _log;
    TaskOwner& _tasks;
    Hooks _hooks;

    VpnState _state = VpnState::off;
    bool _busy = false;
    std::optional<QDateTime> _connectedAt;
    QString _rawState;
    std::optional<QString> _error;
    double _upSpeed = 0;
    double _downSpeed = 0;

    bool _inited = false;
    QTimer* _ticker = nullptr;
    QTimer* _poll = nullptr;
    QTimer* _grace = nullptr;
    bool _userStop = false;
    bool _switching = false;
    bool _blocked = false;

    friend class AppControllerTestAccess;
};
