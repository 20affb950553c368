import QtQuick
import QtQuick.Controls
import Talvora

// One row of a settings card: the leading icon, the title and its subtitle, and a trailing icon
// or switch. Tapping (or Return, Enter, Space) runs `clicked`; a long press runs `pressAndHold`.
AbstractButton {
    id: row
    property string iconName
    property color tint: Theme.accent
    property color titleColor: Theme.text
    property string subtitle
    property color subtitleColor: Theme.muted
    property string trailing
    property bool isSwitch: false
    property bool switchOn: false
    property bool showDivider: false
    property bool interactive: true  // false: a row that only tells something
    signal switched(bool on)

    width: parent ? parent.width : 0
    implicitHeight: Math.max(64, content.implicitHeight + 24)
    focusPolicy: interactive ? Qt.StrongFocus : Qt.NoFocus
    hoverEnabled: interactive
    opacity: enabled ? 1 : 0.38
    onClicked: {
        if (isSwitch)
            switched(!switchOn)
    }

    background: Item {
        Rectangle {
            visible: row.showDivider
            x: 70
            width: row.width - 70 - 16
            height: 1
            color: Theme.alpha(Theme.accent, 22)
        }
        // Inside the card's rounded edge, so the highlight and the focus frame never cross its
        // corners.
        Rectangle {
            anchors.fill: parent
            anchors.margins: 5
            radius: 14
            color: !row.interactive ? "transparent" : row.down ? Theme.alpha(Theme.accent, 30) : row.hovered ? Theme.alpha(Theme.accent, 14) : "transparent"
            FocusBorder {
                control: row
                cornerRadius: 14
            }
        }
    }

    contentItem: Item {
        implicitHeight: content.implicitHeight
        Row {
            id: content
            anchors.verticalCenter: parent.verticalCenter
            x: 16
            width: parent.width - 32
            spacing: 16
            Ico {
                id: ico
                visible: row.iconName !== ""
                anchors.verticalCenter: parent.verticalCenter
                name: row.iconName
                tint: row.tint
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: content.width - (ico.visible ? ico.width + content.spacing : 0)
                       - (tail.visible ? tail.width + content.spacing : 0)
                spacing: 3
                Text {
                    objectName: row.objectName + "Title"
                    width: parent.width
                    text: row.text
                    color: row.titleColor
                    font.pixelSize: Ui.fs(16)
                    font.weight: Font.DemiBold
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: row.objectName + "Subtitle"
                    visible: row.subtitle !== ""
                    width: parent.width
                    text: row.subtitle
                    textFormat: Text.PlainText
                    color: row.subtitleColor
                    font.pixelSize: Ui.fs(13)
                    wrapMode: Text.Wrap
                }
            }
            Item {
                id: tail
                visible: row.trailing !== "" || row.isSwitch
                anchors.verticalCenter: parent.verticalCenter
                width: row.isSwitch ? toggle.implicitWidth : 24
                height: row.isSwitch ? toggle.implicitHeight : 24
                Icon {
                    visible: !row.isSwitch
                    anchors.centerIn: parent
                    name: row.trailing
                    size: 20
                    color: Theme.muted
                }
                Switch {
                    id: toggle
                    objectName: row.objectName + "Switch"
                    visible: row.isSwitch
                    anchors.centerIn: parent
                    focusPolicy: Qt.NoFocus
                    // Always the stored value: a flip asks the row, which stores it.
                    checked: row.switchOn
                    indicator: Rectangle {
                        implicitWidth: 48
                        implicitHeight: 28
                        x: toggle.leftPadding
                        y: (toggle.height - height) / 2
                        radius: 14
                        color: toggle.checked ? Theme.accent : Theme.raised
                        border.width: toggle.checked ? 0 : 2
                        border.color: Theme.muted
                        Rectangle {
                            x: toggle.checked ? parent.width - width - 4 : 6
                            anchors.verticalCenter: parent.verticalCenter
                            width: toggle.checked ? 20 : 16
                            height: width
                            radius: width / 2
                            color: toggle.checked ? Theme.onPrimary : Theme.muted
                            Behavior on x {
                                NumberAnimation {
                                    duration: 120
                                }
                            }
                        }
                    }
                    onToggled: {
                        const wanted = checked
                        checked = Qt.binding(() => row.switchOn)
                        row.switched(wanted)
                    }
                }
            }
        }
    }
}
