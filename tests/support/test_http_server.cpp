/*
 * Feeds each client's bytes to http-parser, whose callbacks gather one request in a per-socket
 * state. Once the message is complete, the request is recorded and its exact path and query pick
 * the scripted answer, or a 404 when none was set. The socket's handlers share ownership of the
 * parse state and the answered flag, so both outlive a delayed answer.
 */
#include "test_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <http_parser.h>
#include <memory>

namespace {

struct Parse {
    http_parser parser{};
    TestHttpServer::Request req;
    QByteArray field;
    bool lastWasValue = false;
    bool complete = false;
};

int onUrl(http_parser* p, const char* at, size_t len) {
    static_cast<Parse*>(p->data)->req.url.append(at, qsizetype(len));
    return 0;
}
int onField(http_parser* p, const char* at, size_t len) {
    auto* s = static_cast<Parse*>(p->data);
    // A name may come in pieces: "Ho" then "st" joins to "Host". Only the first piece after a
    // value starts a new name.
    if (s->lastWasValue) s->field.clear();
    s->field.append(at, qsizetype(len));
    s->lastWasValue = false;
    return 0;
}
int onValue(http_parser* p, const char* at, size_t len) {
    auto* s = static_cast<Parse*>(p->data);
    s->req.headers[s->field.toLower()].append(at, qsizetype(len));
    s->lastWasValue = true;
    return 0;
}
int onComplete(http_parser* p) {
    static_cast<Parse*>(p->data)->complete = true;
    return 0;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

}  // namespace

TestHttpServer::TestHttpServer() {
    // Port 0 lets the system choose a free port, so servers running side by side don't collide;
    // port() reports it.
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* s = server_.nextPendingConnection()) serve(s);
    });
}

TestHttpServer::~TestHttpServer() = default;

QString TestHttpServer::url(const QString& pathAndQuery) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(pathAndQuery);
}

void TestHttpServer::serve(QTcpSocket* socket) {
    auto state = std::make_shared<Parse>();
    http_parser_init(&state->parser, HTTP_REQUEST);
    // A raw pointer, valid because the handlers below hold the shared state while the socket
    // lives.
    state->parser.data = state.get();
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::disconnected, socket, [this, socket, state, answered] {
        // A client that leaves before its request is complete doesn't count.
        if (state->complete && !*answered) ++abandoned;
        socket->deleteLater();
    });
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, state, answered] {
        static http_parser_settings settings = [] {
            http_parser_settings s{};
            s.on_url = onUrl;
            s.on_header_field = onField;
            s.on_header_value = onValue;
            s.on_message_complete = onComplete;
            return s;
        }();
        const QByteArray data = socket->readAll();
        http_parser_execute(&state->parser, &settings, data.constData(), size_t(data.size()));
        // A request split over several reads resumes here, as the parser keeps its position.
        if (!state->complete) return;
        state->req.method = http_method_str(http_method(state->parser.method));
        requests << state->req;
        const Answer a = answers_.value(state->req.url, Answer{404, {}, "no such path", 0});
        QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason(a.status) + "\r\n";
        for (const auto& [k, v] : a.headers) out += k + ": " + v + "\r\n";
        out += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\nConnection: close\r\n\r\n" + a.body;
        // The client may leave during the delay, and the socket is then deleted; the guard turns
        // null.
        QPointer<QTcpSocket> guard(socket);
        auto send = [guard, out, answered] {
            if (!guard) return;
            *answered = true;
            // The flag is set before disconnecting, so the server's own close isn't counted as
            // abandoned.
            guard->write(out);
            guard->disconnectFromHost();
        };
        if (a.delayMs > 0)
            QTimer::singleShot(a.delayMs, socket, send);
        else
            send();
    });
}
