// The reference of the start-up bench: a bare Qt Quick window (one rectangle), started the way the
// app starts (same application set-up, same style, the same window size), nothing else.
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
    engine.loadData(R"(
import QtQuick
import QtQuick.Window
Window {
    width: 1280
    height: 720
    visible: true
    Rectangle { anchors.fill: parent; color: "#0f1115" }
}
)");
    if (engine.rootObjects().isEmpty()) return 1;
    return QGuiApplication::exec();
}
