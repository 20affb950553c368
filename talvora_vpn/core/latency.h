#pragma once
// Latency probing of the server list: a plain TCP connect from this computer to each server's
// host and port (never through the core), and the choice of the fastest server.
#include "base/task_owner.h"
#include "base/vpn_state.h"
#include "subscriptions/server_link.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <chrono>
#include <functional>

class ServerList;

// One TCP connect measurement. A name is resolved as part of the connect; the limit counts from
// the moment the address is known.
class TcpPing : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kLimit{2000};
    // Whole milliseconds from the start to the established connection, or -1 on any failure
    // (refused, unreachable, unresolvable, no descriptor left, the limit reached).
    static QCoro::Task<int> measure(QString host, int port, std::chrono::milliseconds limit = kLimit);

signals:
    void done();
};

// The latency part: stores the list's measurements and answers `bestServer`.
class Latency {
public:
    struct Hooks {
        // Every change of the measuring flags and every stored value ends with it.
        std::function<void()> notify;
        // The connection state: no best-server choice while a connection starts or stops.
        std::function<VpnState()> state;
        // Selects a server the way the screens do (refused while a connect or a switch runs).
        std::function<void(int index)> select;
    };

    static constexpr int kRelayPenaltyMs = 150;
    static constexpr int kInitialBest = 1 << 30;
    static inline const QString kRelaySuffix = QStringLiteral(" · РФ");

    Latency(ServerList& list, TaskOwner& tasks, Hooks hooks) : _list(list), _tasks(tasks), _hooks(std::move(hooks)) {}

    QCoro::Task<void> pingAll();
    QCoro::Task<void> checkSelected();
    QCoro::Task<QString> bestServer();
    QCoro::Task<void> pingOne(int index);

    // The index bestServer picks from these measurements: the lowest value above 0, relays
    // scored 150 ms worse, the earlier index on a tie; -1 when none qualifies.
    static int best(const QList<ServerLink>& servers, const QMap<int, int>& pings);

private:
    ServerList& _list;
    TaskOwner& _tasks;
    Hooks _hooks;
};
