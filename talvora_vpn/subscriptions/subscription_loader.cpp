/*
 * Fills the controller's server list from a subscription URL or from pasted key text and writes
 * the result to the store. refresh and addSource both run load, which fetches through get when the
 * source is a URL, extracts the links, replaces the list and then saves; clearAll empties the list
 * and removes the saved keys. get races the URL against its mirrors and throws when all of them
 * fail, and the two callers of load turn its errors into text for the user. Code that resumes
 * after a fetch checks that the controller's tasks are still alive before it touches the
 * controller.
 */
#include "subscriptions/subscription_loader.h"

#include "base/app_error.h"
#include "base/build_settings.h"
#include "core/app_controller.h"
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
// The limit is for one candidate from start to end; the candidates run side by side, so their
// limits don't add up. The timeout message names 20 s in its own text.
constexpr int kCandidateTimeoutMs = 20000;

QString defaultOsVersion() {
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelVersion() + QLatin1Char(')');
}

// Printable ASCII only, no double quotes, at most 60 characters: safe as a header value.
QString headerSafe(const QString& text) {
    // Characters outside the range are dropped, not replaced, so "A\nB" becomes "AB" and a line
    // break can't end the header early.
    QString out;
    for (QChar c : text)
        if (c.unicode() >= 0x20 && c.unicode() <= 0x7e && c != QLatin1Char('"')) out.append(c);
    return out.left(60);
}

// The race of the candidate requests: the first 200 wins, the first failure is kept for the
// case that every candidate fails.
class SubRace : public QObject {
    Q_OBJECT
public:
    // Once set, later calls of fail and win do nothing, so the race has one outcome.
    bool done = false;
    int pending = 0;
    std::optional<QString> firstFailure;
    std::optional<SubResponse> winner;
    // A reply deletes itself after it finishes; QPointer then turns null, which finish tests
    // before using it.
    QList<QPointer<QNetworkReply>> replies;

    void fail(const QString& error) {
        if (done) return;
        if (!firstFailure) firstFailure = error;
        // For two candidates, a 404 followed by a timeout takes pending from 2 to 0, and the
        // waiter gets the 404 text.
        if (--pending == 0) finish();
    }
    void win(SubResponse r) {
        if (done) return;
        winner = std::move(r);
        finish();
    }
    void finish() {
        // Must come before the loop: an abort can run the loser's finished handler at once, and
        // that handler returns early only when done is set.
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

SubscriptionLoader::SubscriptionLoader(AppController& controller, std::function<QString()> osVersion)
    : c_(controller), osVersion_(std::move(osVersion)) {}

// Kept out of the header because deleting the manager needs its complete type, which only this
// side includes.
SubscriptionLoader::~SubscriptionLoader() = default;

void SubscriptionLoader::cancel() {
    // The manager exists only after the first get; before that there is nothing to end.
    if (!net_) return;
    for (QNetworkReply* reply : net_->findChildren<QNetworkReply*>())
        if (reply->isRunning()) reply->abort();
}

QString SubscriptionLoader::hwid() {
    KV* kv = c_.store();
    if (kv) {
        const auto stored = kv->getString(QStringLiteral("hwid"));
        // An empty stored id counts as none and is replaced by a new one.
        if (stored && !stored->isEmpty()) return *stored;
    }
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray bytes(reinterpret_cast<const char*>(words), sizeof words);
    const QString id = QString::fromLatin1(bytes.toHex());
    // The write runs as a task of the controller, so the caller gets the id without waiting for
    // it.
    if (kv) c_.tasks().start(kv->setString(QStringLiteral("hwid"), id));
    return id;
}

QStringList SubscriptionLoader::candidates(const QString& url) {
    // Tolerant like the link parser: a character that strict parsing refuses (such as "|" in the
    // query) is percent-encoded in the mirror URLs instead of costing the operator's mirrors.
    const QUrl u(url, QUrl::TolerantMode);
    // An address that doesn't parse is still tried as it stands, alone and without mirrors.
    if (!u.isValid()) return {url};
    QStringList list{url};
    const QString path = u.path(QUrl::FullyEncoded);
    if (path.startsWith(build_settings::subscriptionPathPrefix())) {
        const QString suffix = u.hasQuery() ? path + QLatin1Char('?') + u.query(QUrl::FullyEncoded) : path;
        for (const QString& base : build_settings::subscriptionMirrors()) {
            const QString candidate = base + suffix;
            // The given URL may itself sit on a mirror base; asking it twice would only add a
            // second request for the same answer.
            if (!list.contains(candidate)) list << candidate;
        }
    }
    return list;
}

QList<std::pair<QByteArray, QByteArray>> SubscriptionLoader::headers() {
    // An empty function object selects the platform's own version text.
    const QString os = osVersion_ ? osVersion_() : defaultOsVersion();
    return {
        {"User-Agent", "TalvoraVPN/1.0"},        {"x-hwid", hwid().toLatin1()}, {"x-device-os", "Windows"},
        {"x-ver-os", headerSafe(os).toLatin1()}, {"x-device-model", "PC"},
    };
}

QCoro::Task<SubResponse> SubscriptionLoader::get(QString url) {
    if (!net_) net_ = std::make_unique<QNetworkAccessManager>();
    // Lives in the coroutine frame, so it stays valid across the wait below and ends when get
    // returns or throws.
    SubRace race;
    const QStringList urls = candidates(url);
    // Counted up front, so a candidate that fails early doesn't bring pending to 0 before the
    // others have been sent.
    race.pending = int(urls.size());
    for (const QString& candidate : urls) {
        QNetworkRequest req{QUrl(candidate)};
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        for (const auto& [name, value] : headers()) req.setRawHeader(name, value);
        QNetworkReply* reply = net_->get(req);
        race.replies << reply;
        // Shared by the lambdas of this candidate, which outlive the loop iteration that creates
        // them.
        auto timedOut = std::make_shared<bool>(false);
        auto tooBig = std::make_shared<bool>(false);
        auto* timer = new QTimer(reply);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, reply, [reply, timedOut] {
            *timedOut = true;
            reply->abort();
        });
        timer->start(kCandidateTimeoutMs);
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, tooBig](qint64 received, qint64) {
            // A body of exactly 16 MiB passes; one byte more ends the request without waiting for
            // the rest.
            if (received > kMaxBodyBytes && !*tooBig) {
                *tooBig = true;
                reply->abort();
            }
        });
        QObject::connect(reply, &QNetworkReply::finished, &race, [&race, reply, timedOut, tooBig] {
            if (race.done) return;
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            // Both flags are tested ahead of the status, since a reply cut off halfway may already
            // show 200. A request ended by cancel sets neither flag and reports Qt's error text,
            // unless a status other than 200 had already arrived.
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
                // Names are lowered here because SubMeta::fromHeaders looks them up in lower case.
                for (const auto& [name, value] : reply->rawHeaderPairs())
                    r.headers.insert(QString::fromLatin1(name).toLower(), QString::fromUtf8(value));
                race.win(std::move(r));
            }
        });
        QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    }
    // The signal is queued, but a race decided before this point needs no wait; its pending call
    // is dropped when the race is destroyed.
    if (!race.done) co_await qCoro(&race, &SubRace::finished);
    if (race.winner) co_return std::move(*race.winner);
    throw AppError(race.firstFailure.value_or(QStringLiteral("Сервер подписки недоступен")));
}

