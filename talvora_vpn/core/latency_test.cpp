/*
 * Drives the latency code through an AppController built by ControllerHarness, with real TCP
 * connects to loopback listeners instead of a fake probe. Servers are parsed from links, and
 * Access sets the inner state a test needs. Measurements are coroutines on the Qt event loop: a
 * test runs one to its end with QCoro::waitFor, or starts it first and looks at or changes the
 * controller while it is pending. Results are read back from pings(), where a missing index, -1
 * and a value from 0 up mean different things.
 */
#include "core/latency.h"

#include "base/open_file_limit.h"
#include "core/app_controller.h"
#include "subscriptions/link_text.h"
#include "tests/support/controller_access.h"
#include "tests/support/controller_harness.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

namespace {

using Access = AppControllerTestAccess;

// The name is encoded because the tests use names with spaces, `·` and `%`, which must come back
// unchanged in the messages of bestServer.
QString link(const QString& host, int port, const QString& name) {
    return QStringLiteral("trojan://pw@") + host + u':' + QString::number(port) + u'#' +
           link_text::encodeComponent(name);
}

// Port 0 lets the system choose a free port, and the number is read while `s` still listens. With
// the listener gone, a connect there is refused at once rather than running into the time limit.
quint16 closedPort() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();  // closed again when `s` goes
}

TEST(Latency, PingAllOverLoopback) {
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    ControllerHarness h;
    h.init();
    AppController& c = *h.c;
    // One outcome each: index 0 answers, 1 is refused, 2 has a name that cannot be resolved
    // (`.invalid` is a reserved domain) and 3 has no host.
    Access::setServers(
        c, {
               ServerLink::parse(link(QStringLiteral("127.0.0.1"), listening.serverPort(), QStringLiteral("open")), 1),
               ServerLink::parse(link(QStringLiteral("127.0.0.1"), closedPort(), QStringLiteral("closed")), 2),
               ServerLink::parse(link(QStringLiteral("nowhere.talvora.invalid"), 443, QStringLiteral("no name")), 3),
               // A vmess payload without an address: nothing to connect to.
               ServerLink::parse(
                   QStringLiteral("vmess://") + QString::fromLatin1(QByteArray(R"({"ps":"bare"})").toBase64()), 4),
           });
    ASSERT_FALSE(c.servers()[3].host.has_value());
    QList<int> stored;
    // Connects finish in no fixed order, so the indexes are collected and sorted before the
    // comparison, which then also shows that each was stored exactly once.
    QObject::connect(&Access::list(c), &ServerList::pingStored, &c, [&](int i) { stored << i; });

    QCoro::waitFor(c.pingAll());
    EXPECT_FALSE(c.pinging());
    // The default -2 is a value no measurement gives, so a missing entry cannot pass for a failed
    // one. A loopback connect may take under a millisecond, hence 0 is accepted.
    EXPECT_GE(c.pings().value(0, -2), 0);
    EXPECT_EQ(c.pings().value(1, -2), -1);
    EXPECT_EQ(c.pings().value(2, -2), -1);
    EXPECT_EQ(c.pings().value(3, -2), -1);
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (QList<int>{0, 1, 2, 3}));

    // The entry without a host is settled at once, before any event of the loop could run.
    Access::setPings(c, {});
    // A QCoro task runs from the call up to its first suspension, so the value can be checked
    // before waitFor turns the event loop.
    auto task = Access::latency(c).pingOne(3);
    EXPECT_EQ(c.pings().value(3, -2), -1);
    QCoro::waitFor(std::move(task));

    // checkSelected measures only the selected entry.
    Access::setPings(c, {});
    QCoro::waitFor(c.checkSelected());
    EXPECT_EQ(c.pings().keys(), QList<int>{0});
    EXPECT_FALSE(c.checking());
}

TEST(Latency, StartUpMeasuresEveryServer) {
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    ControllerHarness h({{"cache", link(QStringLiteral("127.0.0.1"), listening.serverPort(), QStringLiteral("a")) +
                                       u'\n' + link(QStringLiteral("127.0.0.1"), closedPort(), QStringLiteral("b"))}});
    h.init();  // completes once the start-up measurement is in
    EXPECT_GE(h.c->pings().value(0, -2), 0);
    EXPECT_EQ(h.c->pings().value(1, -2), -1);
    EXPECT_FALSE(h.c->pinging());
}

