#pragma once
#include <QString>

// The app's connection state, in this order.
enum class VpnState { off = 0, connecting = 1, on = 2, disconnecting = 3 };

inline QString vpnStateName(VpnState s) {
    switch (s) {
        case VpnState::off:
            return QStringLiteral("off");
        case VpnState::connecting:
            return QStringLiteral("connecting");
        case VpnState::on:
            return QStringLiteral("on");
        case VpnState::disconnecting:
            return QStringLiteral("disconnecting");
    }
    return QStringLiteral("off");
}

// Text form used by the diagnostics report: "VpnState.on".
inline QString vpnStateText(VpnState s) { return QStringLiteral("VpnState.") + vpnStateName(s); }
