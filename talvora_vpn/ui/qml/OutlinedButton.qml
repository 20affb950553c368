import QtQuick
import QtQuick.Controls
import Talvora

// A secondary action: an accent outline with an optional leading icon.
Button {
    id: root
    property string iconName
    implicitHeight: 48
    contentItem: Item {
        implicitWidth: row.implicitWidth + 32
        implicitHeight: row.implicitHeight
        Row {
            id: row
            anchors.centerIn: parent
            spacing: 8
            Icon {
                visible: root.iconName !== ""
                anchors.verticalCenter: parent.verticalCenter
                name: root.iconName
                size: 20
                color: Theme.accent
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.text
                color: Theme.accent
                font.pixelSize: Ui.fs(15)
                font.weight: Font.DemiBold
            }
        }
    }
    background: Rectangle {
        radius: 14
        color: root.down ? Theme.alpha(Theme.accent, 30) : root.hovered ? Theme.alpha(Theme.accent, 14) : "transparent"
        border.width: 1.5
        border.color: Theme.alpha(Theme.accent, 160)
    }
    FocusBorder {
        cornerRadius: 14
    }
}