TEST(Latency, AResultForAnIndexThatIsGoneIsDropped) {
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    ControllerHarness h;
    h.init();
    AppController& c = *h.c;
    for (int i = 0; i < 3; ++i)
        Access::addServer(
            c, ServerLink::parse(link(QStringLiteral("127.0.0.1"), listening.serverPort(), QString::number(i)), i + 1));
    // Started but not awaited, so the list shrinks from three servers to two before waitFor runs
    // the loop. Index 2 points at the same listening port and would get an answer too, yet only
    // keys 0 and 1 may remain.
    auto task = c.pingAll();
    // The list is replaced by a shorter one meanwhile.
    Access::setServers(c, c.servers().mid(0, c.servers().size() - 1));
    QCoro::waitFor(std::move(task));
    EXPECT_EQ(c.pings().keys(), (QList<int>{0, 1}));
}

TEST(Latency, RunningOutOfDescriptorsIsAFailedMeasurement) {
    QTcpServer listening;
    ASSERT_TRUE(listening.listen(QHostAddress::LocalHost, 0));
    // Accepted and dropped at once, so a full accept queue never makes a connect wait.
    QObject::connect(&listening, &QTcpServer::newConnection, &listening, [&] {
        while (QTcpSocket* s = listening.nextPendingConnection()) {
            s->abort();
            s->deleteLater();
        }
    });
    ControllerHarness h;
    h.init();
    AppController& c = *h.c;
    for (int i = 0; i < 300; ++i)
        Access::addServer(
            c, ServerLink::parse(link(QStringLiteral("127.0.0.1"), listening.serverPort(), QString::number(i)), i + 1));
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Room for 20 more descriptors: new ones take the lowest free numbers.
    rlim_t limit = 0;
    // F_GETFD fails on a number that is not open, so the loop counts free numbers until it has 20.
    // `limit` ends one past the last of them, which is how RLIMIT_NOFILE counts: with 0 to 9 open,
    // the free ones are 10 to 29 and `limit` is 30.
    for (int room = 0; room < 20; ++limit)
        if (fcntl(int(limit), F_GETFD) == -1) ++room;
    rlimit tight = old;
    // Only the soft limit is lowered; with the hard one untouched, an unprivileged process can
    // raise it back.
    tight.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    QCoro::waitFor(c.pingAll());
    // Put back before the checks below: a failing ASSERT leaves the test at once, and the tight
    // limit would stay in force for the rest of the process.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);

    ASSERT_EQ(c.pings().size(), 300);
    const auto values = c.pings().values();
    const auto failed = std::count(values.begin(), values.end(), -1);
    // Both bounds matter: no failure would mean the limit was never reached, and 300 would mean it
    // blocked everything. The accepted sockets belong to this process too, so they draw on the
    // same 20 descriptors.
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, 300);
}

TEST(Latency, StartUpRaisesTheOpenFileLimitToTheHardOne) {
    const long long now = raiseOpenFileLimit();
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    EXPECT_EQ(lim.rlim_cur, lim.rlim_max);
    // An unlimited value is not a count, so the returned number is compared only when the limit is
    // finite.
    if (lim.rlim_cur != RLIM_INFINITY) {
        EXPECT_EQ(now, static_cast<long long>(lim.rlim_cur));
    }
}

