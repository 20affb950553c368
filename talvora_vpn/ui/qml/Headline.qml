import QtQuick
import QtQuick.Controls
import Talvora

// The selected server with its flag, the state texts, the check button with the latency,
// and the error line; all centred.
Column {
    id: root
    readonly property int shown: App.shownState
    spacing: 8

    Text {
        objectName: "addHint"
        visible: !App.hasSelection
        anchors.horizontalCenter: parent.horizontalCenter
        text: "Добавьте подписку или ключ"
        color: Theme.muted
        font.pixelSize: Ui.fs(18)
    }

    Row {
        visible: App.hasSelection
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 10
        FlagIcon {
            anchors.verticalCenter: parent.verticalCenter
            visible: App.selectedFlag !== ""
            flag: App.selectedFlag
        }
        Text {
            objectName: "selectedName"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, root.width - 60)
            text: App.selectedName
            textFormat: Text.PlainText
            elide: Text.ElideRight
            color: Theme.accent
            font.pixelSize: Ui.fs(22)
            font.weight: Font.DemiBold
        }
    }
    Text {
        objectName: "stateText"
        visible: App.hasSelection
        anchors.horizontalCenter: parent.horizontalCenter
        text: Fmt.stateText(root.shown)
        color: root.shown === 2 ? Theme.accent : Theme.muted
        font.pixelSize: Ui.fs(15)
        font.weight: Font.DemiBold
    }
    Text {
        objectName: "rawStateText"
        visible: App.hasSelection && App.rawState !== "" && root.shown !== 2
        anchors.horizontalCenter: parent.horizontalCenter
        text: Fmt.rawStateText(App.rawState)
        textFormat: Text.PlainText
        color: Theme.muted
        font.pixelSize: Ui.fs(12)
    }
    Row {
        visible: App.hasSelection
        anchors.horizontalCenter: parent.horizontalCenter
        Button {
            objectName: "checkButton"
            anchors.verticalCenter: parent.verticalCenter
            flat: true
            enabled: !App.checking
            onClicked: App.checkSelected()
            FocusBorder {
                cornerRadius: 8
            }
            contentItem: Item {
                implicitWidth: label.implicitWidth
                implicitHeight: label.implicitHeight
                Text {
                    id: label
                    anchors.centerIn: parent
                    visible: !App.checking
                    text: "Проверить"
                    color: Theme.accent
                    font.pixelSize: Ui.fs(17)
                    font.bold: true
                }
                Spinner {
                    anchors.centerIn: parent
                    visible: App.checking
                    size: 18
                }
            }
        }
        Text {
            objectName: "selectedLatency"
            anchors.verticalCenter: parent.verticalCenter
            visible: App.selectedPing !== undefined
            text: App.selectedPing === undefined ? "" : "  " + Fmt.latencyText(App.selectedPing, "нет ответа")
            color: App.selectedPing === undefined ? Theme.muted : Theme.role(Fmt.latencyRole(App.selectedPing))
            font.pixelSize: Ui.fs(16)
            font.weight: Font.DemiBold
        }
    }
    Text {
        objectName: "errorText"
        visible: App.error !== ""
        width: parent.width
        topPadding: 6
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: App.error
        textFormat: Text.PlainText
        color: Theme.error
        font.pixelSize: Ui.fs(14)
    }
}
