import QtQuick
import Talvora

// A Material icon by its ligature name ("home", "dns", ...).
Text {
    property string name
    property real size: 24
    text: name
    font.family: Theme.iconFamily
    font.pixelSize: size
    color: Theme.muted
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
