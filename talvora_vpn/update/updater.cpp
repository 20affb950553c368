#include "update/updater.h"

#include "base/app_error.h"
#include "base/app_version.h"
#include "base/build_settings.h"
#include "update/manifest.h"
#include "update/os/authenticode.h"
#include "update/os/installer_launch.h"

#include <QCoreApplication>
#include <QCoroNetworkReply>
#include <QCoroSignal>
#include <QDir>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QTimer>
#include <QUrl>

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

QString defaultTrustCheck(const QString& path) {
    authenticode::Policy policy;
    for (const QString& p : build_settings::updatePublishers()) policy.publishers.push_back(p.trimmed().toStdString());
    policy.caFile = build_settings::updateCaFile().toStdString();
    return QString::fromStdString(authenticode::verify(path.toStdString(), policy));
}

}  // namespace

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
    if (_options.installerPath.isEmpty())
        _options.installerPath = QDir(QDir::tempPath()).filePath(QStringLiteral("Talvora-VPN-Update.exe"));
    if (!_options.trustCheck) _options.trustCheck = defaultTrustCheck;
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

    const QString path = _options.installerPath;
    const Download got = co_await _download(installerUrl(), path);
    if (!got.error.isEmpty()) throw AppError(got.error);
    if (got.status != 200 || got.size < kMinInstallerBytes)
        throw AppError(QStringLiteral("файл не скачался (") + QString::number(got.status) + QLatin1Char(')'));

    // Nothing that fails here is ever started.
    if (const QString why = _options.trustCheck(path); !why.isEmpty()) {
        qWarning("Installer refused: %s", qPrintable(why));
        QFile::remove(path);
        throw AppError(QStringLiteral("подпись файла не прошла проверку"));
    }

    if (_options.stopCore) co_await _options.stopCore();

    if (const QString why = _options.launcher.start(path, installerArguments()); !why.isEmpty()) {
        qWarning("Installer not started: %s", qPrintable(why));
        throw AppError(QStringLiteral("установщик не запустился"));
    }
    _options.exit(0);
}

QCoro::Task<Updater::Download> Updater::_download(QString url, QString path) {
    if (!_net) _net = std::make_unique<QNetworkAccessManager>();
    Download out;
    // Written beside the final name and put in its place only once complete, checked in size and
    // flushed to disk: an earlier or half-written file is never what gets checked and started.
    QSaveFile file(path);
    bool writeFailed = false;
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
        if (chunk.isEmpty() || writeFailed) return;
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200) return;  // an error page
        if (!file.isOpen() && !file.open(QIODevice::WriteOnly)) writeFailed = true;
        if (!writeFailed && file.write(chunk) != chunk.size()) writeFailed = true;
        if (writeFailed) reply->abort();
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
        out.error = QStringLiteral("файл не записан: ") + file.errorString();
    } else if (timedOut) {
        out.error = QStringLiteral("сервер обновлений не прислал файл за %1 с")
                        .arg(std::chrono::duration_cast<std::chrono::seconds>(_options.downloadLimit).count());
    } else if (out.status == 200 && failed) {
        out.error = errorString;  // the transfer broke off
    } else if (out.status == 0) {
        out.error = failed ? errorString : QStringLiteral("сервер обновлений не ответил");
    } else if (out.status == 200) {
        out.size = file.isOpen() ? file.size() : 0;
        if (out.size >= kMinInstallerBytes && !file.commit())
            out.error = QStringLiteral("файл не записан: ") + file.errorString();
    }
    // A file not committed is discarded with `file`; whatever was at the path before stays as it was.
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
