#include "base/open_file_limit.h"
#include "main/talvora_app.h"
#include "plugin_host/qt/qt_plugin_host.h"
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
    if (!pluginHost.loadPlugin(plugin_host::QtPluginHost::defaultPluginPath(), &pluginError))
        qWarning("Native plugin not loaded: %s", qPrintable(pluginError));

    QQmlApplicationEngine engine;
    TalvoraApp app;
    if (!app.show(engine)) return 1;
    UiProbe::startIfAsked(engine, &app);
    return QGuiApplication::exec();
}