// Takes plain text as well as a fetched body, so pasted keys and subscriptions go through the same
// parsing.
QList<ServerLink> SubscriptionLoader::extract(const QString& input) const {
    return link_extract::withRelays(link_extract::shareLinks(input));
}

QList<ServerLink> SubscriptionLoader::withRelays(const QList<ServerLink>& list) {
    return link_extract::withRelays(list);
}

// The operations below resume on the controller after a request; `alive` tells whether it still
// wants them (a cancelled task returns without touching it).

QCoro::Task<void> SubscriptionLoader::load(QString src, bool keepSelection) {
    // Taken before the first wait, because after it the controller may no longer want the result.
    const TaskOwner::Life alive = c_.tasks().life();
    SubMeta newMeta;
    QString text;
    if (src.startsWith(QStringLiteral("http://")) || src.startsWith(QStringLiteral("https://"))) {
        QElapsedTimer clock;
        clock.start();
        const SubResponse r = co_await get(src);
        if (!alive) co_return;
        c_._ev(QStringLiteral("время: загрузка подписки ") + QString::number(clock.elapsed()) + QStringLiteral(" мс"));
        text = QString::fromUtf8(r.body);
        newMeta = SubMeta::fromHeaders(r.headers);
    } else {
        // Pasted keys bring no headers, so the metadata stays empty and replaces that of the
        // previous source.
        text = src;
    }

    const QList<ServerLink> fresh = extract(text);
    // Thrown before anything in the controller changes, so an answer without servers leaves the
    // old list, pings and selection in place.
    if (fresh.isEmpty()) throw AppError(QStringLiteral("В ключе не найдено серверов"));

    QList<ServerLink>& servers = c_.servers;
    QMap<int, int>& pings = c_.pings;
    std::optional<QString> keepKey;
    // The range test covers an empty list, where selected may still be 0. The key is copied
    // because the list it comes from is replaced below.
    if (keepSelection && c_.selected >= 0 && c_.selected < servers.size()) keepKey = servers[c_.selected].key();

    // Pings are stored by position, and positions change with the new list, so they travel by
    // server key. A ping of 80 at index 2 moves to index 0 if that server now comes first; servers
    // that are gone lose theirs.
    QMap<QString, int> latencyByKey;
    for (auto it = pings.cbegin(); it != pings.cend(); ++it)
        if (it.key() >= 0 && it.key() < servers.size()) latencyByKey.insert(servers[it.key()].key(), it.value());
    servers = fresh;
    c_.meta = newMeta;
    // One moment serves the shown time, the log line and the stored value, so the three agree.
    const QDateTime now = QDateTime::currentDateTime();
    c_.updatedAt = now;
    pings.clear();
    for (int i = 0; i < servers.size(); ++i) {
        const auto it = latencyByKey.constFind(servers[i].key());
        if (it != latencyByKey.cend()) pings.insert(i, *it);
    }

    // The first server is the fallback when no selection was to be kept or its key is no longer in
    // the list; the empty check above guarantees that index 0 exists.
    c_.selected = 0;
    const int found = keepKey ? indexOfSelection(servers, *keepKey, SavedAs::key) : -1;
    if (found >= 0) c_.selected = found;
    // Emitted after the list, metadata, pings and selection are all set, so a listener doesn't see
    // new servers with old indexes.
    emit c_.serversReplaced();
    // The key is cut to 40 characters, and a result of -1 in the log means that no earlier
    // selection was found.
    c_._logRaw(AppController::timeStamp(now) + QStringLiteral(" обновление: выбор «") +
               keepKey.value_or(QString()).left(40) + QStringLiteral("», найден #") + QString::number(found));

    if (KV* kv = c_.store()) {
        // Taken before the writes: another operation may change the list while a write waits.
        const QString metaText = QString::fromStdString(newMeta.toJson().dump());
        const QString selRaw = fresh[c_.selected].key();
        // The source text is saved, not the parsed servers. A write that throws leaves the new
        // list in memory, and the caller reports the load as failed.
        co_await kv->setString(QStringLiteral("cache"), text);
        co_await kv->setString(QStringLiteral("meta"), metaText);
        co_await kv->setInt(QStringLiteral("updatedAt"), now.toMSecsSinceEpoch());
        co_await kv->setString(QStringLiteral("selRaw"), selRaw);
    }
}

