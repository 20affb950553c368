import QtQuick
import Talvora

// A titled group of settings rows: an accent mark and the title, then a rounded card with a
// diagonal gradient, an accent border and a soft accent glow; thin dividers between the rows.
Column {
    id: section
    property string title
    default property alias rows: body.data
    spacing: 10

    Row {
        spacing: 8
        leftPadding: 4
        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 4
            height: 14
            radius: 2
            color: Theme.accent
        }
        Text {
            objectName: "sectionTitle"
            text: section.title
            color: Theme.alpha(Theme.accent, 210)
            font.pixelSize: Ui.fs(13)
            font.bold: true
            font.letterSpacing: 1.5
        }
    }

    Item {
        id: card
        width: section.width
        height: body.implicitHeight

        // The glow: accent at alpha 22 spread by about 18 pixels, 4 pixels down.
        Repeater {
            model: 6
            Rectangle {
                readonly property real spread: (index + 1) * 3
                x: -spread
                y: 4 - spread
                width: card.width + 2 * spread
                height: card.height + 2 * spread
                radius: 22 + spread
                color: "transparent"
                border.width: 3
                border.color: Theme.alpha(Theme.accent, 22 * (6 - index) / 6 / 2)
            }
        }
        Canvas {
            id: face
            anchors.fill: parent
            onWidthChanged: requestPaint()
            onHeightChanged: requestPaint()
            onPaint: {
                const ctx = getContext("2d")
                ctx.reset()
                const r = 22, w = width, h = height, b = 1.2
                function rounded(inset) {
                    const x = inset, y = inset, ww = w - 2 * inset, hh = h - 2 * inset, rr = r - inset
                    ctx.beginPath()
                    ctx.moveTo(x + rr, y)
                    ctx.arcTo(x + ww, y, x + ww, y + hh, rr)
                    ctx.arcTo(x + ww, y + hh, x, y + hh, rr)
                    ctx.arcTo(x, y + hh, x, y, rr)
                    ctx.arcTo(x, y, x + ww, y, rr)
                    ctx.closePath()
                }
                const g = ctx.createLinearGradient(0, 0, w, h)
                g.addColorStop(0, "#16261C")
                g.addColorStop(1, "#101A14")
                rounded(b / 2)
                ctx.fillStyle = g
                ctx.fill()
                ctx.lineWidth = b
                ctx.strokeStyle = Qt.rgba(0xB6 / 255, 0xE3 / 255, 0x4A / 255, 70 / 255)
                ctx.stroke()
            }
        }
        Column {
            id: body
            width: card.width
            // Every row but the first draws the divider above it.
            onChildrenChanged: {
                let first = true
                for (let i = 0; i < children.length; ++i) {
                    const row = children[i]
                    if (row.showDivider === undefined)
                        continue
                    row.showDivider = !first && row.visible
                    if (row.visible)
                        first = false
                }
            }
        }
    }
}
