#pragma once
// The full-tunnel bridge: the native plugin loaded in this process, spoken to over its method
// channel "nimbrel" and its status stream "nimbrel/status". Every packet of the machine goes
// through the connection, and the plugin's leak protection blocks everything else while its
// session runs or recovers.
#include "base/vpn_bridge.h"
#include "plugin_host/standard_codec.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>

namespace plugin_host {
class Host;
}  // namespace plugin_host

class PluginBridge final : public VpnBridge {
public:
    static constexpr const char* kChannel = "nimbrel";
    static constexpr const char* kStatusChannel = "nimbrel/status";

    // `host` serves the plugin on this (the main) thread and outlives the bridge; null when the
    // plugin could not be loaded: every call then fails with a clear error.
    PluginBridge(plugin_host::Host* host, Listener listener);
    ~PluginBridge() override;

    // The configuration the full tunnel takes: the app's own, reduced to its one SOCKS inbound
    // (the tunnel carries the machine's packets into it; nothing else listens). Throws AppError
    // when the text is no configuration with such an inbound.
    static QString tunnelConfig(const QString& config);
    // One event of the status stream ([seconds, up/s, down/s, up, down, state]) as the controller
    // reads the app's own bridge; `starting`: a start of ours is under way, so protection without
    // a session is that start's, not a blocked network. None for an event of another shape.
    static std::optional<WinStatus> statusOf(const plugin_host::EncodableValue& event, bool starting);

    QCoro::Task<void> initializeVless(QString providerBundleIdentifier = {}, QString groupIdentifier = {},
                                      QString keychainAccessGroup = {}) override;
    QCoro::Task<void> startVless(QString config, QString remark = {}, QStringList blockedApps = {}) override;
    QCoro::Task<void> stopVless() override;
    QCoro::Task<int> getConnectedServerDelay() override;
    // A configuration's delay measured by the plugin without a session; -1 when it cannot.
    QCoro::Task<int> getServerDelay(QString config, QString url);
    QCoro::Task<QString> getCoreVersion() override;
    QCoro::Task<QString> getProviderDebugSnapshot() override;
    QCoro::Task<bool> requestPermission() override;
    QString logTail() const override;
    bool fullTunnel() const override { return true; }
    QCoro::Task<QString> tunnelDiagnostics() override { return getProviderDebugSnapshot(); }

private:
    // One method call; throws AppError when the plugin is not there or answers with an error.
    QCoro::Task<plugin_host::Envelope> call(QString method, plugin_host::EncodableValue arguments);
    void listen();
    void onEvent(const plugin_host::EncodableValue& event);
    void note(const QString& line);

    plugin_host::Host* _host;
    Listener _listener;
    bool _listening = false;
    int _starts = 0;  // starts of ours under way
    QStringList _lines;
    // Ends with the bridge: answers and events that arrive later find it gone.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

namespace tunnel_vpn_detail {
// Tells an awaiting call that the plugin's answer has arrived.
class Answer : public QObject {
    Q_OBJECT
signals:
    void arrived();
};
}  // namespace tunnel_vpn_detail
