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

    Image {
        id: image
        objectName: "flagImage"
        anchors.fill: parent
        source: root.url
        visible: root.url !== "" && status === Image.Ready
        fillMode: Image.PreserveAspectFit
        asynchronous: true
        smooth: true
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
