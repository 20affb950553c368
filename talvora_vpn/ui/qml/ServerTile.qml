import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvora

// One server: flag box, name and protocol tags, and its latency (spinner while pending).
Item {
    id: root
    property string name
    property string flag
    property string scheme
    property string transport
    property string security
    property var latency  // undefined: never measured
    property bool pending: false
    property bool selected: false
    signal tapped()

    implicitHeight: 76

    AbstractButton {
        id: button
        objectName: root.objectName + "Button"
        anchors.fill: parent
        anchors.margins: 4
        focusPolicy: Qt.StrongFocus
        onClicked: root.tapped()
        background: Rectangle {
            radius: 18
            color: root.selected ? Theme.alpha(Theme.accent, 22) : "transparent"
            border.width: root.selected ? 1 : 0
            border.color: Theme.alpha(Theme.accent, 140)
        }
        contentItem: RowLayout {
            spacing: 12
            Rectangle {
                Layout.leftMargin: 8
                Layout.preferredWidth: 52
                Layout.preferredHeight: 52
                radius: 14
                color: Theme.raised
                FlagIcon {
                    anchors.centerIn: parent
                    visible: root.flag !== ""
                    flag: root.flag
                }
                Icon {
                    anchors.centerIn: parent
                    visible: root.flag === ""
                    name: "public"
                    size: 26
                }
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    Layout.fillWidth: true
                    text: root.name
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    color: Theme.text
                    font.pixelSize: Ui.fs(18)
                    font.bold: true
                }
                Row {
                    spacing: 0
                    Repeater {
                        model: {
                            const tags = []
                            if (root.scheme !== "")
                                tags.push({
                                    "t": root.scheme.toUpperCase(),
                                    "c": Theme.info
                                })
                            if (root.transport !== "")
                                tags.push({
                                    "t": root.transport.toUpperCase(),
                                    "c": Theme.muted
                                })
                            if (root.security !== "")
                                tags.push({
                                    "t": root.security.toUpperCase(),
                                    "c": Theme.accent
                                })
                            return tags
                        }
                        Row {
                            Text {
                                visible: index > 0
                                text: " · "
                                color: Theme.muted
                                font.pixelSize: Ui.fs(13)
                            }
                            Text {
                                text: modelData.t
                                textFormat: Text.PlainText
                                color: modelData.c
                                font.pixelSize: Ui.fs(13)
                            }
                        }
                    }
                }
            }
            Item {
                Layout.rightMargin: 12
                Layout.preferredWidth: Math.max(latencyText.implicitWidth, 16)
                Layout.preferredHeight: 24
                Spinner {
                    anchors.centerIn: parent
                    visible: root.pending
                    size: 16
                }
                Text {
                    id: latencyText
                    objectName: "latency"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    visible: !root.pending
                    textFormat: Text.PlainText
                    font.pixelSize: Ui.fs(15)
                    font.weight: root.latency === undefined ? Font.Normal : Font.DemiBold
                    text: root.latency === undefined ? "—" : Fmt.latencyText(root.latency, "нет")
                    color: root.latency === undefined ? Theme.muted : Theme.role(Fmt.latencyRole(root.latency))
                }
            }
        }
    }
    FocusBorder {
        objectName: root.objectName + "Focus"
        target: button
        cornerRadius: 18
    }
}
