// The server list as QML sees it: rows follow the controller, a ping changes one row, and the
// latency order of the Servers screen.
#include "ui/qml_controller.h"
#include "tests/support/controller_access.h"
#include "tests/support/controller_harness.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

namespace {

// Builds n links, one per line, with hosts h0, h1 and so on and names Server0, Server1 and so on.
// Only the first name starts with a percent-encoded flag and a space. The flag has to be filled in
// last: a further arg() would take its %87 or %20 for place markers.
QString links(int n) {
    QStringList out;
    for (int i = 0; i < n; ++i)
        out << QStringLiteral("vless://id@h%1.example:443?type=ws&security=tls#%2Server%1")
                   .arg(i)
                   .arg(i == 0 ? QStringLiteral("%F0%9F%87%B7%F0%9F%87%BA%20") : QString());
    return out.join(QLatin1Char('\n'));
}

// Four cached servers and no measurement at start, so each test begins with unmeasured rows and
// stores its own results. The controller is built over h.c after init(), and as the later member
// it is destroyed before the harness.
struct ModelFixture : ::testing::Test {
    ControllerHarness h{QJsonObject{{QStringLiteral("cache"), links(4)}, {QStringLiteral("pingOnStart"), false}}};
    std::unique_ptr<QmlController> ui;
    void SetUp() override {
        h.init();
        ui = std::make_unique<QmlController>(h.c.get());
    }
    // Stores one measurement as the latency probe does.
    void store(int index, int ms) {
        AppControllerTestAccess::list(*h.c).storePing(index, ms);
        AppControllerTestAccess::notify(*h.c);
    }
    // Reads the proxy from top to bottom as list indexes: {3, 0, 2, 1} means that server 3 is
    // shown first.
    QList<int> order() const {
        QList<int> out;
        for (int r = 0; r < ui->sortedServers()->rowCount(); ++r) out << ui->sortedServers()->serverIndexAt(r);
        return out;
    }
};

TEST_F(ModelFixture, RowsCarryTheServersRoles) {
    ServersModel* m = ui->servers();
    ASSERT_EQ(m->rowCount(), 4);
    const QModelIndex first = m->index(0);
    EXPECT_EQ(m->data(first, ServersModel::NameRole).toString(), QStringLiteral("Server0"));
    EXPECT_EQ(m->data(first, ServersModel::FlagRole).toString(), QStringLiteral("🇷🇺"));
    EXPECT_EQ(m->data(m->index(1), ServersModel::FlagRole).toString(), QString());
    EXPECT_EQ(m->data(first, ServersModel::SchemeRole).toString(), QStringLiteral("vless"));
    EXPECT_EQ(m->data(first, ServersModel::TypeRole).toString(), QStringLiteral("ws"));
    EXPECT_EQ(m->data(first, ServersModel::SecurityRole).toString(), QStringLiteral("tls"));
    // Nothing has been measured yet, so the role gives an invalid variant and not a number.
    EXPECT_FALSE(m->data(first, ServersModel::LatencyRole).isValid());
    EXPECT_TRUE(m->data(first, ServersModel::SelectedRole).toBool());
    EXPECT_FALSE(m->data(m->index(1), ServersModel::SelectedRole).toBool());
    EXPECT_EQ(m->roleNames().value(ServersModel::PendingRole), QByteArray("pending"));
}

TEST_F(ModelFixture, OnePingChangesOneRowAndNeverResets) {
    ServersModel* m = ui->servers();
    // The spies are attached after SetUp(), so they count only what the stored pings cause.
    QSignalSpy changed(m, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(m, &QAbstractItemModel::modelReset);
    QSignalSpy headline(ui.get(), &QmlController::selectedPingChanged);
    store(2, 120);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 2);
    EXPECT_EQ(changed[0][1].value<QModelIndex>().row(), 2);
    // The lists are compared in order, so the roles must be emitted latency first, then pending.
    EXPECT_EQ(changed[0][2].value<QList<int>>(), (QList<int>{ServersModel::LatencyRole, ServersModel::PendingRole}));
    EXPECT_EQ(m->data(m->index(2), ServersModel::LatencyRole).toInt(), 120);
    EXPECT_EQ(reset.count(), 0);
    EXPECT_EQ(headline.count(), 0);  // not the selected server

    // Server 0 is the selected one. The spy still holds its earlier count of 0, so 1 means exactly
    // one signal for this ping.
    store(0, 33);
    EXPECT_EQ(headline.count(), 1);
    EXPECT_EQ(ui->selectedPing().toInt(), 33);
}

// Reading the selected server's name must not cost the next change its row-level signals: a
// read that copied the list made the view take the next ping for a new list and rebuild all rows.
TEST_F(ModelFixture, AReadOfTheSelectedNameThenOnePingChangesOneRow) {
    ServersModel* m = ui->servers();
    QSignalSpy changed(m, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(m, &QAbstractItemModel::modelReset);
    EXPECT_EQ(ui->selectedName(), QStringLiteral("Server0"));
    store(2, 120);
    EXPECT_EQ(reset.count(), 0);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 2);
}

TEST_F(ModelFixture, SelectChangesOnlyTheOldAndTheNewRow) {
    ServersModel* m = ui->servers();
    QSignalSpy changed(m, &QAbstractItemModel::dataChanged);
    QSignalSpy reset(m, &QAbstractItemModel::modelReset);
    h.c->select(2);
    EXPECT_EQ(reset.count(), 0);
    QList<int> rows;
    for (const auto& args : changed) {
        // First and last row must match: one range from 0 to 2 would cover both rows but also
        // repaint row 1, which did not change.
        EXPECT_EQ(args[0].value<QModelIndex>().row(), args[1].value<QModelIndex>().row());
        rows << args[0].value<QModelIndex>().row();
    }
    EXPECT_EQ(rows, (QList<int>{0, 2}));
    EXPECT_TRUE(m->data(m->index(2), ServersModel::SelectedRole).toBool());
    EXPECT_FALSE(m->data(m->index(0), ServersModel::SelectedRole).toBool());
}

TEST_F(ModelFixture, PendingWhileAWholeListPingRuns) {
    ServersModel* m = ui->servers();
    // Stored before the measurement starts, so row 1 already has a result when the others become
    // pending.
    store(1, 50);
    QSignalSpy changed(m, &QAbstractItemModel::dataChanged);
    AppControllerTestAccess::list(*h.c).setPinging(true);
    AppControllerTestAccess::notify(*h.c);
    // One signal is enough for the whole list, because pendingChanged() announces the range from
    // the first to the last row.
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][2].value<QList<int>>(), (QList<int>{ServersModel::PendingRole}));
    EXPECT_TRUE(m->data(m->index(0), ServersModel::PendingRole).toBool());
    EXPECT_FALSE(m->data(m->index(1), ServersModel::PendingRole).toBool());  // already has its result
}

