#include "pairing/pair_server.h"

#include "pairing/pair_pages.h"
#include "pairing/pair_request.h"

#include <QCoroSignal>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTimer>

namespace pairing {

namespace {

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the socket keeps of bytes not yet parsed: a request is small, and whatever follows a
// refused one is never read.
constexpr qint64 kSocketBuffer = 64 * 1024;

const char* reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 403:
            return "Forbidden";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 421:
            return "Misdirected Request";
        default:
            return "Bad Request";
    }
}

QByteArray response(int status, const QByteArray& page, bool head) {
    const char* reason = reasonOf(status);
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason +
        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(page.size()) +
        "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!head) out += page;
    return out;
}

struct Answer {
    int status = 400;
    QByteArray page;  // none for a body that is not UTF-8
};

// The answer to every request but one that offers a key (answered once the key is read).
Answer answerWithoutKey(Decision::Kind kind, const QString& token) {
    switch (kind) {
        case Decision::Kind::form:
            return {200, pages::form(token)};
        case Decision::Kind::wrongCode:
            return {403, pages::message(pages::kWrongCode)};
        case Decision::Kind::staleCode:
            return {403, pages::message(pages::kStaleCode)};
        case Decision::Kind::tooLarge:
            return {413, pages::message(pages::kTooLong)};
        case Decision::Kind::targetTooLong:
            return {414, {}};
        case Decision::Kind::wrongHost:
            return {421, {}};
        case Decision::Kind::noPage:
        case Decision::Kind::offerKey:
            break;
    }
    return {};
}

}  // namespace

// One phone's connection: its socket and the request read from it so far.
class Connection : public QObject {
public:
    Connection(QTcpSocket* s, std::chrono::milliseconds readLimit, QObject* parent) : QObject(parent), socket(s) {
        socket->setParent(this);
        socket->setReadBufferSize(kSocketBuffer);
        readTimer.setSingleShot(true);
        readTimer.start(readLimit);
    }

    // Writes the answer and closes the connection once it has gone out. The socket leaves this
    // connection so that stopping the server does not cut the answer short.
    void answer(const QByteArray& bytes) {
        if (!socket) return;
        QTcpSocket* s = socket;
        socket = nullptr;
        s->setParent(nullptr);
        QObject::connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
        QTimer::singleShot(5000, s, [s] {
            s->abort();
            s->deleteLater();
        });
        s->write(bytes);
        s->disconnectFromHost();
    }

    QTcpSocket* socket;
    RequestReader reader;
    QTimer readTimer;
    bool queued = false;
    Decision decision;
};

// The open connections by peer. Each accepted socket holds one place until the socket itself is
// gone (its answer written or dropped), whichever way that happens.
struct PairServer::Counts {
    int total = 0;
    QHash<QString, int> byPeer;

    class Place : public QObject {
    public:
        Place(std::weak_ptr<Counts> counts, QString peer, QObject* socket)
            : QObject(socket), counts_(std::move(counts)), peer_(std::move(peer)) {}
        ~Place() override {
            if (const auto c = counts_.lock()) {
                --c->total;
                if (--c->byPeer[peer_] <= 0) c->byPeer.remove(peer_);
            }
        }

    private:
        std::weak_ptr<Counts> counts_;
        QString peer_;
    };
};

PairServer::PairServer(OnKey onKey, QObject* parent) : PairServer(std::move(onKey), Options(), parent) {}

PairServer::PairServer(OnKey onKey, Options options, QObject* parent)
    : QObject(parent), onKey_(std::move(onKey)), options_(std::move(options)), counts_(std::make_shared<Counts>()) {
    if (!options_.choose) options_.choose = chooseAddress;
    connect(&server_, &QTcpServer::newConnection, this, &PairServer::accept);
    wait_.setSingleShot(true);
    connect(&wait_, &QTimer::timeout, this, &PairServer::pump);
}

PairServer::~PairServer() { stop(); }

