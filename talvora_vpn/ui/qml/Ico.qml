import QtQuick
import Talvora

// The leading icon of a settings row: a rounded square tinted with the icon's colour.
Rectangle {
    id: root
    property string name
    property color tint: Theme.accent
    width: 38
    height: 38
    radius: 11
    color: Theme.alpha(tint, 34)
    border.width: 1
    border.color: Theme.alpha(tint, 60)
    Icon {
        anchors.centerIn: parent
        name: root.name
        size: 21
        color: root.tint
    }
}
