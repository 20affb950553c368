import QtQuick
import QtQuick.Layouts
import Talvora

// The third tab. Its sections arrive with the settings screen; until then it holds its title.
Flickable {
    id: root
    objectName: "settingsTab"
    contentHeight: column.implicitHeight + 32
    clip: true
    ColumnLayout {
        id: column
        x: 16
        width: root.width - 32
        spacing: 16
        Text {
            Layout.topMargin: 16
            text: "Настройки"
            color: Theme.text
            font.pixelSize: Ui.fs(28)
            font.bold: true
        }
    }
}
