import QtQuick
import Talvora

// A country flag for a two-letter regional-indicator emoji: the flag service's image, with the
// emoji itself as text while there is no code or when the image fails; an empty box while loading.
Item {
    id: root
    property string flag
    readonly property string url: Fmt.flagUrl(flag)

    implicitWidth: url !== "" && image.status !== Image.Error ? 34 : fallback.implicitWidth
    implicitHeight: url !== "" && image.status !== Image.Error ? 24 : fallback.implicitHeight

    // The image is drawn by the canvas below, clipped to corners of 4.
    Image {
        id: image
        anchors.fill: parent
        source: root.url
        visible: false
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        smooth: true
        onStatusChanged: rounded.requestPaint()
    }
    Canvas {
        id: rounded
        objectName: "flagImage"
        anchors.fill: parent
        visible: root.url !== "" && image.status === Image.Ready
        readonly property real radius: 4
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            if (image.status !== Image.Ready || image.sourceSize.width <= 0 || image.sourceSize.height <= 0)
                return
            // Fitted inside the box, keeping the flag's proportions, and centred.
            const scale = Math.min(width / image.sourceSize.width, height / image.sourceSize.height)
            const w = image.sourceSize.width * scale, h = image.sourceSize.height * scale
            const x = (width - w) / 2, y = (height - h) / 2
            ctx.beginPath()
            ctx.roundedRect(x, y, w, h, radius, radius)
            ctx.clip()
            ctx.drawImage(image, x, y, w, h)
        }
    }
    Text {
        id: fallback
        anchors.centerIn: parent
        visible: root.url === "" || image.status === Image.Error
        text: root.flag
        textFormat: Text.PlainText
        font.pixelSize: 26
    }
}
