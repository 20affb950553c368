import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Controls.Material
import Talvora

// "Добавить с телефона": the QR code of the pairing page, how to use it, and the address itself.
// "Закрыть" has the focus, so a remote's select key closes it.
Dialog {
    id: dialog
    objectName: "pairDialog"
    readonly property string address: Pairing.address

    parent: Overlay.overlay
    // Centred on whole pixels, so that the code's modules stay whole pixels on the screen.
    x: parent ? Math.round((parent.width - width) / 2) : 0
    y: parent ? Math.round((parent.height - height) / 2) : 0
    modal: true
    focus: true
    Overlay.modal: Rectangle {
        color: "#99000000"
    }
    title: "Добавить с телефона"
    width: Math.min(420, (parent ? parent.width : 420) - 32)
    background: Rectangle {
        color: Theme.surface
        radius: 24
    }
    header: Text {
        topPadding: 24
        leftPadding: 24
        rightPadding: 24
        text: dialog.title
        color: Theme.text
        font.pixelSize: Ui.fs(20)
        font.bold: true
        elide: Text.ElideRight
    }
    onOpened: closeButton.forceActiveFocus()

    contentItem: Flickable {
        objectName: "pairBody"
        contentWidth: width
        // Scrolls when the window is too low for the whole dialog.
        implicitHeight: Math.min(body.implicitHeight, (dialog.parent ? dialog.parent.height : 800) - 200)
        contentHeight: body.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        ColumnLayout {
            id: body
            width: dialog.width - dialog.leftPadding - dialog.rightPadding
            spacing: 14
            Text {
                objectName: "pairNoAddress"
                visible: dialog.address === ""
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "Не удалось определить адрес в сети. Подключите телевизор к Wi-Fi или кабелю и попробуйте снова."
                color: Theme.text
                font.pixelSize: Ui.fs(15)
            }
            QrCode {
                id: qr
                objectName: "pairQr"
                visible: dialog.address !== ""
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 240
                Layout.preferredHeight: 240
                text: dialog.address
            }
            Text {
                objectName: "pairSteps"
                visible: dialog.address !== ""
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "1. Телефон и телевизор должны быть в одной сети Wi-Fi.\n"
                      + "2. Наведите камеру телефона на QR-код и откройте ссылку.\n"
                      + "3. Вставьте ссылку подписки или ключ и нажмите «Отправить»."
                color: Theme.muted
                font.pixelSize: Ui.fs(14)
                lineHeight: 1.4
            }
            TextEdit {
                objectName: "pairAddress"
                visible: dialog.address !== ""
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                textFormat: TextEdit.PlainText
                text: dialog.address
                color: Theme.muted
                selectionColor: Theme.alpha(Theme.accent, 110)
                font.pixelSize: Ui.fs(12)
            }
        }
    }

    footer: DialogButtonBox {
        background: null
        rightPadding: 16
        bottomPadding: 16
        Button {
            id: closeButton
            objectName: "pairClose"
            text: "Закрыть"
            flat: true
            focusPolicy: Qt.StrongFocus
            font.capitalization: Font.MixedCase
            leftPadding: 18
            rightPadding: 18
            font.pixelSize: Ui.fs(15)
            font.weight: Font.DemiBold
            Material.foreground: Theme.accent
            // The focus shows as a white frame, as everywhere a remote can reach.
            background: Rectangle {
                implicitWidth: 96
                implicitHeight: 40
                radius: 12
                color: closeButton.down ? Theme.alpha(Theme.accent, 40) : "transparent"
            }
            onClicked: dialog.close()
            FocusBorder {
                cornerRadius: 12
            }
        }
    }
}
