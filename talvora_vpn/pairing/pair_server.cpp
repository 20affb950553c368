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

QByteArray response(int status, const QByteArray& page, bool head) {
    const char* reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : status == 413 ? "Payload Too Large" : "Bad Request";
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason
                     + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + QByteArray::number(page.size())
                     + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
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
    Connection(QTcpSocket* s, std::chrono::milliseconds readLimit, QObject* parent)
        : QObject(parent), socket(s), peer(s->peerAddress().toString()) {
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
    const QString peer;
    RequestReader reader;
    QTimer readTimer;
    bool queued = false;
};

PairServer::PairServer(OnKey onKey, QObject* parent) : PairServer(std::move(onKey), Options(), parent) {}

PairServer::PairServer(OnKey onKey, Options options, QObject* parent)
    : QObject(parent), onKey_(std::move(onKey)), options_(std::move(options)) {
    connect(&server_, &QTcpServer::newConnection, this, &PairServer::accept);
}

PairServer::~PairServer() { stop(); }

std::chrono::milliseconds PairServer::guessDelay(int misses, const Options& options) {
    const int over = misses - options.freeMisses;
    if (over <= 0) return std::chrono::milliseconds(0);
    std::chrono::milliseconds delay = options.firstDelay;
    for (int i = 1; i < over && delay < options.longestDelay; ++i) delay *= 2;
    return std::min(delay, options.longestDelay);
}

std::optional<QString> PairServer::start() {
    stop();
    token_ = QString::number(QRandomGenerator::system()->bounded(100000, 1000000));
    std::optional<QStringList> listing;
    try {
        listing = options_.interfaces ? options_.interfaces() : std::nullopt;
    } catch (...) {
        listing = std::nullopt;
    }
    const std::optional<QString> host = chooseAddress(listing);
    if (!host) return std::nullopt;
    if (!server_.listen(QHostAddress::AnyIPv4, 0)) return std::nullopt;
    address_ = QStringLiteral("http://%1:%2/?t=%3").arg(*host).arg(server_.serverPort()).arg(token_);
    return address_;
}

void PairServer::stop() {
    ++generation_;
    server_.close();
    address_.clear();
    for (Peer& p : peers_) delete p.timer;
    peers_.clear();
    ready_.clear();
    handling_ = false;
    const auto open = findChildren<Connection*>(Qt::FindDirectChildrenOnly);
    for (Connection* c : open) {
        if (c->socket) c->socket->abort();
        delete c;
    }
}

void PairServer::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        auto* connection = new Connection(socket, options_.readLimit, this);
        QPointer<Connection> guard(connection);
        connect(&connection->readTimer, &QTimer::timeout, connection, [connection] { connection->deleteLater(); });
        connect(socket, &QAbstractSocket::disconnected, connection, [connection] {
            // Gone before its answer: nothing to answer any more.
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
    Peer& peer = peers_[connection->peer];
    peer.waiting.removeAll(nullptr);
    if (peer.waiting.size() >= options_.peerBacklog) {
        connection->deleteLater();
        return;
    }
    peer.waiting.append(connection);
    release(connection->peer);
}

// Hands the peer's next request to the queue once the peer's wait after its misses is over.
void PairServer::release(const QString& key) {
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    Peer& peer = *it;
    peer.waiting.removeAll(nullptr);
    if (peer.inFlight || peer.waiting.isEmpty()) return;
    const qint64 wait = peer.notBeforeMs - nowMs();
    if (wait > 0) {
        if (!peer.timer) {
            peer.timer = new QTimer(this);
            peer.timer->setSingleShot(true);
            connect(peer.timer, &QTimer::timeout, this, [this, key] { release(key); });
        }
        if (!peer.timer->isActive()) peer.timer->start(int(wait));
        return;
    }
    peer.inFlight = true;
    ready_.append(peer.waiting.takeFirst());
    pump();
}

void PairServer::pump() {
    while (!handling_ && !ready_.isEmpty()) {
        QPointer<Connection> next = ready_.takeFirst();
        if (!next) continue;
        handling_ = true;
        serve(next, generation_);
    }
}

QCoro::Task<void> PairServer::serve(QPointer<Connection> connection, int generation) {
    QPointer<PairServer> self(this);
    const QString peer = connection->peer;
    const Decision d = decide(connection->reader, token_);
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
    finished(peer, d.missed);
}

void PairServer::finished(const QString& key, bool missed) {
    handling_ = false;
    auto it = peers_.find(key);
    if (it != peers_.end()) {
        it->inFlight = false;
        if (missed) {
            ++it->misses;
            it->notBeforeMs = nowMs() + guessDelay(it->misses, options_).count();
        }
        release(key);
    }
    pump();
    if (!handling_) emit idle();
}

QCoro::Task<void> PairServer::settle() {
    QPointer<PairServer> self(this);
    while (self && handling_) co_await qCoro(this, &PairServer::idle);
}

}  // namespace pairing
