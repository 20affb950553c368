import QtQuick
import QtQuick.Layouts
import Talvora

// Upload speed, connection duration and download speed.
RowLayout {
    id: root
    readonly property bool on: App.state === 2
    readonly property color iconColor: on ? Theme.accent : Theme.muted
    readonly property color textColor: on ? Theme.text : Theme.muted
    spacing: 0

    component Readout: Row {
        property string icon
        property string value
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: parent.icon
            size: 20
            color: root.iconColor
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: parent.value
            color: root.textColor
            font.pixelSize: Ui.fs(16)
            font.weight: Font.DemiBold
        }
    }

    Readout {
        objectName: "upSpeed"
        Layout.alignment: Qt.AlignLeft
        icon: "arrow_upward"
        value: Fmt.fmtSpeed(App.upSpeed)
    }
    Item {
        Layout.fillWidth: true
    }
    Readout {
        objectName: "duration"
        icon: "schedule"
        value: Fmt.fmtDur(App.elapsedMs)
    }
    Item {
        Layout.fillWidth: true
    }
    Readout {
        objectName: "downSpeed"
        Layout.alignment: Qt.AlignRight
        icon: "arrow_downward"
        value: Fmt.fmtSpeed(App.downSpeed)
    }
}
