/*
 * Tests the connection logic through AppController: connecting and stopping, the texts of
 * failures, the switch between servers, the mapping of bridge statuses to states, the
 * direct-routing rules and the full tunnel. Most tests build a Connectable, a controller on a fake
 * bridge that records its calls and can be told to refuse, delay or report statuses. Access
 * reaches private flags to set up situations a user action cannot hold still. Awaitable operations
 * are run to their end with waitFor; a switch begun by select() returns nothing to await, so those
 * tests poll the event log for its closing line.
 */
#include "core/app_controller.h"
#include "tests/support/controller_access.h"
#include "tests/support/controller_harness.h"
#include "tests/support/standin_env.h"
#include "win_vpn/win_vless.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

using namespace std::chrono_literals;
using Access = AppControllerTestAccess;
using Json = nlohmann::ordered_json;

namespace {

// Two servers on a loopback listener of the test's own, so the measurement that follows a
// switch never leaves the machine.
struct Connectable {
    QList<VpnState> recorded;  // outlives the controller, which may notify while it goes
    QTcpServer listener;
    std::unique_ptr<ControllerHarness> h;

    Connectable() {
        // Port 0 lets the system pick a free one, so test runs side by side do not collide; the
        // chosen number then goes into both links.
        listener.listen(QHostAddress::LocalHost, 0);
        const QString port = QString::number(listener.serverPort());
        const QString cache = QStringLiteral("vless://11111111-2222-3333-4444-555555555555@127.0.0.1:") + port +
                              QStringLiteral("?type=tcp&security=none#First\n") +
                              QStringLiteral("trojan://secret@127.0.0.1:") + port +
                              QStringLiteral("?security=tls&sni=b.talvora.invalid#Second\n");
        // Measuring at start is off, so ping results seen later come from the switch under test.
        h = std::make_unique<ControllerHarness>(QJsonObject{{"cache", cache}, {"pingOnStart", false}});
        h->init();
    }
    AppController& c() { return *h->c; }
    FakeBridge& bridge() { return *h->bridge; }

    // The states the controller passes through, one entry per change.
    void recordStates() {
        // Seeded with the present state, so the first entry is where the action began and not its
        // first change.
        recorded = {h->c->state()};
        QObject::connect(h->c.get(), &AppController::changed, h->c.get(), [this] {
            // Notifications also come without a state change, such as the one-second tick while
            // on. The comparison drops those, and it also keeps a second call of recordStates from
            // doubling entries although an earlier connection is still in place.
            if (recorded.isEmpty() || recorded.last() != h->c->state()) recorded << h->c->state();
        });
    }
    void waitIdle() {
        // Gives up silently after 200 × 20 ms = 4 s; the checks that follow then show what did not
        // finish.
        for (int i = 0; i < 200 && (c().pinging() || c().busy()); ++i) QTest::qWait(20);
    }
};

int countStartingWith(const QStringList& lines, const QString& prefix) {
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); }));
}

TEST(ConnectionControl, ToggleConnectsWithDirectRulesAndStops) {
    Connectable t;
    // Runs the event loop until the task ends, which includes its wait for the on status, so the
    // state can be checked right away.
    QCoro::waitFor(t.c().toggle());
    EXPECT_EQ(t.c().state(), VpnState::on);
    EXPECT_FALSE(t.c().busy());
    EXPECT_FALSE(t.c().error().has_value());
    ASSERT_EQ(t.bridge().startedConfigs.size(), 1);
    // Looks for the zone together with its JSON quotes, so it has to be a complete list entry and
    // not part of a longer one.
    EXPECT_TRUE(t.bridge().startedConfigs[0].contains(QStringLiteral("\"domain:xn--p1ai\"")));
    EXPECT_TRUE(t.c().connectedAt().has_value());

    QCoro::waitFor(t.c().toggle());
    // Checked without a further wait, so off must come from the status during the stop; the
    // delayed check in _confirmOff would need another 1.5 s.
    EXPECT_EQ(t.c().state(), VpnState::off);
    EXPECT_FALSE(t.c().connectedAt().has_value());
}

