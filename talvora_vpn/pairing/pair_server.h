#pragma once
// The small web server a phone on the local network opens from the QR code: it serves the form and
// offers what the phone sends to the on-key action. Requests are answered one at a time, in the
// order they finished arriving (code checks after the guessing delay); every connection is closed
// after its answer.
#include "pairing/pair_address.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <QCoroTask>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace pairing {

class Connection;

class PairServer : public QObject {
    Q_OBJECT
public:
    // Called with each accepted key; its result chooses the answer page.
    using OnKey = std::function<QCoro::Task<bool>(QString key)>;
    // The address to show and listen on, from the machine's interface listing.
    using AddressChoice = std::function<std::optional<QString>(const std::optional<QStringList>& listing)>;

    struct Options {
        InterfaceListing interfaces = systemInterfaces();
        // Tests that cannot use a network of their own pick a loopback address here.
        AddressChoice choose = chooseAddress;
        // Guessing the code is rationed for the whole server, whatever addresses the guesses come
        // from: after `freeMisses` wrong codes in total, every further check of a code waits
        // `firstDelay`, doubling with each miss up to `longestDelay`, counted from the previous
        // check's answer, until the right code arrives (or the dialog closes). Checks happen one
        // at a time, so with 30 s between them an hour holds at most 120: six digits then take
        // about a year. Requests without a code (a browser asking for its icon) are no checks and
        // never wait, and a phone waits only while someone is guessing.
        int freeMisses = 3;
        std::chrono::milliseconds firstDelay{500};
        std::chrono::milliseconds longestDelay{30000};
        // Open connections at once, in total and per peer (every loopback address is one peer);
        // more are closed as they arrive.
        int maxConnections = 32;
        int maxPerPeer = 4;
        // A connection that has not sent a whole request in this time is dropped.
        std::chrono::milliseconds readLimit{10000};
    };

    explicit PairServer(OnKey onKey, QObject* parent = nullptr);
    PairServer(OnKey onKey, Options options, QObject* parent = nullptr);
    ~PairServer() override;

    // A new code, the address to show and a server listening on that address only; none (and no
    // server) when the machine has no usable address or the server cannot listen.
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

    // How long the next check of a code waits after `misses` wrong codes in total.
    static std::chrono::milliseconds guessDelay(int misses, const Options& options);
    // The key by which connections are counted: the address, with all of loopback as one.
    static QString peerOf(const QHostAddress& address);

signals:
    void idle();

private:
    struct Counts;

    void accept();
    void arrived(Connection* connection);
    void pump();
    QCoro::Task<void> serve(QPointer<Connection> connection, int generation);
    void finished(bool checked, bool missed);

    OnKey onKey_;
    Options options_;
    QTcpServer server_;
    QString token_;
    QString address_;
    QString host_;  // "address:port" as shown
    std::shared_ptr<Counts> counts_;
    // Requests read whole and waiting for their turn: code checks wait for the guessing delay,
    // the others do not.
    QList<QPointer<Connection>> checks_;
    QList<QPointer<Connection>> others_;
    int misses_ = 0;
    qint64 notBeforeMs_ = 0;  // on the monotonic clock
    QTimer wait_;             // no child: stop() deletes every child, the connections
    bool handling_ = false;
    int generation_ = 0;
};

}  // namespace pairing
