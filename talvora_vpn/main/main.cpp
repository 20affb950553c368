#include "main/talvora_app.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char* argv[]) {
    qputenv("QT_QUICK_CONTROLS_MATERIAL_THEME", "Dark");
    QGuiApplication qtApp(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Talvora-VPN"));
    QGuiApplication::setOrganizationName(QStringLiteral("Talvora"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    QQmlApplicationEngine engine;
    TalvoraApp app;
    if (!app.show(engine)) return 1;
    return QGuiApplication::exec();
}
