import QtQuick
import QtQuick.Controls
import Talvora

// A rounded action button: icon and label; while busy a spinner replaces the icon and taps do
// nothing.
Item {
    id: root
    property string icon
    property string label
    property bool busy: false
    signal tapped()

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    AbstractButton {
        id: button
        objectName: root.objectName + "Button"
        anchors.fill: parent
        focusPolicy: Qt.StrongFocus
        leftPadding: 14
        rightPadding: 16
        topPadding: 9
        bottomPadding: 9
        onClicked: if (!root.busy) root.tapped()
        background: Rectangle {
            radius: 22
            color: button.down ? Qt.lighter(Theme.raised, 1.3) : Theme.raised
        }
        contentItem: Row {
            spacing: 8
            Item {
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                Icon {
                    anchors.centerIn: parent
                    visible: !root.busy
                    name: root.icon
                    size: 18
                    color: Theme.accent
                }
                Spinner {
                    anchors.centerIn: parent
                    visible: root.busy
                    size: 16
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: root.label
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: Ui.fs(14)
                font.weight: Font.DemiBold
            }
        }
    }
    FocusBorder {
        target: button
        cornerRadius: 22
    }
}
