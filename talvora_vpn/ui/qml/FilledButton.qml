import QtQuick
import QtQuick.Controls
import Talvora

// A full-colour primary action in the accent colour; while busy a spinner replaces its label.
Button {
    id: root
    property bool busy: false
    implicitHeight: 48
    enabled: !busy
    contentItem: Item {
        implicitWidth: label.implicitWidth + 32
        implicitHeight: label.implicitHeight
        Text {
            id: label
            anchors.centerIn: parent
            visible: !root.busy
            text: root.text
            color: Theme.onPrimary
            font.pixelSize: Ui.fs(15)
            font.weight: Font.DemiBold
        }
        Spinner {
            anchors.centerIn: parent
            visible: root.busy
            size: 22
        }
    }
    background: Rectangle {
        radius: 14
        color: root.busy ? Theme.alpha(Theme.accent, 120) : root.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent
    }
    FocusBorder {
        cornerRadius: 14
    }
}
