import QtQuick
import Talvora

// The top or bottom of a card (surface fill, outline border, rounded corners) whose middle is
// made of list rows, so a long list inside a card still creates its rows on demand.
Item {
    id: root
    property bool atTop: true
    property real cornerRadius: 24
    clip: true
    Rectangle {
        x: 0
        width: parent.width
        y: root.atTop ? 0 : -root.cornerRadius
        height: parent.height + root.cornerRadius
        radius: root.cornerRadius
        color: Theme.surface
        border.color: Theme.outline
        border.width: 1
    }
}
