import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Talvora

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Talvora-VPN"
    width: 1280
    height: 720
    minimumWidth: 360
    minimumHeight: 560
    visible: true

    Material.theme: Material.Dark
    Material.accent: Theme.accent
    Material.primary: Theme.accent
    Material.background: Theme.background
    Material.foreground: Theme.text
    color: Theme.background

    onClosing: close => {
        if (!talvora.exitReady) {
            close.accepted = false
            talvora.requestExit()
        }
    }

    Shell {
        id: shell
        anchors.fill: parent
    }

    // Declared after the shell: objects made later take effect first, so the window's size is
    // known before the shell's screens are made, and they are made once, for this size (not for
    // a narrow window first and then again).
    Binding {
        target: Ui
        property: "windowWidth"
        value: window.width
    }
    Binding {
        target: Ui
        property: "windowHeight"
        value: window.height
    }

    // Arrows, Tab, Return and Escape (a TV remote's keys) through every screen, sheet and dialog.
    FocusNavigation {
        window: window
        onBackRequested: shell.goBack()
    }
}
