#pragma once
#include "core/app_controller.h"
#include "ui/servers_model.h"

#include <QDateTime>
#include <QObject>
#include <QtQml/qqmlregistration.h>
#include "ui/qml_result.h"

class QQmlEngine;
class QJSEngine;

// What the screens see of the AppController. The controller knows nothing of QML; this adapter
// turns its one change notification and the server list's own signals into narrow property
// signals (only what changed is re-evaluated: a ping result touches one row, the one-second tick
// only the duration) and offers the operations. Operations whose outcome a screen waits for return a task QML can
// `then`.
class QmlController : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(App)
    QML_SINGLETON

    // Connection (Home screen).
    Q_PROPERTY(int state READ state NOTIFY stateChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY stateChanged)
    // connecting while a connect runs and the state is still off; otherwise the state
    Q_PROPERTY(int shownState READ shownState NOTIFY stateChanged)
    Q_PROPERTY(QString rawState READ rawState NOTIFY rawStateChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)  // "" when there is none
    Q_PROPERTY(qint64 elapsedMs READ elapsedMs NOTIFY elapsedChanged)
    Q_PROPERTY(double upSpeed READ upSpeed NOTIFY speedChanged)
    Q_PROPERTY(double downSpeed READ downSpeed NOTIFY speedChanged)
    Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)

    // Servers.
    Q_PROPERTY(ServersModel* servers READ servers CONSTANT)
    Q_PROPERTY(SortedServers* sortedServers READ sortedServers CONSTANT)
    Q_PROPERTY(int serverCount READ serverCount NOTIFY listChanged)
    Q_PROPERTY(int selected READ selected NOTIFY selectionChanged)
    Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedName READ selectedName NOTIFY selectionChanged)
    Q_PROPERTY(QString selectedFlag READ selectedFlag NOTIFY selectionChanged)
    Q_PROPERTY(QVariant selectedPing READ selectedPing NOTIFY selectedPingChanged)  // undefined: none
    Q_PROPERTY(bool pinging READ pinging NOTIFY pingingChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY loadingChanged)

    // Subscription and provider.
    Q_PROPERTY(QString source READ source NOTIFY sourceChanged)
    Q_PROPERTY(QString title READ title NOTIFY metaChanged)
    Q_PROPERTY(QString announce READ announce NOTIFY metaChanged)  // trimmed
    Q_PROPERTY(qint64 usedBytes READ usedBytes NOTIFY metaChanged)
    Q_PROPERTY(qint64 totalBytes READ totalBytes NOTIFY metaChanged)
    Q_PROPERTY(qint64 expire READ expire NOTIFY metaChanged)
    Q_PROPERTY(QString updatedAtText READ updatedAtText NOTIFY updatedAtChanged)  // "" when never loaded

    // Settings.
    Q_PROPERTY(bool autoUpdate READ autoUpdate WRITE setAutoUpdate NOTIFY autoUpdateChanged)
    Q_PROPERTY(bool pingOnStart READ pingOnStart WRITE setPingOnStart NOTIFY pingOnStartChanged)
    // The full tunnel: the stored choice (a switch-on may be refused: fullTunnelRefusal says why),
    // whether it carries every packet now, and protection in force without a session.
    Q_PROPERTY(bool fullTunnel READ fullTunnel WRITE setFullTunnel NOTIFY fullTunnelChanged)
    Q_PROPERTY(QString fullTunnelRefusal READ fullTunnelRefusal NOTIFY fullTunnelChanged)
    Q_PROPERTY(bool tunnelProtected READ tunnelProtected NOTIFY fullTunnelChanged)
    Q_PROPERTY(bool protectionBlocked READ protectionBlocked NOTIFY fullTunnelChanged)
    Q_PROPERTY(bool fullTunnelSwitching READ fullTunnelSwitching NOTIFY fullTunnelChanged)

