import QtQuick
import QtQuick.Controls
import Talvora

// The big round button: off (idle ring, outlined shield), connecting or disconnecting (spinner),
// on (accent ring, glow, the logo). Looks change over 300 ms. It takes focus when shown, so a
// remote's select key connects at once.
Item {
    id: root
    readonly property int shown: App.shownState
    readonly property bool on: shown === 2
    readonly property bool working: shown === 1 || shown === 3
    implicitWidth: 176 + 12
    implicitHeight: 176 + 12

    // The glow around the connected button.
    Repeater {
        model: 4
        Rectangle {
            anchors.centerIn: circle
            width: circle.width + 4 + (index + 1) * 10
            height: width
            radius: width / 2
            color: "transparent"
            border.width: 10
            border.color: Theme.alpha(Theme.accent, 60 / (index + 2))
            opacity: root.on ? 1 : 0
            Behavior on opacity {
                NumberAnimation {
                    duration: 300
                }
            }
        }
    }

    AbstractButton {
        id: circle
        objectName: "powerButton"
        anchors.centerIn: parent
        width: 176
        height: 176
        focus: true
        focusPolicy: Qt.StrongFocus
        Component.onCompleted: forceActiveFocus()
        onClicked: App.toggle()
        background: Rectangle {
            radius: width / 2
            color: root.on ? Theme.onFill : Theme.surface
            border.width: 6
            border.color: root.on ? Theme.accent : root.working ? Theme.alpha(Theme.accent, 120) : Theme.idleRing
            Behavior on color {
                ColorAnimation {
                    duration: 300
                }
            }
            Behavior on border.color {
                ColorAnimation {
                    duration: 300
                }
            }
        }
        contentItem: Item {
            Image {
                id: logo
                objectName: "powerLogo"
                anchors.centerIn: parent
                width: 164
                height: 164
                source: "qrc:/assets/logo.png"
                visible: root.on && status === Image.Ready
                smooth: true
                mipmap: true
            }
            Icon {
                anchors.centerIn: parent
                visible: root.on && logo.status !== Image.Ready
                name: "shield"
                size: 88
                color: Theme.accent
            }
            Spinner {
                objectName: "powerSpinner"
                anchors.centerIn: parent
                visible: root.working
                size: 60
            }
            ShieldOutline {
                anchors.centerIn: parent
                visible: root.shown === 0
                width: 88
                height: 88
                color: Theme.muted
            }
        }
    }
    FocusBorder {
        target: circle
        circle: true
    }
}