QCoro::Task<std::optional<QString>> SubscriptionLoader::refresh(bool silent) {
    // This message is returned even for a silent refresh, and the loading flag is not touched.
    if (!c_.source.startsWith(QStringLiteral("http")))
        co_return QStringLiteral("Ключ добавлен без подписки: обновлять нечего");
    const TaskOwner::Life alive = c_.tasks().life();
    c_.loading = true;
    c_.notify();
    std::optional<QString> message;
    try {
        // The selection is kept by key, since the same source is read again.
        co_await load(c_.source, true);
        if (!alive) co_return std::nullopt;
        // Only success clears an earlier error. A failed refresh leaves it as it was and speaks
        // through the returned message, unless silent.
        c_.error.reset();
        if (!silent) message = QStringLiteral("Подписка обновлена: серверов ") + QString::number(c_.servers.size());
    } catch (const std::exception& e) {
        // A cancelled request also arrives here as an exception, so the check is needed on this
        // path too.
        if (!alive) co_return std::nullopt;
        if (!silent) message = QStringLiteral("Не удалось обновить: ") + AppController::_clean(errorText(e));
    }
    c_.loading = false;
    c_.notify();
    co_return message;
}

QCoro::Task<bool> SubscriptionLoader::addSource(QString input) {
    const QString text = input.trimmed();
    // Blank input returns before the loading flag and the old error are touched.
    if (text.isEmpty()) co_return false;
    const TaskOwner::Life alive = c_.tasks().life();
    c_.loading = true;
    c_.error.reset();
    c_.notify();
    try {
        // The selection starts at the first server, but pings still carry over for servers that
        // the old list also had.
        co_await load(text, false);
        if (!alive) co_return false;
        // Set only after load succeeds, so input that can't be read doesn't replace the source
        // that refresh uses.
        c_.source = text;
        if (KV* kv = c_.store()) co_await kv->setString(QStringLiteral("src"), text);
    } catch (const std::exception& e) {
        if (!alive) co_return false;
        // Failure is told in two ways: the text goes into the controller's error, and the caller
        // gets false.
        c_.error = QStringLiteral("Не удалось прочитать ключ: ") + AppController::_clean(errorText(e));
        c_.loading = false;
        c_.notify();
        co_return false;
    }
    c_.loading = false;
    c_.notify();
    co_return true;
}

QCoro::Task<void> SubscriptionLoader::clearAll() {
    // A running connection is asked to stop before its server data goes away. A failed stop is
    // ignored, so the data is cleared all the same.
    if (c_.state != VpnState::off && c_.bridge()) {
        const TaskOwner::Life alive = c_.tasks().life();
        try {
            co_await c_.bridge()->stopVless();
        } catch (...) {
        }
        if (!alive) co_return;
    }
    // Memory is cleared and announced before the first store removal, so listeners don't wait for
    // the store.
    c_.servers.clear();
    c_.source.clear();
    c_.meta = SubMeta{};
    c_.updatedAt.reset();
    c_.pings.clear();
    c_.selected = 0;
    c_.error.reset();
    emit c_.serversReplaced();
    if (KV* kv = c_.store()) {
        // These are the keys that load and addSource write. The hardware id is not among them, so
        // the device keeps its id after a clear.
        for (const char* key : {"src", "cache", "meta", "updatedAt", "selRaw"})
            co_await kv->remove(QString::fromLatin1(key));
    }
    c_.notify();
}

#include "subscription_loader.moc"
