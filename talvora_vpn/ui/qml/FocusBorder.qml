import QtQuick
import Talvora

// A 3-pixel frame drawn around `target` while `control` (the target itself unless said otherwise)
// or anything inside it has keyboard focus: white when focused, transparent otherwise, changing
// over 120 ms. The frame sits just outside the target, as its child or as its sibling; it never
// takes focus and never takes input.
Rectangle {
    id: frame
    property Item target: parent
    property Item control: target
    property real cornerRadius: 0
    property bool circle: false
    // Also shown while this is true (a menu entry the keys have highlighted).
    property bool alsoWhen: false
    readonly property bool focusFrame: true  // how a test's probe knows the frames
    readonly property bool focused: (control !== null && control.activeFocus) || alsoWhen
    readonly property real frameAlpha: border.color.a
    readonly property bool inside: target === parent

    x: target ? (inside ? 0 : target.x) - 3 : 0
    y: target ? (inside ? 0 : target.y) - 3 : 0
    z: 10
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
