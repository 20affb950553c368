/*
 * Gives a test both ends of a tunnel on one machine. The test makes a WebServer first and passes
 * its port to VmessServer, which writes a configuration, starts v2ray on a port from freePort and
 * hands out a link with the same id and port. waitForPort tells when that program accepts
 * connections. Requests sent through the tunnel then show up in the web server's hosts list. The
 * web server works by signals, so it answers only while an event loop runs.
 */
#pragma once
// Loopback peers for end-to-end tests and benchmarks: a web server, and a V2Ray vmess server
// whose only way out is that web server.
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <chrono>
#include <nlohmann/json.hpp>

namespace test_support {

// A loopback web server: answers every request with a fixed body and remembers the Host header.
class WebServer {
public:
    WebServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // A request may arrive in pieces, so its bytes collect per socket until the
                    // blank line that ends the headers.
                    buffer_[s] += s->readAll();
                    const QByteArray& req = buffer_[s];
                    if (!req.contains("\r\n\r\n")) return;
                    // For "Host: a.test\r", mid(5) drops the field name and trimmed drops the
                    // space and the "\r", leaving "a.test".
                    for (const QByteArray& line : req.split('\n'))
                        if (line.toLower().startsWith("host:")) hosts << QString::fromUtf8(line.mid(5).trimmed());
                    const bool check = req.startsWith("GET /generate_204");
                    s->write(
                        check ? QByteArray("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                              : QByteArray(
                                    "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\ntalvora-e2e"));
                    // Closes once the reply is written. The disconnected handler removes the
                    // buffer that req refers to, so req must not be read from here on.
                    s->disconnectFromHost();
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
                    buffer_.remove(s);
                    s->deleteLater();
                });
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    QStringList hosts;

private:
    QTcpServer server_;
    QHash<QTcpSocket*, QByteArray> buffer_;
};

// The system picks the port, and the socket closes on return so that another process can bind it.
// Nothing reserves the number meanwhile.
inline quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

inline bool waitForPort(quint16 port, QProcess& owner) {
    // 100 rounds of at most 100 ms connecting and 50 ms pause: about 15 seconds at the longest.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100)) return true;
        if (owner.state() == QProcess::NotRunning) return false;
        // The pause runs an event loop, so the owner's exit is noticed and servers in this process
        // keep answering.
        QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(50)));
    }
    return false;
}

// A vmess server on loopback whose only outbound goes to the loopback web server, whatever
// destination a client asks for.
class VmessServer {
    using Json = nlohmann::ordered_json;

public:
    // Returns without waiting for the server: call waitForPort(port, process) before connecting.
    VmessServer(const QString& dir, quint16 webPort)
        : id(QUuid::createUuid().toString(QUuid::WithoutBraces)), port(freePort()) {
        const Json config = {
            {"log", {{"loglevel", "warning"}}},
            {"inbounds",
             {{{"listen", "127.0.0.1"},
               {"port", port},
               {"protocol", "vmess"},
               {"settings", {{"clients", {{{"id", id.toStdString()}, {"alterId", 0}}}}}}}}},
            {"outbounds",
             {{{"protocol", "freedom"}, {"settings", {{"redirect", "127.0.0.1:" + std::to_string(webPort)}}}}}}};
        QFile f(dir + QStringLiteral("/server.json"));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray::fromStdString(config.dump()));
        f.close();
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("/usr/bin/v2ray"), {QStringLiteral("-config"), f.fileName()});
    }
    ~VmessServer() {
        process.kill();
        process.waitForFinished(3000);
    }
    QString link(const QString& name = QStringLiteral("E2E")) const {
        // The id and "aid" must match the client entry in the configuration above.
        const Json j = {{"v", "2"},
                        {"ps", name.toStdString()},
                        {"add", "127.0.0.1"},
                        {"port", std::to_string(port)},
                        {"id", id.toStdString()},
                        {"aid", "0"},
                        {"net", "tcp"},
                        {"type", "none"},
                        {"tls", ""}};
        return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray::fromStdString(j.dump()).toBase64());
    }
    QString id;
    quint16 port;
    QProcess process;
};

}  // namespace test_support
