// WinVless: the per-user Internet proxy, read and written through the registry tool.
#include "win_vless.h"

#include "core/app_error.h"
#include "process_start.h"

#include <QCoroProcess>
#include <QDir>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <chrono>

using namespace std::chrono_literals;

const QString WinVless::kBypassList = QStringLiteral(
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;"
    "172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;<local>");

namespace {
// A registry tool that hangs must not hold the connection up for ever.
constexpr auto kRegLimit = 15s;
const QString kKey = QString::fromLatin1(WinVless::kInternetSettingsKey);

QStringList deleteProxyServerArgs() {
    return {QStringLiteral("delete"), kKey, QStringLiteral("/v"), QStringLiteral("ProxyServer"), QStringLiteral("/f")};
}
}  // namespace

// The system's own reg.exe by full path (never whatever "reg" a search path finds first); off
// Windows the stand-in shipped beside the app.
QString WinVless::regProgram() const {
#ifdef Q_OS_WIN
    QString systemRoot = QProcessEnvironment::systemEnvironment().value(QStringLiteral("SystemRoot"));
    if (systemRoot.isEmpty()) systemRoot = QStringLiteral("C:\\Windows");
    return QDir::toNativeSeparators(QDir(systemRoot).filePath(QStringLiteral("System32/reg.exe")));
#else
    return QDir(appDir()).filePath(QStringLiteral("standins/reg"));
#endif
}

QCoro::Task<std::pair<int, QByteArray>> WinVless::_runReg(QStringList args) {
    QProcess reg;
    reg.setProgram(regProgram());
    reg.setArguments(args);
    reg.setStandardInputFile(QProcess::nullDevice());  // never wait for a prompt
    const bool started = co_await win_vpn_detail::startProcess(reg, QIODevice::ReadOnly);
    if (!started) throw AppError(QStringLiteral("Не удалось запустить reg: ") + reg.errorString());
    const bool finished = co_await qCoro(reg).waitForFinished(kRegLimit);
    if (!finished) {
        reg.kill();
        reg.waitForFinished(1000);
        co_return std::pair<int, QByteArray>{-1, QByteArray()};
    }
    const int code = reg.exitStatus() == QProcess::NormalExit ? reg.exitCode() : -1;
    co_return std::pair<int, QByteArray>{code, reg.readAllStandardOutput()};
}

QCoro::Task<std::optional<QString>> WinVless::_regGet(QString name) {
    try {
        const QStringList args{QStringLiteral("query"), kKey, QStringLiteral("/v"), name};
        const std::pair<int, QByteArray> result = co_await _runReg(args);
        if (result.first != 0) co_return std::nullopt;
        const QRegularExpression line(QStringLiteral("^\\s*") + QRegularExpression::escape(name) +
                                      QStringLiteral("\\s+REG_\\w+\\s+(.*?)\\s*$"));
        for (const QString& l : QString::fromUtf8(result.second).split(u'\n')) {
            const auto m = line.match(l);
            if (m.hasMatch()) co_return m.captured(1);
        }
    } catch (...) {
    }
    co_return std::nullopt;
}

QCoro::Task<void> WinVless::_regSet(QString name, QString type, QString data) {
    const QStringList args{QStringLiteral("add"), kKey, QStringLiteral("/v"), name, QStringLiteral("/t"), type,
                           QStringLiteral("/d"),  data, QStringLiteral("/f")};
    co_await _runReg(args);
}

QCoro::Task<void> WinVless::_setProxy() {
    _prevEnable = co_await _regGet(QStringLiteral("ProxyEnable"));
    _prevServer = co_await _regGet(QStringLiteral("ProxyServer"));
    _prevOverride = co_await _regGet(QStringLiteral("ProxyOverride"));
    if (_prevServer == QString::fromLatin1(kProxyAddress)) {
        // Left by an earlier run that did not end cleanly: the user had no proxy of their own.
        _prevEnable = QStringLiteral("0x0");
        _prevServer.reset();
    }
    co_await _regSet(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QString::fromLatin1(kProxyAddress));
    co_await _regSet(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), kBypassList);
    co_await _regSet(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
    _notifyProxyChanged();
}

QCoro::Task<void> WinVless::_restoreProxy() {
    try {
        const auto current = co_await _regGet(QStringLiteral("ProxyServer"));
        if (current && *current != QString::fromLatin1(kProxyAddress)) co_return;  // someone else's proxy now
        // The saved proxy goes back only over our own: with no proxy server set at all, the
        // saved values may be from an earlier session and the user's later choice stands.
        if (current && _prevEnable && _prevEnable->toLower() == QStringLiteral("0x1") && _prevServer) {
            co_await _regSet(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), *_prevServer);
            if (_prevOverride)
                co_await _regSet(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), *_prevOverride);
            co_await _regSet(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
            _notifyProxyChanged();
            co_return;
        }
        co_await _regSet(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
        co_await _runReg(deleteProxyServerArgs());
        _notifyProxyChanged();
    } catch (...) {
        // Restoring is best effort: a failure leaves the settings as they are.
    }
}

QCoro::Task<void> WinVless::_cleanupStaleProxy() {
    if (_proc) co_return;
    const std::optional<QString> server = co_await _regGet(QStringLiteral("ProxyServer"));
    if (server != QString::fromLatin1(kProxyAddress)) co_return;
    co_await _regSet(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
    co_await _runReg(deleteProxyServerArgs());
    _notifyProxyChanged();
}
