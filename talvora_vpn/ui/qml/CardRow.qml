import QtQuick
import Talvora

// A middle strip of a card: surface fill with the card's side borders.
Rectangle {
    color: Theme.surface
    Rectangle {
        width: 1
        height: parent.height
        color: Theme.outline
    }
    Rectangle {
        anchors.right: parent.right
        width: 1
        height: parent.height
        color: Theme.outline
    }
}
