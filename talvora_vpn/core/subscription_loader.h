#pragma once
// Loading a source into the server list: the subscription's answer or the pasted keys become the
// new list, its provider metadata and the time of the update, with the measurements and the
// selection that carry over, all kept in the store.
#include "base/task_owner.h"
#include "base/vpn_state.h"
#include "subscriptions/sub_meta.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

class EventLog;
class ServerList;
class StoreAndBridge;
class SubscriptionClient;

class SubscriptionLoader {
public:
    struct Hooks {
        // Every change of what this part shows ends with it.
        std::function<void()> notify;
        // The connection state: a connection is stopped before everything is cleared.
        std::function<VpnState()> state;
        // The message line the screens show (shared with the connection).
        std::function<void(std::optional<QString>)> setError;
    };

    SubscriptionLoader(SubscriptionClient& client, ServerList& list, EventLog& log, StoreAndBridge& backends,
                       TaskOwner& tasks, Hooks hooks);

    // The subscription URL or the pasted keys the list came from ("" when none).
    const QString& source() const { return _source; }
    const SubMeta& meta() const { return _meta; }
    const std::optional<QDateTime>& updatedAt() const { return _updatedAt; }
    // A refresh or an add runs.
    bool loading() const { return _loading; }

    // What start-up read from the store.
    void restore(QString source, SubMeta meta, std::optional<QDateTime> updatedAt);

    QCoro::Task<std::optional<QString>> refresh(bool silent);
    QCoro::Task<bool> addSource(QString text);
    QCoro::Task<void> clearAll();
    QCoro::Task<void> load(QString text, bool keepSelection);

private:
    SubscriptionClient& _client;
    ServerList& _list;
    EventLog& _log;
    StoreAndBridge& _backends;
    TaskOwner& _tasks;
    Hooks _hooks;

    QString _source;
    SubMeta _meta;
    std::optional<QDateTime> _updatedAt;
    bool _loading = false;
};
