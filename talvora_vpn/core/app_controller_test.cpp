/*
 * Runs the controller against a fake bridge and a prepared store, and checks what start-up
 * restores and logs, what a second controller finds again, and how status events and shutdown
 * affect the connection. A test usually seeds the store, runs init and compares the accessors and
 * log lines with exact values. QCoro::waitFor spins the event loop until its coroutine ends, so
 * timers and background tasks can move on meanwhile.
 */
#include "core/app_controller.h"
#include "main/talvora_app.h"
#include "tests/support/controller_access.h"
#include "tests/support/controller_harness.h"

#include <QCoroTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using Harness = ControllerHarness;

// In the tests that store both links, this one is server 0 and kLinkB server 1, so a restored
// selection of kLinkB cannot be mistaken for the default 0.
const QString kLinkA = QStringLiteral("vless://u@a.example:443?type=tcp#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam");
const QString kLinkB = QStringLiteral("trojan://pw@b.example:443#Berlin");

TEST(AppControllerInit, FirstRunOnEmptyStore) {
    Harness h;
    EXPECT_EQ(h.c->title(), QStringLiteral("Talvora-VPN"));
    h.init();
    EXPECT_EQ(h.initLines(), (QStringList{QStringLiteral("старт"), QStringLiteral("хранилище: настройки платформы"),
                                          QStringLiteral("src=0 симв., cache=0 симв."), QStringLiteral("серверов: 0"),
                                          QStringLiteral("выбор: ничего не сохранено")}));
    // The five init lines are the whole log. Refresh and ping are both on by default, but the
    // empty source rules out the first and the empty list the second.
    EXPECT_EQ(h.c->events().size(), 5);  // no refresh, no ping notes
    EXPECT_EQ(h.c->title(), QStringLiteral("Talvora-VPN"));
    EXPECT_TRUE(h.c->bypassRu());
    EXPECT_TRUE(h.c->autoUpdate());
    EXPECT_TRUE(h.c->pingOnStart());
    EXPECT_FALSE(h.c->updatedAt().has_value());
    EXPECT_EQ(h.c->state(), VpnState::off);
    // The bridge is initialised in the background and probed once.
    EXPECT_TRUE(h.bridge->calls.contains(QStringLiteral("initializeVless")));
}

TEST(AppControllerInit, RestoresSettingsAndPastedKeysBecomeTheSource) {
    const QString cache = kLinkA + QStringLiteral("\r\n\r\n") + kLinkB + QStringLiteral("\n");
    // Each setting here differs from its default, so a value that was not read would show. The
    // blank line and mixed line ends in the cache must not count as servers.
    Harness h({{"cache", cache},
               {"bypassRu", false},
               {"autoUpdate", false},
               {"pingOnStart", false},
               {"updatedAt", 1765800000123LL},
               {"meta", R"({"title":"  Мой VPN ","announce":null,"used":1,"total":2,"expire":3})"},
               {"selRaw", kLinkB}});
    h.init();
    EXPECT_EQ(h.c->servers().size(), 2);
    EXPECT_EQ(h.c->source(), cache);  // keys pasted without a URL are remembered as the source
    EXPECT_EQ(h.c->selected(), 1);    // matched by link text
    EXPECT_FALSE(h.c->bypassRu());
    EXPECT_FALSE(h.c->autoUpdate());
    EXPECT_FALSE(h.c->pingOnStart());
    // The stored number is in milliseconds; the trailing 123 would be lost if it were handled as
    // whole seconds anywhere on the way.
    EXPECT_EQ(h.c->updatedAt()->toMSecsSinceEpoch(), 1765800000123LL);
    EXPECT_EQ(h.c->title(), QStringLiteral("Мой VPN"));
    EXPECT_EQ(h.c->meta().total, 2);
    const QStringList lines = h.initLines();
    // The sizes are logged before the cached keys take the place of the empty source, hence src=0
    // although source() equals the cache by now.
    EXPECT_TRUE(lines.contains(QStringLiteral("src=0 симв., cache=%1 симв.").arg(cache.size())));
    EXPECT_TRUE(lines.contains(QStringLiteral("серверов: 2")));
    EXPECT_EQ(lines.last(), QStringLiteral("выбор: сохранён «") + kLinkB.left(40) + QStringLiteral("», найден #1"));
}

