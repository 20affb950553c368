// WinVless: the per-user Internet proxy, read and written through the registry tool.
#include "win_vless.h"

#include "base/app_error.h"
#include "base/bounded_json.h"
#include "base/kv.h"
#include "process_start.h"
#include "win_vpn/os/proxy_notify.h"
#include "win_vpn/os/system_folder.h"

#include <QCoroProcess>
#include <QDir>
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
    // No program at all when the system does not name its folder: never a reg.exe found elsewhere.
    const std::string folder = talvora::os::systemFolder();
    return folder.empty() ? QString() : QString::fromStdString(folder) + QStringLiteral("\\reg.exe");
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

QString WinVless::_savedProxyText(const SavedProxy& saved) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (saved.enable) j["ProxyEnable"] = saved.enable->toStdString();
    if (saved.server) j["ProxyServer"] = saved.server->toStdString();
    if (saved.override_) j["ProxyOverride"] = saved.override_->toStdString();
    return QString::fromStdString(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<SavedProxy> WinVless::_readSavedProxy(const QString& text) {
    const auto j = bounded_json::parse<nlohmann::ordered_json>(text.toStdString());
    if (!j.is_object()) return std::nullopt;
    SavedProxy saved;
    const std::pair<const char*, std::optional<QString>*> members[] = {
        {"ProxyEnable", &saved.enable}, {"ProxyServer", &saved.server}, {"ProxyOverride", &saved.override_}};
    for (const auto& [name, field] : members) {
        const auto it = j.find(name);
        if (it == j.end()) continue;
        if (!it->is_string()) return std::nullopt;
        *field = QString::fromStdString(it->get<std::string>());
    }
    return saved;
}

std::optional<SavedProxy> WinVless::_storedProxy() const {
    if (!_store) return std::nullopt;
    const std::optional<QString> text = _store->getString(QString::fromLatin1(kSavedProxyKey));
    if (!text) return std::nullopt;
    std::optional<SavedProxy> saved = _readSavedProxy(*text);
    // Our own address was never the user's proxy.
    if (saved && saved->server == QString::fromLatin1(kProxyAddress)) return std::nullopt;
    return saved;
}

// Best effort: a store that cannot be written leaves the app as it would be without one.
QCoro::Task<void> WinVless::_rememberProxy(SavedProxy saved) {
    if (!_store) co_return;
    try {
        co_await _store->setString(QString::fromLatin1(kSavedProxyKey), _savedProxyText(saved));
    } catch (...) {
    }
}

QCoro::Task<void> WinVless::_forgetProxy() {
    if (!_store || !_store->getString(QString::fromLatin1(kSavedProxyKey))) co_return;
    try {
        co_await _store->remove(QString::fromLatin1(kSavedProxyKey));
    } catch (...) {
    }
}

QCoro::Task<void> WinVless::_setProxy() {
    // The three reads do not depend on each other: they run at once (each task starts as it is
    // made), and the writes below wait for all of them.
    QCoro::Task<std::optional<QString>> enable = _regGet(QStringLiteral("ProxyEnable"));
    QCoro::Task<std::optional<QString>> server = _regGet(QStringLiteral("ProxyServer"));
    QCoro::Task<std::optional<QString>> override_ = _regGet(QStringLiteral("ProxyOverride"));
    _prevEnable = co_await std::move(enable);
    _prevServer = co_await std::move(server);
    _prevOverride = co_await std::move(override_);
    if (_prevServer == QString::fromLatin1(kProxyAddress)) {
        // Left by an earlier run that did not end cleanly: what the user had then is in the store
        // when that run kept it; otherwise the user had no proxy of their own.
        if (const std::optional<SavedProxy> stored = _storedProxy()) {
            _prevEnable = stored->enable;
            _prevServer = stored->server;
            _prevOverride = stored->override_;
        } else {
            _prevEnable = QStringLiteral("0x0");
            _prevServer.reset();
        }
    }
    // Kept before the first write: a crash from here on still finds them at the next start.
    // (A named value: GCC 12 destroys a braced temporary inside co_await twice.)
    const SavedProxy saved{_prevEnable, _prevServer, _prevOverride};
    co_await _rememberProxy(saved);
    co_await _regSet(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), QString::fromLatin1(kProxyAddress));
    co_await _regSet(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), kBypassList);
    co_await _regSet(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
    talvora::os::notifyProxySettingsChanged();
}

QCoro::Task<void> WinVless::_putBack(SavedProxy saved) {
    if (saved.enable && saved.enable->toLower() == QStringLiteral("0x1") && saved.server) {
        co_await _regSet(QStringLiteral("ProxyServer"), QStringLiteral("REG_SZ"), *saved.server);
        if (saved.override_)
            co_await _regSet(QStringLiteral("ProxyOverride"), QStringLiteral("REG_SZ"), *saved.override_);
        co_await _regSet(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("1"));
        talvora::os::notifyProxySettingsChanged();
        co_return;
    }
    co_await _regSet(QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"), QStringLiteral("0"));
    co_await _runReg(deleteProxyServerArgs());
    talvora::os::notifyProxySettingsChanged();
}

QCoro::Task<void> WinVless::_restoreProxy() {
    try {
        const auto current = co_await _regGet(QStringLiteral("ProxyServer"));
        if (!current || *current == QString::fromLatin1(kProxyAddress)) {
            // The saved proxy goes back only over our own: with no proxy server set at all, the
            // saved values may be from an earlier session and the user's later choice stands.
            SavedProxy saved;
            if (current) saved = {_prevEnable, _prevServer, _prevOverride};
            co_await _putBack(saved);
        }
        // Put back, or someone else's proxy now: nothing is left for a later start to restore.
        co_await _forgetProxy();
    } catch (...) {
        // Restoring is best effort: a failure leaves the settings as they are, and the stored
        // values for the next start.
    }
}

QCoro::Task<void> WinVless::_cleanupStaleProxy() {
    if (_proc) co_return;
    const std::optional<QString> server = co_await _regGet(QStringLiteral("ProxyServer"));
    if (server == QString::fromLatin1(kProxyAddress)) {
        // Without values kept by the earlier run the proxy is simply switched off.
        const SavedProxy saved = _storedProxy().value_or(SavedProxy{});
        co_await _putBack(saved);
    }
    // Restored, or the proxy is no longer ours (someone else's is never touched).
    co_await _forgetProxy();
}
