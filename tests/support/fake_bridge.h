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
};
