import QtQuick
import QtQuick.Controls
import Talvora

// A circular icon button 40 across; while busy a spinner replaces the icon and taps do nothing.
AbstractButton {
    id: root
    property string glyph
    property bool busy: false
    property string tip
    signal tapped()

    implicitWidth: 40
    implicitHeight: 40
    focusPolicy: Qt.StrongFocus
    onClicked: if (!busy) tapped()
    ToolTip.visible: hovered && tip !== ""
    ToolTip.text: tip
    background: Rectangle {
        radius: width / 2
        color: root.down ? Qt.lighter(Theme.raised, 1.3) : Theme.raised
    }
    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            visible: !root.busy
            name: root.glyph
            size: 20
            color: Theme.muted
        }
        Spinner {
            anchors.centerIn: parent
            visible: root.busy
            size: 20
        }
    }
    FocusBorder {
        circle: true
    }
}