TEST(ConnectionControl, RefusedRulesRetryOnceWithThePlainConfiguration) {
    Connectable t;
    // Refuses by content: the configuration with the added rule fails and the plain one passes, as
    // with a core that cannot load the rule.
    t.bridge().refuse = [](const QString& config) -> std::optional<QString> {
        if (config.contains(QStringLiteral("domain:ru"))) return QStringLiteral("xray не запустился: geosite");
        return std::nullopt;
    };
    QCoro::waitFor(t.c().toggle());
    EXPECT_EQ(t.c().state(), VpnState::on);
    EXPECT_FALSE(t.c().error().has_value());
    EXPECT_EQ(t.bridge().startedConfigs.size(), 2);
    // The second start must carry the server's own configuration unchanged, which parsing the link
    // again gives for comparison.
    EXPECT_EQ(t.bridge().startedConfigs[1], WinVless::parse(t.c().servers()[0].raw).config);
    // The refusal is only logged; the user sees no error because the connection came up.
    EXPECT_TRUE(t.c().events().contains(QStringLiteral("правила сайтов отклонены: xray не запустился: geosite")));
}

TEST(ConnectionControl, FailuresBecomeTheErrorText) {
    // One row is one way for a connect to fail. `bypass` decides whether there is a second
    // configuration to fall back to, and `error` is the exact text for the user.
    struct Case {
        const char* what;
        bool bypass;
        bool permission;
        bool emptyList;
        QString error;
        QString logLine;  // "" for none
    };
    const std::vector<Case> cases = {
        {"nothing to connect", true, true, true, QStringLiteral("Сначала добавьте подписку или ключ"), {}},
        {"permission refused", true, false, false, QStringLiteral("Нет разрешения на VPN"), {}},
        {"plain configuration refused", false, true, false, QStringLiteral("Ошибка подключения: boom"),
         QStringLiteral("ERR: Exception: boom")},
        {"both configurations refused", true, true, false, QStringLiteral("Ошибка подключения: boom"),
         QStringLiteral("ERR: Exception: boom")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Connectable t;
        // The list is emptied before the press, so the failure comes from the first selection
        // check, before busy is set.
        if (c.emptyList) QCoro::waitFor(t.c().clearAll());
        Access::setBypassRu(t.c(), c.bypass);
        t.bridge().permission = c.permission;
        // Installed for each row, but the first two end before the bridge is asked to start
        // anything.
        t.bridge().refuse = [](const QString&) { return QStringLiteral("Exception: boom"); };
        QCoro::waitFor(t.c().toggle());
        // A missing error becomes an empty text, so the comparison fails with a readable message
        // instead of reading an empty optional.
        EXPECT_EQ(t.c().error().value_or(QString()), c.error);
        EXPECT_EQ(t.c().state(), VpnState::off);
        EXPECT_FALSE(t.c().busy());
        // One line also when both configurations are refused: the first refusal is logged under
        // its own wording, and only the final one gets the "ERR: " prefix.
        EXPECT_EQ(countStartingWith(t.c().events(), QStringLiteral("ERR: ")), c.logLine.isEmpty() ? 0 : 1);
        if (!c.logLine.isEmpty()) {
            EXPECT_TRUE(t.c().events().contains(c.logLine));
        }
    }
}

// "Удалить подписку" is not held back by busy: the list can empty while a connect waits for the
// bridge's one-time start-up (the real bridge, whose registry program here takes its time).
TEST(ConnectionControl, ListEmptiedDuringTheStartUpWaitFailsTheConnect) {
    test_support::StandinEnv env;
    const QString app = QDir(env.path()).filePath(QStringLiteral("app"));
    ASSERT_TRUE(QDir(app).mkpath(QStringLiteral("standins")));
    // A marker file: its existence tells the test that the slow program has begun.
    const QString started = QDir(env.path()).filePath(QStringLiteral("reg-started"));
    QFile reg(app + QStringLiteral("/standins/reg"));
    ASSERT_TRUE(reg.open(QIODevice::WriteOnly));
    reg.write(QStringLiteral("#!/bin/sh\ntouch '%1'\nsleep 0.5\nexec '%2/standins/reg' \"$@\"\n")
                  .arg(started, QStringLiteral(TALVORA_DIST_DIR))
                  .toUtf8());
    // Closed before use: the text must have reached the disk, and Linux refuses to execute a file
    // that is still open for writing.
    reg.close();
    reg.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    ControllerHarness h(
        QJsonObject{{"cache", QStringLiteral("trojan://secret@127.0.0.1:1#Only")}, {"pingOnStart", false}});
    WinVless* real = nullptr;
    // The harness has already built a controller; it goes first, and a new one is then made with
    // the changed options.
    h.c.reset();
    h.options.bridgeFactory = [&](VpnBridge::Listener l) {
        auto b = std::make_unique<WinVless>(std::move(l), WinVless::Options{app});
        // Only a raw pointer is kept, since the returned object passes to its new owner. It serves
        // to prove that this factory was used.
        real = b.get();
        return b;
    };
    h.c = std::make_unique<AppController>(h.options);
    h.init();
    ASSERT_NE(real, nullptr);
    ASSERT_EQ(h.c->servers().size(), 1);
    // Let init's own start-up finish (nothing awaits it here, and it must not outlive the test), then
    // force the bridge's start-up into the connect.
    for (int i = 0; i < 1000 && !AppControllerTestAccess::inited(*h.c); ++i) QTest::qWait(10);
    ASSERT_TRUE(AppControllerTestAccess::inited(*h.c));
    // The start-up of init() went through the same script and left the marker, so it is removed;
    // otherwise the wait below would end at once.
    QFile::remove(started);
    // Makes the next connect run the initialization again, which puts a long wait between its two
    // selection checks.
    AppControllerTestAccess::inited(*h.c) = false;

    auto connect = h.c->toggle();
    // The coroutine runs up to its first real wait inside the call, so busy is already set and the
    // first selection check has passed.
    ASSERT_TRUE(h.c->busy());
    // Up to 5 s for the script to begin; after that the connect is known to be waiting inside the
    // initialization.
    for (int i = 0; i < 500 && !QFile::exists(started); ++i) QTest::qWait(10);
    ASSERT_TRUE(QFile::exists(started));
    QCoro::waitFor(h.c->clearAll());
    ASSERT_TRUE(h.c->servers().isEmpty());
    QCoro::waitFor(std::move(connect));

    // This is the text of the second check, with the prefix for a failed connect. The first check
    // would have given "Сначала добавьте подписку или ключ".
    EXPECT_EQ(h.c->error().value_or(QString()),
              QStringLiteral("Ошибка подключения: выбранного сервера больше нет в списке"));
    EXPECT_EQ(h.c->state(), VpnState::off);
    EXPECT_FALSE(h.c->busy());
}

TEST(ConnectionControl, SelectWhileOnSwitchesThroughOffAndLogsTheTimes) {
    Connectable t;
    QCoro::waitFor(t.c().toggle());
    ASSERT_EQ(t.c().state(), VpnState::on);
    t.recordStates();
    t.c().select(1);
    EXPECT_EQ(t.c().selected(), 1);
    // True straight after the call, with no event loop in between: the switch runs up to its first
    // wait inside select().
    EXPECT_EQ(t.c().state(), VpnState::disconnecting);
    // A second choice during the switch is refused.
    t.c().select(0);
    EXPECT_EQ(t.c().selected(), 1);
    // Polls for at most 3 s for the line that _reconnect writes once the new connect has ended.
    for (int i = 0; i < 300 && !t.c().events().last().contains(QStringLiteral("время: стоп ")); ++i) QTest::qWait(10);
    // The measurement starts only after that line, so it needs its own wait before the pings are
    // counted.
    t.waitIdle();
    // Statuses of the old session are hidden during the switch, so off appears once, from the
    // reset before the new connect. A missing or doubled entry means a status got through or a
    // step was left out.
    EXPECT_EQ(t.recorded, (QList<VpnState>{VpnState::on, VpnState::disconnecting, VpnState::off, VpnState::connecting,
                                           VpnState::on}));
    // The leading space belongs to the search because the log puts the time of day before the
    // text.
    const QStringList timed = t.c().events().filter(QStringLiteral(" время: стоп "));
    ASSERT_EQ(timed.size(), 1);
    // "повторов 0" is fixed in the pattern, so a connect that only succeeded on a repeat fails the
    // test.
    static const QRegularExpression form(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d время: стоп \\d+, ожидание \\d+, пинг \\d+, запуск \\d+ мс, "
                       "повторов 0, всего \\d+ мс$"));
    EXPECT_TRUE(form.match(timed[0]).hasMatch()) << timed[0].toStdString();
    // The stored value is the server's key, so the choice does not depend on the order of the
    // list.
    EXPECT_EQ(t.h->stored().value(QStringLiteral("selRaw")).toString(), t.c().servers()[1].key());
    // The switch ends with a measurement of the whole list.
    EXPECT_EQ(t.c().pings().size(), 2);
}

