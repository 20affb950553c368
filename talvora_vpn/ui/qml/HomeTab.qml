import QtQuick
import QtQuick.Layouts
import Talvora

// The first tab: stats, the power button, the selected server, and the provider card.
Item {
    id: root
    objectName: "homeTab"

    Component {
        id: connection
        ColumnLayout {
            spacing: 24
            StatsRow {
                Layout.fillWidth: true
                Layout.topMargin: 20
                Layout.leftMargin: 24
                Layout.rightMargin: 24
            }
            PowerButton {
                Layout.alignment: Qt.AlignHCenter
            }
            Headline {
                Layout.fillWidth: true
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                Layout.bottomMargin: 8
            }
        }
    }

    // Wide: the connection on the left (4 parts), the provider card on the right (5 parts).
    RowLayout {
        anchors.fill: parent
        visible: Ui.isWide
        spacing: 0
        Flickable {
            Layout.fillHeight: true
            Layout.preferredWidth: root.width * 4 / 9
            contentHeight: left.implicitHeight + 24
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Loader {
                id: left
                width: parent.width
                active: Ui.isWide
                sourceComponent: connection
            }
        }
        Loader {
            Layout.fillHeight: true
            Layout.preferredWidth: root.width * 5 / 9
            active: Ui.isWide
            sourceComponent: ProviderCard {}
        }
    }

    // Narrow: one scrolling page.
    Loader {
        anchors.fill: parent
        active: !Ui.isWide
        sourceComponent: ProviderCard {
            leading: connection
        }
    }
}
