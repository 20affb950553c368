#pragma once
// The small web server a phone on the local network opens from the QR code: it serves the form and
// offers what the phone sends to the on-key action. Requests are answered one at a time, in the
// order they finished arriving; every connection is closed after its answer.
#include "pairing/pair_address.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <optional>

class QTimer;

namespace pairing {

class Connection;

class PairServer : public QObject {
    Q_OBJECT
public:
    // Called with each accepted key; its result chooses the answer page.
    using OnKey = std::function<QCoro::Task<bool>(QString key)>;

    struct Options {
        InterfaceListing interfaces = systemInterfaces();
        // Wrong codes: the first `freeMisses` of a peer cost nothing; after that each further miss
        // makes that peer wait before its next request is looked at, `firstDelay` doubling per miss
        // up to `longestDelay`. Six digits then take months to find. Requests without a code (a
        // browser asking for its icon) are no misses, so a phone that scanned the code never waits.
        int freeMisses = 3;
        std::chrono::milliseconds firstDelay{500};
        std::chrono::milliseconds longestDelay{30000};
        // Requests of one peer waiting for their turn at once; more connections are dropped.
        int peerBacklog = 16;
        // A connection that has not sent a whole request in this time is dropped.
        std::chrono::milliseconds readLimit{30000};
    };

    explicit PairServer(OnKey onKey, QObject* parent = nullptr);
    PairServer(OnKey onKey, Options options, QObject* parent = nullptr);
    ~PairServer() override;

    // A new code, the address to show and a listening server; none (and no server) when the
    // machine has no usable address or the server cannot listen.
    std::optional<QString> start();
    // Closes the server and drops the connections still open; answers already written still reach
    // their phones.
    void stop();

    bool listening() const { return server_.isListening(); }
    QString token() const { return token_; }
    QString address() const { return address_; }
    quint16 port() const { return server_.serverPort(); }

    // Completes once no request is being answered (at once when none is).
    QCoro::Task<void> settle();

    // How long a peer with `misses` wrong codes waits before its next request is looked at.
    static std::chrono::milliseconds guessDelay(int misses, const Options& options);

signals:
    void idle();

private:
    struct Peer {
        int misses = 0;
        qint64 notBeforeMs = 0;  // on the monotonic clock
        bool inFlight = false;   // one request of a peer is looked at at a time
        QList<QPointer<Connection>> waiting;
        QTimer* timer = nullptr;
    };

    void accept();
    void arrived(Connection* connection);
    void release(const QString& peer);
    void pump();
    QCoro::Task<void> serve(QPointer<Connection> connection, int generation);
    void finished(const QString& peer, bool missed);

    OnKey onKey_;
    Options options_;
    QTcpServer server_;
    QString token_;
    QString address_;
    QHash<QString, Peer> peers_;
    QList<QPointer<Connection>> ready_;
    bool handling_ = false;
    int generation_ = 0;
};

}  // namespace pairing
