// WinVless: the core child process, its status events and the delay test through it.
#include "win_vless.h"

#include "base/app_error.h"
#include "base/build_settings.h"
#include "process_start.h"
#include "win_vpn/os/core_lifetime.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroProcess>
#include <QCoroSignal>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QTimer>
#include <chrono>
#include <cstring>

#ifndef Q_OS_WIN
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace std::chrono_literals;

namespace {
constexpr int kMaxLines = 30;
constexpr int kReadyAttempts = 50;
constexpr auto kConnectLimit = 300ms;
constexpr auto kRetryPause = 100ms;
constexpr auto kSettle = 400ms;
constexpr auto kStopWait = 3s;

#ifdef Q_OS_WIN
const QString kCoreName = QStringLiteral("xray.exe");
#else
const QString kCoreName = QStringLiteral("xray");
#endif

// Connects the socket to a loopback port: true once connected; false as soon as the connection
// is refused or fails, or when the limit passes. (Waiting for "connected" alone would sit out the
// whole limit on every refusal while the core is still starting.)
QCoro::Task<bool> connectWithin(QTcpSocket& socket, quint16 port, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    while (socket.state() != QAbstractSocket::ConnectedState && socket.state() != QAbstractSocket::UnconnectedState) {
        const std::chrono::milliseconds left = limit - std::chrono::milliseconds(clock.elapsed());
        if (left <= std::chrono::milliseconds::zero()) break;
        if (!co_await qCoro(&socket, &QAbstractSocket::stateChanged, left)) break;
    }
    co_return socket.state() == QAbstractSocket::ConnectedState;
}

// Sleeps at least `period`. A default (coarse) timer may fire up to 5 % early or late to share
// wake-ups; the settle must really be 400 ms, and the pause between readiness attempts is what
// stands between the core being ready and the user seeing "CONNECTED".
QCoro::Task<void> sleepAtLeast(std::chrono::milliseconds period) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    timer.start(period);
    co_await timer;
}
}  // namespace

WinVless::WinVless(Listener listener, Options options)
    : _listener(std::move(listener)),
      _options(std::move(options)),
      _events(std::make_unique<win_vpn_detail::BridgeEvents>()) {}