TEST(ConnectionControl, SelectRefusals) {
    Connectable t;
    // With two servers the valid indexes are 0 and 1: -1 lies below them, 2 is the first past the
    // end, and 0 is valid but already selected.
    for (int bad : {-1, 2, 0}) {
        t.c().select(bad);
        EXPECT_EQ(t.c().selected(), 0);
    }
    // Set by hand, since a real connect would also change the state and leave unclear which of the
    // two guards refused.
    Access::setBusy(t.c(), true);
    t.c().select(1);
    EXPECT_EQ(t.c().selected(), 0);
    Access::setBusy(t.c(), false);
    Access::setState(t.c(), VpnState::connecting);
    t.c().select(1);
    EXPECT_EQ(t.c().selected(), 0);
    Access::setState(t.c(), VpnState::off);
    t.c().select(1);  // while off: no switch, no connect
    EXPECT_EQ(t.c().selected(), 1);
    EXPECT_EQ(t.c().state(), VpnState::off);
    // The absence of a start shows that the choice was only stored for the next press of the
    // button.
    EXPECT_FALSE(t.bridge().calls.contains(QStringLiteral("startVless")));
}

// The state machine driven by the bridge's statuses, one row per case of the state table.
TEST(ConnectionControl, StateTable) {
    // `drive` brings a fresh controller into the situation, `expect` is the state directly
    // afterwards, and `afterGrace` the state once a pending drop has been decided.
    struct Row {
        const char* what;
        std::function<void(Connectable&)> drive;
        VpnState expect;
        VpnState afterGrace;  // 4.2 s later
    };
    auto statuses = [](std::initializer_list<const char*> list) {
        // The list is copied into a vector because the array behind an initializer_list is gone by
        // the time the row runs; the string literals it points to live on.
        return [states = std::vector<const char*>(list)](Connectable& t) {
            for (const char* s : states) t.bridge().emitStatus(QString::fromLatin1(s));
        };
    };
    const std::vector<Row> rows = {
        {"off, CONNECTED", statuses({"CONNECTED"}), VpnState::on, VpnState::on},
        {"off, CONNECTING", statuses({"CONNECTING"}), VpnState::connecting, VpnState::connecting},
        {"connecting, DISCONNECTING", statuses({"CONNECTING", "DISCONNECTING"}), VpnState::disconnecting,
         VpnState::disconnecting},
        {"DISCONNECTED maps to off, not on", statuses({"CONNECTING", "DISCONNECTED"}), VpnState::off, VpnState::off},
        {"on, connecting status ignored", statuses({"CONNECTED", "CONNECTING"}), VpnState::on, VpnState::on},
        {"on, crash held for the grace period", statuses({"CONNECTED", "DISCONNECTED"}), VpnState::on, VpnState::off},
        {"on, user stop, DISCONNECTED",
         [](Connectable& t) {
             t.bridge().emitStatus(QStringLiteral("CONNECTED"));
             // Sets the flag a pressed stop would set, without calling the bridge, so the next
             // status counts at once instead of starting the grace period.
             Access::userStop(t.c()) = true;
             t.bridge().emitStatus(QStringLiteral("DISCONNECTED"));
         },
         VpnState::off, VpnState::off},
        {"on, user stop, DISCONNECTING",
         [](Connectable& t) {
             t.bridge().emitStatus(QStringLiteral("CONNECTED"));
             Access::userStop(t.c()) = true;
             t.bridge().emitStatus(QStringLiteral("DISCONNECTING"));
         },
         VpnState::disconnecting, VpnState::disconnecting},
        {"statuses ignored during a switch",
         [](Connectable& t) {
             t.bridge().emitStatus(QStringLiteral("CONNECTED"));
             Access::switching(t.c()) = true;
             t.bridge().emitStatus(QStringLiteral("DISCONNECTED"));
             // The text is recorded even though the state ignores it.
             EXPECT_EQ(t.c().rawState(), QStringLiteral("DISCONNECTED"));
             // No grace timer was started by the ignored status, so the state is still on at the
             // second check.
             Access::switching(t.c()) = false;
         },
         VpnState::on, VpnState::on},
        {"a second toggle during a connect does nothing",
         [](Connectable& t) {
             // Holds the first connect in its start for 300 ms, so that the second press falls
             // into it.
             t.bridge().startTakesMs = 300;
             auto first = t.c().toggle();
             ASSERT_TRUE(t.c().busy());
             QCoro::waitFor(t.c().toggle());
             QCoro::waitFor(std::move(first));
             EXPECT_EQ(t.bridge().calls.count(QStringLiteral("startVless")), 1);
             // Without the busy guard the second press could meet the connecting state and be
             // taken for a stop, hence the check for no stop call.
             EXPECT_EQ(t.bridge().calls.count(QStringLiteral("stopVless")), 0);
         },
         VpnState::on, VpnState::on},
        {"the probe turns off into on",
         [](Connectable& t) {
             // A positive delay means that a core answers, and this alone turns the state on, with
             // no status from the bridge.
             t.bridge().delayMs = 120;
             QCoro::waitFor(Access::probe(t.c()));
         },
         VpnState::on, VpnState::on},
        {"the probe never turns on into off",
         [](Connectable& t) {
             t.bridge().emitStatus(QStringLiteral("CONNECTED"));
             // No delay is reported although the state is on; the probe must leave that to the
             // statuses.
             t.bridge().delayMs = -1;
             QCoro::waitFor(Access::probe(t.c()));
         },
         VpnState::on, VpnState::on},
    };
    // All rows run side by side, so the grace period is waited for once.
    std::vector<std::unique_ptr<Connectable>> running;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Held by pointer because a Connectable cannot move: its listener is a QObject, and the
        // recording lambda keeps its address.
        running.push_back(std::make_unique<Connectable>());
        r.drive(*running.back());
        EXPECT_EQ(running.back()->c().state(), r.expect);
        // The connection time has to go along with the state: set while on, empty while off. The
        // states in between are not checked.
        if (r.expect == VpnState::on) {
            EXPECT_TRUE(running.back()->c().connectedAt().has_value());
        }
        if (r.expect == VpnState::off) {
            EXPECT_FALSE(running.back()->c().connectedAt().has_value());
        }
    }
    // Every grace period has ended (a drop confirmed, or forgiven by an on status), however late
    // the loaded machine gets to it: wait for that, not for a time.
    const auto settled = [&] {
        return std::none_of(running.begin(), running.end(), [](const auto& r) { return Access::graceRunning(r->c()); });
    };
    // A limit against hanging, not the expected time: the grace period is 4 s, and rows without a
    // running timer hold nothing up.
    EXPECT_TRUE(QTest::qWaitFor(settled, 30000));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        // The row with a crash is the one that differs here: on directly after the drop, off once
        // its timer has fired.
        EXPECT_EQ(running[i]->c().state(), rows[i].afterGrace);
    }
}

