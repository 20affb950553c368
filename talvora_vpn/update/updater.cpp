#include "update/updater.h"

#include "base/app_error.h"
#include "base/app_version.h"
#include "base/build_settings.h"
#include "update/manifest.h"
#include "update/os/authenticode.h"
#include "update/os/file_version.h"
#include "update/os/installer_file.h"
#include "update/os/installer_launch.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroFuture>
#include <QCoroSignal>
#include <QDir>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

namespace update {

namespace {

// A manifest is a few hundred bytes; a server sending more is not answering the question.
constexpr qint64 kMaxManifestBytes = 1024 * 1024;
// A smaller installer is an error page, not the program.
constexpr qint64 kMinInstallerBytes = 1000000;

const QString kTitle = QStringLiteral("Доступна новая версия");

QNetworkRequest request(const QString& url) {
    QNetworkRequest r{QUrl(url)};
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return r;
}

// The two manifest requests: the first valid answer decides, the others are dropped.
class ManifestRace : public QObject {
    Q_OBJECT
public:
    int pending = 0;
    bool done = false;
    std::optional<std::pair<QString, Manifest>> winner;  // base, manifest
    QList<QPointer<QNetworkReply>> replies;

    void fail() {
        if (!done && --pending == 0) finish();
    }
    void win(const QString& base, Manifest m) {
        if (done) return;
        winner.emplace(base, std::move(m));
        finish();
    }
    void finish() {
        done = true;
        for (const auto& r : replies)
            if (r && r->isRunning()) r->abort();
        // Resume the waiting coroutine from the event loop, not from inside a reply's signal.
        QMetaObject::invokeMethod(this, &ManifestRace::finished, Qt::QueuedConnection);
    }

signals:
    void finished();
};

const QString kInstallerName = QStringLiteral("Talvora-VPN-Update.exe");

// What the worker thread found out about the held installer.
struct Verdict {
    QString untrusted;          // empty: the signature passed
    file_version::Build build;  // read only for a file that passed
};

// Runs on a worker thread.
Verdict checkInstaller(std::function<QString(const QString&)> check, QString path) {
    Verdict v;
    v.untrusted = check(path);
    if (v.untrusted.isEmpty()) v.build = file_version::readBuild(path.toStdString());
    return v;
}

}  // namespace

QString Updater::systemTrustCheck(const QString& path) {
    authenticode::Policy policy;
    for (const QString& p : build_settings::updatePublishers()) policy.publishers.push_back(p.trimmed().toStdString());
    policy.caFile = build_settings::updateCaFile().toStdString();
    policy.tool = build_settings::updateCheckTool().toStdString();
    return QString::fromStdString(authenticode::verify(path.toStdString(), policy));
}

struct Updater::Download {
    int status = 0;       // 0: no HTTP answer
    qint64 size = 0;      // bytes of a 200 answer's body
    QString error;        // a failure other than the answer's status
};

InstallerLauncher InstallerLauncher::system() {
    InstallerLauncher l;
    l.unavailable = [] {
        return installer_launch::supported() ? QString()
                                             : QStringLiteral("установщик для Windows на этой системе не запустить");
    };
    l.start = [](const QString& path, const QStringList& args) {
        std::vector<std::string> list;
        for (const QString& a : args) list.push_back(a.toStdString());
        return QString::fromStdString(installer_launch::startDetached(path.toStdString(), list));
    };
    return l;
}

Updater::Updater(UpdaterOptions options, QObject* parent) : QObject(parent), _options(std::move(options)) {
    if (_options.bases.isEmpty()) _options.bases = build_settings::updateBases();
    if (_options.downloadFolder.isEmpty()) _options.downloadFolder = QDir::tempPath();
    if (!_options.trustCheck) _options.trustCheck = systemTrustCheck;
    if (!_options.launcher.start) _options.launcher = InstallerLauncher::system();
    if (!_options.exit) _options.exit = [](int code) { QCoreApplication::exit(code); };
    _updateBase = _options.bases.value(0);
}

Updater::~Updater() = default;

QString Updater::installerUrl() const { return _updateBase + QStringLiteral("/static/Talvora-VPN-Setup.exe"); }

const QStringList& Updater::installerArguments() {
    static const QStringList args{QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                  QStringLiteral("/CLOSEAPPLICATIONS")};
    return args;
}

QString Updater::dialogText(const UpdateInfo& info) {
    const QString head = info.notes.isEmpty() ? QStringLiteral("Вышла новая версия Talvora-VPN.") : info.notes;
    return head +
           QStringLiteral("\n\nНажмите «Обновить»: приложение скачает и установит её само. Подписка и настройки "
                          "сохранятся. ") +
           QStringLiteral("Программа перезапустится сама.");
}

QCoro::Task<std::optional<UpdateInfo>> Updater::fetchUpdate() {
    if (!_net) _net = std::make_unique<QNetworkAccessManager>();
    QPointer<Updater> self(this);
    ManifestRace race;
    race.pending = int(_options.bases.size());
    for (const QString& base : _options.bases) {
        QNetworkReply* reply = _net->get(request(base + QStringLiteral("/static/version.json")));
        race.replies << reply;
        auto* limit = new QTimer(reply);
        limit->setSingleShot(true);
        QObject::connect(limit, &QTimer::timeout, reply, &QNetworkReply::abort);
        limit->start(_options.manifestLimit);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
            if (received > kMaxManifestBytes) reply->abort();
        });
        QObject::connect(reply, &QNetworkReply::finished, &race, [&race, reply, base] {
            if (race.done) return;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (reply->error() != QNetworkReply::NoError || status.toInt() != 200) return race.fail();
            if (auto m = readManifest(reply->readAll())) return race.win(base, std::move(*m));
            race.fail();
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }
    if (race.pending == 0) co_return std::nullopt;
    if (!race.done) co_await qCoro(&race, &ManifestRace::finished);
    if (!self || !race.winner) co_return std::nullopt;
    _updateBase = race.winner->first;
    if (race.winner->second.build <= app_version::kBuild) co_return std::nullopt;
    co_return UpdateInfo{race.winner->second.notes};
}

QCoro::Task<void> Updater::checkUpdateAndAsk() {
    QPointer<Updater> self(this);
    const std::optional<UpdateInfo> offer = co_await fetchUpdate();
    if (!self || !offer || !hasScreen()) co_return;
    co_await showUpdateDialog(*offer);
}

void Updater::checkLater(std::chrono::milliseconds delay) {
    QTimer::singleShot(delay, this, [this] { checkUpdateAndAsk(); });
}

QCoro::Task<void> Updater::showUpdateDialog(UpdateInfo info) {
    QPointer<Updater> self(this);
    const QStringList buttons{QStringLiteral("Позже"), QStringLiteral("Обновить")};
    if (!_options.prompt) co_return;
    const std::optional<int> button = co_await _options.prompt->ask(kTitle, dialogText(info), buttons, 1);
    if (self && button == 1) startUpdate();  // runs on by itself; the dialog is already closed
}

QCoro::Task<void> Updater::startUpdate() {
    if (_updating || !hasScreen()) co_return;
    _updating = true;
    QPointer<Updater> self(this);
    QString failure;
    try {
        co_await _startUpdate();
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self) co_return;
    _updating = false;
    if (failure.isNull()) co_return;
    if (!_options.prompt) co_return;
    _options.prompt->closeTop();
    _options.prompt->toast(QStringLiteral("Не удалось обновить: ") + cleanErrorText(failure));
}

QCoro::Task<void> Updater::_startUpdate() {
    if (_options.prompt) _options.prompt->showProgress(QStringLiteral("Скачиваю обновление…"));
    // Said before anything is downloaded or stopped: the connection stays up for nothing otherwise.
    if (const QString why = _options.launcher.unavailable ? _options.launcher.unavailable() : QString(); !why.isEmpty())
        throw AppError(why);

    std::string why;
    const std::unique_ptr<installer_file::Held> file =
        installer_file::Held::create(QDir::toNativeSeparators(_options.downloadFolder).toStdString(),
                                     kInstallerName.toStdString(), why);
    if (!file) {
        qWarning("Installer file not made: %s", why.c_str());
        throw AppError(QStringLiteral("файл не записан: ") + QString::fromStdString(why));
    }
    // Whatever fails from here on leaves nothing behind; a started installer keeps its file.
    bool started = false;
    struct Discard {
        installer_file::Held& file;
        const bool& started;
        ~Discard() {
            if (!started) file.discard();
        }
    } discard{*file, started};

    QPointer<Updater> self(this);
    const Download got = co_await _download(installerUrl(), *file);
    if (!self) co_return;
    if (!got.error.isEmpty()) throw AppError(got.error);
    if (got.status != 200 || got.size < kMinInstallerBytes)
        throw AppError(QStringLiteral("файл не скачался (") + QString::number(got.status) + QLatin1Char(')'));

    // From here to the start the file is held open for reading only, writing and deletion denied;
    // the check, the version read and the start all reach it through usePath.
    if (why = file->hold(); !why.empty()) {
        qWarning("Installer file not held: %s", why.c_str());
        throw AppError(QStringLiteral("файл не записан: ") + QString::fromStdString(why));
    }
    const QString path = QString::fromStdString(file->usePath());

    // The signature check may take up to a minute and the version read a moment: both on a worker
    // thread, so the progress dialog keeps drawing. Only a file that passed is read for its version.
    QFuture<Verdict> checking = QtConcurrent::run(checkInstaller, _options.trustCheck, path);
    const Verdict verdict = co_await checking;
    if (!self) co_return;

    // Nothing that fails here is ever started.
    if (!verdict.untrusted.isEmpty()) {
        qWarning("Installer refused: %s", qPrintable(verdict.untrusted));
        throw AppError(QStringLiteral("подпись файла не прошла проверку"));
    }
    // A validly signed older build (from a mirror someone else controls) would take the user back
    // to whatever that build lacked.
    if (verdict.build.build < 0) {
        qWarning("Installer version not read: %s", verdict.build.error.c_str());
        throw AppError(QStringLiteral("версия файла не прочитана"));
    }
    if (verdict.build.build <= app_version::kBuild) {
        qWarning("Installer refused: build %lld is not newer than %lld", verdict.build.build,
                 static_cast<long long>(app_version::kBuild));
        throw AppError(QStringLiteral("версия файла не новее установленной"));
    }

    if (_options.stopCore) co_await _options.stopCore();
    if (!self) co_return;

    if (const QString failed = _options.launcher.start(path, installerArguments()); !failed.isEmpty()) {
        qWarning("Installer not started: %s", qPrintable(failed));
        throw AppError(QStringLiteral("установщик не запустился"));
    }
    started = true;
    _options.exit(0);
}

QCoro::Task<Updater::Download> Updater::_download(QString url, installer_file::Held& file) {
    if (!_net) _net = std::make_unique<QNetworkAccessManager>();
    Download out;
    // Written into a new file of the private folder; checked in size, and flushed to disk when it
    // is held: a half-written file is never what gets checked and started.
    qint64 written = 0;
    bool writeFailed = false;
    bool tooLarge = false;
    bool timedOut = false;
    QNetworkReply* reply = _net->get(request(url));
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, reply, [reply, &timedOut] {
        timedOut = true;
        reply->abort();
    });
    limit.start(_options.downloadLimit);
    auto take = [&] {
        if (!reply->isOpen()) return;
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || writeFailed || tooLarge) return;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return;  // an error page
        if (written + chunk.size() > _options.downloadMaxBytes)
            tooLarge = true;
        else if (file.write(chunk.constData(), size_t(chunk.size())))
            written += chunk.size();
        else
            writeFailed = true;
        if (writeFailed || tooLarge) reply->abort();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [this](qint64 received, qint64 total) {
        if (_options.prompt) _options.prompt->setProgress(received, total);
    });
    co_await qCoro(reply).waitForFinished();
    limit.stop();
    take();
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool failed = reply->error() != QNetworkReply::NoError;
    const QString errorString = reply->errorString();
    reply->deleteLater();
    if (writeFailed) {
        out.error = QStringLiteral("файл не записан");
    } else if (tooLarge) {
        out.error = QStringLiteral("файл больше %1 МБ").arg(_options.downloadMaxBytes / (1024 * 1024));
    } else if (timedOut) {
        out.error = QStringLiteral("сервер обновлений не прислал файл за %1 с")
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(_options.downloadLimit).count());
    } else if (out.status == 200 && failed) {
        out.error = errorString;  // the transfer broke off
    } else if (out.status == 0) {
        out.error = failed ? errorString : QStringLiteral("сервер обновлений не ответил");
    } else if (out.status == 200) {
        out.size = written;
    }
    co_return out;
}

void Updater::connectApp(std::function<QCoro::Task<void>()> stopCore, UpdatePrompt* prompt) {
    _options.stopCore = std::move(stopCore);
    _options.prompt = prompt;
}

bool Updater::hasScreen() const { return _options.prompt && _options.prompt->hasScreen(); }

Updater& appUpdater() {
    static Updater* instance = new Updater();  // lives for the process, like its requests
    return *instance;
}

}  // namespace update

#include "updater.moc"
