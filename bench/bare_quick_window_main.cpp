// The reference of the start-up bench: a bare Qt Quick window (one rectangle), started the way the
// app starts (same application set-up, same style, the same window size), nothing else. With
// "--controls", the floor of any window made with the app's controls: the same rectangle in an
// ApplicationWindow of Qt Quick Controls in the Material style, with one button.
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
    if (argc > 1 && qstrcmp(argv[1], "--controls") == 0)
        engine.loadData(R"(
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
ApplicationWindow {
    width: 1280
    height: 720
    visible: true
    Material.theme: Material.Dark
    Rectangle { anchors.fill: parent; color: "#0f1115" }
    Button { text: "Talvora" }
}
)");
    else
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
