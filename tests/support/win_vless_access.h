/*
 * Each wrapper forwards to one WinVless member and returns its result unchanged, so a test can run
 * a single step and then look at what it left behind. The class holds no state: everything lives
 * in the bridge passed in. The wrappers that return a task are not coroutines themselves; they
 * hand on the bridge's own task, which the caller awaits.
 */
#pragma once
// Reaches the bridge's pieces (core lookup, port freeing, the registry tool, the proxy steps) in
// tests that exercise them one at a time.
#include "win_vpn/win_vless.h"

class WinVlessTestAccess {
public:
    static std::optional<QString> findXray(const WinVless& b) { return b._findXray(); }
    static QString configPath(const WinVless& b) { return b.configPath(); }
    static QCoro::Task<void> freePorts(WinVless& b) { return b._freePorts(); }
    static QCoro::Task<std::optional<QString>> regGet(WinVless& b, QString name) { return b._regGet(std::move(name)); }
    static QCoro::Task<void> regSet(WinVless& b, QString name, QString type, QString data) {
        return b._regSet(std::move(name), std::move(type), std::move(data));
    }
    static QCoro::Task<void> setProxy(WinVless& b) { return b._setProxy(); }
    static QCoro::Task<void> restoreProxy(WinVless& b) { return b._restoreProxy(); }
    static std::optional<SavedProxy> storedProxy(const WinVless& b) { return b._storedProxy(); }
    // Needs no bridge, nor does readSavedProxy, which may yield no value.
    static QString savedProxyText(const SavedProxy& saved) { return WinVless::_savedProxyText(saved); }
    static std::optional<SavedProxy> readSavedProxy(const QString& text) { return WinVless::_readSavedProxy(text); }
    static QCoro::Task<void> backgroundSettled(WinVless& b) { return b.backgroundSettled(); }
};
