pragma Singleton
import QtQuick
import Talvora

// Window-wide layout facts and the small actions every screen uses.
QtObject {
    // Set by the window.
    property real windowWidth: 0
    property real windowHeight: 0
    // The platform's own text scale; the desktop has none, so it is 1.
    property real systemTextScale: 1.0

    // Wide: a landscape window at least 900 wide (a 900 × 900 window is not wide).
    readonly property bool isWide: windowWidth >= 900 && windowWidth > windowHeight
    // Wide windows draw text at 1.2; others at the system scale kept within 0.8 to 0.95.
    readonly property real textScale: isWide ? 1.2 : Math.max(0.8, Math.min(0.95, systemTextScale))

    function fs(size) {
        return Math.round(size * textScale)
    }

    signal toastRequested(string text)
    signal addSheetRequested()
    signal deleteConfirmRequested()
    signal diagSheetRequested(string report)

    // A short message bar; a later one replaces the one now shown.
    function toast(text) {
        toastRequested(text)
    }
    function showAddSheet() {
        addSheetRequested()
    }
    function confirmDelete() {
        deleteConfirmRequested()
    }

    // The report is made once, before the sheet opens; it does not change while shown.
    function showDiagSheet(screen) {
        App.debugReport().then(function (report) {
            if (alive(screen))
                diagSheetRequested(report)
        })
    }

    // Runs the pairing dialog; the returned task completes once it has closed.
    function showPairDialog() {
        return Pairing.showPairDialog()
    }

    // Opens an address; when that fails the address is copied instead, and said so.
    // The update check the person asked for: the result, or the offer's dialog, while the
    // screen that asked is still shown.
    function checkUpdates(screen) {
        toast("Проверяю…")
        Updates.fetch().then(function (offer) {
            if (!alive(screen))
                return
            if (offer === null || offer === undefined)
                toast("У вас последняя версия")
            else
                Updates.showDialog(offer)
        })
    }

    function openLink(screen, address) {
        if (Links.launch(address))
            return
        App.copyText(address)
        if (alive(screen))
            toast("Не удалось открыть. Ссылка скопирована: " + address)
    }
    // The Telegram app first, else the handle's web page.
    function openTelegram(screen, handle) {
        if (Links.launch(Links.telegramApp(handle)))
            return
        if (alive(screen))
            openLink(screen, Links.telegramWeb(handle))
    }

    // Whether a screen that started an operation is still on screen to report its outcome.
    function alive(item) {
        try {
            return item !== null && item !== undefined && item.visible === true
        } catch (e) {
            return false
        }
    }

    // Refreshes a subscription (a pasted key has nothing to refresh) and reports the outcome.
    function refreshWithUi(screen) {
        if (!App.source.startsWith("http"))
            return
        App.refresh().then(function (text) {
            if (text && alive(screen))
                toast(text)
        })
    }
    function pingWithUi(screen) {
        App.pingAll().then(function (text) {
            if (text && alive(screen))
                toast(text)
        })
    }
    function bestWithUi(screen) {
        App.bestServer().then(function (text) {
            if (text && alive(screen))
                toast(text)
        })
    }
}
