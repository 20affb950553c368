/*
 * Turns a subscription URL or pasted keys into the server list and keeps the result in the store.
 * refresh and addSource both go through load, which fetches, parses, carries measurements over,
 * replaces the list and then writes; they add the loading flag, the messages and the error
 * handling around it. clearAll undoes all of it, in memory and in the store. Since each operation
 * can be suspended while the controller is disposed, `alive` is taken before waiting and checked
 * before members are used again.
 */
#include "core/subscription_loader.h"

#include "base/app_error.h"
#include "base/store_and_bridge.h"
#include "core/event_log.h"
#include "core/server_list.h"
#include "subscriptions/subscription_client.h"

#include <QElapsedTimer>

SubscriptionLoader::SubscriptionLoader(SubscriptionClient& client, ServerList& list, EventLog& log,
                                       StoreAndBridge& backends, TaskOwner& tasks, Hooks hooks)
    : _client(client), _list(list), _log(log), _backends(backends), _tasks(tasks), _hooks(std::move(hooks)) {}

void SubscriptionLoader::restore(QString source, SubMeta meta, std::optional<QDateTime> updatedAt) {
    _source = std::move(source);
    _meta = std::move(meta);
    _updatedAt = std::move(updatedAt);
}

// The operations below may resume after the controller is disposed; `alive` tells whether it
// still wants them (a cancelled task returns without touching anything).

QCoro::Task<void> SubscriptionLoader::load(QString src, bool keepSelection) {
    const TaskOwner::Life alive = _tasks.life();
    SubMeta newMeta;
    QString text;
    if (src.startsWith(QStringLiteral("http://")) || src.startsWith(QStringLiteral("https://"))) {
        QElapsedTimer clock;
        clock.start();
        const SubResponse r = co_await _client.get(src);
        if (!alive) co_return;
        _log.note(QStringLiteral("время: загрузка подписки ") + QString::number(clock.elapsed()) +
                  QStringLiteral(" мс"));
        text = QString::fromUtf8(r.body);
        newMeta = SubMeta::fromHeaders(r.headers);
    } else {
        text = src;
    }

    const QList<ServerLink> fresh = SubscriptionClient::extract(text);
    // Thrown before any member or the list is touched, so a bad answer leaves the previous
    // servers, metadata and update time in place.
    if (fresh.isEmpty()) throw AppError(QStringLiteral("В ключе не найдено серверов"));

    // These refer to the list's own data, so everything needed from the old list must be taken
    // before replace below. No co_await stands in between, so the list cannot change halfway.
    const QList<ServerLink>& servers = _list.servers();
    const QMap<int, int>& pings = _list.pings();
    std::optional<QString> keepKey;
    if (keepSelection && _list.hasSelection()) keepKey = _list.selectedServer()->key();

    // Measurements are matched by server key because positions may shift: a server at old index 2
    // with 80 ms that now comes first gives `carried` {0: 80}. Pings whose index lies outside the
    // old list are skipped.
    QMap<QString, int> latencyByKey;
    for (auto it = pings.cbegin(); it != pings.cend(); ++it)
        if (it.key() >= 0 && it.key() < servers.size()) latencyByKey.insert(servers[it.key()].key(), it.value());
    _meta = newMeta;
    const QDateTime now = QDateTime::currentDateTime();
    _updatedAt = now;
    QMap<int, int> carried;
    for (int i = 0; i < fresh.size(); ++i) {
        const auto it = latencyByKey.constFind(fresh[i].key());
        if (it != latencyByKey.cend()) carried.insert(i, *it);
    }

    // -1 means that no selection was to be kept or that it is not in the new list; the first
    // server is then selected, while the log line still shows the -1.
    const int found = keepKey ? indexOfSelection(fresh, *keepKey, SavedAs::key) : -1;
    const int selected = found >= 0 ? found : 0;
    _list.replace(fresh, std::move(carried), selected);
    _log.raw(EventLog::timeStamp(now) + QStringLiteral(" обновление: выбор «") + keepKey.value_or(QString()).left(40) +
             QStringLiteral("», найден #") + QString::number(found));

    if (KV* kv = _backends.store()) {
        // Taken before the writes: another operation may change the list while a write waits.
        const QString metaText = QString::fromStdString(newMeta.toJson().dump());
        const QString selRaw = fresh[selected].key();
        co_await kv->setString(QStringLiteral("cache"), text);
        co_await kv->setString(QStringLiteral("meta"), metaText);
        co_await kv->setInt(QStringLiteral("updatedAt"), now.toMSecsSinceEpoch());
        co_await kv->setString(QStringLiteral("selRaw"), selRaw);
    }
}

QCoro::Task<std::optional<QString>> SubscriptionLoader::refresh(bool silent) {
    // Only a subscription can be fetched again; for pasted keys or an empty source this returns
    // before the loading flag is set.
    if (!_source.startsWith(QStringLiteral("http")))
        co_return QStringLiteral("Ключ добавлен без подписки: обновлять нечего");
    const TaskOwner::Life alive = _tasks.life();
    _loading = true;
    _hooks.notify();
    std::optional<QString> message;
    try {
        co_await load(_source, true);
        // A cancelled load returns normally instead of throwing, so this check is what tells it
        // from a success.
        if (!alive) co_return std::nullopt;
        _hooks.setError(std::nullopt);
        if (!silent) message = QStringLiteral("Подписка обновлена: серверов ") + QString::number(_list.size());
    } catch (const std::exception& e) {
        if (!alive) co_return std::nullopt;
        // A failure is reported only through the returned message and the error line is left as it
        // was; a silent refresh returns nothing in either case.
        if (!silent) message = QStringLiteral("Не удалось обновить: ") + cleanErrorText(errorText(e));
    }
    _loading = false;
    _hooks.notify();
    co_return message;
}

QCoro::Task<bool> SubscriptionLoader::addSource(QString input) {
    const QString text = input.trimmed();
    if (text.isEmpty()) co_return false;
    const TaskOwner::Life alive = _tasks.life();
    _loading = true;
    _hooks.setError(std::nullopt);
    _hooks.notify();
    try {
        co_await load(text, false);
        if (!alive) co_return false;
        // Set only after load succeeded, so a rejected key does not replace the source that
        // refresh uses.
        _source = text;
        if (KV* kv = _backends.store()) co_await kv->setString(QStringLiteral("src"), text);
    } catch (const std::exception& e) {
        if (!alive) co_return false;
        _hooks.setError(QStringLiteral("Не удалось прочитать ключ: ") + cleanErrorText(errorText(e)));
        _loading = false;
        _hooks.notify();
        co_return false;
    }
    _loading = false;
    _hooks.notify();
    co_return true;
}

QCoro::Task<void> SubscriptionLoader::clearAll() {
    if (_hooks.state() != VpnState::off && _backends.bridge()) {
        const TaskOwner::Life alive = _tasks.life();
        try {
            // A failed stop is swallowed so that the clearing below still takes place.
            co_await _backends.bridge()->stopVless();
        } catch (...) {
        }
        if (!alive) co_return;
    }
    _source.clear();
    _meta = SubMeta{};
    _updatedAt.reset();
    _hooks.setError(std::nullopt);
    _list.replace({}, {}, 0);
    if (KV* kv = _backends.store()) {
        // The keys written by load, plus `src` from addSource; a key newly stored there has to be
        // added here as well.
        for (const char* key : {"src", "cache", "meta", "updatedAt", "selRaw"})
            co_await kv->remove(QString::fromLatin1(key));
    }
    _hooks.notify();
}
