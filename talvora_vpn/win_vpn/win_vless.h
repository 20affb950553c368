#pragma once
// The app's bridge to the Xray proxy core: builds the core configuration from a share link,
// runs the core as a child process, points the per-user proxy at it and reports each step.
#include "base/vpn_bridge.h"
#include "win_vpn/os/core_lifetime.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>

class KV;

// The user's proxy values as "reg query" printed them before the app pointed the proxy at the
// core (none: the value did not exist).
struct SavedProxy {
    std::optional<QString> enable, server, override_;
    bool operator==(const SavedProxy&) const = default;
};

// The result of WinVless::parse.
struct WinParsed {
    QString remark;  // the server's display name from the link
    QString config;  // the core configuration, compact JSON
};

namespace win_vpn_detail {
// Carries the bridge's event-loop connections (so they end with the bridge) and tells waiters
// that a background proxy restore has finished.
class BridgeEvents : public QObject {
    Q_OBJECT
signals:
    void backgroundDone();
};
}  // namespace win_vpn_detail

class WinVless final : public VpnBridge {
public:
    // The local inbounds of every configuration this bridge writes.
    static constexpr quint16 kSocksPort = 29808;
    static constexpr quint16 kHttpPort = 29809;
    static constexpr const char* kProxyAddress = "127.0.0.1:29809";
    static constexpr const char* kInternetSettingsKey =
        "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    static const QString kBypassList;

    struct Options {
        // The folder where the app's executable lives (the core and, off Windows, the stand-in
        // programs are found there). Empty: the running program's folder.
        QString appDir;
    };

    explicit WinVless(Listener listener, Options options = {});
    ~WinVless() override;

    // ---- configuration builder ----
    // Fails with AppError for unsupported schemes and unreadable links.
    static WinParsed parse(const QString& link);
    static nlohmann::ordered_json _stream(const QString& address, const QString& network,
                                          const QMap<QString, QString>& params, const QString& security);

    // ---- bridge interface ----
    QCoro::Task<void> initializeVless(QString providerBundleIdentifier = {}, QString groupIdentifier = {},
                                      QString keychainAccessGroup = {}) override;
    QCoro::Task<void> startVless(QString config, QString remark = {}, QStringList blockedApps = {}) override;
    QCoro::Task<void> stopVless() override;
    QCoro::Task<int> getConnectedServerDelay() override;
    QCoro::Task<QString> getCoreVersion() override;
    QCoro::Task<QString> getProviderDebugSnapshot() override;
    QCoro::Task<bool> requestPermission() override;
    QString logTail() const override;
    void useStore(KV* store) override { _store = store; }

    // Store key of the user's proxy values kept while the proxy points at the core.
    static constexpr const char* kSavedProxyKey = "savedProxy";
    // Its text form; None for text that is not such an object (the stored text is outside input).
    static QString _savedProxyText(const SavedProxy& saved);
    static std::optional<SavedProxy> _readSavedProxy(const QString& text);

private:
    // Tests drive the pieces below one by one.
    friend class WinVlessTestAccess;

    std::optional<QString> _findXray() const;
    QString configPath() const;
    // The folder under which "TalvoraVPN" holds the configuration.
    static QString configBase();
    // Ends every process named "xray" that listens on the two local ports.
    QCoro::Task<void> _freePorts();

    // System proxy through the registry tool.
    QCoro::Task<std::optional<QString>> _regGet(QString name);
    QCoro::Task<void> _regSet(QString name, QString type, QString data);
    QCoro::Task<void> _setProxy();
    QCoro::Task<void> _restoreProxy();
    QCoro::Task<void> _cleanupStaleProxy();

    // The user's values are also kept in the app's store while the proxy points at the core, so
    // that the start after a crash can put them back. One text value holding a JSON object.
    std::optional<SavedProxy> _storedProxy() const;

    // Completes once no proxy restore started by the core's own exit is still running.
    QCoro::Task<void> backgroundSettled();

    struct Core {
        QPointer<QProcess> process;
        bool exited = false;
    };

    void _emit(const QString& state);
    void _collect(const QByteArray& chunk);
    void _onCoreExit(const std::shared_ptr<Core>& core);
    QCoro::Task<void> _restoreInBackground();
    QString appDir() const;
    QString regProgram() const;
    // Runs the registry tool; throws AppError when it cannot be run at all.
    QCoro::Task<std::pair<int, QByteArray>> _runReg(QStringList args);
    // Writes the saved values back over the app's own proxy (steps shared by the restore after a
    // stop and the start-up clean-up).
    QCoro::Task<void> _putBack(SavedProxy saved);
    QCoro::Task<void> _rememberProxy(SavedProxy saved);
    QCoro::Task<void> _forgetProxy();

    Listener _listener;
    Options _options;
    std::unique_ptr<win_vpn_detail::BridgeEvents> _events;
    std::shared_ptr<Core> _proc;
    QList<QPointer<QProcess>> _finishedProcesses;
    bool _stopping = false;
    QStringList _lines;
    std::optional<QString> _prevEnable, _prevServer, _prevOverride;
    KV* _store = nullptr;
#ifdef Q_OS_WIN
    std::unique_ptr<talvora::os::KillOnCloseJob> _coreJob;  // every core of this bridge runs in it
#endif
    int _backgroundRuns = 0;
};
