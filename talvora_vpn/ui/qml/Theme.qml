pragma Singleton
import QtQuick

// The colour roles of the app, in one place.
QtObject {
    readonly property color accent: "#B6E34A"
    readonly property color background: "#0A120D"
    readonly property color surface: "#111C15"
    readonly property color raised: "#16241B"
    readonly property color outline: "#263629"
    readonly property color text: "#E6EFE2"
    readonly property color muted: "#7E9183"
    readonly property color warning: "#E6C84A"
    readonly property color error: "#FF6B6B"
    readonly property color info: "#6EA8FE"
    readonly property color idleRing: "#34443A"
    readonly property color onFill: "#14241A"
    readonly property color onPrimary: "#10200A"
    readonly property color secondary: "#03DAC6"

    // A role with an alpha out of 255, as the colour table gives them.
    function alpha(c, a) {
        return Qt.rgba(c.r, c.g, c.b, a / 255)
    }

    // "accent", "warning" or "error" → the colour.
    function role(name) {
        return name === "warning" ? warning : name === "error" ? error : accent
    }

    readonly property FontLoader iconFont: FontLoader {
        source: "qrc:/fonts/MaterialIcons-Regular.ttf"
    }
    readonly property string iconFamily: iconFont.name
}
