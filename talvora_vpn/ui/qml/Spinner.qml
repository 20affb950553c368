import QtQuick
import QtQuick.Controls
import Talvora

// A progress spinner of a given diameter in the accent colour.
BusyIndicator {
    property real size: 16
    implicitWidth: size
    implicitHeight: size
    padding: 0
    running: visible
}