WinVless::~WinVless() {
    // The core never outlives its bridge; ending it here reports nothing and restores nothing
    // (the controller stops the bridge properly before letting it go).
    _stopping = true;
    if (auto core = std::exchange(_proc, nullptr); core && core->process) {
        core->process->kill();
        core->process->waitForFinished(int(std::chrono::milliseconds(kStopWait).count()));
    }
    // A proxy restore started by the core's own exit still refers to this bridge: let it finish
    // (each of its reg runs is bounded).
    if (_backgroundRuns > 0) {
        QEventLoop loop;
        QObject::connect(_events.get(), &win_vpn_detail::BridgeEvents::backgroundDone, &loop, [&] {
            if (_backgroundRuns == 0) loop.quit();
        });
        QTimer::singleShot(60s, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

QString WinVless::appDir() const {
    return _options.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : _options.appDir;
}

// APPDATA, which Windows always sets. Without it (off Windows) a folder of the user's own, never a
// shared temporary folder where another user could create "TalvoraVPN" first or leave a link.
QString WinVless::configBase() {
    const QString appData = qEnvironmentVariable("APPDATA");
    if (!appData.isEmpty()) return appData;
#ifdef Q_OS_WIN
    return QDir::tempPath();
#else
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime)) return runtime;
    return QDir::homePath() + QStringLiteral("/.local/state");
#endif
}

QString WinVless::configPath() const {
    return QDir::toNativeSeparators(QDir(configBase()).filePath(QStringLiteral("TalvoraVPN/config.json")));
}

namespace {

#ifndef Q_OS_WIN
struct ScopedFd {
    int fd = -1;
    ~ScopedFd() {
        if (fd >= 0) ::close(fd);
    }
};

QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }
#endif

// Writes `bytes` as "config.json" in the folder "TalvoraVPN" under `base`, readable by its owner
// only: the file holds the server's credentials. Off Windows the folder is made owner-only when
// new, opened without following a link, its owner checked on the open handle, and the file is made
// new relative to that handle, so nothing put in place of either by someone else is used.
void writePrivateConfig(const QString& base, const QByteArray& bytes) {
    const QString dir = QDir(base).filePath(QStringLiteral("TalvoraVPN"));
    const QString path = QDir(dir).filePath(QStringLiteral("config.json"));
#ifdef Q_OS_WIN
    if (!QDir().mkpath(dir)) throw AppError(QStringLiteral("Cannot create directory: ") + dir);
    QFile::remove(path);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw AppError(QStringLiteral("Cannot open file, path = '%1' (%2)").arg(path, file.errorString()));
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw AppError(QStringLiteral("Cannot write file, path = '%1' (%2)").arg(path, file.errorString()));
#else
    if (!QDir().mkpath(base)) throw AppError(QStringLiteral("Cannot create directory: ") + base);
    ScopedFd parent{::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (parent.fd < 0) throw AppError(QStringLiteral("Cannot open directory: %1 (%2)").arg(base, errnoText()));
    if (::mkdirat(parent.fd, "TalvoraVPN", 0700) != 0 && errno != EEXIST)
        throw AppError(QStringLiteral("Cannot create directory: %1 (%2)").arg(dir, errnoText()));
    ScopedFd folder{::openat(parent.fd, "TalvoraVPN", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (folder.fd < 0) throw AppError(QStringLiteral("Cannot open directory: %1 (%2)").arg(dir, errnoText()));
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0 || st.st_uid != ::getuid())
        throw AppError(QStringLiteral("The configuration folder belongs to another user: ") + dir);
    if (::fchmod(folder.fd, 0700) != 0)
        throw AppError(QStringLiteral("Cannot protect directory: %1 (%2)").arg(dir, errnoText()));
    if (::unlinkat(folder.fd, "config.json", 0) != 0 && errno != ENOENT)
        throw AppError(QStringLiteral("Cannot replace file, path = '%1' (%2)").arg(path, errnoText()));
    ScopedFd file{::openat(folder.fd, "config.json", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) throw AppError(QStringLiteral("Cannot open file, path = '%1' (%2)").arg(path, errnoText()));
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t n = ::write(file.fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw AppError(QStringLiteral("Cannot write file, path = '%1' (%2)").arg(path, errnoText()));
        at += n;
    }
#endif
}

}  // namespace

// The core shipped with the app: in its "xray" folder, or beside the executable.
std::optional<QString> WinVless::_findXray() const {
    const QDir dir(appDir());
    for (const QString& candidate : {dir.filePath(QStringLiteral("xray/") + kCoreName), dir.filePath(kCoreName)}) {
        const QFileInfo info(candidate);
        if (info.exists() && info.isFile()) return QDir::toNativeSeparators(info.absoluteFilePath());
    }
    return std::nullopt;
}

void WinVless::_emit(const QString& state) {
    if (!_listener) return;
    try {
        _listener(WinStatus::of(state));
    } catch (...) {
        // A failing listener must not break the bridge.
    }
}

void WinVless::_collect(const QByteArray& chunk) {
    for (const QString& piece : QString::fromUtf8(chunk).split(u'\n')) {
        const QString line = piece.trimmed();
        if (line.isEmpty()) continue;
        _lines.append(line);
        while (_lines.size() > kMaxLines) _lines.removeFirst();
    }
}

QString WinVless::logTail() const { return _lines.join(u'\n'); }

void WinVless::_onCoreExit(const std::shared_ptr<Core>& core) {
    core->exited = true;
    // Released at the next start (or with the bridge): a stop may still be waiting on it.
    if (core->process) _finishedProcesses.append(core->process);
    if (_proc != core) return;  // a core this bridge already let go of
    _proc.reset();
    if (_stopping) return;
    _restoreInBackground();
    _emit(QStringLiteral("DISCONNECTED"));
}

QCoro::Task<void> WinVless::_restoreInBackground() {
    ++_backgroundRuns;
    co_await _restoreProxy();
    --_backgroundRuns;
    emit _events->backgroundDone();
}

QCoro::Task<void> WinVless::backgroundSettled() {
    while (_backgroundRuns > 0) co_await qCoro(_events.get(), &win_vpn_detail::BridgeEvents::backgroundDone);
}

QCoro::Task<void> WinVless::initializeVless(QString, QString, QString) { co_await _cleanupStaleProxy(); }

QCoro::Task<void> WinVless::startVless(QString config, QString, QStringList) {
    if (_proc) co_await stopVless();
    for (const QPointer<QProcess>& p : std::exchange(_finishedProcesses, {}))
        if (p) p->deleteLater();

    const auto xray = _findXray();
    if (!xray) throw AppError(QStringLiteral("Не найден xray.exe (положите папку xray рядом с программой)"));

    // The file holds the server's credentials: owner-only, created fresh (never through a link
    // left in its place).
    const QString path = configPath();
    writePrivateConfig(configBase(), config.toUtf8());

    _stopping = false;
    _lines.clear();
    _emit(QStringLiteral("CONNECTING"));

    co_await _freePorts();

    const QString xrayDir = QFileInfo(*xray).absolutePath();
    auto core = std::make_shared<Core>();
    auto* process = new QProcess(_events.get());
    core->process = process;
    process->setProgram(*xray);
    process->setArguments({QStringLiteral("run"), QStringLiteral("-c"), path});
    process->setWorkingDirectory(xrayDir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XRAY_LOCATION_ASSET"), QDir::toNativeSeparators(xrayDir));
    process->setProcessEnvironment(env);
    QObject::connect(process, &QProcess::readyReadStandardOutput, _events.get(),
                     [this, process] { _collect(process->readAllStandardOutput()); });
    QObject::connect(process, &QProcess::readyReadStandardError, _events.get(),
                     [this, process] { _collect(process->readAllStandardError()); });
    QObject::connect(process, &QProcess::finished, _events.get(), [this, core] { _onCoreExit(core); });
    // The core must not outlive the app, also when the app is killed: left running, it would
    // keep the ports and the proxy would keep pointing at a core nobody stops.
#ifdef Q_OS_WIN
    if (!_coreJob) _coreJob = std::make_unique<talvora::os::KillOnCloseJob>();
    auto created = std::make_shared<Q_PROCESS_INFORMATION*>(nullptr);
    process->setCreateProcessArgumentsModifier([created](QProcess::CreateProcessArguments* args) {
        talvora::os::KillOnCloseJob::createSuspended(&args->flags);
        *created = args->processInformation;
    });
    // Emitted inside start(), while the core is still suspended.
    QObject::connect(process, &QProcess::started, _events.get(), [this, process, created] {
        if (!*created || !_coreJob->adopt(**created)) process->kill();
    });
#else
    process->setChildProcessModifier([parent = int(::getpid())] { talvora::os::endWithParent(parent); });
#endif

    const bool started = co_await win_vpn_detail::startProcess(*process);
    if (!started) {
        const QString error = process->errorString();
        process->deleteLater();
        _emit(QStringLiteral("DISCONNECTED"));
        throw AppError(QStringLiteral("Не удалось запустить xray: ") + error);
    }
    _proc = core;

    bool ready = false;
    for (int attempt = 0; attempt < kReadyAttempts && !core->exited; ++attempt) {
        QTcpSocket probe;
        const bool connected = co_await connectWithin(probe, kSocksPort, kConnectLimit);
        probe.abort();
        if (connected) {
            ready = true;
            break;
        }
        co_await sleepAtLeast(kRetryPause);
    }

    if (ready && !core->exited) {
        co_await sleepAtLeast(kSettle);
        if (!core->exited) {
            co_await _setProxy();
            if (!core->exited) {
                _emit(QStringLiteral("CONNECTED"));
                co_return;
            }
            // The core died while the proxy was being pointed at it: the exit watcher's restore
            // ran beside our writes and may have been undone by them, so put the user's proxy
            // back once more before failing, rather than report a connection to a dead core.
            co_await backgroundSettled();
            co_await _restoreProxy();
        }
    }

    const QString detail = _lines.isEmpty() ? QString() : QStringLiteral(": ") + _lines.last();
    _stopping = true;
    if (core->process) core->process->kill();
    if (_proc == core) _proc.reset();
    _stopping = false;
    _emit(QStringLiteral("DISCONNECTED"));
    throw AppError(QStringLiteral("xray не запустился") + detail);
}

QCoro::Task<void> WinVless::stopVless() {
    _stopping = true;
    if (auto core = std::exchange(_proc, nullptr)) {
        if (QPointer<QProcess> process = core->process; process && !core->exited) {
            process->kill();
            co_await qCoro(process.data()).waitForFinished(kStopWait);
        }
    }
    co_await _restoreProxy();
    _stopping = false;
    _emit(QStringLiteral("DISCONNECTED"));
}

QCoro::Task<int> WinVless::getConnectedServerDelay() {
    if (!_proc) co_return -1;

    // One client per measurement, closed afterwards; it is released only once its reply is done.
    auto* manager = new QNetworkAccessManager(_events.get());
    manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), kHttpPort));
    QNetworkRequest request{QUrl(build_settings::connectivityCheckUrl())};
    request.setTransferTimeout(6000);  // connect, head and body each make progress within 6 s
    // One request: a redirect (a captive portal's, say) is an answer like any other, not a hop.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QElapsedTimer clock;
    clock.start();
    QNetworkReply* reply = manager->get(request);
    QTimer overall;  // the whole exchange: connect (5 s) + request (6 s) + head (6 s)
    overall.setSingleShot(true);
    QObject::connect(&overall, &QTimer::timeout, reply, &QNetworkReply::abort);
    overall.start(17000);
    co_await qCoro(reply).waitForFinished();
    overall.stop();
    // Any answer counts, whatever its status (an error status shows up as a content or server
    // error); a failure of the connection, the proxy or a time limit does not, also when it
    // strikes after the head, in the body.
    const QNetworkReply::NetworkError error = reply->error();
    const bool statusOnly =
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid() &&
        ((error >= QNetworkReply::ContentAccessDenied && error <= QNetworkReply::UnknownContentError) ||
         (error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError));
    const bool ok = error == QNetworkReply::NoError || statusOnly;
    if (ok) reply->readAll();
    const qint64 elapsed = clock.elapsed();
    reply->deleteLater();
    manager->deleteLater();
    co_return ok ? int(std::max<qint64>(1, elapsed)) : -1;
}

QCoro::Task<QString> WinVless::getCoreVersion() { co_return QStringLiteral("xray (Windows)"); }

QCoro::Task<QString> WinVless::getProviderDebugSnapshot() {
    co_return _proc ? QStringLiteral("CONNECTED") : QStringLiteral("DISCONNECTED");
}

QCoro::Task<bool> WinVless::requestPermission() { co_return true; }
