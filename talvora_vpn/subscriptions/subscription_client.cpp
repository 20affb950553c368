/*
 * Fetches a subscription by asking the given URL and its mirrors at the same time and keeping the
 * first answer with status 200. get starts one request per candidate, and their handlers report to
 * a SubRace held in the coroutine, which aborts the losers and wakes the waiter through the event
 * loop. The network manager is made on the first get and shared by later ones, so cancel reaches
 * the requests of all of them.
 */
#include "subscriptions/subscription_client.h"

#include "base/app_error.h"
#include "base/build_settings.h"
#include "base/store_and_bridge.h"
#include "subscriptions/link_extract.h"

#include <QCoroSignal>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QUrl>
#include <memory>

namespace {

// A broken or hostile server must not exhaust memory; real subscriptions are far below this.
constexpr qint64 kMaxBodyBytes = 16 * 1024 * 1024;
// Covers a candidate's whole request. The timeout message spells out 20 s itself, so the two must
// change together.
constexpr int kCandidateTimeoutMs = 20000;

QString defaultOsVersion() {
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelVersion() + QLatin1Char(')');
}

// Printable ASCII only, no double quotes, at most 60 characters: safe as a header value.
QString headerSafe(const QString& text) {
    QString out;
    for (QChar c : text)
        if (c.unicode() >= 0x20 && c.unicode() <= 0x7e && c != QLatin1Char('"')) out.append(c);
    // Cut after the filter, so dropped characters don't count toward the 60.
    return out.left(60);
}

// The race of the candidate requests: the first 200 wins, the first failure is kept for the
// case that every candidate fails.
class SubRace : public QObject {
    Q_OBJECT
public:
    bool done = false;
    // Candidates that have not failed yet; get sets it before the first request starts.
    int pending = 0;
    std::optional<QString> firstFailure;
    std::optional<SubResponse> winner;
    QList<QPointer<QNetworkReply>> replies;

    void fail(const QString& error) {
        if (done) return;
        if (!firstFailure) firstFailure = error;
        // With three candidates, failures take this from 3 to 0 and only the last one ends the
        // race; the error kept is still the first.
        if (--pending == 0) finish();
    }
    void win(SubResponse r) {
        if (done) return;
        winner = std::move(r);
        finish();
    }
    void finish() {
        // Set before the aborts: abort can emit a reply's finished signal inside the call, and the
        // loser's handler must find the race closed.
        done = true;
        for (const auto& r : replies)
            if (r && r->isRunning()) r->abort();  // losers are cancelled; their results are dropped
        // Resume the waiting coroutine from the event loop, not from inside a reply's signal:
        // the coroutine owns this object and ends it.
        QMetaObject::invokeMethod(this, &SubRace::finished, Qt::QueuedConnection);
    }

signals:
    void finished();
};

}  // namespace

SubscriptionClient::SubscriptionClient(const StoreAndBridge& backends, TaskOwner& tasks,
                                       std::function<QString()> osVersion)
    : _backends(backends), _tasks(tasks), _osVersion(std::move(osVersion)) {}

// Defined here, where QNetworkAccessManager is a complete type; the header only declares it, and
// unique_ptr needs the full type to delete it.
SubscriptionClient::~SubscriptionClient() = default;

void SubscriptionClient::cancel() {
    if (!_net) return;
    // Replies are children of the manager, so this finds those of concurrent get calls too.
    // deleteLater leaves the listed pointers valid while the loop aborts them.
    for (QNetworkReply* reply : _net->findChildren<QNetworkReply*>())
        if (reply->isRunning()) reply->abort();
}

QString SubscriptionClient::hwid() {
    KV* kv = _backends.store();
    if (kv) {
        const auto stored = kv->getString(QStringLiteral("hwid"));
        if (stored && !stored->isEmpty()) return *stored;
    }
    // Two random 32-bit words make 8 bytes, written as 16 hex digits. Without a store the id is
    // returned but not kept.
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
    const QString id = QString::fromLatin1(bytes.toHex());
    if (kv) _tasks.start(kv->setString(QStringLiteral("hwid"), id));
    return id;
}