public:
    explicit QmlController(AppController* controller, QObject* parent = nullptr);
    ~QmlController() override;

    // The adapter a new engine's "App" singleton stands for (set before the window is loaded).
    static void setInstance(QmlController* adapter);
    static QmlController* create(QQmlEngine*, QJSEngine*);

    AppController* controller() const { return _ctl; }

    int state() const { return int(ctl().state()); }
    bool busy() const { return ctl().busy(); }
    int shownState() const;
    QString rawState() const { return ctl().rawState(); }
    QString error() const { return ctl().error().value_or(QString()); }
    qint64 elapsedMs() const { return ctl().elapsed().count(); }
    double upSpeed() const { return ctl().upSpeed(); }
    double downSpeed() const { return ctl().downSpeed(); }
    bool checking() const { return ctl().checking(); }

    ServersModel* servers() const { return _model; }
    SortedServers* sortedServers() const { return _sorted; }
    int serverCount() const { return ctl().serverList().size(); }
    int selected() const { return ctl().selected(); }
    bool hasSelection() const { return ctl().serverList().hasSelection(); }
    QString selectedName() const;
    QString selectedFlag() const;
    QVariant selectedPing() const;
    bool pinging() const { return ctl().pinging(); }
    bool loading() const { return ctl().loading(); }

    QString source() const { return ctl().source(); }
    QString title() const { return ctl().title(); }
    QString announce() const { return ctl().meta().announce.value_or(QString()).trimmed(); }
    qint64 usedBytes() const { return ctl().meta().used; }
    qint64 totalBytes() const { return ctl().meta().total; }
    qint64 expire() const { return ctl().meta().expire; }
    QString updatedAtText() const;

    bool autoUpdate() const { return ctl().autoUpdate(); }
    bool pingOnStart() const { return ctl().pingOnStart(); }
    void setAutoUpdate(bool on);
    void setPingOnStart(bool on);
    bool fullTunnel() const { return ctl().fullTunnel(); }
    QString fullTunnelRefusal() const { return ctl().fullTunnelRefusal(); }
    bool tunnelProtected() const { return ctl().tunnelProtected(); }
    bool protectionBlocked() const { return ctl().protectionBlocked(); }
    bool fullTunnelSwitching() const { return ctl().fullTunnelSwitching(); }
    void setFullTunnel(bool on);

    // ---- operations ----
    Q_INVOKABLE void toggle();
    // "Снять защиту": removes the full tunnel's protection left without a session.
    Q_INVOKABLE void releaseProtection();
    Q_INVOKABLE void select(int index);
    Q_INVOKABLE void checkSelected();
    Q_INVOKABLE QmlResult pingAll();                       // → null
    Q_INVOKABLE QmlResult bestServer();                    // → message text
    Q_INVOKABLE QmlResult refresh();                       // → message text or null (reporting mode)
    Q_INVOKABLE QmlResult addSource(const QString& text);  // → bool
    Q_INVOKABLE QmlResult clearAll();                      // → null
    Q_INVOKABLE QmlResult debugReport();                   // → report text

    // The clipboard as plain text.
    Q_INVOKABLE QString clipboardText() const;
    Q_INVOKABLE void copyText(const QString& text) const;

signals:
    void stateChanged();
    void rawStateChanged();
    void errorChanged();
    void elapsedChanged();
    void speedChanged();
    void checkingChanged();
    void listChanged();
    void selectionChanged();
    void selectedPingChanged();
    void pingingChanged();
    void loadingChanged();
    void sourceChanged();
    void metaChanged();
    void updatedAtChanged();
    void autoUpdateChanged();
    void pingOnStartChanged();
    void fullTunnelChanged();

private:
    // Every read goes through a const controller: a read never copies a shared list.
    const AppController& ctl() const { return *_ctl; }
    void onChanged();
    void onPingStored(int index);
    void onSelectionMoved();
    void onListReplaced();
    void checkSelectedPing();

    // What the screens saw last of the values that only changed() announces, to tell which
    // properties a change touched. The server list announces its own changes.
    struct Seen {
        int state = 0;
        bool busy = false;
        QString rawState;
        std::optional<QString> error;
        qint64 elapsedSeconds = 0;
        double up = 0, down = 0;
        bool loading = false;
        std::optional<int> selectedPing;
        QString source;
        SubMeta meta;
        std::optional<QDateTime> updatedAt;
        bool autoUpdate = true, pingOnStart = true;
        // Everything fullTunnelChanged() announces, compared and kept as one.
        struct FullTunnel {
            bool on = false, isProtected = false, blocked = false, switching = false;
            QString refusal;
            bool operator==(const FullTunnel&) const = default;
        } fullTunnel;
    };
    std::optional<int> currentSelectedPing() const;

    AppController* _ctl;
    ServersModel* _model;
    SortedServers* _sorted;
    Seen _seen;
};
