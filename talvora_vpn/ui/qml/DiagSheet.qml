import QtQuick
import QtQuick.Controls
import Talvora

// The diagnostics report as selectable text, made once before the sheet opened. The sheet rises
// to 85 % of the window and can be dragged up to 95 %; scrolling the report pulls it up first.
Popup {
    id: sheet
    objectName: "diagSheet"
    property string report: ""
    readonly property real windowHeight: parent ? parent.height : 0
    readonly property real minHeight: windowHeight * 0.85
    readonly property real maxHeight: windowHeight * 0.95
    // The sheet's height as a share of the window's, so it keeps its place when the window changes.
    property real share: 0.85
    readonly property real sheetHeight: windowHeight * share

    function showReport(text) {
        report = text
        Fmt.setLineHeight(reportText.textDocument, 1.4)
        share = 0.85
        reportView.contentY = 0
        open()
    }
    function dragTo(h) {
        share = windowHeight > 0 ? Math.max(0.85, Math.min(0.95, h / windowHeight)) : 0.85
    }

    parent: Overlay.overlay
    modal: true
    focus: true
    Overlay.modal: Rectangle {
        color: "#99000000"
    }
    x: 0
    y: windowHeight - height
    width: parent ? parent.width : 0
    height: sheetHeight
    padding: 0
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    enter: Transition {
        NumberAnimation {
            property: "y"
            from: sheet.windowHeight
            to: sheet.windowHeight - sheet.height
            duration: 200
            easing.type: Easing.OutCubic
        }
    }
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

    contentItem: Item {
        objectName: "diagSheetBody"
        // Drag handle and header: dragging them moves the sheet's top edge.
        Item {
            id: header
            width: parent.width
            height: 84
            DragHandler {
                id: drag
                objectName: "diagDrag"
                target: null
                yAxis.enabled: true
                xAxis.enabled: false
                property real startHeight: 0
                onActiveChanged: if (active)
                    startHeight = sheet.sheetHeight
                onTranslationChanged: if (active)
                    sheet.dragTo(startHeight - translation.y)
            }
            Rectangle {
                objectName: "diagHandle"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 10
                width: 40
                height: 4
                radius: 2
                color: Theme.muted
            }
            Text {
                x: 24
                y: 34
                text: "Диагностика"
                color: Theme.text
                font.pixelSize: Ui.fs(22)
                font.bold: true
            }
            FilledButton {
                objectName: "diagCopy"
                anchors.right: parent.right
                anchors.rightMargin: 24
                y: 26
                text: "Копировать"
                onClicked: {
                    App.copyText(sheet.report)
                    if (sheet.opened)
                        Ui.toast("Отчёт скопирован")
                }
            }
        }
        Flickable {
            id: reportView
            objectName: "diagScroll"
            anchors.top: header.bottom
            anchors.bottom: parent.bottom
            width: parent.width
            clip: true
            contentWidth: width
            contentHeight: reportText.implicitHeight + 32
            boundsBehavior: Flickable.DragOverBounds
            ScrollBar.vertical: ScrollBar {}
            // The sheet takes the scroll first: up to its tallest, then the report moves; pulled
            // down at the report's top, the sheet sinks back to its first height.
            onContentYChanged: {
                if (contentY > 0 && sheet.sheetHeight < sheet.maxHeight) {
                    const take = Math.min(contentY, sheet.maxHeight - sheet.sheetHeight)
                    sheet.dragTo(sheet.sheetHeight + take)
                    contentY -= take
                } else if (contentY < 0 && sheet.sheetHeight > sheet.minHeight) {
                    const give = Math.min(-contentY, sheet.sheetHeight - sheet.minHeight)
                    sheet.dragTo(sheet.sheetHeight - give)
                    contentY += give
                }
            }
            TextEdit {
                id: reportText
                objectName: "diagReport"
                x: 24
                width: reportView.width - 48
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                persistentSelection: true
                wrapMode: TextEdit.Wrap
                textFormat: TextEdit.PlainText
                text: sheet.report
                color: Theme.text
                selectionColor: Theme.alpha(Theme.accent, 110)
                selectedTextColor: Theme.text
                font.pixelSize: Ui.fs(12)
            }
        }
    }
}