TEST_F(ModelFixture, SelectionChangesTheTwoRows) {
    QSignalSpy changed(ui->servers(), &QAbstractItemModel::dataChanged);
    QSignalSpy selection(ui.get(), &QmlController::selectionChanged);
    AppControllerTestAccess::list(*h.c).select(3);
    AppControllerTestAccess::notify(*h.c);
    // The row that loses the selection is announced first, then the one that gains it, while the
    // controller reports the move once.
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
    EXPECT_EQ(changed[1][0].value<QModelIndex>().row(), 3);
    EXPECT_EQ(selection.count(), 1);
}

TEST_F(ModelFixture, ANewListResetsTheRows) {
    QSignalSpy reset(ui->servers(), &QAbstractItemModel::modelReset);
    QSignalSpy count(ui->servers(), &ServersModel::countChanged);
    ASSERT_TRUE(QCoro::waitFor(h.c->addSource(links(2))));
    // The number of resets is left open, but countChanged fires only when the size differs: going
    // from 4 to 2 rows gives one signal, and a further reset with 2 rows adds none.
    EXPECT_GE(reset.count(), 1);
    EXPECT_EQ(count.count(), 1);
    EXPECT_EQ(ui->servers()->rowCount(), 2);
    EXPECT_EQ(ui->serverCount(), 2);
}

TEST_F(ModelFixture, LatencyOrderAnsweredThenSilentThenUnmeasured) {
    store(0, 300);
    store(2, -1);
    store(3, 40);
    SortedServers* sorted = ui->sortedServers();
    // Stored latencies leave the rows alone until the latency order is switched on.
    EXPECT_EQ(order(), (QList<int>{0, 1, 2, 3}));
    sorted->setByLatency(true);
    // The keys of servers 0 to 3 are 300, 2^30, 2^29 and 40, which gives 3, 0, 2, 1.
    EXPECT_EQ(order(), (QList<int>{3, 0, 2, 1}));
    // A later answer moves its row; the selection is untouched.
    store(1, 10);
    // No measurement runs, so the sort happens within the store() call. Server 1 now has key 10
    // and goes ahead of 40 and 300.
    EXPECT_EQ(order(), (QList<int>{1, 3, 0, 2}));
    EXPECT_EQ(h.c->selected(), 0);
    sorted->setByLatency(false);
    EXPECT_EQ(order(), (QList<int>{0, 1, 2, 3}));
}

// During a whole-list measurement the answers show on their rows at once, while the rows move
// in batches; when the measurement ends the order is the latency order.
TEST_F(ModelFixture, DuringAWholeListPingAnswersShowAtOnceAndTheOrderFollowsAtTheEnd) {
    SortedServers* sorted = ui->sortedServers();
    // All four keys are 2^30 here, so the source row decides and the order stays 0, 1, 2, 3.
    sorted->setByLatency(true);
    AppControllerTestAccess::list(*h.c).setPinging(true);
    // Attached after setPinging(true), so the change of the pending role is not counted among the
    // two answers.
    QSignalSpy changed(sorted, &QAbstractItemModel::dataChanged);
    store(3, 40);
    store(1, 10);
    ASSERT_EQ(changed.count(), 2);
    // The batch sort waits on a timer, which needs the event loop to fire, and the test does not
    // wait for it here.
    EXPECT_EQ(order(), (QList<int>{0, 1, 2, 3}));  // not moved answer by answer
    for (const auto& [server, ms] : {std::pair{3, 40}, std::pair{1, 10}}) {
        // The answer is looked up by the server's place in the proxy, since proxy rows and list
        // indexes may differ.
        const int row = int(order().indexOf(server));
        EXPECT_EQ(sorted->data(sorted->index(row, 0), ServersModel::LatencyRole).toInt(), ms) << server;
    }
    AppControllerTestAccess::list(*h.c).setPinging(false);
    // Ending the measurement sorts at once, without the timer, because answers came in since the
    // last sort. The keys 2^30, 10, 2^30 and 40 give 1, 3, 0, 2.
    EXPECT_EQ(order(), (QList<int>{1, 3, 0, 2}));
}

TEST_F(ModelFixture, EqualKeysKeepSubscriptionOrder) {
    store(0, -1);
    store(1, 70);
    store(2, -1);
    store(3, 70);
    ui->sortedServers()->setByLatency(true);
    // The keys are 2^29, 70, 2^29 and 70: servers 1 and 3 tie, as do 0 and 2, and the lower index
    // goes first in each pair.
    EXPECT_EQ(order(), (QList<int>{1, 3, 0, 2}));
}

}  // namespace