TEST(DirectRules, ExactlyOneRuleBeforeThePrivateRule) {
    const WinParsed parsed = WinVless::parse(
        QStringLiteral("vless://11111111-2222-3333-4444-555555555555@edge.talvora.invalid:443?type=tcp#X"));
    const Json before = Json::parse(parsed.config.toStdString());
    const QString withRules = ConnectionControl::_withDirectRules(parsed.config);
    Json after = Json::parse(withRules.toStdString());

    const Json& rules = after["routing"]["rules"];
    ASSERT_EQ(rules.size(), before["routing"]["rules"].size() + 1);
    // The former first rule has moved to index 1, so the new one really stands before it and
    // replaced nothing.
    EXPECT_EQ(rules[1], before["routing"]["rules"][0]);
    EXPECT_EQ(rules[1]["ip"][0], "geoip:private");
    const Json& added = rules[0];
    // Compares text, so the order of members counts too. The domain list is taken from the rule
    // itself, which leaves only the other members to be judged here; the list is checked below.
    EXPECT_EQ(added.dump(), Json({{"type", "field"}, {"domain", added["domain"]}, {"outboundTag", "direct"}}).dump());
    // Three fixed zones and the domains of the build, 16 of them; the number has to follow when
    // that list changes.
    ASSERT_EQ(added["domain"].size(), 19u);
    EXPECT_EQ(added["domain"][0], "domain:ru");
    EXPECT_EQ(added["domain"][1], "domain:su");
    EXPECT_EQ(added["domain"][2], "domain:xn--p1ai");
    for (const auto& d : added["domain"]) EXPECT_TRUE(d.get<std::string>().starts_with("domain:"));

    // Nothing else changed: the direct outbound and the sniffing were already there.
    after["routing"]["rules"].erase(0);
    // With the added rule taken out again the two texts must agree, member order included.
    EXPECT_EQ(after.dump(), before.dump());
}

