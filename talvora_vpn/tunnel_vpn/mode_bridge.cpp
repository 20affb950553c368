/*
 * Holds two bridges at once and sends the ordinary connection calls to the one chosen by _full,
 * while initialisation and the store go to both. The choice is read when a call begins, so
 * changing it between a start and its stop would send the stop to the other bridge. Statuses come
 * back through two filters that share the single listener; releasing protection and checking
 * permission for the full tunnel go to the tunnel in either mode.
 */
#include "tunnel_vpn/mode_bridge.h"

#include "tunnel_vpn/plugin_bridge.h"
#include "win_vpn/default_bridge.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

ModeBridge::ModeBridge(Listener listener, const Factory& proxy, const Factory& tunnel, Options options)
    : _listener(std::move(listener)), _options(std::move(options)) {
    _proxy = proxy([this](const WinStatus& s) {
        if (!_full && _listener) _listener(s);
    });
    _tunnel = tunnel([this](const WinStatus& s) {
        // The flag is updated before the filter is applied, so it stays right in both modes. In
        // proxy mode a blocked status passes, and so does the first one after it, which tells the
        // listener that the block has ended; the next unblocked one is held back.
        const bool wasBlocked = std::exchange(_tunnelBlocked, s.blocked);
        if ((_full || s.blocked || wasBlocked) && _listener) _listener(s);
    });
}

// Members are destroyed in reverse order of declaration, so both bridges go before the _listener
// their callbacks use.
ModeBridge::~ModeBridge() = default;

QStringList ModeBridge::defaultTunnelPrograms() {
#ifdef Q_OS_WIN
    return {QStringLiteral("xray.exe"), QStringLiteral("tun2socks.exe"), QStringLiteral("wintun.dll")};
#else
    return {QStringLiteral("xray"), QStringLiteral("tun2socks")};
#endif
}

QCoro::Task<void> ModeBridge::initializeVless(QString providerBundleIdentifier, QString groupIdentifier,
                                              QString keychainAccessGroup) {
    // Both: the app's bridge puts back a proxy a crash left behind, the tunnel tells of filters
    // a crash left in force.
    std::exception_ptr failure;
    try {
        co_await _proxy->initializeVless(providerBundleIdentifier, groupIdentifier, keychainAccessGroup);
    } catch (...) {
        // Kept for later so that the tunnel is initialised even when the proxy fails; a co_await
        // is not allowed inside a catch block.
        failure = std::current_exception();
    }
    try {
        co_await _tunnel->initializeVless(providerBundleIdentifier, groupIdentifier, keychainAccessGroup);
    } catch (...) {
        // Without the plugin the proxy mode still works; a tunnel start says what is missing.
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> ModeBridge::startVless(QString config, QString remark, QStringList blockedApps) {
    co_await active().startVless(std::move(config), std::move(remark), std::move(blockedApps));
}

QCoro::Task<void> ModeBridge::stopVless() { co_await active().stopVless(); }

QCoro::Task<int> ModeBridge::getConnectedServerDelay() { co_return co_await active().getConnectedServerDelay(); }

QCoro::Task<QString> ModeBridge::getCoreVersion() { co_return co_await active().getCoreVersion(); }

QCoro::Task<QString> ModeBridge::getProviderDebugSnapshot() { co_return co_await active().getProviderDebugSnapshot(); }

QCoro::Task<bool> ModeBridge::requestPermission() { co_return co_await active().requestPermission(); }

QString ModeBridge::logTail() const { return active().logTail(); }

void ModeBridge::useStore(KV* store) {
    _proxy->useStore(store);
    _tunnel->useStore(store);
}

// Returns no value when the tunnel may be used, otherwise the text to show. Files are checked
// first, since that needs no plugin.
QCoro::Task<std::optional<QString>> ModeBridge::fullTunnelRefusal() {
    const QDir dir(_options.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : _options.appDir);
    for (const QString& program : _options.tunnelPrograms) {
        // A folder does not count as found. This matters where the program is called "xray", the
        // same name as the folder searched second.
        const bool found = QFileInfo(dir.filePath(program)).isFile() ||
                           QFileInfo(dir.filePath(QStringLiteral("xray/") + program)).isFile();
        if (!found) co_return QStringLiteral("Не найдена программа туннеля: ") + program;
    }
    bool permitted = false;
    try {
        permitted = co_await _tunnel->requestPermission();
    } catch (...) {
        co_return QStringLiteral("Модуль полного туннеля не загружен");
    }
    if (!permitted)
        co_return QStringLiteral("Нужны права администратора: запустите Talvora-VPN от имени администратора");
    co_return std::nullopt;
}

QCoro::Task<void> ModeBridge::releaseProtection() {
    // The tunnel's stop ends its session and removes its filters, whichever mode is chosen.
    co_await _tunnel->stopVless();
}

QCoro::Task<QString> ModeBridge::tunnelDiagnostics() {
    if (!_full) co_return QString();
    co_return co_await _tunnel->tunnelDiagnostics();
}

// The plugin bridge keeps the plain host pointer, so a host that is not null must outlive the
// returned bridge.
std::unique_ptr<VpnBridge> makeModeBridge(plugin_host::Host* host, VpnBridge::Listener listener) {
    return std::make_unique<ModeBridge>(std::move(listener), makeDefaultBridge, [host](VpnBridge::Listener tunnelListener) {
        return std::make_unique<PluginBridge>(host, std::move(tunnelListener));
    });
}
