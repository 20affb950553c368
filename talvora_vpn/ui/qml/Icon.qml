import QtQuick
import Talvora

// A Material icon by its ligature name ("home", "dns", ...). Outlined: the same glyph drawn as
// a thin line along its edges (the icon font holds the filled forms only).
Item {
    id: root
    property string name
    property real size: 24
    property bool outlined: false
    property color color: Theme.muted
    implicitWidth: glyph.implicitWidth
    implicitHeight: glyph.implicitHeight
    Text {
        id: glyph
        anchors.centerIn: parent
        visible: !root.outlined
        text: root.name
        font.family: Theme.iconFamily
        font.pixelSize: root.size
        color: root.color
        textFormat: Text.PlainText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    Loader {
        anchors.fill: parent
        active: root.outlined
        sourceComponent: Canvas {
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                ctx.font = Math.round(root.size) + "px \"" + Theme.iconFamily + "\""
                ctx.textAlign = "center"
                ctx.textBaseline = "middle"
                ctx.lineWidth = Math.max(1.2, root.size / 14)
                ctx.lineJoin = "round"
                ctx.strokeStyle = root.color
                ctx.strokeText(root.name, width / 2, height / 2)
            }
            Connections {
                target: root
                function onColorChanged() { requestPaint() }
                function onNameChanged() { requestPaint() }
                function onSizeChanged() { requestPaint() }
            }
        }
    }
}
