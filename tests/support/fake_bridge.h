#pragma once
// A scripted connection bridge for controller tests: records calls, emits statuses like the
// real bridge, and can be told to fail or to take time.
#include "base/app_error.h"
#include "base/vpn_bridge.h"

#include <QCoroTimer>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

class FakeBridge : public VpnBridge {
public:
    explicit FakeBridge(Listener l) : listener(std::move(l)) {}

    Listener listener;
    QStringList calls;
    QStringList startedConfigs;
    int delayMs = -1;
    QString snapshot = QStringLiteral("DISCONNECTED");
    int stopTakesMs = 0;
    bool stopped = false;
    // A start whose configuration this refuses fails like the real bridge: "CONNECTING",
    // "DISCONNECTED", then the error with the returned text.
    std::function<std::optional<QString>(const QString& config)> refuse;
    int startTakesMs = 0;
    bool permission = true;
    QString version = QStringLiteral("xray (Windows)");
    QString tail;
    // The version and snapshot questions never get an answer.
    bool hangs = false;
    // The full tunnel: why it cannot run here (none: it can), the modes set in order with the
    // calls made when each was set, the protection removals and the tunnel's own log.
    std::optional<QString> tunnelRefusal;
    bool full = false;
    QList<std::pair<bool, QStringList>> modes;
    int releases = 0;
    QString tunnelLog;

    void emitStatus(const QString& s) {
        if (listener) listener(WinStatus::of(s));
    }

    QCoro::Task<void> initializeVless(QString, QString, QString) override {
        calls << QStringLiteral("initializeVless");
        co_return;
    }
    QCoro::Task<void> startVless(QString config, QString, QStringList) override {
        calls << QStringLiteral("startVless");
        startedConfigs << config;
        emitStatus(QStringLiteral("CONNECTING"));
        if (startTakesMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(startTakesMs));
        if (refuse) {
            if (auto why = refuse(config)) {
                emitStatus(QStringLiteral("DISCONNECTED"));
                throw AppError(*why);
            }
        }
        emitStatus(QStringLiteral("CONNECTED"));
    }
    QCoro::Task<void> stopVless() override {
        calls << QStringLiteral("stopVless");
        if (stopTakesMs > 0) {
            QTimer t;
            t.start(stopTakesMs);
            co_await t;
        }
        stopped = true;
        emitStatus(QStringLiteral("DISCONNECTED"));
    }
    QCoro::Task<int> getConnectedServerDelay() override {
        calls << QStringLiteral("getConnectedServerDelay");
        co_return delayMs;
    }
    QCoro::Task<QString> getCoreVersion() override {
        if (hangs) co_await QCoro::sleepFor(std::chrono::hours(1));
        co_return QString(version);  // a copy: this compiler moves a member named in co_return
    }
    QCoro::Task<QString> getProviderDebugSnapshot() override {
        calls << QStringLiteral("getProviderDebugSnapshot");
        if (hangs) co_await QCoro::sleepFor(std::chrono::hours(1));
        co_return QString(snapshot);  // a copy, as above
    }
    QCoro::Task<bool> requestPermission() override { co_return permission; }
    QString logTail() const override { return tail; }
    QCoro::Task<std::optional<QString>> fullTunnelRefusal() override {
        co_return std::optional<QString>(tunnelRefusal);  // a copy, as above
    }
    void setFullTunnel(bool on) override {
        full = on;
        modes.append({on, calls});
    }
    bool fullTunnel() const override { return full; }
    QCoro::Task<void> releaseProtection() override {
        ++releases;
        co_return;
    }
    QCoro::Task<QString> tunnelDiagnostics() override { co_return full ? QString(tunnelLog) : QString(); }
};
