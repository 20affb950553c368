// Frees the core's two local ports from a core left running by an earlier session: PowerShell
// ends every process named "xray" that listens on either port.
#include "win_vless.h"

#include "process_start.h"

#include <QCoroProcess>
#include <QCoroTimer>
#include <QDir>
#include <QProcessEnvironment>
#include <chrono>

using namespace std::chrono_literals;

QCoro::Task<void> WinVless::_freePorts() {
    static const QString script = QStringLiteral(
        "Get-NetTCPConnection -LocalPort 29808,29809 -State Listen -ErrorAction SilentlyContinue | "
        "ForEach-Object { $p = Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue; "
        "if ($p -and $p.ProcessName -eq 'xray') { $p.Kill() } }");
    // The system's own PowerShell by full path, never one a search path finds first.
    QString systemRoot = QProcessEnvironment::systemEnvironment().value(QStringLiteral("SystemRoot"));
    if (systemRoot.isEmpty()) systemRoot = QStringLiteral("C:\\Windows");
    const QString powershell = QDir::toNativeSeparators(
        QDir(systemRoot).filePath(QStringLiteral("System32/WindowsPowerShell/v1.0/powershell.exe")));
    QProcess ps;
    ps.setProgram(powershell);
    ps.setArguments(
        {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"), script});
    ps.setStandardInputFile(QProcess::nullDevice());
    const bool started = co_await win_vpn_detail::startProcess(ps, QIODevice::ReadOnly);
    if (!started) co_return;
    const bool finished = co_await qCoro(ps).waitForFinished(8s);
    if (!finished) {
        ps.kill();
        ps.waitForFinished(1000);
        co_return;
    }
    co_await QCoro::sleepFor(200ms);
}
