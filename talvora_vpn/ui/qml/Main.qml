import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Talvora-VPN"
    width: 1000
    height: 680
    minimumWidth: 360
    minimumHeight: 560
    visible: true

    // Colour roles of the dark theme, in one place.
    readonly property QtObject theme: QtObject {
        readonly property color background: "#0F1420"
        readonly property color surface: "#182033"
        readonly property color accent: "#3DDC97"
        readonly property color textPrimary: "#E8ECF4"
        readonly property color textSecondary: "#8A94A8"
    }

    Material.theme: Material.Dark
    Material.accent: theme.accent
    Material.background: theme.background
    color: theme.background

    onClosing: (close) => {
        if (!talvora.exitReady) {
            close.accepted = false
            talvora.requestExit()
        }
    }

    Column {
        anchors.centerIn: parent
        spacing: 12
        Label {
            objectName: "titleLabel"
            anchors.horizontalCenter: parent.horizontalCenter
            text: controller.title
            textFormat: Text.PlainText
            font.pixelSize: 28
            font.bold: true
            color: window.theme.textPrimary
        }
        Label {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Защищённое подключение"
            textFormat: Text.PlainText
            color: window.theme.textSecondary
        }
    }
}
