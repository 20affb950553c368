import QtQuick

// An outlined shield (the disconnected power button's mark).
Canvas {
    id: root
    property color color: "white"
    onColorChanged: requestPaint()
    onPaint: {
        const ctx = getContext("2d")
        const w = width, h = height
        ctx.reset()
        ctx.lineWidth = Math.max(2, w * 0.075)
        ctx.strokeStyle = root.color
        ctx.lineJoin = "round"
        ctx.beginPath()
        ctx.moveTo(w * 0.5, h * 0.1)
        ctx.lineTo(w * 0.82, h * 0.23)
        ctx.lineTo(w * 0.82, h * 0.47)
        ctx.bezierCurveTo(w * 0.82, h * 0.68, w * 0.68, h * 0.83, w * 0.5, h * 0.9)
        ctx.bezierCurveTo(w * 0.32, h * 0.83, w * 0.18, h * 0.68, w * 0.18, h * 0.47)
        ctx.lineTo(w * 0.18, h * 0.23)
        ctx.closePath()
        ctx.stroke()
    }
}
