import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvora

// The one place to type or paste a subscription address or a share key. Opens pre-filled with
// the current source; closing it while the add runs shows nothing afterwards.
Drawer {
    id: sheet
    objectName: "addSheet"
    property bool busy: false
    property string error: ""
    property int attempt: 0  // an answer for an earlier opening is dropped

    edge: Qt.BottomEdge
    // Opened only by its buttons, which fill the field with the current source first: a drag
    // from the window's edge does not open it.
    dragMargin: 0
    modal: true
    focus: true
    Overlay.modal: Rectangle {
        color: "#99000000"
    }
    height: Math.min(content.implicitHeight + 48, parent ? parent.height * 0.9 : content.implicitHeight + 48)
    background: Rectangle {
        color: Theme.surface
        radius: 24
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 24
            color: Theme.surface
        }
    }

    function showFor() {
        attempt += 1
        busy = false
        error = ""
        field.text = App.source
        open()
    }
    // The keys start in the field, ready to type or paste.
    onOpened: field.forceActiveFocus()

    onAboutToHide: {
        attempt += 1
        busy = false
    }

    function submit() {
        busy = true
        error = ""
        const mine = ++attempt
        App.addSource(field.text).then(function (ok) {
            // Closing bumps the attempt; "opened" would also be false while the sheet is still
            // rising, and an answer that quick would leave the sheet busy for good.
            if (mine !== sheet.attempt || !sheet.visible)
                return
            if (ok) {
                sheet.close()
            } else {
                sheet.busy = false
                sheet.error = App.error !== "" ? App.error : "Не удалось добавить"
            }
        })
    }

    ColumnLayout {
        id: content
        x: 24
        y: 24
        width: sheet.width - 48
        spacing: 12
        Text {
            text: "Подписка или ключ"
            color: Theme.text
            font.pixelSize: Ui.fs(22)
            font.bold: true
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "Вставьте ссылку подписки (https://…) или ключ (vless://…)."
            color: Theme.muted
            font.pixelSize: Ui.fs(14)
        }
        // A TV has no keyboard to speak of: a phone on the same network sends the text instead.
        OutlinedButton {
            objectName: "addSheetQrButton"
            visible: Ui.isWide
            Layout.fillWidth: true
            iconName: "qr_code"
            text: "Ввести с телефона (QR-код)"
            onClicked: Ui.showPairDialog().then(function () {
                if (sheet.opened && App.serverCount > 0)
                    sheet.close()
            })
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: Math.max(2, Math.min(4, field.lineCount)) * field.font.pixelSize * 1.45 + 28
            radius: 8
            color: "transparent"
            border.width: field.activeFocus ? 2 : 1
            border.color: field.activeFocus ? Theme.accent : Theme.muted
            ScrollView {
                clip: true
                anchors.fill: parent
                anchors.margins: 2
                anchors.rightMargin: 44
                TextArea {
                    id: field
                    objectName: "addSheetField"
                    wrapMode: TextEdit.WrapAnywhere
                    textFormat: TextEdit.PlainText
                    placeholderText: "https://… или vless://…"
                    color: Theme.text
                    font.pixelSize: Ui.fs(15)
                    background: null
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhUrlCharactersOnly
                }
            }
            FocusBorder {
                control: field
                cornerRadius: 8
            }
            ToolButton {
                objectName: "addSheetPaste"
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.margins: 2
                contentItem: Icon {
                    name: "content_paste"
                    color: Theme.muted
                }
                ToolTip.visible: hovered
                ToolTip.text: "Вставить"
                FocusBorder {
                    circle: true
                }
                onClicked: {
                    const text = App.clipboardText()
                    if (text !== "")
                        field.text = text
                }
            }
        }
        Text {
            objectName: "addSheetError"
            visible: sheet.error !== ""
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: sheet.error
            textFormat: Text.PlainText
            color: Theme.error
            font.pixelSize: Ui.fs(14)
        }
        FilledButton {
            objectName: "addSheetSubmit"
            Layout.fillWidth: true
            Layout.preferredHeight: 52
            text: "Добавить"
            busy: sheet.busy
            onClicked: sheet.submit()
        }
    }
}