std::chrono::milliseconds PairServer::guessDelay(int misses, const Options& options) {
    const int over = misses - options.freeMisses;
    if (over < 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = options.firstDelay;
    for (int i = 0; i < over && delay < options.longestDelay; ++i) delay *= 2;
    return std::min(delay, options.longestDelay);
}

QString PairServer::peerOf(const QHostAddress& address) {
    bool v4 = false;
    const quint32 ip = address.toIPv4Address(&v4);  // an IPv4-mapped IPv6 address too
    if (v4) return (ip >> 24) == 127 ? QStringLiteral("loopback") : QHostAddress(ip).toString();
    return address.isLoopback() ? QStringLiteral("loopback") : address.toString();
}

std::optional<QString> PairServer::start() {
    stop();
    token_ = QString::number(QRandomGenerator::system()->bounded(100000, 1000000));
    std::optional<QStringList> listing;
    std::optional<QString> host;
    try {
        listing = options_.interfaces ? options_.interfaces() : std::nullopt;
        host = options_.choose(listing);
    } catch (...) {
        host = std::nullopt;
    }
    if (!host) return std::nullopt;
    // Only the shown address: nothing of the server is reachable through the machine's other
    // networks.
    const QHostAddress bind(*host);
    if (bind.isNull() || !server_.listen(bind, 0)) return std::nullopt;
    host_ = QStringLiteral("%1:%2").arg(*host).arg(server_.serverPort());
    address_ = QStringLiteral("http://%1/?t=%2").arg(host_, token_);
    return address_;
}

void PairServer::stop() {
    ++generation_;
    server_.close();
    address_.clear();
    host_.clear();
    checks_.clear();
    others_.clear();
    misses_ = 0;
    notBeforeMs_ = 0;
    wait_.stop();
    handling_ = false;
    // Sockets still writing an answer keep their places in the old counts, which nothing reads.
    counts_ = std::make_shared<Counts>();
    const auto open = findChildren<Connection*>(Qt::FindDirectChildrenOnly);
    for (Connection* c : open) {
        if (c->socket) c->socket->abort();
        delete c;
    }
}

void PairServer::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        const QString peer = peerOf(socket->peerAddress());
        if (counts_->total >= options_.maxConnections || counts_->byPeer.value(peer) >= options_.maxPerPeer) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++counts_->total;
        ++counts_->byPeer[peer];
        new Counts::Place(counts_, peer, socket);
        auto* connection = new Connection(socket, options_.readLimit, this);
        QPointer<Connection> guard(connection);
        connect(&connection->readTimer, &QTimer::timeout, connection, [connection] { connection->deleteLater(); });
        connect(socket, &QAbstractSocket::disconnected, connection, [connection] {
            // Gone before its answer: nothing to answer any more (a queued one is skipped).
            if (connection->socket) connection->deleteLater();
        });
        connect(socket, &QIODevice::readyRead, connection, [this, guard] {
            if (!guard || !guard->socket || guard->queued) return;
            const QByteArray bytes = guard->socket->readAll();
            if (guard->reader.feed(bytes.constData(), bytes.size()) == RequestReader::State::reading) return;
            guard->readTimer.stop();
            arrived(guard);
        });
    }
}

void PairServer::arrived(Connection* connection) {
    connection->queued = true;
    connection->decision = decide(connection->reader, token_, host_);
    (connection->decision.checksCode ? checks_ : others_).append(connection);
    pump();
}

// Starts the next request when none is being answered: any request without a code at once, the
// next code check once the guessing delay is over.
void PairServer::pump() {
    while (!handling_) {
        others_.removeAll(nullptr);
        checks_.removeAll(nullptr);
        QPointer<Connection> next;
        if (!others_.isEmpty()) {
            next = others_.takeFirst();
        } else if (!checks_.isEmpty()) {
            const qint64 wait = notBeforeMs_ - nowMs();
            if (wait > 0) {
                if (!wait_.isActive()) wait_.start(int(wait));
                return;
            }
            next = checks_.takeFirst();
        } else {
            return;
        }
        handling_ = true;
        serve(next, generation_);
    }
}

QCoro::Task<void> PairServer::serve(QPointer<Connection> connection, int generation) {
    QPointer<PairServer> self(this);
    const Decision d = connection->decision;
    const bool head = connection->reader.isHead();
    Answer answer = answerWithoutKey(d.kind, token_);
    if (d.kind == Decision::Kind::offerKey) {
        bool accepted = false;
        try {
            accepted = co_await onKey_(d.key);
        } catch (...) {
            accepted = false;
        }
        // The server may have stopped, or gone, while the key was being added.
        if (!self || generation != generation_) co_return;
        answer = {200, pages::message(accepted ? pages::kAdded : pages::kNotRead)};
    }
    if (connection) {
        connection->answer(response(answer.status, answer.page, head));
        connection->deleteLater();
    }
    finished(d.checksCode, d.missed);
}

void PairServer::finished(bool checked, bool missed) {
    handling_ = false;
    if (checked) {
        // The right code ends the rationing; a miss makes the next check wait longer.
        misses_ = missed ? misses_ + 1 : 0;
        notBeforeMs_ = nowMs() + guessDelay(misses_, options_).count();
    }
    pump();
    if (!handling_) emit idle();
}

QCoro::Task<void> PairServer::settle() {
    QPointer<PairServer> self(this);
    while (self && handling_) co_await qCoro(this, &PairServer::idle);
}

}  // namespace pairing