TEST(AppControllerInit, StoredSelectionCases) {
    struct Case {
        const char* what;
        QString selRaw;
        int selected;
        QString line;
    };
    const QString longKey = QStringLiteral("Несуществующий сервер с очень длинным именем|host|1");
    // A saved selection may be a link or a key of name, host and port, as in Berlin|b.example|443.
    // Without a match the log shows -1 while the selection stays at 0.
    const std::vector<Case> cases = {
        {"no match", QStringLiteral("nope|x|1"), 0, QStringLiteral("выбор: сохранён «nope|x|1», найден #-1")},
        {"longer than 40 characters is cut", longKey, 0,
         QStringLiteral("выбор: сохранён «") + longKey.left(40) + QStringLiteral("», найден #-1")},
        {"matched by key", QStringLiteral("Berlin|b.example|443"), 1,
         QStringLiteral("выбор: сохранён «Berlin|b.example|443», найден #1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The source becomes the cached keys, which are no URL, and the ping is off, so init ends
        // right after the selection is restored.
        Harness h({{"cache", kLinkA + QLatin1Char('\n') + kLinkB}, {"selRaw", c.selRaw}, {"pingOnStart", false}});
        h.init();
        EXPECT_EQ(h.c->selected(), c.selected);
        EXPECT_EQ(h.initLines().last(), c.line);
    }
}

TEST(AppControllerInit, BrokenStoredDataIsLoggedAndDefaultsKept) {
    // This is valid JSON but no object, so it fails a later check than the broken text below; both
    // must end in one logged line and not in a failed start.
    Harness array({{"meta", "[1,2]"}});
    array.init();
    EXPECT_TRUE(array.initLines().filter(QStringLiteral("meta: ")).size() == 1);

    // Each value is broken in its own way and each failure is caught separately. The source is
    // reached only because the cache gave no servers.
    Harness h({{"meta", "{oops"}, {"cache", "%%% not base64 %%%"}, {"src", "not base64 !!"}, {"bypassRu", "false"}});
    h.init();
    const QStringList lines = h.initLines();
    auto has = [&](const QString& prefix) {
        return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.startsWith(prefix); });
    };
    EXPECT_TRUE(has(QStringLiteral("meta: ")));
    EXPECT_TRUE(has(QStringLiteral("cache: ")));
    EXPECT_TRUE(has(QStringLiteral("source: ")));
    EXPECT_EQ(h.c->meta(), SubMeta{});
    EXPECT_EQ(h.c->title(), QStringLiteral("Talvora-VPN"));
    EXPECT_TRUE(h.c->servers().isEmpty());
    EXPECT_TRUE(h.c->bypassRu());  // a text "false" is not a bool
}

TEST(AppControllerInit, NoStoreAtAll) {
    QTemporaryDir tmp;
    // A plain file stands where a parent directory would be needed, so neither fallback directory
    // can be created below it. With no platform store either, every way to open one is closed.
    QFile blocker(tmp.path() + QStringLiteral("/f"));
    blocker.open(QIODevice::WriteOnly);
    blocker.close();
    AppControllerOptions o;
    o.kvOptions.platformStore = [] { return std::unique_ptr<QSettings>(); };
    o.kvOptions.directories = {blocker.fileName() + QStringLiteral("/a"), blocker.fileName() + QStringLiteral("/b")};
    FakeBridge* bridge = nullptr;
    o.bridgeFactory = [&](VpnBridge::Listener l) {
        auto b = std::make_unique<FakeBridge>(std::move(l));
        bridge = b.get();
        return b;
    };
    AppController c(o);
    QCoro::waitFor(c.init());
    EXPECT_TRUE(c.events().last().endsWith(QStringLiteral(" init: хранилище недоступно: данные не сохранятся")));
    EXPECT_EQ(c.store(), nullptr);
    QCoro::waitFor(c.setAutoUpdate(false));  // works without persistence
    EXPECT_FALSE(c.autoUpdate());
}

TEST(AppControllerInit, SettingsPersist) {
    Harness h;
    h.init();
    QCoro::waitFor(h.c->setAutoUpdate(false));
    QCoro::waitFor(h.c->setPingOnStart(false));
    Harness again;
    // Must happen before init(), which is where the store is opened and the settings are read.
    again.prefs = h.prefs;
    again.init();
    EXPECT_FALSE(again.c->autoUpdate());
    EXPECT_FALSE(again.c->pingOnStart());
}