TEST(DirectRules, FillsWhatIsMissingAndLeavesNonJsonAlone) {
    EXPECT_EQ(ConnectionControl::_withDirectRules(QStringLiteral("not json {")), QStringLiteral("not json {"));
    // Valid JSON but no object, so it takes the same way out as the broken text above.
    EXPECT_EQ(ConnectionControl::_withDirectRules(QStringLiteral("[1,2]")), QStringLiteral("[1,2]"));
    // Has neither outbounds nor routing, and its three inbounds cover the cases: without sniffing,
    // with an empty sniffing object, and a number that must be skipped.
    const Json bare = Json::parse(
        ConnectionControl::_withDirectRules(QStringLiteral(R"({"inbounds":[{"port":1},{"port":2,"sniffing":{}},3]})"))
            .toStdString());
    EXPECT_EQ(bare["inbounds"][0]["sniffing"].dump(), R"({"enabled":true,"destOverride":["http","tls","quic"]})");
    EXPECT_EQ(bare["inbounds"][1]["sniffing"].dump(), "{}");
    // The missing array is created with the direct outbound as its only entry.
    EXPECT_EQ(bare["outbounds"].dump(), R"([{"protocol":"freedom","tag":"direct"}])");
    EXPECT_EQ(bare["routing"]["rules"].size(), 1u);
    // Member order is kept: the added members go to the end.
    EXPECT_EQ(bare.begin().key(), "inbounds");
}

}  // namespace

