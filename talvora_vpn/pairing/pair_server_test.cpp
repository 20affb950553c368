// The pairing server over real HTTP on 127.0.0.1: Qt's HTTP client for what a browser sends, and a
// plain socket for what a browser would not (a length with no body, a chunked flood, stray bytes).
#include "pairing/pair_pages.h"
#include "pairing/pair_request.h"
#include "pairing/pair_server.h"
#include "tests/support/privileged.h"
#include "tests/support/netns_sweep.h"
#include "tests/support/wait_until.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>
#include <QCoroTimer>
#include <iostream>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace pairing {
namespace {

using namespace std::chrono_literals;

const QByteArray kHtml = "text/html; charset=utf-8";

using test_support::waitUntil;

// One request written byte for byte on its own connection, from a chosen loopback address.
struct Exchange {
    QTcpSocket socket;
    QByteArray received;
    bool done = false;
    std::chrono::steady_clock::time_point answeredAt;  // when the whole answer had arrived

    Exchange(quint16 port, const QByteArray& raw, const QString& from = QStringLiteral("127.0.0.1"),
             const QHostAddress& to = QHostAddress(QHostAddress::LocalHost)) {
        QObject::connect(&socket, &QTcpSocket::connected, [this, raw] { socket.write(raw); });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        auto end = [this] {
            if (done) return;
            received += socket.readAll();
            done = true;
            answeredAt = std::chrono::steady_clock::now();
        };
        QObject::connect(&socket, &QTcpSocket::disconnected, end);
        QObject::connect(&socket, &QTcpSocket::errorOccurred, end);
        socket.bind(QHostAddress(from), 0);
        socket.connectToHost(to, port);
    }
    bool wait(int ms = 5000) {
        return waitUntil([this] { return done; }, ms);
    }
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

QByteArray postTo(const QByteArray& host, const QByteArray& body) {
    return "POST / HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

QByteArray getFrom(const QByteArray& host, const QByteArray& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// The test's servers listen on a loopback address (the machine's own network is never used).
std::optional<QString> loopbackChoice(const std::optional<QStringList>&) { return QStringLiteral("127.0.0.1"); }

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
        options.interfaces = [] {
            return std::optional<QStringList>(QStringList{"127.0.0.1", "100.64.1.2", "192.168.1.20"});
        };
        options.choose = loopbackChoice;
        server = std::make_unique<PairServer>([this](QString key) { return offer(this, std::move(key)); }, options);
        address = server->start();
        ASSERT_TRUE(address);
        ASSERT_TRUE(server->listening());
    }
    QString token() const { return server->token(); }
    // What a browser that opened the shown address sends as Host.
    QByteArray hostHeader() const { return QUrl(server->address()).authority().toUtf8(); }
    QByteArray post(const QByteArray& body) const { return postTo(hostHeader(), body); }
    QByteArray rawGet(const QByteArray& target) const { return getFrom(hostHeader(), target); }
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
    EXPECT_EQ(*address, QStringLiteral("http://127.0.0.1:%1/?t=%2").arg(server->port()).arg(token()));
    EXPECT_EQ(server->address(), *address);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(token()).hasMatch())
        << token().toStdString();
    // Every start makes a new code; an earlier page's code is now stale.
    QSet<QString> seen{token()};
    for (int i = 0; i < 30; ++i) {
        server->start();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^[1-9][0-9]{5}$")).match(token()).hasMatch());
        seen << token();
    }
    EXPECT_GT(seen.size(), 25);
    // It listens on the shown address only: another address of the same machine reaches nothing.
    Exchange elsewhere(server->port(), rawGet("/?t=" + token().toUtf8()), QStringLiteral("127.0.0.1"),
                       QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_TRUE(elsewhere.wait());
    EXPECT_TRUE(elsewhere.received.isEmpty());
    EXPECT_EQ(elsewhere.socket.error(), QAbstractSocket::ConnectionRefusedError);
}

TEST_F(PairServerTest, NoUsableAddressStartsNoServer) {
    const std::optional<QStringList> listings[] = {std::nullopt, QStringList{"127.0.0.1"}, QStringList{}};
    for (const auto& listing : listings) {
        PairServer s([](QString) -> QCoro::Task<bool> { co_return true; },
                     PairServer::Options{.interfaces = [listing] { return listing; }});
        EXPECT_EQ(s.start(), std::nullopt);
        EXPECT_FALSE(s.listening());
    }
    PairServer throwing(
        [](QString) -> QCoro::Task<bool> { co_return true; },
        PairServer::Options{.interfaces = []() -> std::optional<QStringList> { throw std::runtime_error("no"); }});
    EXPECT_EQ(throwing.start(), std::nullopt);
    // A chosen address the machine does not have cannot be listened on (never all interfaces instead).
    PairServer absent([](QString) -> QCoro::Task<bool> { co_return true; }, PairServer::Options{.interfaces = [] {
                          return std::optional<QStringList>(QStringList{"192.0.2.77"});
                      }});
    EXPECT_EQ(absent.start(), std::nullopt);
    EXPECT_FALSE(absent.listening());
}

TEST_F(PairServerTest, GetWithTheCodeOnAnyPathIsTheFormOtherwiseForbidden) {
    start();
    const struct {
        QString pathAndQuery;
        int status;
        QString message;
    } cases[] = {
        {"/?t=" + token(), 200, QStringLiteral("Вставьте ссылку подписки или ключ и нажмите «Отправить на ТВ».")},
        {"/some/deep/path?lang=ru&t=" + token(), 200,
         QStringLiteral("Вставьте ссылку подписки или ключ и нажмите «Отправить на ТВ».")},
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
    Exchange put(server->port(), "PUT /x?t=" + token().toUtf8() + " HTTP/1.1\r\nHost: " + hostHeader() +
                                     "\r\nContent-Length: 3\r\n\r\nabc");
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
        {{{"t", token()}, {"key", "  vless://u@nl.example:443?type=ws#A+B\n"}},
         true,
         200,
         pages::kAdded,
         {"vless://u@nl.example:443?type=ws#A+B"}},
        {{{"t", token()}, {"key", QString::fromUtf8("https://sub.example/ключ?a=1&b=2")}},
         true,
         200,
         pages::kAdded,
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
    Exchange tooLong(server->port(), "POST / HTTP/1.1\r\nHost: " + hostHeader() + "\r\nContent-Length: 20001\r\n\r\n");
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
    Exchange chunked(server->port(), "POST / HTTP/1.1\r\nHost: " + hostHeader() +
                                         "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                         QByteArray::number(small.size(), 16) + "\r\n" + small + "\r\n0\r\n\r\n");
    ASSERT_TRUE(chunked.wait());
    EXPECT_EQ(messageOf(chunked.body()), pages::kAdded);
    EXPECT_EQ(offered, QStringList{"abc"});

    // One that keeps coming is cut off once it passes 20 000 bytes; its end is never awaited.
    offered.clear();
    const QByteArray first = "t=" + token().toUtf8() + "&key=";
    QByteArray flood = "POST / HTTP/1.1\r\nHost: " + hostHeader() + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       QByteArray::number(4000, 16) + "\r\n" + first + QByteArray(4000 - first.size(), 'x') + "\r\n";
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
        phones.push_back(std::make_unique<Exchange>(server->port(),
                                                    post("t=" + token().toUtf8() + "&key=k" + QByteArray::number(i))));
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
    ASSERT_TRUE(waitUntil([&] { return adding == 1; }));
    server.reset();  // the dialog closed while the key was being added
    ASSERT_TRUE(phone.wait());
    EXPECT_TRUE(waitUntil([&] { return adding == 0; }));
    EXPECT_EQ(offered, QStringList{"abc"});
    EXPECT_TRUE(phone.received.isEmpty());
}

// A request that waits for its turn behind another (a key being added) and whose connection
// closes before its turn must not leave its phone waiting forever on every later request.
TEST_F(PairServerTest, AConnectionClosedBeforeItsTurnLocksNobodyOut) {
    start();
    addTakes = 400ms;
    const QByteArray form = rawGet("/?t=" + token().toUtf8());
    Exchange slow(server->port(), post("t=" + token().toUtf8() + "&key=abc"));
    ASSERT_TRUE(waitUntil([&] { return adding == 1; }));
    {
        Exchange early(server->port(), form, QStringLiteral("127.0.0.3"));
        QTest::qWait(150);  // read whole and queued behind the key being added
        EXPECT_FALSE(early.done);
        early.socket.abort();
    }
    ASSERT_TRUE(slow.wait());
    Exchange again(server->port(), form, QStringLiteral("127.0.0.3"));
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(again.status(), 200);
}

TEST(PairGuessDelay, GrowsWithMissesAfterTheFreeOnes) {
    const PairServer::Options o;  // 3 free, then 500 ms doubling, at most 30 s
    const std::pair<int, int> cases[] = {{0, 0},    {1, 0},     {2, 0},     {3, 500},    {4, 1000},
                                         {5, 2000}, {8, 16000}, {9, 30000}, {500, 30000}};
    for (const auto& [misses, ms] : cases) EXPECT_EQ(PairServer::guessDelay(misses, o).count(), ms) << misses;
    // Checks are answered one at a time: an hour holds fewer than 150 of them, so the chance of
    // finding one of 900 000 codes in an hour stays under 0.02 %.
    std::chrono::milliseconds spent{0};
    int checks = 0;
    for (int m = 0; spent < std::chrono::hours(1); ++m, ++checks) spent += PairServer::guessDelay(m, o);
    EXPECT_LT(checks, 150);
    EXPECT_LT(checks / 900000.0, 0.0002);
}

TEST(PairPeer, AllOfLoopbackIsOnePeer) {
    const std::pair<const char*, const char*> cases[] = {
        {"127.0.0.1", "loopback"},        {"127.45.6.7", "loopback"}, {"::1", "loopback"},
        {"::ffff:127.9.9.9", "loopback"}, {"10.0.0.5", "10.0.0.5"},   {"::ffff:192.168.1.4", "192.168.1.4"},
        {"fe80::1", "fe80::1"},
    };
    for (const auto& [address, peer] : cases)
        EXPECT_EQ(PairServer::peerOf(QHostAddress(QString::fromLatin1(address))), QString::fromLatin1(peer)) << address;
}

TEST_F(PairServerTest, GuessingIsRationedForTheWholeServer) {
    PairServer::Options o;
    o.freeMisses = 2;
    o.firstDelay = 200ms;
    o.longestDelay = 1500ms;
    start(o);
    QString wrong = token() == "100000" ? "100001" : "100000";
    // The server counts each wait from its answer to the previous miss; the test sees that answer
    // a moment later, so it measures between the moments the answers arrived, with a little slack.
    const auto apart = [](const Exchange& earlier, const Exchange& later) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(later.answeredAt - earlier.answeredAt).count();
    };
    constexpr qint64 kSlack = 50;
    // Each guess from another address: two free misses in total, then waits of 200, 400, 800 ms
    // before the next check is even looked at.
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<Exchange>> misses;
    for (int i = 0; i < 5; ++i) {
        misses.push_back(std::make_unique<Exchange>(server->port(), rawGet("/?t=" + wrong.toUtf8()),
                                                    QStringLiteral("127.0.%1.%2").arg(i).arg(i + 2)));
        ASSERT_TRUE(misses.back()->wait());
        EXPECT_EQ(misses.back()->status(), 403);
    }
    EXPECT_GE(apart(*misses[1], *misses[2]), 200 - kSlack);
    EXPECT_GE(apart(*misses[2], *misses[3]), 400 - kSlack);
    EXPECT_GE(apart(*misses[3], *misses[4]), 800 - kSlack);
    // The next check waits 1500 ms even when it is right, so a quick answer gives nothing away;
    // meanwhile requests without a code (a phone's icon requests) are answered without waiting.
    Exchange right(server->port(), rawGet("/?t=" + token().toUtf8()), QStringLiteral("127.0.0.9"));
    std::vector<std::unique_ptr<Exchange>> icons;
    for (int i = 0; i < 3; ++i) icons.push_back(std::make_unique<Exchange>(server->port(), rawGet("/favicon.ico")));
    for (auto& p : icons) ASSERT_TRUE(p->wait());
    for (auto& p : icons) EXPECT_EQ(p->status(), 403);
    ASSERT_TRUE(right.wait());
    EXPECT_EQ(right.status(), 200);
    for (auto& p : icons) EXPECT_LT(p->answeredAt, right.answeredAt);
    EXPECT_GE(apart(*misses.back(), right), 1500 - kSlack);
    // The right code ended the rationing: the next checks are answered at once again.
    clock.restart();
    Exchange after(server->port(), post("t=" + token().toUtf8() + "&key=abc"));
    ASSERT_TRUE(after.wait());
    EXPECT_EQ(messageOf(after.body()), pages::kAdded);
    // Parallel guesses are looked at one by one, each after its wait.
    std::vector<std::unique_ptr<Exchange>> burst;
    for (int i = 0; i < 4; ++i)
        burst.push_back(std::make_unique<Exchange>(server->port(), rawGet("/?t=" + wrong.toUtf8())));
    for (auto& b : burst) ASSERT_TRUE(b->wait(5000));
    EXPECT_GE(clock.elapsed(), 200 + 400 - 50);
}

TEST_F(PairServerTest, ConnectionsAreBoundedInTotalAndPerPeer) {
    PairServer::Options o;
    o.maxConnections = 6;
    o.maxPerPeer = 4;
    o.readLimit = 600ms;
    start(o);
    // Four open connections of loopback (any of its addresses): the fifth is closed at once.
    std::vector<std::unique_ptr<Exchange>> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(
            std::make_unique<Exchange>(server->port(), QByteArray(), QStringLiteral("127.0.0.%1").arg(i + 2)));
    QTest::qWait(150);
    Exchange fifth(server->port(), rawGet("/?t=" + token().toUtf8()), QStringLiteral("127.0.0.77"));
    ASSERT_TRUE(fifth.wait());
    EXPECT_TRUE(fifth.received.isEmpty());
    for (auto& c : idle) EXPECT_FALSE(c->done);
    // A request not sent whole within the read limit is dropped, and its place is free again.
    for (auto& c : idle) ASSERT_TRUE(c->wait());
    for (auto& c : idle) EXPECT_TRUE(c->received.isEmpty());
    QTest::qWait(50);
    Exchange later(server->port(), rawGet("/?t=" + token().toUtf8()), QStringLiteral("127.0.0.77"));
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.status(), 200);
}

TEST_F(PairServerTest, ALongTargetAndAnotherHostAreRefusedWithoutAPage) {
    start();
    Exchange longTarget(server->port(), rawGet("/?t=" + token().toUtf8() + "&x=" + QByteArray(5 * 1024, 'a')));
    ASSERT_TRUE(longTarget.wait());
    EXPECT_EQ(longTarget.status(), 414);
    EXPECT_EQ(longTarget.body(), QString());
    // A page elsewhere reaching the server through a name that now points here names that name.
    Exchange rebound(server->port(), getFrom("pairing.attacker.example:" + QByteArray::number(server->port()),
                                             "/?t=" + token().toUtf8()));
    ASSERT_TRUE(rebound.wait());
    EXPECT_EQ(rebound.status(), 421);
    EXPECT_EQ(rebound.header("Content-Length"), "0");
    EXPECT_EQ(rebound.body(), QString());
    EXPECT_TRUE(offered.isEmpty());
}

// A TV and a local network of its own: two network namespaces made for the test, joined by a veth
// pair with private addresses (the TV 10.231.0.1, twenty LAN hosts 10.231.0.10 to .29). Sockets
// are made in a namespace by entering it on this thread for the moment of their creation; the
// thread goes back to its own namespace at once. Needs root.
class TvNetwork {
public:
    static constexpr int kHosts = 20;

    TvNetwork() {
        talvora_test::RemoveNamespacesOfEndedRuns("p28tv");
        talvora_test::RemoveNamespacesOfEndedRuns("p28lan");
        const QString id = QString::number(::getpid());
        tv_ = "p28tv" + id.toStdString();
        lan_ = "p28lan" + id.toStdString();
        own_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ok_ = own_ >= 0 && sh("ip netns add " + tv_) && sh("ip netns add " + lan_) &&
              sh("ip -n " + tv_ + " link add pa type veth peer name pb netns " + lan_) &&
              sh("ip -n " + tv_ + " link set lo up") && sh("ip -n " + lan_ + " link set lo up") &&
              sh("ip -n " + tv_ + " addr add 10.231.0.1/24 dev pa") && sh("ip -n " + tv_ + " link set pa up") &&
              sh("ip -n " + lan_ + " link set pb up");
        for (int i = 0; ok_ && i < kHosts; ++i)
            ok_ = sh("ip -n " + lan_ + " addr add " + host(i).toStdString() + "/24 dev pb");
    }
    ~TvNetwork() {
        sh("ip netns del " + tv_);
        sh("ip netns del " + lan_);
        if (own_ >= 0) ::close(own_);
    }
    bool ok() const { return ok_; }
    static QString host(int i) { return QStringLiteral("10.231.0.%1").arg(10 + i); }

    // Runs `make` with this thread inside the TV's (or the LAN's) namespace.
    template <typename F>
    auto inTv(F make) {
        return in(tv_, make);
    }
    template <typename F>
    auto inLan(F make) {
        return in(lan_, make);
    }

private:
    static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
    template <typename F>
    auto in(const std::string& name, F make) {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
        if (!entered) std::abort();
        struct Back {
            int own;
            ~Back() {
                if (::setns(own, CLONE_NEWNET) != 0) std::abort();
            }
        } back{own_};
        return make();
    }

    std::string tv_, lan_;
    int own_ = -1;
    bool ok_ = false;
};

// The server as the app runs it, on the TV's own interfaces (it picks and listens on 10.231.0.1),
// under a guessing flood from every loopback address it has and from the whole LAN at once. The
// guessing waits are a tenth of the app's (50 ms doubling to 3 s), so the first "minute" is 6 s.
TEST_F(PairServerTest, AFloodOfGuessesFromManyAddressesGetsFewVerdictsAndThePhoneStillPairs) {
    if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("network namespaces need root");
    TvNetwork net;
    ASSERT_TRUE(net.ok());
    PairServer::Options o;
    o.interfaces = systemInterfaces();
    o.choose = chooseAddress;
    o.firstDelay = 50ms;
    o.longestDelay = 3000ms;
    const std::chrono::milliseconds minute = 6000ms;
    server = std::make_unique<PairServer>([this](QString key) { return offer(this, std::move(key)); }, o);
    address = net.inTv([&] { return server->start(); });
    ASSERT_TRUE(address);
    EXPECT_EQ(*address, QStringLiteral("http://10.231.0.1:%1/?t=%2").arg(server->port()).arg(token()));
    const QHostAddress tv(QStringLiteral("10.231.0.1"));
    const quint16 port = server->port();

    const QString wrong = token() == "100000" ? "100001" : "100000";
    const QByteArray guess = rawGet("/?t=" + wrong.toUtf8());
    std::vector<std::unique_ptr<Exchange>> flood;
    net.inTv([&] {
        for (int i = 0; i < 50; ++i)
            for (int k = 0; k < 2; ++k)
                flood.push_back(std::make_unique<Exchange>(port, guess, QStringLiteral("127.0.1.%1").arg(i + 1), tv));
    });
    net.inLan([&] {
        for (int i = 0; i < TvNetwork::kHosts; ++i)
            for (int k = 0; k < 5; ++k)
                flood.push_back(std::make_unique<Exchange>(port, guess, TvNetwork::host(i), tv));
    });
    ASSERT_EQ(flood.size(), 200u);
    QTest::qWait(int(minute.count()));
    int verdicts = 0, closedAtOnce = 0;
    for (const auto& e : flood) {
        if (e->status() != 0) {
            EXPECT_EQ(e->status(), 403);
            ++verdicts;
        } else if (e->done) {
            EXPECT_TRUE(e->received.isEmpty());
            ++closedAtOnce;
        }
    }
    std::cout << "verdicts in the first (scaled) minute: " << verdicts << ", closed at once: " << closedAtOnce
              << ", still waiting: " << 200 - verdicts - closedAtOnce << "\n";
    EXPECT_LT(verdicts, 20);
    EXPECT_GE(verdicts, 3);  // the free misses at least: the flood did reach the server
    // At most 32 open at once (at most 4 of them from loopback): the rest were closed as they
    // came, apart from those that took the places of answered ones.
    EXPECT_LE(200 - verdicts - closedAtOnce, 32);
    EXPECT_GE(closedAtOnce, 200 - 32 - verdicts);

    // The flood goes away; the phone on the LAN opens the page and sends its key. Its first check
    // still waits once (someone was guessing), then the right code ends the rationing.
    flood.clear();
    QTest::qWait(100);
    std::unique_ptr<Exchange> page = net.inLan(
        [&] { return std::make_unique<Exchange>(port, rawGet("/?t=" + token().toUtf8()), TvNetwork::host(3), tv); });
    ASSERT_TRUE(page->wait(int(o.longestDelay.count()) + 5000));
    EXPECT_EQ(page->status(), 200);
    std::unique_ptr<Exchange> send = net.inLan([&] {
        return std::make_unique<Exchange>(port, post("t=" + token().toUtf8() + "&key=vless%3A%2F%2Fk"),
                                          TvNetwork::host(3), tv);
    });
    ASSERT_TRUE(send->wait());
    EXPECT_EQ(messageOf(send->body()), pages::kAdded);
    EXPECT_EQ(offered, QStringList{"vless://k"});

    // Thirty-two idle connections from eight LAN hosts fill the server: the 33rd is closed at once.
    std::vector<std::unique_ptr<Exchange>> idle;
    net.inLan([&] {
        for (int i = 0; i < 8; ++i)
            for (int k = 0; k < 4; ++k)
                idle.push_back(std::make_unique<Exchange>(port, QByteArray(), TvNetwork::host(i), tv));
    });
    QTest::qWait(300);
    for (const auto& c : idle) EXPECT_FALSE(c->done);
    std::unique_ptr<Exchange> third = net.inLan(
        [&] { return std::make_unique<Exchange>(port, rawGet("/?t=" + token().toUtf8()), TvNetwork::host(12), tv); });
    ASSERT_TRUE(third->wait(2000));
    EXPECT_TRUE(third->received.isEmpty());
    idle.clear();
    QTest::qWait(100);

    // A 5 KB target, and a Host that is not the shown address: refused, without a page.
    std::unique_ptr<Exchange> longTarget = net.inLan([&] {
        return std::make_unique<Exchange>(port, rawGet("/?t=" + token().toUtf8() + "&x=" + QByteArray(5 * 1024, 'a')),
                                          TvNetwork::host(5), tv);
    });
    std::unique_ptr<Exchange> rebound = net.inLan([&] {
        return std::make_unique<Exchange>(port, getFrom("tv.attacker.example", "/?t=" + token().toUtf8()),
                                          TvNetwork::host(6), tv);
    });
    ASSERT_TRUE(longTarget->wait());
    ASSERT_TRUE(rebound->wait());
    EXPECT_EQ(longTarget->status(), 414);
    EXPECT_EQ(rebound->status(), 421);
    EXPECT_EQ(rebound->body(), QString());
    server.reset();
}

}  // namespace
}  // namespace pairing
