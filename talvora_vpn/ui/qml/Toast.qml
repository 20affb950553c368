import QtQuick
import Talvora

// The short message bar. Showing a new one hides the one now shown.
Rectangle {
    id: bar
    objectName: "toast"
    property alias text: label.text

    function show(message) {
        label.text = message
        visible = true
        hideTimer.restart()
    }

    visible: false
    radius: 8
    color: "#323A34"
    implicitHeight: label.implicitHeight + 28
    z: 100
    Text {
        id: label
        objectName: "toastText"
        anchors.verticalCenter: parent.verticalCenter
        x: 16
        width: parent.width - 32
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: Theme.text
        font.pixelSize: Ui.fs(14)
    }
    Timer {
        id: hideTimer
        interval: 4000
        onTriggered: bar.visible = false
    }
}
