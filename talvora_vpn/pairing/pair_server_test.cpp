// The pairing server over real HTTP on 127.0.0.1: Qt's HTTP client for what a browser sends, and a
// plain socket for what a browser would not (a length with no body, a chunked flood, stray bytes).
#include "pairing/pair_pages.h"
#include "pairing/pair_request.h"
#include "pairing/pair_server.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QCoroTimer>
#include <gtest/gtest.h>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace pairing {
namespace {

using namespace std::chrono_literals;

const QByteArray kHtml = "text/html; charset=utf-8";

bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(10);
    }
    return true;
}

// One request written byte for byte on its own connection, from a chosen loopback address.
struct Exchange {
    QTcpSocket socket;
    QByteArray received;
    bool done = false;
    QElapsedTimer clock;
    qint64 answeredAfterMs = -1;

    Exchange(quint16 port, const QByteArray& raw, const QString& from = QStringLiteral("127.0.0.1")) {
        clock.start();
        QObject::connect(&socket, &QTcpSocket::connected, [this, raw] { socket.write(raw); });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        auto end = [this] {
            if (done) return;
            received += socket.readAll();
            done = true;
            answeredAfterMs = clock.elapsed();
        };
        QObject::connect(&socket, &QTcpSocket::disconnected, end);
        QObject::connect(&socket, &QTcpSocket::errorOccurred, end);
        socket.bind(QHostAddress(from), 0);
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool wait(int ms = 5000) { return waitFor([this] { return done; }, ms); }
    int status() const {
        const QList<QByteArray> line = received.left(received.indexOf("\r\n")).split(' ');
        return line.size() > 1 ? line[1].toInt() : 0;
    }
    QByteArray header(const QByteArray& name) const {
        const QByteArray head = received.left(received.indexOf("\r\n\r\n"));
        for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith(name.toLower() + ':')) return line.mid(name.size() + 1).trimmed();
        return {};
    }
    QString body() const { return QString::fromUtf8(received.mid(received.indexOf("\r\n\r\n") + 4)); }
};

QByteArray post(const QByteArray& body) {
    return "POST / HTTP/1.1\r\nHost: tv\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QString messageOf(const QString& page) {
    static const QRegularExpression p(QStringLiteral("<p>([^<]*)</p>"));
    return p.match(page).captured(1);
}

class PairServerTest : public ::testing::Test {
protected:
    QStringList offered;
    bool accept = true;
    std::chrono::milliseconds addTakes{0};
    int adding = 0, mostAddingAtOnce = 0;
    std::unique_ptr<PairServer> server;
    std::optional<QString> address;
    QNetworkAccessManager http;

    static QCoro::Task<bool> offer(PairServerTest* t, QString key) {
        t->offered << key;
        t->mostAddingAtOnce = std::max(t->mostAddingAtOnce, ++t->adding);
        if (t->addTakes.count() > 0) co_await QCoro::sleepFor(t->addTakes);
        --t->adding;
        co_return t->accept && !key.isEmpty();
    }

    // The machine's interfaces are those of a TV on a home network.
    void start(PairServer::Options options = {}) {
        options.interfaces = [] { return std::optional<QStringList>(QStringList{"127.0.0.1", "100.64.1.2", "192.168.1.20"}); };
        server = std::make_unique<PairServer>([this](QString key) { return offer(this, std::move(key)); }, options);
        address = server->start();
        ASSERT_TRUE(address);
        ASSERT_TRUE(server->listening());
    }
    QString token() const { return server->token(); }
    QUrl local(const QString& pathAndQuery) const {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server->port()).arg(pathAndQuery));
    }

    struct Fetched {
        int status = 0;
        QByteArray contentType;
        QString body;
    };
    Fetched fetch(QNetworkReply* reply) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        EXPECT_TRUE(reply->isFinished() || finished.wait(5000));
        Fetched f{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                  reply->header(QNetworkRequest::ContentTypeHeader).toByteArray(), QString::fromUtf8(reply->readAll())};
        reply->deleteLater();
        return f;
    }
    Fetched get(const QString& pathAndQuery) { return fetch(http.get(QNetworkRequest(local(pathAndQuery)))); }
    Fetched submit(const QList<std::pair<QString, QString>>& fields) {
        QByteArrayList form;
        for (const auto& [n, v] : fields) form << n.toUtf8().toPercentEncoding() + '=' + v.toUtf8().toPercentEncoding();
        QNetworkRequest request(local(QStringLiteral("/")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        return fetch(http.post(request, form.join('&')));
    }
};

TEST_F(PairServerTest, TheAddressIsTheChosenHostThePortAndTheCode) {
    start();
    EXPECT_EQ(*address, QStringLiteral("http://192.168.1.20:%1/?t=%2").arg(server->port()).arg(token()));
    EXPECT_EQ(server->address(), *address);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(token()).hasMatch()) << token().toStdString();
    // Every start makes a new code; an earlier page's code is now stale.
    QSet<QString> seen{token()};
    for (int i = 0; i < 30; ++i) {
        server->start();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(token()).hasMatch());
        seen << token();
    }
    EXPECT_GT(seen.size(), 25);
}

