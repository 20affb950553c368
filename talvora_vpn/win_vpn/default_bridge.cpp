#include "core/app_error.h"
#include "core/vpn_bridge.h"

namespace {
// Stands in until the Xray bridge is built: reports no core and never connects.
class NoCoreBridge final : public VpnBridge {
public:
    explicit NoCoreBridge(Listener l) : listener_(std::move(l)) {}
    QCoro::Task<void> initializeVless(QString, QString, QString) override { co_return; }
    QCoro::Task<void> startVless(QString, QString, QStringList) override {
        throw AppError(QStringLiteral("Не найден xray.exe (положите папку xray рядом с программой)"));
        co_return;
    }
    QCoro::Task<void> stopVless() override {
        if (listener_) listener_(WinStatus::of(QStringLiteral("DISCONNECTED")));
        co_return;
    }
    QCoro::Task<int> getConnectedServerDelay() override { co_return -1; }
    QCoro::Task<QString> getCoreVersion() override { co_return QStringLiteral("xray (Windows)"); }
    QCoro::Task<QString> getProviderDebugSnapshot() override { co_return QStringLiteral("DISCONNECTED"); }
    QCoro::Task<bool> requestPermission() override { co_return true; }
    QString logTail() const override { return {}; }

private:
    Listener listener_;
};
}  // namespace

std::unique_ptr<VpnBridge> makeDefaultBridge(VpnBridge::Listener listener) {
    return std::make_unique<NoCoreBridge>(std::move(listener));
}