TEST(Latency, BestServerTable) {
    struct Case {
        const char* what;
        QStringList names;
        // Keyed by position in `names`; a position left out is a server without a measurement.
        QMap<int, int> pings;
        int selected;
        VpnState state;
        QString message;
        int selectedAfter;
        bool busy = false;       // a connect runs
        bool switching = false;  // a switch runs
    };
    const QString relay = QStringLiteral("Амстердам · РФ");
    // A relay's 40 ms is scored as 40 + 150 = 190, so it loses to 150 and 160 but beats 200. The
    // penalty only affects the choice: the message still shows the measured 40 ms.
    const std::vector<Case> cases = {
        {"relay 40 ms loses to 150 ms",
         {relay, QStringLiteral("B")},
         {{0, 40}, {1, 150}},
         0,
         VpnState::off,
         QStringLiteral("Выбран лучший сервер: B (150 мс)"),
         1},
        {"relay 40 ms loses to 160 ms",
         {relay, QStringLiteral("B")},
         {{0, 40}, {1, 160}},
         0,
         VpnState::off,
         QStringLiteral("Выбран лучший сервер: B (160 мс)"),
         1},
        {"relay 40 ms beats 200 ms",
         {QStringLiteral("B"), relay},
         {{0, 200}, {1, 40}},
         0,
         VpnState::off,
         QStringLiteral("Выбран лучший сервер: ") + relay + QStringLiteral(" (40 мс)"),
         1},
        {"a tie keeps the earlier",
         {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")},
         {{0, 90}, {1, 80}, {2, 80}},
         0,
         VpnState::off,
         QStringLiteral("Выбран лучший сервер: B (80 мс)"),
         1},
        {"0 ms and unmeasured never chosen",
         {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")},
         {{0, 0}, {2, 300}},
         0,
         VpnState::off,
         QStringLiteral("Выбран лучший сервер: C (300 мс)"),
         2},
        {"already the best",
         {QStringLiteral("A"), QStringLiteral("B")},
         {{0, 70}, {1, 90}},
         0,
         VpnState::off,
         QStringLiteral("Уже выбран лучший сервер: 70 мс"),
         0},
        {"a name that looks like a format",
         {QStringLiteral("A"), QStringLiteral("%1 %2")},
         {{0, 70}, {1, 9}},
         0,
         VpnState::off,
         QStringLiteral("Выбран лучший сервер: %1 %2 (9 мс)"),
         1},
        {"all failing",
         {QStringLiteral("A"), QStringLiteral("B")},
         {{0, -1}, {1, -1}},
         1,
         VpnState::off,
         QStringLiteral("Ни один сервер не ответил"),
         1},
        {"no servers", {}, {}, 0, VpnState::off, QStringLiteral("Сначала добавьте подписку или ключ"), 0},
        {"while connecting",
         {QStringLiteral("A"), QStringLiteral("B")},
         {{1, 5}},
         0,
         VpnState::connecting,
         QStringLiteral("Дождитесь окончания подключения"),
         0},
        {"while disconnecting",
         {QStringLiteral("A"), QStringLiteral("B")},
         {{1, 5}},
         0,
         VpnState::disconnecting,
         QStringLiteral("Дождитесь окончания подключения"),
         0},
        // The choice cannot be made while a connect or a switch runs: nothing changes, and the
        // message says so instead of claiming a change.
        {"a connect running",
         {QStringLiteral("A"), QStringLiteral("B")},
         {{0, 70}, {1, 9}},
         0,
         VpnState::off,
         QStringLiteral("Лучший сервер: B, но сейчас идёт подключение"),
         0,
         true},
        {"a switch running",
         {QStringLiteral("A"), QStringLiteral("B")},
         {{0, 70}, {1, 9}},
         0,
         VpnState::on,
         QStringLiteral("Лучший сервер: B, но сейчас идёт подключение"),
         0,
         false,
         true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        ControllerHarness h;
        h.init();
        AppController& c = *h.c;
        for (int i = 0; i < t.names.size(); ++i)
            Access::addServer(c, ServerLink::parse(link(QStringLiteral("127.0.0.1"), 1, t.names[i]), i + 1));
        Access::setPings(c, t.pings);
        Access::setSelected(c, t.selected);
        Access::setState(c, t.state);
        Access::setBusy(c, t.busy);
        Access::switching(c) = t.switching;
        Access::list(c).setPinging(true);  // a measurement is running: the choice uses the values present now
        EXPECT_EQ(QCoro::waitFor(c.bestServer()), t.message);
        EXPECT_EQ(c.selected(), t.selectedAfter);
    }
}

}  // namespace