TEST_F(PairServerTest, NoUsableAddressStartsNoServer) {
    const std::optional<QStringList> listings[] = {std::nullopt, QStringList{"127.0.0.1"}, QStringList{}};
    for (const auto& listing : listings) {
        PairServer s([](QString) -> QCoro::Task<bool> { co_return true; },
                     PairServer::Options{.interfaces = [listing] { return listing; }});
        EXPECT_EQ(s.start(), std::nullopt);
        EXPECT_FALSE(s.listening());
    }
    PairServer throwing([](QString) -> QCoro::Task<bool> { co_return true; },
                        PairServer::Options{.interfaces = []() -> std::optional<QStringList> { throw std::runtime_error("no"); }});
    EXPECT_EQ(throwing.start(), std::nullopt);
}

TEST_F(PairServerTest, GetWithTheCodeOnAnyPathIsTheFormOtherwiseForbidden) {
    start();
    const struct {
        QString pathAndQuery;
        int status;
        QString message;
    } cases[] = {
        {"/?t=" + token(), 200, QStringLiteral("Вставьте ссылку подписки или ключ и нажмите «Отправить на ТВ».")},
        {"/some/deep/path?lang=ru&t=" + token(), 200, QStringLiteral("Вставьте ссылку подписки или ключ и нажмите «Отправить на ТВ».")},
        {"/?t=000000", 403, pages::kWrongCode},
        {"/", 403, pages::kWrongCode},
        {"/favicon.ico", 403, pages::kWrongCode},
    };
    for (const auto& c : cases) {
        const Fetched f = get(c.pathAndQuery);
        EXPECT_EQ(f.status, c.status) << c.pathAndQuery.toStdString();
        EXPECT_EQ(f.contentType, kHtml);
        EXPECT_EQ(messageOf(f.body), c.message) << c.pathAndQuery.toStdString();
        EXPECT_EQ(f.body.contains(QStringLiteral("name=\"t\" value=\"%1\"").arg(token())), c.status == 200);
    }
    // Other methods than POST are answered the same way, whatever their body.
    Exchange put(server->port(), "PUT /x?t=" + token().toUtf8() + " HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    ASSERT_TRUE(put.wait());
    EXPECT_EQ(put.status(), 200);
    EXPECT_EQ(put.header("Content-Type"), kHtml);
    EXPECT_TRUE(offered.isEmpty());
}

TEST_F(PairServerTest, PostedKeysAreOfferedAndAnsweredByTheOutcome) {
    start();
    const struct {
        QList<std::pair<QString, QString>> fields;
        bool acceptKeys;
        int status;
        QString message;
        QStringList offeredNow;
    } cases[] = {
        {{{"t", token()}, {"key", "  vless://u@nl.example:443?type=ws#A+B\n"}}, true, 200, pages::kAdded,
         {"vless://u@nl.example:443?type=ws#A+B"}},
        {{{"t", token()}, {"key", QString::fromUtf8("https://sub.example/ключ?a=1&b=2")}}, true, 200, pages::kAdded,
         {QString::fromUtf8("https://sub.example/ключ?a=1&b=2")}},
        {{{"t", token()}, {"key", "vless://u@h:1"}}, false, 200, pages::kNotRead, {"vless://u@h:1"}},
        {{{"t", token()}, {"key", ""}}, true, 200, pages::kNotRead, {""}},
        {{{"t", token()}}, true, 200, pages::kNotRead, {""}},
        {{{"t", "111111"}, {"key", "vless://u@h:1"}}, true, 403, pages::kStaleCode, {}},
        {{{"key", "vless://u@h:1"}}, true, 403, pages::kStaleCode, {}},
    };
    for (const auto& c : cases) {
        offered.clear();
        accept = c.acceptKeys;
        const Fetched f = submit(c.fields);
        EXPECT_EQ(f.status, c.status) << c.message.toStdString();
        EXPECT_EQ(f.contentType, kHtml);
        EXPECT_EQ(messageOf(f.body), c.message);
        EXPECT_EQ(offered, c.offeredNow);
    }
    // The same code again after a success is offered again.
    accept = true;
    offered.clear();
    submit({{"t", token()}, {"key", "vless://u@h:1"}});
    submit({{"t", token()}, {"key", "vless://u@h:2"}});
    EXPECT_EQ(offered, (QStringList{"vless://u@h:1", "vless://u@h:2"}));
}

TEST_F(PairServerTest, TheDeclaredLengthIsJudgedBeforeTheBody) {
    start();
    // 20 000 bytes declared and sent: processed.
    const QByteArray head = "t=" + token().toUtf8() + "&key=";
    const QByteArray exact = head + QByteArray(kMaxBody - head.size(), 'k');
    Exchange fits(server->port(), post(exact));
    ASSERT_TRUE(fits.wait());
    EXPECT_EQ(fits.status(), 200);
    EXPECT_EQ(messageOf(fits.body()), pages::kAdded);
    ASSERT_EQ(offered.size(), 1);
    EXPECT_EQ(offered[0].size(), kMaxBody - head.size());

    // 20 001 declared and none of it sent: the answer comes without waiting for the body.
    offered.clear();
    Exchange tooLong(server->port(), "POST / HTTP/1.1\r\nHost: tv\r\nContent-Length: 20001\r\n\r\n");
    ASSERT_TRUE(tooLong.wait());
    EXPECT_EQ(tooLong.status(), 413);
    EXPECT_EQ(tooLong.header("Content-Type"), kHtml);
    EXPECT_EQ(messageOf(tooLong.body()), pages::kTooLong);
    EXPECT_TRUE(offered.isEmpty());
}

TEST_F(PairServerTest, AnUndeclaredBodyIsCutOffAtTheBound) {
    start();
    // A chunked body within the bound is read like any other.
    const QByteArray small = "t=" + token().toUtf8() + "&key=abc";
    Exchange chunked(server->port(), "POST / HTTP/1.1\r\nHost: tv\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         + QByteArray::number(small.size(), 16) + "\r\n" + small + "\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked.wait());
    EXPECT_EQ(messageOf(chunked.body()), pages::kAdded);
    EXPECT_EQ(offered, QStringList{"abc"});

    // One that keeps coming is cut off once it passes 20 000 bytes; its end is never awaited.
    offered.clear();
    const QByteArray first = "t=" + token().toUtf8() + "&key=";
    QByteArray flood = "POST / HTTP/1.1\r\nHost: tv\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray::number(4000, 16)
                       + "\r\n" + first + QByteArray(4000 - first.size(), 'x') + "\r\n";
    for (int i = 0; i < 5; ++i) flood += QByteArray::number(4000, 16) + "\r\n" + QByteArray(4000, 'x') + "\r\n";
    Exchange cut(server->port(), flood);
    ASSERT_TRUE(cut.wait());
    EXPECT_EQ(cut.status(), 413);
    EXPECT_EQ(cut.header("Content-Type"), kHtml);
    EXPECT_EQ(messageOf(cut.body()), pages::kTooLong);
    EXPECT_TRUE(offered.isEmpty());
}

TEST_F(PairServerTest, ABodyThatIsNotUtf8EndsWithoutAPage) {
    start();
    const QByteArray bodies[] = {"t=" + token().toUtf8() + "&key=\xff\xfe", "t=" + token().toUtf8() + "&key=%C3%28"};
    for (const QByteArray& body : bodies) {
        Exchange e(server->port(), post(body));
        ASSERT_TRUE(e.wait());
        EXPECT_EQ(e.status(), 400);
        EXPECT_EQ(e.header("Content-Type"), kHtml);
        EXPECT_EQ(e.body(), QString());
    }
    // Bytes that are not HTTP end the same way.
    Exchange junk(server->port(), "\x16\x03\x01\x02\x00 not http\r\n\r\n");
    ASSERT_TRUE(junk.wait());
    EXPECT_EQ(junk.body(), QString());
    EXPECT_TRUE(offered.isEmpty());
    // The server still answers afterwards.
    EXPECT_EQ(get("/?t=" + token()).status, 200);
}

TEST_F(PairServerTest, RequestsAreAnsweredOneAtATime) {
    start();
    addTakes = 150ms;
    std::vector<std::unique_ptr<Exchange>> phones;
    for (int i = 0; i < 3; ++i)
        phones.push_back(std::make_unique<Exchange>(server->port(), post("t=" + token().toUtf8() + "&key=k" + QByteArray::number(i))));
    for (auto& p : phones) ASSERT_TRUE(p->wait());
    EXPECT_EQ(mostAddingAtOnce, 1);
    EXPECT_EQ(offered.size(), 3);
    for (auto& p : phones) EXPECT_EQ(messageOf(p->body()), pages::kAdded);
}

TEST_F(PairServerTest, StoppingDropsOpenConnectionsAndStopsListening) {
    start();
    const quint16 port = server->port();
    Exchange waiting(port, "GET /?t=" + token().toUtf8() + " HTTP/1.1\r\nHost");  // never finished
    QTest::qWait(100);
    EXPECT_FALSE(waiting.done);
    server->stop();
    ASSERT_TRUE(waiting.wait());
    EXPECT_TRUE(waiting.received.isEmpty());
    EXPECT_FALSE(server->listening());
    Exchange late(port, "GET / HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(late.wait());
    EXPECT_TRUE(late.received.isEmpty());
}

TEST_F(PairServerTest, AKeyBeingAddedWhenTheServerStopsIsStillAddedButAnsweredNowhere) {
    start();
    addTakes = 200ms;
    Exchange phone(server->port(), post("t=" + token().toUtf8() + "&key=abc"));
    ASSERT_TRUE(waitFor([&] { return adding == 1; }));
    server.reset();  // the dialog closed while the key was being added
    ASSERT_TRUE(phone.wait());
    EXPECT_TRUE(waitFor([&] { return adding == 0; }));
    EXPECT_EQ(offered, QStringList{"abc"});
    EXPECT_TRUE(phone.received.isEmpty());
}

TEST(PairGuessDelay, GrowsWithMissesAfterTheFreeOnes) {
    const PairServer::Options o;  // 3 free, 500 ms doubling, at most 30 s
    const std::pair<int, int> cases[] = {{0, 0},     {1, 0},     {3, 0},     {4, 500},   {5, 1000},
                                         {6, 2000},  {9, 16000}, {10, 30000}, {500, 30000}};
    for (const auto& [misses, ms] : cases) EXPECT_EQ(PairServer::guessDelay(misses, o).count(), ms) << misses;
    // With the longest wait after 10 misses, trying all 900 000 codes takes about 312 days.
    std::chrono::milliseconds total{0};
    for (int m = 1; m <= 900000; ++m) total += PairServer::guessDelay(m, o);
    EXPECT_GT(total, std::chrono::hours(24 * 300));
}

TEST_F(PairServerTest, GuessingCodesIsSlowedButThePhoneIsNot) {
    PairServer::Options o;
    o.freeMisses = 2;
    o.firstDelay = 200ms;
    o.longestDelay = 1500ms;
    start(o);
    const QString guesser = QStringLiteral("127.0.0.2");
    auto guess = [&](const QString& code) {
        return std::make_unique<Exchange>(server->port(), "GET /?t=" + code.toUtf8() + " HTTP/1.1\r\nHost: tv\r\n\r\n", guesser);
    };
    QString wrong = token() == "100000" ? "100001" : "100000";
    // Two free misses, then waits of 200, 400, 800, 1500 ms... before the next guess is even looked at.
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 5; ++i) {
        auto g = guess(wrong);
        ASSERT_TRUE(g->wait());
        EXPECT_EQ(g->status(), 403);
    }
    EXPECT_GE(clock.elapsed(), 200 + 400);
    // The next guess waits 800 ms even when it is right, so a quick answer gives nothing away.
    clock.restart();
    auto right = guess(token());
    // Meanwhile the phone, which never sent a wrong code, is answered first, its icon requests included.
    std::vector<std::unique_ptr<Exchange>> phone;
    for (int i = 0; i < 5; ++i) phone.push_back(std::make_unique<Exchange>(server->port(), "GET /favicon.ico HTTP/1.1\r\n\r\n"));
    phone.push_back(std::make_unique<Exchange>(server->port(), "GET /?t=" + token().toUtf8() + " HTTP/1.1\r\n\r\n"));
    for (auto& p : phone) ASSERT_TRUE(p->wait());
    EXPECT_FALSE(right->done);
    EXPECT_EQ(phone.back()->status(), 200);
    ASSERT_TRUE(right->wait());
    EXPECT_EQ(right->status(), 200);
    EXPECT_GE(right->answeredAfterMs, 800 - 50);  // the wait counts from the previous miss's answer
    // Parallel guesses from the same peer are looked at one by one, each after its wait.
    clock.restart();
    std::vector<std::unique_ptr<Exchange>> burst;
    for (int i = 0; i < 2; ++i) burst.push_back(guess(wrong));
    for (auto& b : burst) ASSERT_TRUE(b->wait(5000));
    EXPECT_GE(clock.elapsed(), 1500 - 50);
}

}  // namespace
}  // namespace pairing
