import QtQuick
import Talvora

// A destination of the navigation rail or bar: the icon in its indicator (outlined while the tab
// is not selected, filled and marked while it is) and the label below.
Column {
    id: root
    property bool selected: false
    property string icon
    property string label
    property real indicatorWidth: 56
    property int indicatorAlpha: 60
    spacing: 4
    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        width: root.indicatorWidth
        height: 32
        radius: 16
        color: root.selected ? Theme.alpha(Theme.accent, root.indicatorAlpha) : "transparent"
        Icon {
            objectName: "navIcon"
            anchors.centerIn: parent
            name: root.icon
            outlined: !root.selected
            color: root.selected ? Theme.accent : Theme.muted
        }
    }
    Text {
        anchors.horizontalCenter: parent.horizontalCenter
        text: root.label
        color: root.selected ? Theme.text : Theme.muted
        font.pixelSize: Ui.fs(12)
        font.weight: root.selected ? Font.DemiBold : Font.Normal
    }
}
