import QtQuick
import QtQuick.Layouts
import Talvora

// The third tab: the subscription's source and its actions, the start-up switches, the
// diagnostics report, support links and the app's version. It keeps no state of its own.
Flickable {
    id: root
    objectName: "settingsTab"
    contentHeight: column.implicitHeight + 48
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    Column {
        id: column
        x: 16
        y: 16
        width: root.width - 32
        spacing: 24

        Text {
            text: "Настройки"
            color: Theme.text
            font.pixelSize: Ui.fs(28)
            font.bold: true
        }

        Section {
            width: column.width
            title: "ПОДПИСКА"
            SettingsRow {
                objectName: "sourceRow"
                iconName: "link"
                text: "Источник"
                subtitle: Links.sourceLabel(App.source)
                trailing: "chevron_right"
                onClicked: Ui.showAddSheet()
            }
            SettingsRow {
                objectName: "refreshRow"
                iconName: "refresh"
                text: "Обновить подписку"
                subtitle: App.updatedAtText === "" ? "ещё не обновлялась" : "обновлена " + App.updatedAtText
                onClicked: Ui.refreshWithUi(root)
            }
            SettingsRow {
                objectName: "deleteRow"
                iconName: "delete_outline"
                tint: Theme.error
                titleColor: Theme.error
                text: "Удалить подписку"
                enabled: App.source !== "" || App.serverCount > 0
                onClicked: Ui.confirmDelete()
            }
        }

        Section {
            width: column.width
            title: "ПОДКЛЮЧЕНИЕ"
            SettingsRow {
                objectName: "fullTunnelRow"
                isSwitch: true
                text: "Весь трафик через VPN"
                // A refused switch-on says why in place of the subtitle, in the error colour.
                subtitle: App.fullTunnelRefusal !== "" ? App.fullTunnelRefusal
                                                       : "Защита от утечек: без VPN интернет блокируется. Нужны права администратора"
                subtitleColor: App.fullTunnelRefusal !== "" ? Theme.error : Theme.muted
                switchOn: App.fullTunnel
                // Held while a change is checked or the connection moves to the new mode.
                enabled: !App.fullTunnelSwitching
                onSwitched: on => App.fullTunnel = on
            }
        }

        Section {
            width: column.width
            title: "АВТОМАТИКА"
            SettingsRow {
                objectName: "autoUpdateRow"
                isSwitch: true
                text: "Обновлять подписку при запуске"
                switchOn: App.autoUpdate
                onSwitched: on => App.autoUpdate = on
            }
            SettingsRow {
                objectName: "pingOnStartRow"
                isSwitch: true
                text: "Проверять пинг при запуске"
                switchOn: App.pingOnStart
                onSwitched: on => App.pingOnStart = on
            }
        }

        Section {
            width: column.width
            title: "ДИАГНОСТИКА"
            SettingsRow {
                objectName: "diagRow"
                iconName: "troubleshoot"
                text: "Отчёт о подключении"
                subtitle: "События ядра и параметры ключа без секретов"
                onClicked: Ui.showDiagSheet(root)
            }
        }

        Section {
            width: column.width
            title: "ПОДДЕРЖКА И ССЫЛКИ"
            SettingsRow {
                objectName: "supportRow"
                iconName: "support_agent"
                text: "Поддержка в Telegram"
                subtitle: "@" + Links.supportHandle + " · нажмите, чтобы открыть"
                trailing: "open_in_new"
                onClicked: Ui.openTelegram(root, Links.supportHandle)
                onPressAndHold: {
                    App.copyText("@" + Links.supportHandle)
                    if (Ui.alive(root))
                        Ui.toast("Скопировано: @" + Links.supportHandle)
                }
            }
            SettingsRow {
                objectName: "setupRow"
                iconName: "smart_toy"
                text: "Подключение и установка"
                subtitle: "Telegram-бот @" + Links.setupHandle + ": ключ, оплата, приложения"
                trailing: "open_in_new"
                onClicked: Ui.openTelegram(root, Links.setupHandle)
            }
            SettingsRow {
                objectName: "siteRow"
                iconName: "public"
                text: "Сайт Talvora-VPN"
                subtitle: Links.siteDomain + " · тарифы, скачать приложения"
                trailing: "open_in_new"
                onClicked: Ui.openLink(root, Links.siteUrl)
            }
        }

        Section {
            id: about
            objectName: "aboutSection"
            width: column.width
            title: "О ПРИЛОЖЕНИИ"
            SettingsRow {
                objectName: "versionRow"
                iconName: "info_outline"
                text: "Talvora-VPN"
                subtitle: Links.versionText
                interactive: false
            }
            SettingsRow {
                objectName: "updateRow"
                iconName: "system_update"
                text: "Проверить обновления"
                onClicked: Ui.checkUpdates(root)
            }
        }
    }
}