namespace {

// The statuses a full-tunnel bridge reports: its filters in force without a session.
WinStatus blockedStatus() {
    // The text alone would map to connecting. The blocked flag overrides it, so the controller
    // must treat this status as off.
    WinStatus s = WinStatus::of(QStringLiteral("CONNECTING"));
    s.blocked = true;
    return s;
}

}  // namespace

TEST(FullTunnelChoice, RefusedWhereItCannotRunAndTheSwitchStaysOff) {
    Connectable t;
    t.bridge().tunnelRefusal = QStringLiteral("Нужны права администратора: запустите Talvora-VPN от имени администратора");
    QCoro::waitFor(t.c().setFullTunnel(true));
    EXPECT_FALSE(t.c().fullTunnel());
    EXPECT_FALSE(t.bridge().full);
    EXPECT_EQ(t.c().fullTunnelRefusal(), *t.bridge().tunnelRefusal);
    // A refused choice must not be stored, or the next start would read back a mode that was never
    // in force.
    EXPECT_FALSE(t.h->stored().contains(QStringLiteral("fullTunnel")));
    // Off by default, stored once it is chosen, and read back at the next start.
    t.bridge().tunnelRefusal.reset();
    QCoro::waitFor(t.c().setFullTunnel(true));
    EXPECT_TRUE(t.c().fullTunnel());
    EXPECT_TRUE(t.c().fullTunnelRefusal().isEmpty());
    EXPECT_EQ(t.h->stored().value(QStringLiteral("fullTunnel")), QJsonValue(true));
    // A second controller on the settings the first one stored, which stands for a restart of the
    // program.
    ControllerHarness again(t.h->stored());
    again.init();
    EXPECT_TRUE(again.c->fullTunnel());
    EXPECT_TRUE(again.bridge->full);
}

