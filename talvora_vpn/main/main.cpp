#include "base/open_file_limit.h"
#include "main/talvora_app.h"
#include "plugin_host/qt/qt_plugin_host.h"
#include "tunnel_vpn/mode_bridge.h"
#include "ui/ui_probe.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char* argv[]) {
    // A latency measurement holds one connection per server at the same time.
    raiseOpenFileLimit();
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    QGuiApplication qtApp(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Talvora-VPN"));
    QGuiApplication::setOrganizationName(QStringLiteral("Talvora"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    // The native plugin registers itself before the app starts; without it the app still runs.
    plugin_host::QtPluginHost pluginHost;
    QString pluginError;
    const bool pluginLoaded = pluginHost.loadPlugin(plugin_host::QtPluginHost::defaultPluginPath(), &pluginError);
    if (!pluginLoaded) qWarning("Native plugin not loaded: %s", qPrintable(pluginError));

    // The connection runs through the app's own bridge, or through the plugin's full tunnel
    // when the person chose it.
    AppController::Options options;
    plugin_host::Host* host = pluginLoaded ? &pluginHost.host() : nullptr;
    options.bridgeFactory = [host](VpnBridge::Listener listener) { return makeModeBridge(host, std::move(listener)); };

    QQmlApplicationEngine engine;
    TalvoraApp app(std::move(options));
    if (!app.show(engine)) return 1;
    UiProbe::startIfAsked(engine, &app);
    return QGuiApplication::exec();
}
