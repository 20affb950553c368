#pragma once
#include "base/kv.h"
#include "base/task_owner.h"
#include "base/vpn_bridge.h"
#include "base/vpn_state.h"
#include "core/diagnostics_report.h"
#include "core/latency.h"
#include "subscriptions/server_link.h"
#include "subscriptions/sub_meta.h"
#include "subscriptions/subscription_loader.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTimer>
#include <QCoroTask>
#include <chrono>
#include <memory>
#include <optional>

struct AppControllerOptions {
    // Creates the connection bridge; the default makes the Xray bridge of this platform.
    VpnBridgeFactory bridgeFactory;
    KVOptions kvOptions;
    // The operating system's version text sent to subscription servers; default asks the platform.
    std::function<QString()> osVersion;
};

// The app's one state holder. Every operation that changes an observable field ends with
// changed(); the screens read the fields and call the public operations, never writing fields.
class AppController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title NOTIFY changed)

public:
    using Options = AppControllerOptions;

    explicit AppController(Options options = {}, QObject* parent = nullptr);
    ~AppController() override;

    // ---- observable fields (read-only for the screens) ----
    bool bypassRu = true;
    bool busy = false;
    std::optional<QDateTime> connectedAt;
    QString source;
    QList<ServerLink> servers;
    int selected = 0;
    SubMeta meta;
    std::optional<QDateTime> updatedAt;
    QMap<int, int> pings;
    bool pinging = false;
    bool checking = false;
    bool loading = false;
    std::optional<QString> error;
    bool autoUpdate = true;
    bool pingOnStart = true;
    QStringList events;
    QString rawState;
    VpnState state = VpnState::off;
    double upSpeed = 0;
    double downSpeed = 0;

    // ---- getters ----
    QString title() const;
    std::chrono::milliseconds elapsed() const;
    VpnBridge* bridge() const { return _vless.get(); }
    KV* store() const { return _kv.get(); }
    // The controller's background tasks; their life ends with dispose().
    TaskOwner& tasks() { return _tasks; }

    // ---- start-up and lifecycle ----
    QCoro::Task<void> init();
    QCoro::Task<void> shutdown();
    // Cancels what still runs in the background (never waits for it) and stops the timers.
    void dispose();
    QCoro::Task<void> setAutoUpdate(bool value);
    QCoro::Task<void> setPingOnStart(bool value);

    // ---- subscriptions ----
    QCoro::Task<std::optional<QString>> refresh(bool silent = false);
    QCoro::Task<bool> addSource(QString text);
    QCoro::Task<void> clearAll();
    QString hwid();

    // ---- connection control ----
    // The power button: connects the selected server, or stops the running connection.
    QCoro::Task<void> toggle();
    // Selects a server; while on, switches the connection to it in the background.
    void select(int index);
    QCoro::Task<void> _reconnect();
    QCoro::Task<void> _confirmOff();
    // The core configuration with the direct-routing rule added; the input itself when it is
    // not a JSON object.
    static QString _withDirectRules(const QString& config);
    // The direct-routing rule list: the three zones, then the service domains of the build.
    static QStringList directRuleList();

    // ---- latency ----
    // Measures every server at once; completes when all values are in.
    QCoro::Task<void> pingAll();
    // Measures the selected server.
    QCoro::Task<void> checkSelected();
    // Measures everything and selects the fastest server; answers the message for the user.
    QCoro::Task<QString> bestServer();
    QCoro::Task<void> _pingOne(int index);
    // TCP connect time in whole milliseconds, or -1.
    static QCoro::Task<int> _tcpPing(QString host, int port);

    // ---- diagnostics ----
    // The copyable diagnostics report; never fails, ready within about 6 s.
    QCoro::Task<QString> debugReport();

    // ---- connection state ----
    void _onStatus(const WinStatus& status);
    static VpnState _mapState(const QString& raw, const QString& name);
    void _setOn();
    void _setOff();
    QCoro::Task<void> _probe();
    QCoro::Task<int> _probeMs();
    QCoro::Task<bool> _snapshotConnected();

    // ---- internals used across the controller's parts ----
    QCoro::Task<void> _ensureInit();
    QCoro::Task<void> _syncState();
    QList<ServerLink> _extract(const QString& text) const;
    static QList<ServerLink> _withRelays(const QList<ServerLink>& list);
    static QStringList _subCandidates(const QString& url);
    QList<std::pair<QByteArray, QByteArray>> _subHeaders();
    QCoro::Task<SubResponse> _getSub(QString url);
    QCoro::Task<void> _load(QString text, bool keepSelection);
    void _ev(const QString& note);          // timed note, log kept at 120 lines
    void _logInit(const QString& message);  // start-up line, no trimming
    void _logRaw(const QString& line);      // as given, no trimming
    void notify() { emit changed(); }

    static QString timeStamp(const QDateTime& t = QDateTime::currentDateTime());
    static QString _clean(const QString& errorText);

signals:
    // The one change notification: every change of an observable field ends with it.
    void changed();
    // Narrow notifications beside changed(), for views that redraw only what moved.
    void stateChanged();         // state, busy, rawState, error or the speeds
    void serversReplaced();      // servers (and with them pings and selected) replaced
    void selectedChanged();      // selected
    void pingStored(int index);  // pings[index] stored
    void elapsedTick();          // one second passed while on

private:
    Options _options;
    // The store before the bridge: the bridge writes to the store until it is gone (a proxy
    // restore after the core's own exit may still be finishing while the bridge goes).
    std::unique_ptr<KV> _kv;
    std::unique_ptr<VpnBridge> _vless;
    bool _inited = false;
    QTimer* _ticker = nullptr;
    QTimer* _poll = nullptr;
    QTimer* _grace = nullptr;
    bool _userStop = false;
    bool _switching = false;
    TaskOwner _tasks;
    Latency _latency{*this};
    DiagnosticsReport _report{*this};
    SubscriptionLoader _subs{*this, _options.osVersion};

    friend class AppControllerTestAccess;
};
