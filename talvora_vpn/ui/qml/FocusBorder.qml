import QtQuick
import Talvora

// A 3-pixel frame drawn around `target` while it (or anything inside it) has keyboard focus:
// white when focused, transparent otherwise. The frame itself never takes focus.
Rectangle {
    id: frame
    property Item target
    property real cornerRadius: 0
    property bool circle: false
    readonly property bool focused: target !== null && target.activeFocus

    x: target ? target.x - 3 : 0
    y: target ? target.y - 3 : 0
    width: target ? target.width + 6 : 0
    height: target ? target.height + 6 : 0
    radius: circle ? width / 2 : cornerRadius + 3
    color: "transparent"
    border.width: 3
    border.color: focused ? "white" : "transparent"
    Behavior on border.color {
        ColorAnimation {
            duration: 120
        }
    }
    activeFocusOnTab: false
    enabled: false
}
