import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvora

// The second tab: every server, in subscription order or by latency, with ping-all, best-server
// and refresh buttons. The sort mode lives as long as the tab is on screen.
ListView {
    id: list
    objectName: "serversTab"
    property bool sortByLatency: false
    readonly property real side: 16

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    reuseItems: true
    // Rows a little beyond the view exist already, so the keys can move down onto the next one.
    cacheBuffer: 400
    // No current row: a list hands the focus to its current row whenever its rows change, which
    // would take it from the tile the keys are on.
    currentIndex: -1
    model: App.serverCount > 0 ? App.sortedServers : null
    ScrollBar.vertical: ScrollBar {}

    Component.onCompleted: App.sortedServers.byLatency = false
    onSortByLatencyChanged: App.sortedServers.byLatency = sortByLatency

    header: Column {
        width: list.width
        RowLayout {
            x: list.side
            width: list.width - 2 * list.side
            height: 72
            spacing: 8
            Text {
                Layout.fillWidth: true
                text: "Серверы"
                color: Theme.text
                font.pixelSize: Ui.fs(28)
                font.bold: true
            }
            RoundBtn {
                objectName: "sortButton"
                glyph: list.sortByLatency ? "sort" : "swap_vert"
                tip: "Сортировка"
                onTapped: list.sortByLatency = !list.sortByLatency
            }
            RoundBtn {
                objectName: "pingButton"
                glyph: "speed"
                busy: App.pinging
                onTapped: Ui.pingWithUi(list)
            }
            RoundBtn {
                objectName: "bestButton"
                glyph: "bolt"
                busy: App.pinging
                onTapped: Ui.bestWithUi(list)
            }
            RoundBtn {
                objectName: "refreshButton"
                glyph: "refresh"
                busy: App.loading
                onTapped: Ui.refreshWithUi(list)
            }
        }
        Text {
            objectName: "sortText"
            x: list.side + 4
            bottomPadding: 12
            text: list.sortByLatency ? "Сортировка: по пингу" : "Сортировка: как в подписке"
            color: Theme.muted
            font.pixelSize: Ui.fs(13)
        }
        CardEdge {
            visible: App.serverCount > 0
            x: list.side
            width: list.width - 2 * list.side
            height: 12
            cornerRadius: 16
        }
        // The empty list.
        Rectangle {
            visible: App.serverCount === 0
            x: list.side
            width: list.width - 2 * list.side
            height: emptyColumn.implicitHeight + 48
            radius: 16
            color: Theme.surface
            border.color: Theme.outline
            border.width: 1
            ColumnLayout {
                id: emptyColumn
                x: 24
                y: 24
                width: parent.width - 48
                spacing: 16
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: "Серверов пока нет"
                    color: Theme.muted
                    font.pixelSize: Ui.fs(16)
                }
                FilledButton {
                    objectName: "serversEmptyAddButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Добавить подписку или ключ"
                    onClicked: Ui.showAddSheet()
                }
            }
        }
    }

    delegate: CardRow {
        required property int index
        required property int serverIndex
        required property string name
        required property string flag
        required property string scheme
        required property string type
        required property string security
        required property var latency
        required property bool pending
        required property bool selected
        x: list.side
        width: list.width - 2 * list.side
        height: tile.implicitHeight
        ServerTile {
            id: tile
            objectName: "serverTile_" + parent.index
            x: 8
            width: parent.width - 16
            name: parent.name
            flag: parent.flag
            scheme: parent.scheme
            transport: parent.type
            security: parent.security
            latency: parent.latency
            pending: parent.pending
            selected: parent.selected
            onTapped: App.select(parent.serverIndex)
        }
    }

    footer: Item {
        width: list.width
        height: App.serverCount > 0 ? 12 + 24 : 24
        CardEdge {
            visible: App.serverCount > 0
            x: list.side
            width: list.width - 2 * list.side
            height: 12
            atTop: false
            cornerRadius: 16
        }
    }
}
