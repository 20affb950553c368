import QtQuick
import QtQuick.Controls
import Talvora

// An entry of a popup menu; the entry the keys are on shows the focus frame.
MenuItem {
    id: entry
    focusPolicy: Qt.StrongFocus
    FocusBorder {
        x: 3
        y: 3
        width: entry.width - 6
        height: entry.height - 6
        cornerRadius: 6
        alsoWhen: entry.highlighted && entry.menu !== null && entry.menu.activeFocus
    }
}
