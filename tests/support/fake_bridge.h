#pragma once
// A scripted connection bridge for controller tests: records calls, emits statuses like the
// real bridge, and can be told to fail or to take time.
#include "core/app_error.h"
#include "core/vpn_bridge.h"

#include <QCoroTimer>
#include <QStringList>
#include <QTimer>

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
        emitStatus(QStringLiteral("CONNECTED"));
        co_return;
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
    QCoro::Task<QString> getCoreVersion() override { co_return QStringLiteral("xray (Windows)"); }
    QCoro::Task<QString> getProviderDebugSnapshot() override {
        calls << QStringLiteral("getProviderDebugSnapshot");
        co_return snapshot;
    }
    QCoro::Task<bool> requestPermission() override { co_return true; }
    QString logTail() const override { return {}; }
};
