#pragma once
// Starts a child process and completes once it runs or has failed to start. (A start that fails
// emits no "started", so waiting for that signal alone would sit out its whole time limit.)
#include <QCoroSignal>
#include <QCoroTask>
#include <QProcess>

namespace win_vpn_detail {

inline QCoro::Task<bool> startProcess(QProcess& process, QIODevice::OpenMode mode = QIODevice::ReadWrite) {
    process.start(mode);
    while (process.state() == QProcess::Starting) co_await qCoro(&process, &QProcess::stateChanged);
    co_return process.state() == QProcess::Running;
}

}  // namespace win_vpn_detail