TEST(AppControllerState, ProbeTurnsOnWhenACoreIsServing) {
    Harness h;
    h.init();
    // Set only after init(), so that the state comes from the explicit probe below. The word sits
    // on the last non-blank line, with spaces and mixed line ends around it.
    h.bridge->snapshot = QStringLiteral("starting\r\n\r\n connected \n");
    QCoro::waitFor(AppControllerTestAccess::probe(*h.c));
    EXPECT_EQ(h.c->state(), VpnState::on);
    EXPECT_TRUE(h.c->connectedAt().has_value());
}

TEST(AppControllerState, MapStateOrder) {
    // DISCONNECTED contains CONNECTED, and disconnecting contains connecting: a mapping that
    // searched for the shorter words first would answer on and connecting for these two. Unknown
    // words give off, and the second text alone is enough when the first is empty.
    EXPECT_EQ(ConnectionControl::_mapState(QStringLiteral("DISCONNECTED"), QStringLiteral("disconnected")),
              VpnState::off);
    EXPECT_EQ(ConnectionControl::_mapState(QStringLiteral("disconnecting"), {}), VpnState::disconnecting);
    EXPECT_EQ(ConnectionControl::_mapState(QStringLiteral("CONNECTING"), {}), VpnState::connecting);
    EXPECT_EQ(ConnectionControl::_mapState(QStringLiteral("CONNECTED"), {}), VpnState::on);
    EXPECT_EQ(ConnectionControl::_mapState({}, QStringLiteral("connected")), VpnState::on);
    EXPECT_EQ(ConnectionControl::_mapState(QStringLiteral("weird"), QStringLiteral("weird")), VpnState::off);
}

TEST(AppControllerShutdown, CompletesOnlyAfterTheCoreStopped) {
    Harness h;
    h.init();
    // The delay separates the two outcomes: a shutdown that merely started the stop would return
    // well before 300 ms, with the flag still false.
    h.bridge->stopTakesMs = 300;
    h.bridge->emitStatus(QStringLiteral("CONNECTED"));
    ASSERT_EQ(h.c->state(), VpnState::on);
    bool stoppedWhenDone = false;
    // The flag is copied in the coroutine directly after the wait, so a later stop cannot hide an
    // early return. The lambda lives until the end of this whole statement, which keeps its
    // captured references valid while waitFor runs.
    QCoro::waitFor([&]() -> QCoro::Task<void> {
        co_await h.c->shutdown();
        stoppedWhenDone = h.bridge->stopped;
    }());
    EXPECT_TRUE(stoppedWhenDone);
}

}  // namespace

namespace {

TEST(AppControllerState, ADropWhileOnIsConfirmedAfterTheGracePeriod) {
    ControllerHarness h;
    h.init();
    h.bridge->emitStatus(QStringLiteral("CONNECTED"));
    ASSERT_EQ(h.c->state(), VpnState::on);
    h.bridge->emitStatus(QStringLiteral("CONNECTING"));  // ignored while on
    h.bridge->emitStatus(QStringLiteral("DISCONNECTED"));
    // A drop is not believed at once: the state stays on while the 4000 ms grace timer runs, and
    // only its end turns it off and clears connectedAt.
    EXPECT_EQ(h.c->state(), VpnState::on);
    EXPECT_EQ(AppControllerTestAccess::graceIntervalMs(*h.c), 4000);
    // The grace period ends however late the loaded machine gets to it: wait for that, not a time.
    EXPECT_TRUE(QTest::qWaitFor([&] { return h.c->state() == VpnState::off; }, 30000));
    EXPECT_FALSE(AppControllerTestAccess::graceRunning(*h.c));
    EXPECT_FALSE(h.c->connectedAt().has_value());

    // An on status within the grace period keeps the connection: the pending drop is forgotten,
    // so nothing is left that could turn it off.
    h.bridge->emitStatus(QStringLiteral("CONNECTED"));
    h.bridge->emitStatus(QStringLiteral("DISCONNECTED"));
    // Shows that a drop really is pending; otherwise the check after the next CONNECTED would pass
    // with nothing to forget.
    EXPECT_TRUE(AppControllerTestAccess::graceRunning(*h.c));
    h.bridge->emitStatus(QStringLiteral("CONNECTED"));
    EXPECT_FALSE(AppControllerTestAccess::graceRunning(*h.c));
    EXPECT_EQ(h.c->state(), VpnState::on);
}

}  // namespace