QStringList SubscriptionClient::candidates(const QString& url) {
    // Tolerant like the link parser: a character that strict parsing refuses (such as "|" in the
    // query) is percent-encoded in the mirror URLs instead of costing the operator's mirrors.
    const QUrl u(url, QUrl::TolerantMode);
    if (!u.isValid()) return {url};
    QStringList list{url};
    const QString path = u.path(QUrl::FullyEncoded);
    if (path.startsWith(build_settings::subscriptionPathPrefix())) {
        // Path /a/b with query k=1 gives the suffix /a/b?k=1, which is appended to each mirror
        // base. A fragment is not carried over.
        const QString suffix = u.hasQuery() ? path + QLatin1Char('?') + u.query(QUrl::FullyEncoded) : path;
        for (const QString& base : build_settings::subscriptionMirrors()) {
            const QString candidate = base + suffix;
            if (!list.contains(candidate)) list << candidate;
        }
    }
    return list;
}

QList<std::pair<QByteArray, QByteArray>> SubscriptionClient::headers() {
    const QString os = _osVersion ? _osVersion() : defaultOsVersion();
    return {
        {"User-Agent", "TalvoraVPN/1.0"},        {"x-hwid", hwid().toLatin1()}, {"x-device-os", "Windows"},
        {"x-ver-os", headerSafe(os).toLatin1()}, {"x-device-model", "PC"},
    };
}

QCoro::Task<SubResponse> SubscriptionClient::get(QString url) {
    if (!_net) _net = std::make_unique<QNetworkAccessManager>();
    SubRace race;
    const QStringList urls = candidates(url);
    // The full count goes in before any request, so an early failure can't end the race while
    // other candidates are still to be started.
    race.pending = int(urls.size());
    for (const QString& candidate : urls) {
        QNetworkRequest req{QUrl(candidate)};
        // Redirects may go from http to https but not back.
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        for (const auto& [name, value] : headers()) req.setRawHeader(name, value);
        QNetworkReply* reply = _net->get(req);
        race.replies << reply;
        auto timedOut = std::make_shared<bool>(false);
        auto tooBig = std::make_shared<bool>(false);
        // Owned by the reply, so it goes away with it. It is not restarted by progress, so a slow
        // but steady download is cut off as well.
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
            *timedOut = true;
            reply->abort();
        });
        timer->start(kCandidateTimeoutMs);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooBig](qint64 received, qint64) {
            if (received > kMaxBodyBytes && !*tooBig) {
                *tooBig = true;
                reply->abort();
            }
        });
        // The race is the context object, so the connection ends with it and a late reply can't
        // reach a destroyed race.
        QObject::connect(reply, &QNetworkReply::finished, &race, [&race, reply, timedOut, tooBig] {
            if (race.done) return;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // The order matters: an aborted reply may already carry status 200, so the flags come
            // first. Qt also reports a 404 as an error, so the status is tested before error() to
            // keep its number in the message.
            if (*tooBig) {
                race.fail(QStringLiteral("Ответ сервера подписки больше 16 МиБ"));
            } else if (*timedOut) {
                race.fail(QStringLiteral("Сервер подписки не ответил за 20 с"));
            } else if (status.isValid() && status.toInt() != 200) {
                race.fail(QStringLiteral("Сервер подписки ответил ") + QString::number(status.toInt()));
            } else if (reply->error() != QNetworkReply::NoError || !status.isValid()) {
                race.fail(reply->errorString());
            } else {
                SubResponse r;
                r.status = 200;
                r.body = reply->readAll();
                for (const auto& [name, value] : reply->rawHeaderPairs())
                    r.headers.insert(QString::fromLatin1(name).toLower(), QString::fromUtf8(value));
                race.win(std::move(r));
            }
        });
        // Tied to the reply and not to the race, so a reply is freed even when the coroutine has
        // already ended.
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }
    // Waiting on a race that is already over could miss its signal, so the flag is tested first.
    if (!race.done) co_await qCoro(&race, &SubRace::finished);
    if (race.winner) co_return std::move(*race.winner);
    throw AppError(race.firstFailure.value_or(QStringLiteral("Сервер подписки недоступен")));
}

// Extraction comes first because the relay variants are built from the parsed links.
QList<ServerLink> SubscriptionClient::extract(const QString& text) {
    return link_extract::withRelays(link_extract::shareLinks(text));
}

#include "subscription_client.moc"
