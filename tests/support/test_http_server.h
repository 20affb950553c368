#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for app tests, running on the test's Qt event loop.
// Each path has a scripted answer (status, headers, body, delay); every request's headers are
// recorded. Requests are parsed with http-parser.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <functional>

class TestHttpServer : public QObject {
    Q_OBJECT
public:
    struct Answer {
        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int delayMs = 0;
    };
    struct Request {
        QByteArray method;
        QByteArray url;                        // path and query
        QMap<QByteArray, QByteArray> headers;  // names in lower case
    };

    TestHttpServer();
    ~TestHttpServer() override;

    quint16 port() const { return server_.serverPort(); }
    QString url(const QString& pathAndQuery) const;
    void on(const QByteArray& pathAndQuery, Answer answer) { answers_[pathAndQuery] = std::move(answer); }
    QList<Request> requests;
    // Requests whose client closed the connection before the answer was sent.
    int abandoned = 0;

private:
    void serve(QTcpSocket* socket);
    QTcpServer server_;
    QMap<QByteArray, Answer> answers_;
};
