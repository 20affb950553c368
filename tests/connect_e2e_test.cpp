// End to end with real processes on loopback: a vmess link to a V2Ray server, the bridge
// starting the stand-in core, the per-user proxy in the stand-in hive, a request through the
// core's HTTP inbound, and the way back to the user's own proxy.
#include "win_vpn/win_vless.h"

#include "support/standin_env.h"

#include <QCoroNetworkReply>
#include <QCoroTimer>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using standin::hive::Value;
using test_support::ProxyValues;

namespace {

using Json = nlohmann::ordered_json;

// A loopback web server: answers every request with a fixed body and remembers the Host header.
class WebServer {
public:
    WebServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    buffer_[s] += s->readAll();
                    const QByteArray& req = buffer_[s];
                    if (!req.contains("\r\n\r\n")) return;
                    for (const QByteArray& line : req.split('\n'))
                        if (line.toLower().startsWith("host:")) hosts << QString::fromUtf8(line.mid(5).trimmed());
                    const bool check = req.startsWith("GET /generate_204");
                    s->write(
                        check ? QByteArray("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n")
                              : QByteArray(
                                    "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\ntalvora-e2e"));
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

quint16 freePort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

bool waitForPort(quint16 port, QProcess& owner) {
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(100)) return true;
        if (owner.state() == QProcess::NotRunning) return false;
        QCoro::waitFor(QCoro::sleepFor(50ms));
    }
    return false;
}

// A vmess server on loopback whose only outbound goes to the loopback web server, whatever
// destination a client asks for.
class VmessServer {
public:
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
    QString link() const {
        const Json j = {{"v", "2"},
                        {"ps", "E2E"},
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

// GET through the core's HTTP inbound; the body, or an error text.
QString getThroughCore(const QString& url) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), WinVless::kHttpPort));
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(10000);
    QNetworkReply* reply = manager.get(request);
    QCoro::waitFor(qCoro(reply).waitForFinished());
    const QString out = reply->error() == QNetworkReply::NoError ? QString::fromUtf8(reply->readAll())
                                                                 : QStringLiteral("error: ") + reply->errorString();
    delete reply;
    return out;
}

const QString kConnecting = QStringLiteral("CONNECTING"), kConnected = QStringLiteral("CONNECTED"),
              kDisconnected = QStringLiteral("DISCONNECTED");

TEST(ConnectEndToEnd, VmessThroughTheCoreAndBackToTheUsersProxy) {
    test_support::StandinEnv env;
    qputenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL", "http://check.talvora.invalid/generate_204");
    WebServer web;
    VmessServer server(env.path(), web.port());
    ASSERT_TRUE(waitForPort(server.port, server.process)) << server.process.readAll().toStdString();

    test_support::writeProxy(test_support::corporateProxy());
    test_support::StatusLog log;
    WinVless bridge(log.listener(), {QStringLiteral(TALVORA_DIST_DIR)});
    QCoro::waitFor(bridge.initializeVless());

    const WinParsed parsed = WinVless::parse(server.link());
    EXPECT_EQ(parsed.remark, QStringLiteral("E2E"));
    ASSERT_EQ(test_support::errorOf(bridge.startVless(parsed.config, parsed.remark)), QString())
        << bridge.logTail().toStdString();
    EXPECT_EQ(log.states, (QStringList{kConnecting, kConnected}));
    EXPECT_EQ(test_support::readProxy(), (ProxyValues{Value::dword(1), Value::sz("127.0.0.1:29809"),
                                                      Value::sz(WinVless::kBypassList.toStdString())}));
    EXPECT_EQ(QCoro::waitFor(bridge.getProviderDebugSnapshot()), kConnected);

    // A name the client never resolves: it travels through the vmess server, whose only way
    // out is the loopback web server.
    EXPECT_EQ(getThroughCore(QStringLiteral("http://e2e.talvora.invalid/hello")), QStringLiteral("talvora-e2e"));
    EXPECT_TRUE(web.hosts.contains(QStringLiteral("e2e.talvora.invalid"))) << web.hosts.join(u',').toStdString();
    EXPECT_GE(QCoro::waitFor(bridge.getConnectedServerDelay()), 1);

    QCoro::waitFor(bridge.stopVless());
    EXPECT_EQ(log.states, (QStringList{kConnecting, kConnected, kDisconnected}));
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_EQ(QCoro::waitFor(bridge.getProviderDebugSnapshot()), kDisconnected);
    EXPECT_EQ(QCoro::waitFor(bridge.getConnectedServerDelay()), -1);

    // Connected again, the core then ends by itself: one "DISCONNECTED" and the user's proxy back.
    log.states.clear();
    ASSERT_EQ(test_support::errorOf(bridge.startVless(parsed.config)), QString());
    ASSERT_EQ(log.states, (QStringList{kConnecting, kConnected}));
    QCoro::waitFor(bridge._freePorts());  // ends the core, as a crash would
    for (int i = 0; i < 100 && log.states.size() < 3; ++i) QCoro::waitFor(QCoro::sleepFor(50ms));
    QCoro::waitFor(bridge.backgroundSettled());
    EXPECT_EQ(log.states, (QStringList{kConnecting, kConnected, kDisconnected}));
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());

    // A start over a running core stops it first.
    log.states.clear();
    ASSERT_EQ(test_support::errorOf(bridge.startVless(parsed.config)), QString());
    ASSERT_EQ(test_support::errorOf(bridge.startVless(parsed.config)), QString());
    EXPECT_EQ(log.states, (QStringList{kConnecting, kConnected, kDisconnected, kConnecting, kConnected}));
    QCoro::waitFor(bridge.stopVless());
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    qunsetenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL");
}

}  // namespace
