import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Talvora

// The current provider: title, menu, action pills, traffic, announcement, last update and the
// servers in subscription order (collapsible); or the invitation to add a subscription.
// It is a list whose rows are the server tiles, so thousands of servers cost only the visible
// rows; `leading` puts other parts of the screen above the card in the same scrolling page.
ListView {
    id: list
    objectName: "providerCard"
    property Component leading: null
    property bool expanded: true
    readonly property bool empty: App.serverCount === 0
    readonly property real side: 16

    clip: true
    boundsBehavior: Flickable.StopAtBounds
    model: expanded && !empty ? App.servers : null
    reuseItems: true
    // Rows a little beyond the view exist already, so the keys can move down onto the next one.
    cacheBuffer: 400
    // No current row: a list hands the focus to its current row whenever its rows change, which
    // would take it from the tile the keys are on.
    currentIndex: -1
    ScrollBar.vertical: ScrollBar {}

    header: Column {
        width: list.width
        spacing: 0
        Loader {
            width: parent.width
            sourceComponent: list.leading
            active: list.leading !== null
        }
        Text {
            x: list.side + 4
            topPadding: 16
            bottomPadding: 10
            text: "ТЕКУЩИЙ ПРОВАЙДЕР"
            color: Theme.muted
            font.pixelSize: Ui.fs(14)
            font.weight: Font.DemiBold
            font.letterSpacing: 1.5
        }
        CardEdge {
            x: list.side
            width: list.width - 2 * list.side
            height: head.implicitHeight + 20
            atTop: true
            ColumnLayout {
                id: head
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 12

                // ---- empty state ----
                Text {
                    visible: list.empty
                    text: "Подписка не добавлена"
                    color: Theme.text
                    font.pixelSize: Ui.fs(20)
                    font.bold: true
                }
                Text {
                    visible: list.empty
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "Вставьте ссылку подписки (https://…) или ключ (vless://…) из личного кабинета."
                    color: Theme.muted
                    font.pixelSize: Ui.fs(15)
                }
                FilledButton {
                    objectName: "emptyAddButton"
                    visible: list.empty
                    Layout.fillWidth: true
                    text: "Добавить подписку или ключ"
                    onClicked: Ui.showAddSheet()
                }
                OutlinedButton {
                    objectName: "emptyQrButton"
                    visible: list.empty && Ui.isWide
                    Layout.fillWidth: true
                    iconName: "qr_code"
                    text: "Ввести с телефона (QR-код)"
                    onClicked: Ui.showPairDialog()
                }

                // ---- header row ----
                RowLayout {
                    visible: !list.empty
                    Layout.fillWidth: true
                    spacing: 4
                    ToolButton {
                        objectName: "expandToggle"
                        contentItem: Icon {
                            name: list.expanded ? "expand_more" : "chevron_right"
                            color: Theme.muted
                        }
                        onClicked: list.expanded = !list.expanded
                        FocusBorder {
                            circle: true
                        }
                    }
                    Text {
                        objectName: "providerTitle"
                        Layout.fillWidth: true
                        text: App.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        color: Theme.text
                        font.pixelSize: Ui.fs(20)
                        font.bold: true
                    }
                    ToolButton {
                        objectName: "providerMenuButton"
                        contentItem: Icon {
                            name: "more_horiz"
                            color: Theme.muted
                        }
                        onClicked: {
                            menuLater.active = true
                            menuLater.item.open()
                        }
                        FocusBorder {
                            circle: true
                        }
                        // Made when first opened: the style's menu and its entries cost the
                        // start more than the rest of the card's head.
                        Loader {
                            id: menuLater
                            anchors.fill: parent
                            active: false
                            sourceComponent: Menu {
                                objectName: "providerMenu"
                                // Below the button, its right edge at the button's: the card's menu
                                // button sits at the window's right edge.
                                x: parent.width - width
                                y: parent.height
                                focus: true
                                background: Rectangle {
                                    implicitWidth: 240
                                    color: Theme.raised
                                    radius: 8
                                    border.width: 1
                                    border.color: Theme.outline
                                }
                                MenuEntry {
                                    objectName: "menuEdit"
                                    text: "Изменить подписку"
                                    onTriggered: Ui.showAddSheet()
                                }
                                MenuEntry {
                                    objectName: "menuCopy"
                                    text: "Скопировать ссылку"
                                    onTriggered: {
                                        App.copyText(App.source)
                                        if (Ui.alive(list))
                                            Ui.toast("Ссылка скопирована")
                                    }
                                }
                                MenuEntry {
                                    objectName: "menuDelete"
                                    text: "Удалить"
                                    onTriggered: Ui.confirmDelete()
                                }
                            }
                        }
                    }
                }

                // ---- action pills ----
                Flow {
                    visible: !list.empty
                    Layout.fillWidth: true
                    spacing: 8
                    PillBtn {
                        objectName: "pillRefresh"
                        icon: "refresh"
                        label: "Обновить"
                        busy: App.loading
                        onTapped: Ui.refreshWithUi(list)
                    }
                    PillBtn {
                        objectName: "pillPing"
                        icon: "speed"
                        label: "Пинг"
                        busy: App.pinging
                        onTapped: Ui.pingWithUi(list)
                    }
                    PillBtn {
                        objectName: "pillBest"
                        icon: "bolt"
                        label: "Лучший"
                        busy: App.pinging
                        onTapped: Ui.bestWithUi(list)
                    }
                }

                // ---- traffic ----
                RowLayout {
                    visible: !list.empty
                    Layout.fillWidth: true
                    spacing: 12
                    Text {
                        objectName: "daysLeft"
                        text: Fmt.daysLeft(App.expire)
                        color: Theme.muted
                        font.pixelSize: Ui.fs(15)
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        height: 8
                        radius: 4
                        color: Theme.raised
                        Rectangle {
                            height: parent.height
                            radius: 4
                            width: parent.width * (App.totalBytes > 0 ? Math.max(0, Math.min(1, App.usedBytes / App.totalBytes)) : 1)
                            color: App.totalBytes > 0 ? Theme.accent : Theme.alpha(Theme.accent, 90)
                        }
                    }
                    Text {
                        objectName: "trafficText"
                        text: Fmt.fmtBytes(App.usedBytes) + (App.totalBytes > 0 ? " / " + Fmt.fmtBytes(App.totalBytes) : " / ∞")
                        color: Theme.muted
                        font.pixelSize: Ui.fs(15)
                    }
                }

                Text {
                    objectName: "announce"
                    visible: !list.empty && App.announce !== ""
                    Layout.fillWidth: true
                    text: App.announce
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    color: Theme.muted
                    font.pixelSize: Ui.fs(15)
                    lineHeight: 1.35
                }
                Text {
                    objectName: "updatedLine"
                    visible: !list.empty && App.updatedAtText !== ""
                    Layout.alignment: Qt.AlignRight
                    text: App.updatedAtText + " · " + App.serverCount
                    color: Theme.muted
                    font.pixelSize: Ui.fs(13)
                }
            }
        }
    }

    delegate: CardRow {
        required property int index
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
            objectName: "cardTile_" + parent.index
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
            onTapped: App.select(parent.index)
        }
    }

    footer: Item {
        width: list.width
        height: 24 + 24
        CardEdge {
            x: list.side
            width: list.width - 2 * list.side
            height: 24
            atTop: false
        }
    }
}
