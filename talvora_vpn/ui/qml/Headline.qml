import QtQuick
import QtQuick.Controls
import Talvora

// The selected server with its flag, the state texts, the full tunnel's protection (or the
// network it blocks, with the two ways out), the check button with the latency, and the error
// line; all centred.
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
        visible: App.hasSelection && App.rawState !== "" && root.shown !== 2 && !App.protectionBlocked
        anchors.horizontalCenter: parent.horizontalCenter
        text: Fmt.rawStateText(App.rawState)
        textFormat: Text.PlainText
        color: Theme.muted
        font.pixelSize: Ui.fs(12)
    }
    Row {
        objectName: "tunnelProtectedLine"
        visible: App.tunnelProtected
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 6
        Icon {
            anchors.verticalCenter: parent.verticalCenter
            name: "shield"
            size: 16
            color: Theme.accent
        }
        Text {
            objectName: "tunnelProtectedText"
            anchors.verticalCenter: parent.verticalCenter
            text: "Весь трафик защищён"
            color: Theme.accent
            font.pixelSize: Ui.fs(14)
            font.weight: Font.DemiBold
        }
    }
    // Filters in force without a working session: the network is closed until a connect
    // succeeds or the person removes the protection.
    Column {
        objectName: "blockedPanel"
        visible: App.protectionBlocked
        width: parent.width
        spacing: 10
        Text {
            objectName: "blockedText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: "Интернет заблокирован защитой от утечек"
            color: Theme.error
            font.pixelSize: Ui.fs(15)
            font.weight: Font.DemiBold
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12
            FilledButton {
                objectName: "blockedConnectButton"
                text: "Подключить"
                enabled: App.hasSelection && !App.busy
                onClicked: App.toggle()
            }
            OutlinedButton {
                objectName: "releaseProtectionButton"
                text: "Снять защиту"
                onClicked: App.releaseProtection()
            }
        }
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
