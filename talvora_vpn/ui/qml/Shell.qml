import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Window
import QtQuick.Controls.Material
import Talvora

// The three tabs with a navigation rail (wide windows) or a bottom bar (others), the message
// bar, the add sheet and the dialogs every screen may open.
Item {
    id: shell
    objectName: "shell"
    property int currentTab: 0
    readonly property QtObject ui: Ui  // for tests

    readonly property var destinations: [{
            "label": "Главная",
            "icon": "home"
        }, {
            "label": "Серверы",
            "icon": "dns"
        }, {
            "label": "Настройки",
            "icon": "settings"
        }]

    // Back (Escape, a remote's back key) with nothing open: from another tab to Home.
    function goBack() {
        if (currentTab !== 0)
            currentTab = 0
    }

    Component.onCompleted: Nav.attach()
    Component.onDestruction: Nav.detach()

    Connections {
        target: Ui
        function onToastRequested(text) {
            toast.show(text)
        }
        function onAddSheetRequested() {
            shell.made(addSheetLater).showFor()
        }
        function onDeleteConfirmRequested() {
            shell.made(deleteDialogLater).open()
        }
        function onDiagSheetRequested(report) {
            shell.made(diagSheetLater).showReport(report)
        }
    }
    Connections {
        target: Pairing
        function onDialogRequested() {
            shell.made(pairDialogLater).open()
        }
        function onCloseRequested() {
            if (pairDialogLater.item)
                pairDialogLater.item.close()
        }
    }
    // A destination that has the focus when the layout changes hands it to the same destination
    // of the other layout.
    Connections {
        target: Ui
        function onIsWideChanged() {
            const focused = shell.Window.activeFocusItem
            const match = focused ? /^(railItem|barItem)_(\d)$/.exec(focused.objectName) : null
            if (match)
                Qt.callLater(function () {
                    const twin = (Ui.isWide ? railItems : barItems).itemAt(parseInt(match[2]))
                    if (twin)
                        twin.forceActiveFocus(Qt.TabFocusReason)
                })
        }
    }
    Connections {
        target: Nav
        function onToastRequested(text) {
            toast.show(text)
        }
        function onDialogRequested(id, title, text, buttons, filled) {
            shell.made(navDialogLater).ask(id, title, text, buttons, filled)
        }
        function onProgressRequested(text) {
            shell.made(progressDialogLater).show(text)
        }
        function onProgressChanged(received, total) {
            const progress = shell.made(progressDialogLater)
            progress.received = received
            progress.total = total
        }
        function onCloseTopRequested() {
            if (progressDialogLater.item && progressDialogLater.item.opened)
                progressDialogLater.item.close()
            else if (navDialogLater.item && navDialogLater.item.opened)
                navDialogLater.item.close()
        }
    }

    // ---- navigation rail (wide) ----
    Rectangle {
        id: rail
        objectName: "navRail"
        visible: Ui.isWide
        width: visible ? 96 : 0
        height: parent.height
        color: Theme.surface
        Column {
            y: 24
            width: parent.width
            spacing: 12
            Repeater {
                id: railItems
                model: shell.destinations
                AbstractButton {
                    id: railItem
                    objectName: "railItem_" + index
                    x: 8
                    width: rail.width - 16
                    height: 64
                    focusPolicy: Qt.StrongFocus
                    onClicked: shell.currentTab = index
                    contentItem: NavIndicator {
                        selected: shell.currentTab === index
                        icon: modelData.icon
                        label: modelData.label
                        indicatorWidth: 56
                        indicatorAlpha: 60
                    }
                    FocusBorder {
                        cornerRadius: 14
                    }
                }
            }
        }
    }

    // ---- content ----
    Item {
        id: contentArea
        anchors.left: rail.right
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: bottomBar.visible ? bottomBar.top : parent.bottom
        Loader {
            id: page
            objectName: "page"
            // Home uses the whole width; the other tabs stay centred and at most 760 wide on wide windows.
            width: Ui.isWide && shell.currentTab !== 0 ? Math.min(760, parent.width) : parent.width
            height: parent.height
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: [homeTab, serversTab, settingsTab][shell.currentTab]
        }
    }
    Component {
        id: homeTab
        HomeTab {}
    }
    Component {
        id: serversTab
        ServersTab {}
    }
    Component {
        id: settingsTab
        SettingsTab {}
    }

    // ---- bottom bar (narrow) ----
    Rectangle {
        id: bottomBar
        objectName: "bottomBar"
        visible: !Ui.isWide
        anchors.bottom: parent.bottom
        width: parent.width
        height: 80
        color: Theme.surface
        Row {
            x: 6
            y: 4
            spacing: 6
            Repeater {
                id: barItems
                model: shell.destinations
                AbstractButton {
                    objectName: "barItem_" + index
                    width: (bottomBar.width - 24) / 3
                    height: bottomBar.height - 8
                    focusPolicy: Qt.StrongFocus
                    onClicked: shell.currentTab = index
                    contentItem: NavIndicator {
                        topPadding: 8
                        selected: shell.currentTab === index
                        icon: modelData.icon
                        label: modelData.label
                        indicatorWidth: 64
                        indicatorAlpha: 45
                    }
                    FocusBorder {
                        cornerRadius: 14
                    }
                }
            }
        }
    }

    // Above everything, open sheets and dialogs included, at the bottom of the content area.
    Toast {
        id: toast
        parent: Overlay.overlay
        z: 1000
        width: Math.min(560, contentArea.width - 32)
        x: contentArea.x + (contentArea.width - width) / 2
        y: contentArea.y + contentArea.height - height - 16
    }

    // The sheets and dialogs are made when first asked for, or else just after the window's
    // first frame: none of them shows at start, so that frame does not wait for them, and the
    // first opening does not wait either. Each lives in a loader that covers the shell, so it
    // is placed as if it were the shell's own.
    component Later: Loader {
        anchors.fill: parent
        active: false
    }
    function made(later) {
        later.active = true
        return later.item
    }
    property bool hiddenMade: false
    Connections {
        target: shell.Window.window
        enabled: !shell.hiddenMade
        // Comes as the first frame is prepared; the call waits for the event loop's next turn,
        // by which that frame has gone to the screen.
        function onAfterAnimating() {
            shell.hiddenMade = true
            Qt.callLater(function () {
                for (const later of [addSheetLater, diagSheetLater, pairDialogLater, deleteDialogLater, navDialogLater,
                                    progressDialogLater])
                    later.active = true
            })
        }
    }

    Later {
        id: addSheetLater
        sourceComponent: AddSheet {
            width: shell.width
        }
    }

    Later {
        id: diagSheetLater
        sourceComponent: DiagSheet {}
    }

    Later {
        id: pairDialogLater
        sourceComponent: PairDialog {
            onClosed: Pairing.dialogClosed()
        }
    }

    Later {
        id: deleteDialogLater
        sourceComponent: deleteDialogComponent
    }
    Later {
        id: navDialogLater
        sourceComponent: navDialogComponent
    }
    Later {
        id: progressDialogLater
        sourceComponent: progressDialogComponent
    }

    Component {
        id: deleteDialogComponent
        Dialog {
            id: deleteDialog
            objectName: "deleteDialog"
            anchors.centerIn: parent
            modal: true
            focus: true
            Overlay.modal: Rectangle {
                color: "#99000000"
            }
            // Raised above the page it covers (it would take the page's own colour from the window):
            // the title and the buttons take their colour from the style, the body from the background.
            Material.background: Theme.raised
            background: Rectangle {
                color: Theme.raised
                radius: 4
                border.color: Theme.outline
            }
            title: "Удалить подписку?"
            // Follows the window only while shown: a hidden dialog whose width and wrapped text both
            // change in one go (the window's first layout) loops over its own height.
            width: visible ? Math.min(420, shell.width - 32) : 420
            // Header and footer of its own: the style's own ones size themselves from the dialog's
            // height, which is sized from them.
            header: Text {
                text: deleteDialog.title
                wrapMode: Text.Wrap
                color: Theme.text
                font.pixelSize: Ui.fs(19)
                font.bold: true
                padding: 24
                bottomPadding: 0
            }
            Text {
                width: deleteDialog.availableWidth
                wrapMode: Text.Wrap
                text: "Ключи и список серверов будут удалены с телефона."
                color: Theme.text
                font.pixelSize: Ui.fs(15)
            }
            footer: DialogButtonBox {
                background: null
                Button {
                    objectName: "deleteCancel"
                    text: "Отмена"
                    flat: true
                    onClicked: deleteDialog.close()
                    FocusBorder {
                        cornerRadius: 4
                    }
                }
                Button {
                    objectName: "deleteConfirm"
                    text: "Удалить"
                    flat: true
                    Material.foreground: Theme.error
                    onClicked: {
                        deleteDialog.close()
                        App.clearAll()
                    }
                    FocusBorder {
                        cornerRadius: 4
                    }
                }
            }
        }
    }

    // Questions asked through the navigator by code without a screen of its own.
    Component {
        id: navDialogComponent
        Dialog {
            id: navDialog
            objectName: "navDialog"
            property int askId: 0
            property var buttons: []
            property int filled: -1
            property int chosen: -1
            property alias message: navText.text
            anchors.centerIn: parent
            modal: true
            focus: true
            Overlay.modal: Rectangle {
                color: "#99000000"
            }
            // Raised above the page it covers (it would take the page's own colour from the window):
            // the title and the buttons take their colour from the style, the body from the background.
            Material.background: Theme.raised
            width: visible ? Math.min(460, shell.width - 32) : 460  // as the delete dialog
            background: Rectangle {
                color: Theme.raised
                radius: 20
                border.width: 1
                border.color: Theme.outline
            }
            function ask(id, title, text, buttonTexts, filledButton) {
                if (opened)
                    Nav.answer(askId, -1)
                askId = id
                chosen = -1
                filled = filledButton === undefined ? -1 : filledButton
                navDialog.title = title
                message = text
                buttons = buttonTexts
                open()
            }
            onClosed: Nav.answer(askId, chosen)
            header: Text {
                text: navDialog.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                color: Theme.text
                font.pixelSize: Ui.fs(19)
                font.bold: true
                padding: 24
                bottomPadding: 0
            }
            Text {
                id: navText
                objectName: "navDialogText"
                width: navDialog.availableWidth
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                color: Theme.text
                font.pixelSize: Ui.fs(15)
            }
            footer: DialogButtonBox {
                background: null
                Repeater {
                    model: navDialog.buttons
                    Button {
                        objectName: "navDialogButton_" + index
                        text: modelData
                        // The suggested action is filled in the accent colour; the others are flat.
                        flat: index !== navDialog.filled
                        highlighted: index === navDialog.filled
                        font.pixelSize: Ui.fs(15)
                        font.weight: Font.DemiBold
                        contentItem: Text {
                            text: parent.text
                            font: parent.font
                            color: parent.highlighted ? Theme.onPrimary : Theme.accent
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                        }
                        background: Rectangle {
                            implicitWidth: 88
                            implicitHeight: 44
                            radius: 14
                            color: parent.highlighted ? (parent.down ? Qt.darker(Theme.accent, 1.15) : Theme.accent)
                                                      : parent.down ? Theme.alpha(Theme.accent, 40) : "transparent"
                        }
                        FocusBorder {
                            cornerRadius: 14
                        }
                        onClicked: {
                            navDialog.chosen = index
                            navDialog.close()
                        }
                    }
                }
            }
        }
    }

    // Work that must not be interrupted from the screens below (an update being downloaded):
    // only the code that opened it closes it.
    Component {
        id: progressDialogComponent
        Dialog {
            id: progressDialog
            objectName: "progressDialog"
            property real received: 0
            property real total: 0
            anchors.centerIn: parent
            modal: true
            focus: true
            closePolicy: Popup.NoAutoClose
            Overlay.modal: Rectangle {
                color: "#99000000"
            }
            width: Math.min(420, shell.width - 32)
            background: Rectangle {
                color: Theme.raised
                radius: 20
                border.width: 1
                border.color: Theme.outline
            }
            function show(text) {
                received = 0
                total = 0
                progressText.text = text
                open()
            }
            Row {
                spacing: 20
                Spinner {
                    size: 32
                    anchors.verticalCenter: parent.verticalCenter
                    Material.accent: Theme.accent
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text {
                        id: progressText
                        objectName: "progressText"
                        textFormat: Text.PlainText
                        color: Theme.text
                        font.pixelSize: Ui.fs(15)
                    }
                    Text {
                        objectName: "progressBytes"
                        visible: progressDialog.received > 0
                        text: Fmt.fmtBytes(progressDialog.received)
                              + (progressDialog.total > 0 ? " из " + Fmt.fmtBytes(progressDialog.total) : "")
                        color: Theme.muted
                        font.pixelSize: Ui.fs(13)
                    }
                }
            }
        }
    }
}
