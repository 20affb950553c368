#pragma once
// Latency probing of the server list: a plain TCP connect from this computer to each server's
// host and port (never through the core), and the choice of the fastest server.
#include "subscriptions/server_link.h"

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <chrono>

class AppController;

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

// The controller's latency part: fills the controller's `pings` and answers `bestServer`.
class Latency {
public:
    static constexpr int kRelayPenaltyMs = 150;
    static constexpr int kInitialBest = 1 << 30;
    static inline const QString kRelaySuffix = QStringLiteral(" · РФ");

    explicit Latency(AppController& controller) : c_(controller) {}

    QCoro::Task<void> pingAll();
    QCoro::Task<void> checkSelected();
    QCoro::Task<QString> bestServer();
    QCoro::Task<void> pingOne(int index);

    // The index bestServer picks from these measurements: the lowest value above 0, relays
    // scored 150 ms worse, the earlier index on a tie; -1 when none qualifies.
    static int best(const QList<ServerLink>& servers, const QMap<int, int>& pings);

private:
    AppController& c_;
};