TEST(FullTunnelChoice, ChangingItWhileConnectedReconnectsInTheNewModeOnlyAfterTheStop) {
    Connectable t;
    QCoro::waitFor(t.c().toggle());
    ASSERT_EQ(t.c().state(), VpnState::on);
    // Goes in both directions and once more into the full tunnel, so a mode left over from an
    // earlier pass would show.
    for (const bool on : {true, false, true}) {
        // Emptied in each pass, since the checks below compare the complete lists of calls and
        // mode changes.
        t.bridge().calls.clear();
        t.bridge().modes.clear();
        t.recordStates();
        QCoro::waitFor(t.c().setFullTunnel(on));
        t.waitIdle();
        EXPECT_EQ(t.c().state(), VpnState::on) << on;
        EXPECT_EQ(t.c().fullTunnel(), on);
        EXPECT_EQ(t.c().tunnelProtected(), on);
        // The mode changed with the old connection stopped and before the new one started: the
        // two never run at once.
        ASSERT_EQ(t.bridge().modes.size(), 1);
        EXPECT_EQ(t.bridge().modes[0].first, on);
        // The entry holds the calls made up to the mode change: the stop is among them and the
        // start is not yet.
        EXPECT_EQ(t.bridge().modes[0].second.filter(QStringLiteral("Vless")),
                  QStringList{QStringLiteral("stopVless")});
        // The complete order for the pass: one stop, then one start. A mode change passes a
        // callback to the switch, which rules out the handover even in the full tunnel.
        EXPECT_EQ(t.bridge().calls.filter(QStringLiteral("Vless")),
                  (QStringList{QStringLiteral("stopVless"), QStringLiteral("startVless")}));
        EXPECT_EQ(t.recorded.first(), VpnState::on);
        EXPECT_EQ(t.recorded.last(), VpnState::on);
    }
    // While off, the choice only sets the mode of the next start.
    QCoro::waitFor(t.c().toggle());
    // The state may still settle after the stop call has returned, so it is given up to 3 s.
    for (int i = 0; i < 300 && t.c().state() != VpnState::off; ++i) QTest::qWait(10);
    t.bridge().calls.clear();
    QCoro::waitFor(t.c().setFullTunnel(false));
    EXPECT_FALSE(t.bridge().full);
    EXPECT_TRUE(t.bridge().calls.filter(QStringLiteral("Vless")).isEmpty());
}

TEST(FullTunnelChoice, ProtectionWithoutASessionShowsBlockedUntilConnectedOrReleased) {
    Connectable t;
    QCoro::waitFor(t.c().setFullTunnel(true));
    // Learnt at start-up: the bridge reports the filters an earlier run left.
    t.bridge().listener(blockedStatus());
    EXPECT_TRUE(t.c().protectionBlocked());
    // The blocked flag wins over the text, so the power button offers to connect instead of to
    // stop.
    EXPECT_EQ(t.c().state(), VpnState::off);
    EXPECT_FALSE(t.c().tunnelProtected());
    // Connecting from there ends the blocked state.
    QCoro::waitFor(t.c().toggle());
    EXPECT_EQ(t.c().state(), VpnState::on);
    // The on status of the new session carries no blocked flag, and _onStatus takes the value from
    // each status.
    EXPECT_FALSE(t.c().protectionBlocked());
    EXPECT_TRUE(t.c().tunnelProtected());
    // A session that loses forwarding while on: blocked, and off after the grace period.
    t.bridge().listener(blockedStatus());
    EXPECT_TRUE(t.c().protectionBlocked());
    // The state is still on here, inside the grace period, yet the protected display must already
    // be gone.
    EXPECT_FALSE(t.c().tunnelProtected());
    // Allows 600 × 10 ms = 6 s, enough for the 4 s grace period to run out.
    for (int i = 0; i < 600 && t.c().state() != VpnState::off; ++i) QTest::qWait(10);
    EXPECT_EQ(t.c().state(), VpnState::off);
    // "Снять защиту" removes the filters through the bridge.
    QCoro::waitFor(t.c().releaseProtection());
    EXPECT_EQ(t.bridge().releases, 1);
    EXPECT_FALSE(t.c().protectionBlocked());
    EXPECT_FALSE(t.c().error().has_value());
}

TEST(FullTunnelChoice, AnotherServerInTheFullTunnelIsAHandoverWithoutAStop) {
    Connectable t;
    QCoro::waitFor(t.c().setFullTunnel(true));
    QCoro::waitFor(t.c().toggle());
    ASSERT_EQ(t.c().state(), VpnState::on);
    t.bridge().calls.clear();
    // Changes the server without a callback while the full tunnel is on, the two conditions
    // _reconnect needs for a handover.
    t.c().select(1);
    for (int i = 0; i < 300 && !t.c().events().last().contains(QStringLiteral("время: стоп ")); ++i) QTest::qWait(10);
    t.waitIdle();
    EXPECT_EQ(t.c().state(), VpnState::on);
    EXPECT_EQ(t.c().selected(), 1);
    // The tunnel's start hands the session over; a stop would open the network in between.
    EXPECT_EQ(t.bridge().calls.filter(QStringLiteral("Vless")), QStringList{QStringLiteral("startVless")});
    EXPECT_TRUE(t.c().tunnelProtected());
}
