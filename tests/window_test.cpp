// Opens the real main window (offscreen or under Xvfb), checks it and saves a screenshot.
#include "base/open_file_limit.h"
#include "main/talvora_app.h"
#include "tests/support/controller_access.h"
#include "ui/navigator.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/loopback_listeners.h"
#include "tests/support/loopback_settings.h"
#include "tests/support/signed_pe.h"
#include "tests/support/test_http_server.h"
#include "tests/support/window_driver.h"
#include "ui/update_qml.h"
#include "update/updater.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlProperty>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>
#include <numeric>

#include <mutex>

namespace {

// Runs before the window-close test, which asks the application to quit.
// Nothing listens there: whatever the app would fetch fails at once, on loopback.
const QString kNowhere = QStringLiteral("http://127.0.0.1:1");

TEST(MainWindow, AnExitFromElsewhereStillStopsTheCoreFirst) {
    test_support::useLoopbackSettings(kNowhere);
    QTemporaryDir tmp;
    AppControllerOptions o;
    const QString prefs = tmp.path() + QStringLiteral("/prefs.json");
    o.kvOptions.platformStore = [prefs] { return std::make_unique<QSettings>(prefs, KV::jsonSettingsFormat()); };
    FakeBridge* bridge = nullptr;
    o.bridgeFactory = [&bridge](VpnBridge::Listener l) {
        auto b = std::make_unique<FakeBridge>(std::move(l));
        b->stopTakesMs = 200;
        bridge = b.get();
        return b;
    };
    TalvoraApp app(o);
    QQmlApplicationEngine engine;
    ASSERT_TRUE(app.show(engine));
    ASSERT_NE(bridge, nullptr);
    // What QCoreApplication emits when the system ends the session.
    ASSERT_TRUE(QMetaObject::invokeMethod(qApp, "aboutToQuit", Qt::DirectConnection));
    EXPECT_TRUE(bridge->stopped);
    EXPECT_TRUE(app.exitReady());
    test_support::dropLoopbackSettings();
}

TEST(MainWindow, OpensTitledInTheDarkThemeAndSavesAScreenshot) {
    test_support::useLoopbackSettings(kNowhere);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QTemporaryDir tmp;
    AppControllerOptions o;
    const QString prefs = tmp.path() + QStringLiteral("/prefs.json");
    o.kvOptions.platformStore = [prefs] { return std::make_unique<QSettings>(prefs, KV::jsonSettingsFormat()); };
    o.bridgeFactory = [](VpnBridge::Listener l) { return std::make_unique<FakeBridge>(std::move(l)); };
    TalvoraApp app(o);
    QQmlApplicationEngine engine;
    ASSERT_TRUE(app.show(engine));

    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->title(), QStringLiteral("Talvora-VPN"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QTest::qWait(200);

    const QImage shot = window->grabWindow();
    ASSERT_FALSE(shot.isNull());
    // Dark theme: the window background is dark.
    const QColor bg = shot.pixelColor(5, 5);
    EXPECT_LT(bg.lightness(), 60);

    const QString dir = QStringLiteral(TALVORA_BUILD_DIR) + QStringLiteral("/screenshots");
    QDir().mkpath(dir);
    EXPECT_TRUE(shot.save(dir + QStringLiteral("/main_window_%1.png").arg(QGuiApplication::platformName())));

    // Closing the window waits for the controller's shutdown before the app may exit.
    QSignalSpy ready(&app, &TalvoraApp::exitReadyChanged);
    window->close();
    EXPECT_TRUE(window->isVisible());  // held open until the core is stopped
    EXPECT_TRUE(ready.count() > 0 || ready.wait(3000));
    EXPECT_TRUE(app.exitReady());
    test_support::dropLoopbackSettings();
}

// ---- The window as a person uses it ----

// Asks through the navigator and records the answer (parameters, not captures: the coroutine
// outlives the expression that starts it).
QCoro::Task<void> askInto(QString title, QString text, QStringList buttons, std::optional<int>* answer, bool* done) {
    *answer = co_await appNavigator().ask(std::move(title), std::move(text), std::move(buttons));
    *done = true;
}

const QString kServers = QStringLiteral(
    "vless://u@nl.example:443?type=ws&security=tls#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam\n"
    "trojan://pw@de.example:443?security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt\n"
    "ss://YWVzLTI1Ni1nY206cGFzcw@fi.example:8388#Helsinki\n"
    "vless://u@us.example:443?type=grpc&security=reality#%F0%9F%87%BA%F0%9F%87%B8%20New%20York\n");

// A flag image: three stripes, served by a loopback web server in place of the flag service.
QByteArray flagPng(const QList<QColor>& stripes) {
    QImage img(80, 54, QImage::Format_RGB32);
    for (int i = 0; i < 3; ++i)
        for (int y = i * 18; y < (i + 1) * 18; ++y)
            for (int x = 0; x < 80; ++x) img.setPixelColor(x, y, stripes[i]);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out;
}

class Window : public WindowDriver {
protected:
    TestHttpServer flags;

    // Opens the window on these stored preferences, with the flag images served on loopback.
    void open(const QJsonObject& stored) {
        const std::pair<const char*, QList<QColor>> images[] = {
            {"nl", {QColor(0xAE1C28), QColor(Qt::white), QColor(0x21468B)}},
            {"de", {QColor(Qt::black), QColor(0xDD0000), QColor(0xFFCE00)}},
            {"us", {QColor(0xB22234), QColor(Qt::white), QColor(0x3C3B6E)}}};
        for (const auto& [code, stripes] : images)
            flags.on(QByteArray("/w80/") + code + ".png", {200, {{"Content-Type", "image/png"}}, flagPng(stripes), 0});
        test_support::useLoopbackSettings(flags.url(QString()));
        WindowDriver::open(stored);
    }
    void openWithServers() {
        open({{"cache", kServers}, {"pingOnStart", false}, {"autoUpdate", false}});
        ASSERT_TRUE(waitFor([&] { return controller()->servers().size() == 4; }));
    }
    // The window and the app go as at the program's exit, with no turn of the event loop after
    // them.
    void TearDown() override {
        engine.reset();
        app.reset();
        test_support::dropLoopbackSettings();
    }

    void typeText(const QString& text) {
        for (QChar c : text) QTest::keyClick(window, c.toLatin1());
    }
    int currentTab() const { return item(QStringLiteral("shell"))->property("currentTab").toInt(); }
    void storePing(int index, int ms) {
        AppControllerTestAccess::list(*controller()).storePing(index, ms);
        AppControllerTestAccess::notify(*controller());
    }
};

TEST_F(Window, WideHasTheRailAndLargerTextNarrowTheBottomBar) {
    openWithServers();
    EXPECT_TRUE(item(QStringLiteral("navRail")));
    EXPECT_FALSE(item(QStringLiteral("bottomBar")));
    EXPECT_DOUBLE_EQ(ui->property("textScale").toDouble(), 1.2);
    shot(QStringLiteral("wide_home"));
    click(QStringLiteral("railItem_1"));
    EXPECT_TRUE(item(QStringLiteral("serversTab")));
    // The Servers tab stays at most 760 wide, centred.
    EXPECT_LE(item(QStringLiteral("serversTab"))->width(), 760);
    shot(QStringLiteral("wide_servers"));
    click(QStringLiteral("railItem_2"));
    ASSERT_TRUE(item(QStringLiteral("settingsTab")));
    shot(QStringLiteral("wide_settings"));

    resize(800, 1200);
    EXPECT_FALSE(item(QStringLiteral("navRail")));
    EXPECT_TRUE(item(QStringLiteral("bottomBar")));
    EXPECT_LE(ui->property("textScale").toDouble(), 0.95);
    EXPECT_EQ(currentTab(), 2);  // the tab survives the change of layout
    EXPECT_TRUE(item(QStringLiteral("settingsTab")));
    shot(QStringLiteral("narrow_settings"));
    click(QStringLiteral("barItem_1"));
    EXPECT_TRUE(item(QStringLiteral("serversTab")));
    shot(QStringLiteral("narrow_servers"));
    click(QStringLiteral("barItem_0"));
    EXPECT_TRUE(item(QStringLiteral("homeTab")));
    shot(QStringLiteral("narrow_home"));

    const std::tuple<int, int, bool> sizes[] = {{900, 600, true}, {899, 600, false}, {1000, 1000, false}};
    for (const auto& [w, h, wide] : sizes) {
        resize(w, h);
        EXPECT_EQ(ui->property("isWide").toBool(), wide) << w << "x" << h;
        EXPECT_EQ(item(QStringLiteral("navRail")) != nullptr, wide) << w << "x" << h;
    }
}

TEST_F(Window, ThePowerButtonShowsConnectingThenOn) {
    openWithServers();
    bridge->startTakesMs = 400;
    EXPECT_EQ(text(QStringLiteral("stateText")), QStringLiteral("Отключено"));
    EXPECT_TRUE(item(QStringLiteral("powerButton"))->hasActiveFocus());  // a remote's select key connects
    click(QStringLiteral("powerButton"));
    ASSERT_TRUE(waitFor([&] { return text(QStringLiteral("stateText")) == QStringLiteral("Подключение…"); }));
    EXPECT_TRUE(item(QStringLiteral("powerSpinner")));
    shot(QStringLiteral("wide_home_connecting"));
    ASSERT_TRUE(waitFor([&] { return text(QStringLiteral("stateText")) == QStringLiteral("Talvora-VPN работает"); }));
    EXPECT_FALSE(item(QStringLiteral("rawStateText")));  // no raw status while on
    // The duration advances with the controller's one-second tick.
    EXPECT_TRUE(waitFor([&] {
        const QString d = item(QStringLiteral("duration"))->property("value").toString();
        return d.size() == 5 && d.startsWith(QStringLiteral("00:0")) && d != QStringLiteral("00:00");
    })) << item(QStringLiteral("duration"))->property("value").toString().toStdString();
    shot(QStringLiteral("wide_home_connected"));
    resize(800, 1200);
    shot(QStringLiteral("narrow_home_connected"));
    click(QStringLiteral("barItem_1"));
    shot(QStringLiteral("narrow_servers_connected"));
}

TEST_F(Window, ServersSortByLatencyAndATapSelectsThatServer) {
    openWithServers();
    storePing(0, 300);
    storePing(2, -1);
    storePing(3, 40);
    click(QStringLiteral("railItem_1"));
    auto rowNames = [&] {
        QStringList names;
        for (int r = 0; r < 4; ++r) {
            QQuickItem* tile = item(QStringLiteral("serverTile_%1").arg(r));
            names << (tile ? tile->property("name").toString() : QStringLiteral("?"));
        }
        return names;
    };
    EXPECT_EQ(rowNames(), (QStringList{QStringLiteral("Amsterdam"), QStringLiteral("Frankfurt"),
                                       QStringLiteral("Helsinki"), QStringLiteral("New York")}));
    EXPECT_EQ(text(QStringLiteral("sortText")), QStringLiteral("Сортировка: как в подписке"));
    click(QStringLiteral("sortButton"));
    EXPECT_EQ(text(QStringLiteral("sortText")), QStringLiteral("Сортировка: по пингу"));
    EXPECT_EQ(rowNames(), (QStringList{QStringLiteral("New York"), QStringLiteral("Amsterdam"),
                                       QStringLiteral("Helsinki"), QStringLiteral("Frankfurt")}));
    EXPECT_EQ(controller()->selected(), 0);  // sorting leaves the selection alone
    shot(QStringLiteral("wide_servers_sorted"));

    click(QStringLiteral("serverTile_0Button"));  // first row: New York, the server at index 3
    EXPECT_EQ(controller()->selected(), 3);
    EXPECT_TRUE(item(QStringLiteral("serverTile_0"))->property("selected").toBool());

    // Leaving the tab and coming back shows subscription order again.
    click(QStringLiteral("railItem_0"));
    click(QStringLiteral("railItem_1"));
    EXPECT_EQ(text(QStringLiteral("sortText")), QStringLiteral("Сортировка: как в подписке"));
    EXPECT_EQ(rowNames().first(), QStringLiteral("Amsterdam"));
}

// Ten thousand loopback servers, half listening and half refusing, pinged from the Servers tab
// while it is sorted by latency: once every answer is in, the rows the view shows are in latency
// order (answered fastest first, then those without answer; equal values in subscription order),
// however the answers arrived in bursts meanwhile.
TEST_F(Window, PingingTenThousandServersOnTheSortedTabEndsInLatencyOrder) {
    constexpr int kCount = 10000;
    raiseOpenFileLimit();  // as the app does at start-up: one connect per server at once
    test_support::LoopbackListeners listening(8);
    const std::vector<quint16> closed = test_support::closedLoopbackPorts(8);
    QStringList links;
    for (int i = 0; i < kCount; ++i) {
        const quint16 port = i % 2 == 0 ? listening.ports[size_t(i / 2) % listening.ports.size()]
                                        : closed[size_t(i / 2) % closed.size()];
        links << QStringLiteral("trojan://pw@127.0.0.1:%1#s%2").arg(port).arg(i);
    }
    open({{"cache", links.join(QLatin1Char('\n'))}, {"pingOnStart", false}, {"autoUpdate", false}});
    ASSERT_TRUE(waitFor([&] { return controller()->servers().size() == kCount; }, 20000));
    click(QStringLiteral("railItem_1"));
    click(QStringLiteral("sortButton"));
    ASSERT_EQ(text(QStringLiteral("sortText")), QStringLiteral("Сортировка: по пингу"));
    auto* shown = qobject_cast<QAbstractItemModel*>(item(QStringLiteral("serversTab"))->property("model").value<QObject*>());
    ASSERT_NE(shown, nullptr);

    click(QStringLiteral("pingButton"));
    ASSERT_TRUE(waitFor([&] { return controller()->pinging(); }));
    ASSERT_TRUE(waitFor([&] { return !controller()->pinging(); }, 60000));
    const QMap<int, int> pings = controller()->pings();
    ASSERT_EQ(pings.size(), kCount);
    int answered = 0;
    for (int v : pings) answered += v >= 0 ? 1 : 0;
    EXPECT_GT(answered, 0);
    EXPECT_LT(answered, kCount);

    QList<int> expected(kCount);
    std::iota(expected.begin(), expected.end(), 0);
    auto key = [&](int i) {
        const auto it = pings.constFind(i);
        return it == pings.cend() ? 1 << 30 : *it >= 0 ? *it : 1 << 29;
    };
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) { return key(a) < key(b); });
    auto shownOrder = [&] {
        QList<int> out;
        const int role = shown->roleNames().key("serverIndex");
        for (int r = 0; r < shown->rowCount(); ++r) out << shown->index(r, 0).data(role).toInt();
        return out;
    };
    waitFor([&] { return shownOrder() == expected; });
    ASSERT_EQ(shownOrder(), expected);
    // The tiles on screen are those rows, top first.
    for (int r = 0; r < 5; ++r) {
        QQuickItem* tile = item(QStringLiteral("serverTile_%1").arg(r));
        ASSERT_NE(tile, nullptr) << r;
        EXPECT_EQ(tile->property("name").toString(), controller()->servers().at(expected[r]).name) << r;
    }
}

TEST_F(Window, ALaterToastReplacesTheEarlierOne) {
    openWithServers();
    QMetaObject::invokeMethod(ui, "toast", Q_ARG(QVariant, QStringLiteral("Первое сообщение")));
    QMetaObject::invokeMethod(ui, "toast", Q_ARG(QVariant, QStringLiteral("Второе сообщение")));
    QTest::qWait(100);
    QList<QQuickItem*> shown;
    for (QQuickItem* t : items(QStringLiteral("toast")))
        if (t->isVisible()) shown << t;
    ASSERT_EQ(shown.size(), 1);
    EXPECT_EQ(text(QStringLiteral("toastText")), QStringLiteral("Второе сообщение"));
    shot(QStringLiteral("wide_home_toast"));
}

TEST_F(Window, KeyboardFocusOnATileDrawsTheWhiteFrame) {
    openWithServers();
    click(QStringLiteral("railItem_1"));
    QQuickItem* focused = nullptr;
    for (int i = 0; i < 20 && !focused; ++i) {
        QTest::keyClick(window, Qt::Key_Tab);
        QTest::qWait(30);
        for (int r = 0; r < 4; ++r)
            if (QQuickItem* b = item(QStringLiteral("serverTile_%1Button").arg(r)); b && b->hasActiveFocus())
                focused = b;
    }
    ASSERT_NE(focused, nullptr);
    const QString tile = focused->objectName().chopped(int(strlen("Button")));
    QQuickItem* frame = item(tile + QStringLiteral("Focus"));
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->property("focused").toBool());
    const auto frameColour = [&] { return QQmlProperty::read(frame, QStringLiteral("border.color")).value<QColor>(); };
    // The 120 ms change ends (a loaded machine draws its frames late, so no deadline here).
    EXPECT_TRUE(waitFor([&] { return frameColour() == QColor(Qt::white); })) << frameColour().name().toStdString();
    shot(QStringLiteral("wide_servers_focus"));
    // Moving on clears it.
    QTest::keyClick(window, Qt::Key_Tab);
    QTest::qWait(50);
    EXPECT_FALSE(frame->property("focused").toBool());
    EXPECT_TRUE(waitFor([&] { return frameColour().alpha() == 0; })) << frameColour().alpha();
}

// The keys as a TV remote sends them: each press moves the focus, and the focused control is
// the one named.
TEST_F(Window, ArrowsGoToTheNearestControlAndTabReadsInOrder) {
    openWithServers();
    click(QStringLiteral("railItem_1"));
    ASSERT_TRUE(item(QStringLiteral("serversTab")));
    const auto press = [&](Qt::Key key, Qt::KeyboardModifiers mods = {}) {
        QTest::keyClick(window, key, mods);
        QTest::qWait(30);
        return focused();
    };
    EXPECT_EQ(focused(), QStringLiteral("railItem_1"));

    // Tab: the rail, the header's buttons left to right, then the servers top to bottom, and
    // round again; Shift+Tab the other way.
    const QStringList order = {QStringLiteral("railItem_2"),         QStringLiteral("sortButton"),
                               QStringLiteral("pingButton"),         QStringLiteral("bestButton"),
                               QStringLiteral("refreshButton"),      QStringLiteral("serverTile_0Button"),
                               QStringLiteral("serverTile_1Button"), QStringLiteral("serverTile_2Button"),
                               QStringLiteral("serverTile_3Button"), QStringLiteral("railItem_0"),
                               QStringLiteral("railItem_1")};
    for (const QString& name : order) EXPECT_EQ(press(Qt::Key_Tab), name);
    EXPECT_EQ(press(Qt::Key_Backtab), QStringLiteral("railItem_0"));
    EXPECT_EQ(press(Qt::Key_Backtab), QStringLiteral("serverTile_3Button"));

    // Arrows: the nearest control in that direction, in line with the focused one first.
    struct Move {
        Qt::Key key;
        const char* to;
    };
    const Move moves[] = {{Qt::Key_Up, "serverTile_2Button"},  {Qt::Key_Up, "serverTile_1Button"},
                          {Qt::Key_Up, "serverTile_0Button"},  {Qt::Key_Up, "sortButton"},
                          {Qt::Key_Right, "pingButton"},       {Qt::Key_Right, "bestButton"},
                          {Qt::Key_Right, "refreshButton"},    {Qt::Key_Right, "refreshButton"},  // the edge
                          {Qt::Key_Down, "serverTile_0Button"}, {Qt::Key_Down, "serverTile_1Button"},
                          {Qt::Key_Left, "railItem_2"},        {Qt::Key_Up, "railItem_1"},
                          {Qt::Key_Down, "railItem_2"}};
    for (const Move& m : moves) EXPECT_EQ(press(m.key), QString::fromLatin1(m.to)) << "key " << m.key;

    // Return and Space press the focused control; the rail's Settings item opens Settings.
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_EQ(currentTab(), 2);
    // Escape (a remote's back key) with nothing open: back to Home, where the power button has
    // the focus.
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(currentTab(), 0);
    EXPECT_TRUE(waitFor([&] { return focused() == QStringLiteral("powerButton"); })) << focused().toStdString();
    QTest::keyClick(window, Qt::Key_Back);
    EXPECT_EQ(currentTab(), 0);

    // On Home the server tiles of the provider's card are reached too, the list scrolling along.
    resize(800, 1200);
    resize(1280, 400);  // low: the card's list must scroll to show its lower tiles
    ASSERT_TRUE(ui->property("isWide").toBool());
    ASSERT_TRUE(pressUntilFocused(Qt::Key_Tab, QStringLiteral("cardTile_3Button"), 12)) << focused().toStdString();
    QQuickItem* tile = item(QStringLiteral("cardTile_3Button"));
    QQuickItem* card = item(QStringLiteral("providerCard"));
    const QRectF seen = card->mapRectToScene(QRectF(0, 0, card->width(), card->height()));
    EXPECT_TRUE(seen.contains(tile->mapRectToScene(QRectF(-3, -3, tile->width() + 6, tile->height() + 6))));
    shot(QStringLiteral("wide_low_home_last_tile_focus"));
}

// A sheet or a dialog takes the focus when it opens and gives it back to the control that opened
// it when it closes; Escape closes the topmost one; the menu's entries are reached by the keys.
TEST_F(Window, SheetsDialogsAndTheMenuTakeTheFocusAndGiveItBack) {
    openWithServers();
    ASSERT_TRUE(pressUntilFocused(Qt::Key_Tab, QStringLiteral("providerMenuButton"), 20));
    QTest::keyClick(window, Qt::Key_Return);
    const bool inMenu = waitFor([&] { return focused() == QStringLiteral("menuEdit"); });
    if (!inMenu) {
        for (QQuickItem* at = window->activeFocusItem(); at; at = at->parentItem())
            std::cerr << at->metaObject()->className() << " '" << at->objectName().toStdString() << "' <- ";
        std::cerr << std::endl;
    }
    ASSERT_TRUE(inMenu);
    QTest::qWait(300);
    shot(QStringLiteral("wide_menu_focus"));
    QTest::keyClick(window, Qt::Key_Down);
    EXPECT_TRUE(waitFor([&] { return focused() == QStringLiteral("menuCopy"); })) << focused().toStdString();
    QTest::keyClick(window, Qt::Key_Return);
    EXPECT_TRUE(waitFor([&] { return text(QStringLiteral("toastText")) == QStringLiteral("Ссылка скопирована"); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), controller()->source());
    EXPECT_TRUE(waitFor([&] { return focused() == QStringLiteral("providerMenuButton"); })) << focused().toStdString();

    // A menu entry that opens the add sheet: the sheet's field, then back to the menu's button.
    QTest::keyClick(window, Qt::Key_Space);
    ASSERT_TRUE(waitFor([&] { return focused() == QStringLiteral("menuEdit"); })) << focused().toStdString();
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return focused() == QStringLiteral("addSheetField"); })) << focused().toStdString();
    EXPECT_EQ(text(QStringLiteral("addSheetField")), controller()->source());
    // The arrows leave the field only from its edge.
    QTest::keyClick(window, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Right);
    EXPECT_EQ(focused(), QStringLiteral("addSheetField"));
    QTest::keyClick(window, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(window, Qt::Key_Down);
    EXPECT_EQ(focused(), QStringLiteral("addSheetSubmit"));
    // Tab in reading order inside the sheet: the phone button, the field, its paste button, "Добавить".
    for (const char* name : {"addSheetQrButton", "addSheetField", "addSheetPaste", "addSheetSubmit"}) {
        QTest::keyClick(window, Qt::Key_Tab);
        EXPECT_EQ(focused(), QString::fromLatin1(name));
    }
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !item(QStringLiteral("addSheetField")); }));
    EXPECT_TRUE(waitFor([&] { return focused() == QStringLiteral("providerMenuButton"); })) << focused().toStdString();

    // The delete dialog: "Отмена" first; Escape closes it without deleting.
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return focused() == QStringLiteral("menuEdit"); }));
    QTest::keyClick(window, Qt::Key_Up);  // nothing above the first entry
    QTest::keyClick(window, Qt::Key_Down);
    QTest::keyClick(window, Qt::Key_Down);
    ASSERT_EQ(focused(), QStringLiteral("menuDelete"));
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return focused() == QStringLiteral("deleteCancel"); })) << focused().toStdString();
    QTest::keyClick(window, Qt::Key_Right);
    EXPECT_EQ(focused(), QStringLiteral("deleteConfirm"));
    QTest::qWait(300);
    shot(QStringLiteral("wide_delete_dialog_focus"));
    QTest::keyClick(window, Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !item(QStringLiteral("deleteConfirm")); }));
    EXPECT_EQ(controller()->servers().size(), 4);
    EXPECT_TRUE(waitFor([&] { return focused() == QStringLiteral("providerMenuButton"); })) << focused().toStdString();
}

// A change of layout leaves no focus on the navigation that went out of sight: the same
// destination of the other one takes it.
TEST_F(Window, TheFocusedDestinationMovesBetweenTheRailAndTheBar) {
    openWithServers();
    click(QStringLiteral("railItem_1"));
    ASSERT_EQ(focused(), QStringLiteral("railItem_1"));
    resize(800, 1200);
    EXPECT_TRUE(waitFor([&] { return focused() == QStringLiteral("barItem_1"); })) << focused().toStdString();
    QTest::keyClick(window, Qt::Key_Right);
    EXPECT_EQ(focused(), QStringLiteral("barItem_2"));
    resize(1280, 720);
    EXPECT_TRUE(waitFor([&] { return focused() == QStringLiteral("railItem_2"); })) << focused().toStdString();
}

// The sheet opens with its field filled from the current source, so only its buttons open it: a
// drag up from the window's lower edge leaves it closed.
TEST_F(Window, ADragFromTheEdgeDoesNotOpenTheAddSheet) {
    openWithServers();
    resize(800, 1200);
    drag(QPoint(400, 1199), QPoint(400, 600));
    QTest::qWait(400);
    EXPECT_FALSE(item(QStringLiteral("addSheetField")));
    QObject* sheet = item(QStringLiteral("shell"))->findChild<QObject*>(QStringLiteral("addSheet"));
    ASSERT_NE(sheet, nullptr);
    EXPECT_DOUBLE_EQ(sheet->property("position").toDouble(), 0.0);
}

// The destinations show the outlined glyph until their tab is selected, the filled one then.
TEST_F(Window, TabIconsAreOutlinedUntilTheirTabIsSelected) {
    openWithServers();
    const auto icon = [&](const QString& button) -> QQuickItem* {
        QList<QQuickItem*> found;
        collect(item(button), QStringLiteral("navIcon"), found);
        return found.value(0);
    };
    // Pixels deep inside the glyph's ink (ink two pixels away on all four sides): a filled glyph
    // has many, a glyph drawn as its outline next to none.
    const auto solid = [&](const QImage& shot, QQuickItem* glyph) {
        const QRect box = glyph->mapRectToScene(QRectF(0, 0, glyph->width(), glyph->height())).toAlignedRect();
        const QColor ground = shot.pixelColor(box.topLeft() - QPoint(2, 2));
        const auto ink = [&](int x, int y) { return std::abs(shot.pixelColor(x, y).lightness() - ground.lightness()) > 40; };
        int n = 0, any = 0;
        for (int y = box.top() + 2; y <= box.bottom() - 2; ++y)
            for (int x = box.left() + 2; x <= box.right() - 2; ++x) {
                any += ink(x, y);
                n += ink(x, y) && ink(x - 2, y) && ink(x + 2, y) && ink(x, y - 2) && ink(x, y + 2);
            }
        EXPECT_GT(any, 60) << "the glyph is drawn";
        return n;
    };
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(icon(QStringLiteral("railItem_%1").arg(i))->property("outlined").toBool(), i != 0) << i;
    const QImage homeSelected = grab();
    const int serversOutlined = solid(homeSelected, icon(QStringLiteral("railItem_1")));
    homeSelected.copy(item(QStringLiteral("navRail"))->mapRectToScene(QRectF(0, 0, 96, 260)).toAlignedRect())
        .save(QStringLiteral(TALVORA_BUILD_DIR "/screenshots/wide_rail_home_selected.png"));
    click(QStringLiteral("railItem_1"));
    EXPECT_FALSE(icon(QStringLiteral("railItem_1"))->property("outlined").toBool());
    EXPECT_TRUE(icon(QStringLiteral("railItem_0"))->property("outlined").toBool());
    const QImage serversSelected = grab();
    const int serversFilled = solid(serversSelected, icon(QStringLiteral("railItem_1")));
    serversSelected.copy(item(QStringLiteral("navRail"))->mapRectToScene(QRectF(0, 0, 96, 260)).toAlignedRect())
        .save(QStringLiteral(TALVORA_BUILD_DIR "/screenshots/wide_rail_servers_selected.png"));
    EXPECT_GT(serversFilled, 40);
    EXPECT_GT(serversFilled, 4 * serversOutlined) << serversFilled << " against " << serversOutlined;

    resize(800, 1200);
    EXPECT_FALSE(icon(QStringLiteral("barItem_1"))->property("outlined").toBool());
    EXPECT_TRUE(icon(QStringLiteral("barItem_2"))->property("outlined").toBool());
    shot(QStringLiteral("narrow_bar_servers_selected"));
}

TEST_F(Window, EmptyListInvitesToAddAndTheSheetReportsAFailure) {
    open({{"pingOnStart", false}});
    EXPECT_EQ(text(QStringLiteral("addHint")), QStringLiteral("Добавьте подписку или ключ"));
    EXPECT_TRUE(item(QStringLiteral("emptyAddButton")));
    shot(QStringLiteral("wide_home_empty"));
    click(QStringLiteral("railItem_1"));
    EXPECT_TRUE(item(QStringLiteral("serversEmptyAddButton")));
    shot(QStringLiteral("wide_servers_empty"));
    resize(800, 1200);
    shot(QStringLiteral("narrow_servers_empty"));
    click(QStringLiteral("barItem_0"));
    shot(QStringLiteral("narrow_home_empty"));

    click(QStringLiteral("emptyAddButton"));
    ASSERT_TRUE(waitOpened(QStringLiteral("addSheet")));
    EXPECT_EQ(text(QStringLiteral("addSheetField")), QString());
    click(QStringLiteral("addSheetField"));
    typeText(QStringLiteral("no servers here"));
    EXPECT_EQ(text(QStringLiteral("addSheetField")), QStringLiteral("no servers here"));
    click(QStringLiteral("addSheetSubmit"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("addSheetError")) != nullptr; }));
    EXPECT_TRUE(text(QStringLiteral("addSheetError")).startsWith(QStringLiteral("Не удалось прочитать ключ: ")))
        << text(QStringLiteral("addSheetError")).toStdString();
    EXPECT_TRUE(item(QStringLiteral("addSheetSubmit"))->isEnabled());
    EXPECT_FALSE(item(QStringLiteral("addSheetQrButton")));  // joins with the pairing dialog
    shot(QStringLiteral("narrow_add_sheet_error"));

    // A key typed into the sheet fills the list and closes the sheet.
    QGuiApplication::clipboard()->setText(kServers);
    click(QStringLiteral("addSheetPaste"));
    EXPECT_EQ(text(QStringLiteral("addSheetField")), kServers);
    click(QStringLiteral("addSheetSubmit"));
    ASSERT_TRUE(waitFor([&] { return controller()->servers().size() == 4 && !item(QStringLiteral("addSheetField")); }));
    EXPECT_EQ(text(QStringLiteral("selectedName")), QStringLiteral("Amsterdam"));
}

TEST_F(Window, TheSheetOpensWithTheSourceAndClosingItDuringAnAddShowsNothing) {
    openWithServers();
    QMetaObject::invokeMethod(ui, "showAddSheet");
    ASSERT_TRUE(waitOpened(QStringLiteral("addSheet")));
    EXPECT_EQ(text(QStringLiteral("addSheetField")), controller()->source());
    shot(QStringLiteral("wide_add_sheet"));
    click(QStringLiteral("addSheetField"));
    QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
    typeText(QStringLiteral("still not a key"));
    click(QStringLiteral("addSheetSubmit"));
    QTest::keyClick(window, Qt::Key_Escape);  // closed while the add runs
    ASSERT_TRUE(waitFor([&] { return !controller()->loading() && !item(QStringLiteral("addSheetField")); }));
    QTest::qWait(200);
    EXPECT_FALSE(item(QStringLiteral("addSheetError")));
    EXPECT_FALSE(item(QStringLiteral("addSheetField")));
}

// An add that answers while the sheet is still rising (a key is read at once) closes it all
// the same instead of leaving it busy.
TEST_F(Window, AnAnswerWhileTheSheetStillRisesClosesIt) {
    open({{"pingOnStart", false}});
    QObject* sheet = item(QStringLiteral("shell"))->findChild<QObject*>(QStringLiteral("addSheet"));
    ASSERT_NE(sheet, nullptr);
    QMetaObject::invokeMethod(ui, "showAddSheet");
    QQuickItem* field = items(QStringLiteral("addSheetField")).value(0);
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(sheet->property("opened").toBool());  // still rising
    field->setProperty("text", kServers);
    QMetaObject::invokeMethod(sheet, "submit");
    ASSERT_TRUE(waitFor([&] { return controller()->servers().size() == 4 && !item(QStringLiteral("addSheetField")); }))
        << "busy: " << sheet->property("busy").toBool();
}

// The window's size reaches the screens before they are made: loaded wide, the Home tab holds one
// provider card and one power button, those of the wide layout. A narrow layout made first and
// dropped would still be there, as no event has been handled yet.
TEST_F(Window, TheHomeTabIsMadeOnceForTheWindowsWidth) {
    load();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(ui->property("isWide").toBool());
    QQuickItem* shell = item(QStringLiteral("shell"));
    EXPECT_EQ(shell->findChildren<QObject*>(QStringLiteral("providerCard")).size(), 1);
    EXPECT_EQ(shell->findChildren<QObject*>(QStringLiteral("powerButton")).size(), 1);
}

// The window's first frame does not wait for the sheets and dialogs: none of them exists when
// the window has been loaded; one asked for before that frame is made at once and opens, and the
// others are made once the frame has been drawn.
TEST_F(Window, SheetsAndDialogsAreMadeWhenAskedForOrAfterTheFirstFrame) {
    QFile f(prefsPath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(QJsonObject{{"pingOnStart", false}}).toJson());
    f.close();
    load();
    ASSERT_FALSE(HasFatalFailure());
    const QStringList popups{QStringLiteral("addSheet"),     QStringLiteral("diagSheet"), QStringLiteral("pairDialog"),
                             QStringLiteral("deleteDialog"), QStringLiteral("navDialog"), QStringLiteral("progressDialog")};
    const auto made = [&](const QString& name) {
        return item(QStringLiteral("shell"))->findChild<QObject*>(name) != nullptr;
    };
    for (const QString& name : popups) EXPECT_FALSE(made(name)) << name.toStdString();

    QMetaObject::invokeMethod(ui, "showAddSheet");
    EXPECT_TRUE(made(QStringLiteral("addSheet")));
    EXPECT_FALSE(made(QStringLiteral("diagSheet")));
    ASSERT_TRUE(waitOpened(QStringLiteral("addSheet")));

    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    for (const QString& name : popups) EXPECT_TRUE(waitFor([&] { return made(name); })) << name.toStdString();
}

// Code without a screen of its own (the update check) reaches the current screen through the
// navigator, and nothing at all once no screen is shown.
TEST_F(Window, TheNavigatorShowsOnTheCurrentScreenOrNowhere) {
    openWithServers();
    EXPECT_TRUE(appNavigator().hasScreen());
    EXPECT_TRUE(appNavigator().toast(QStringLiteral("Доступна новая версия")));
    QTest::qWait(50);
    EXPECT_EQ(text(QStringLiteral("toastText")), QStringLiteral("Доступна новая версия"));

    std::optional<int> answer;
    bool done = false;
    QCoro::Task<void> asking = askInto(QStringLiteral("Обновление"), QStringLiteral("Установить версию 2.0?"),
                                       {QStringLiteral("Позже"), QStringLiteral("Установить")}, &answer, &done);
    ASSERT_TRUE(waitOpened(QStringLiteral("navDialog")));
    EXPECT_EQ(text(QStringLiteral("navDialogText")), QStringLiteral("Установить версию 2.0?"));
    shot(QStringLiteral("wide_nav_dialog"));
    click(QStringLiteral("navDialogButton_1"));
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(answer, 1);

    // A question left open when the screen goes ends without an answer.
    done = false;
    QCoro::Task<void> leftOpen = askInto(QStringLiteral("Обновление"), QStringLiteral("Установить?"),
                                         {QStringLiteral("Да")}, &answer, &done);
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("navDialogButton_0")) != nullptr; }));
    engine.reset();
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_FALSE(appNavigator().hasScreen());
    EXPECT_FALSE(appNavigator().toast(QStringLiteral("никому")));
    done = false;
    answer = 0;
    QCoro::Task<void> noScreen = askInto(QStringLiteral("Обновление"), QString(), {QStringLiteral("Да")}, &answer, &done);
    EXPECT_TRUE(done);
    EXPECT_EQ(answer, std::nullopt);
}

// The dialog's answer and the screen going away arrive in one turn of the event loop, before the
// question has resumed: the question takes the first, and the second touches nothing of it once it
// has ended (in a sanitizer build any such touch is a reported error).
TEST_F(Window, AQuestionAnsweredAsItsScreenGoesTakesTheAnswerOnce) {
    openWithServers();
    std::optional<int> answer;
    bool done = false;
    QCoro::Task<void> asking = askInto(QStringLiteral("Обновление"), QStringLiteral("Установить?"),
                                       {QStringLiteral("Позже"), QStringLiteral("Установить")}, &answer, &done);
    QObject* box = engine->rootObjects().first()->findChild<QObject*>(QStringLiteral("navDialog"));
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(waitFor([&] { return box->property("opened").toBool(); }));
    appNavigator().answer(box->property("askId").toInt(), 1);
    engine.reset();  // the shell detaches: every open question ends
    window = nullptr;
    ui = nullptr;
    ASSERT_TRUE(waitFor([&] { return done; }));
    EXPECT_EQ(answer, 1);
    QTest::qWait(50);  // whatever else was queued for the question is delivered now
    EXPECT_EQ(answer, 1);
}

TEST_F(Window, ClosingDuringTheStartUpRefreshEndsItWithoutWaitingAndLeavesTheControllerAlone) {
    // A subscription server that answers only after 20 s, with a list that would replace the one
    // in the store.
    TestHttpServer sub;
    sub.on("/sub", {200, {}, kServers.toUtf8(), 20000});
    open({{"src", sub.url(QStringLiteral("/sub"))}, {"autoUpdate", true}, {"pingOnStart", false}});
    ASSERT_TRUE(waitFor([&] { return sub.requests.size() == 1; }));
    ASSERT_TRUE(controller()->loading());
    const TaskOwner::Life life = controller()->tasks().life();
    EXPECT_GE(life.running(), 1);  // the start-up, waiting for its refresh

    // The window closes as soon as the core is stopped, with the refresh still waiting.
    QSignalSpy ready(app.get(), &TalvoraApp::exitReadyChanged);
    window->close();
    ASSERT_TRUE(ready.count() > 0 || ready.wait(3000));
    EXPECT_TRUE(bridge->stopped);
    EXPECT_TRUE(controller()->loading());
    EXPECT_EQ(sub.abandoned, 0);

    // What the program does once its event loop has ended: the window, then the app go.
    engine.reset();
    app.reset();
    EXPECT_FALSE(life);
    // The request was ended with the app, and the refresh task ends without touching the destroyed
    // controller (in a sanitizer build any such touch is a reported error).
    ASSERT_TRUE(waitFor([&] { return sub.abandoned == 1 && life.running() == 0; }));
    QFile prefs(prefsPath());
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    EXPECT_FALSE(QJsonDocument::fromJson(prefs.readAll()).object().contains(QStringLiteral("cache")));
}

}  // namespace

namespace {

// An update server whose installer arrives part way, in pieces, and then stalls: the progress dialog shows
// what came of the declared size until the download's time limit ends it.
class StallingInstallerServer {
public:
    StallingInstallerServer() {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                    s->readAll();
                    s->write("HTTP/1.1 200 OK\r\nContent-Length: 50000000\r\n\r\n");
                    for (int k = 0; k < 10; ++k) QTimer::singleShot(50 * k, s, [s] { s->write(QByteArray(30000, 'x')); });
                });
            }
        });
    }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

private:
    QTcpServer server_;
};

TEST_F(Window, TheUpdateDialogOffersAndTheProgressDialogHoldsUntilTheDownloadEnds) {
    openWithServers();
    StallingInstallerServer updates;
    update::UpdaterOptions o;
    o.prompt = &appNavigator();
    o.bases = {updates.base(), updates.base()};
    o.downloadLimit = std::chrono::seconds(8);
    o.launcher.unavailable = [] { return QString(); };
    o.launcher.start = [](const QString&, const QStringList&) { return QStringLiteral("not in a window test"); };
    o.exit = [](int) { ADD_FAILURE() << "the app must keep running"; };
    QTemporaryDir dir;
    o.downloadFolder = dir.path();
    update::Updater updater(o);

    auto dialog = updater.showUpdateDialog(update::UpdateInfo{});
    QObject* box = engine->rootObjects().first()->findChild<QObject*>(QStringLiteral("navDialog"));
    QObject* progress = engine->rootObjects().first()->findChild<QObject*>(QStringLiteral("progressDialog"));
    ASSERT_NE(box, nullptr);
    ASSERT_NE(progress, nullptr);
    auto opened = [](QObject* popup) { return popup->property("opened").toBool(); };
    ASSERT_TRUE(waitFor([&] { return opened(box); }));
    EXPECT_EQ(box->property("title").toString(), QStringLiteral("Доступна новая версия"));
    EXPECT_TRUE(box->property("message").toString().startsWith(QStringLiteral("Вышла новая версия Talvora-VPN.\n\n")));
    EXPECT_EQ(text(QStringLiteral("navDialogButton_0")), QStringLiteral("Позже"));
    EXPECT_EQ(text(QStringLiteral("navDialogButton_1")), QStringLiteral("Обновить"));
    EXPECT_TRUE(item(QStringLiteral("navDialogButton_1"))->property("highlighted").toBool());
    shot(QStringLiteral("wide_update_dialog"));

    click(QStringLiteral("navDialogButton_1"));
    ASSERT_TRUE(waitFor([&] { return opened(progress); }));
    EXPECT_FALSE(opened(box));
    EXPECT_EQ(text(QStringLiteral("progressText")), QStringLiteral("Скачиваю обновление…"));
    // What has come so far, of the size the server declared.
    static const QRegularExpression received(QStringLiteral("^[1-9]\\d* KB из 47,7 MB$"));
    EXPECT_TRUE(waitFor([&] { return received.match(text(QStringLiteral("progressBytes"))).hasMatch(); }, 5000))
        << text(QStringLiteral("progressBytes")).toStdString();
    // Neither a tap beside it nor Escape closes it.
    QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(20, 20));
    QTest::keyClick(window, Qt::Key_Escape);
    QTest::qWait(100);
    EXPECT_TRUE(opened(progress)) << text(QStringLiteral("toastText")).toStdString();
    shot(QStringLiteral("wide_update_progress"));

    ASSERT_TRUE(waitFor([&] { return !opened(progress); }, 11000));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("toastText")) != nullptr; }));
    EXPECT_EQ(text(QStringLiteral("toastText")),
              QStringLiteral("Не удалось обновить: сервер обновлений не прислал файл за 8 с"));
    shot(QStringLiteral("wide_update_failed"));
    QCoro::waitFor(std::move(dialog));
}

}  // namespace

namespace {

TEST_F(Window, TheSettingsRowChecksForUpdatesOnRequest) {
    openWithServers();
    click(QStringLiteral("railItem_2"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("updateRow")) != nullptr; }));
    // The row is the last one of the page: scroll it into view as a person would.
    QQuickItem* page = item(QStringLiteral("settingsTab"));
    ASSERT_TRUE(page);
    page->setProperty("contentY", std::max(0.0, page->property("contentHeight").toReal() - page->height()));
    QTest::qWait(30);
    // The build's servers stand in for ones that do not answer: nothing newer is known.
    click(QStringLiteral("updateRow"));
    ASSERT_TRUE(waitFor([&] { return text(QStringLiteral("toastText")) == QStringLiteral("У вас последняя версия"); }))
        << text(QStringLiteral("toastText")).toStdString();

    TestHttpServer updates;
    updates.on("/static/version.json", {200, {}, R"({"build": "54", "notes": "Исправления"})", 500});
    update::UpdaterOptions o;
    o.prompt = &appNavigator();
    o.bases = {updates.url(QString()), updates.url(QString())};
    update::Updater updater(o);
    UpdatesQml::setUpdater(&updater);
    click(QStringLiteral("updateRow"));
    // The answer takes a moment: the row says it is checking meanwhile.
    EXPECT_EQ(text(QStringLiteral("toastText")), QStringLiteral("Проверяю…"));
    ASSERT_TRUE(waitOpened(QStringLiteral("navDialog")));
    EXPECT_TRUE(text(QStringLiteral("navDialogText")).startsWith(QStringLiteral("Исправления\n\n")));
    shot(QStringLiteral("wide_settings_update_offer"));
    click(QStringLiteral("navDialogButton_0"));  // "Позже"
    EXPECT_TRUE(waitFor([&] { return item(QStringLiteral("navDialogButton_0")) == nullptr; }));
    UpdatesQml::setUpdater(nullptr);
}

}  // namespace

namespace {

// The window closes while the check the settings row started still waits for a slow server; the
// answer that comes after the screens and their engine are gone is dropped, not handed to them.
TEST_F(Window, ClosingWhileTheSettingsRowChecksForUpdatesDropsTheLateAnswer) {
    openWithServers();
    click(QStringLiteral("railItem_2"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("updateRow")) != nullptr; }));
    QQuickItem* page = item(QStringLiteral("settingsTab"));
    ASSERT_TRUE(page);
    page->setProperty("contentY", std::max(0.0, page->property("contentHeight").toReal() - page->height()));
    QTest::qWait(30);

    TestHttpServer none;  // answers 404 at once
    TestHttpServer slow;
    slow.on("/static/version.json", {200, {}, R"({"build": "54", "notes": "Исправления"})", 800});
    update::UpdaterOptions o;
    o.prompt = &appNavigator();
    o.bases = {none.url(QString()), slow.url(QString())};
    update::Updater updater(o);
    UpdatesQml::setUpdater(&updater);
    click(QStringLiteral("updateRow"));
    ASSERT_TRUE(waitFor([&] { return slow.requests.size() == 1; }));
    EXPECT_EQ(updater.updateBase(), none.url(QString()));

    engine.reset();
    window = nullptr;
    ui = nullptr;
    // The check ends with the slow server's offer, with no engine left to hand it to.
    EXPECT_TRUE(waitFor([&] { return updater.updateBase() == slow.url(QString()); }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    UpdatesQml::setUpdater(nullptr);
}

}  // namespace

namespace {

// The signature check may take up to a minute. A stand-in checker (the real osslsigncode, after a
// wait, noting when it began and ended) runs while the progress dialog is open: the dialog's
// spinner keeps the window drawing, so frames must keep coming while the check runs. The frame
// times are recorded and reported; nothing is asserted about how fast they come.
TEST_F(Window, TheProgressDialogKeepsDrawingWhileTheInstallerIsChecked) {
    openWithServers();
    test_support::TestSigners signers;
    ASSERT_TRUE(signers.ok()) << signers.log().toStdString();
    const QByteArray installer =
        signers.sign(test_support::standInInstaller(QStringLiteral("newer")), QStringLiteral("publisher"));
    ASSERT_GE(installer.size(), 1000000);
    TestHttpServer updates;
    updates.on("/static/Talvora-VPN-Setup.exe", {200, {}, installer, 0});

    QTemporaryDir dir;
    const QString began = dir.filePath(QStringLiteral("began")), ended = dir.filePath(QStringLiteral("ended"));
    const QString checker = dir.filePath(QStringLiteral("slow-osslsigncode"));
    {
        QFile script(checker);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\ndate +%s%3N > '%1'\nsleep 3\ndate +%s%3N > '%2'\n"
                                    "exec /usr/bin/osslsigncode \"$@\"\n")
                         .arg(began, ended)
                         .toUtf8());
        script.close();
        script.setPermissions(script.permissions() | QFileDevice::ExeOwner);
    }
    // The slow checker and the test publisher, for this test only (also when it fails part way).
    struct Settings {
        Settings(const QString& checker, const test_support::TestSigners& signers) {
            qputenv("TALVORA_SETTING_UPDATE_CHECK_TOOL", checker.toUtf8());
            qputenv("TALVORA_SETTING_UPDATE_PUBLISHERS", signers.fingerprint(QStringLiteral("publisher")).toUtf8());
            qputenv("TALVORA_SETTING_UPDATE_CA_FILE", signers.caFile().toUtf8());
        }
        ~Settings() {
            for (const char* name : {"TALVORA_SETTING_UPDATE_CHECK_TOOL", "TALVORA_SETTING_UPDATE_PUBLISHERS",
                                     "TALVORA_SETTING_UPDATE_CA_FILE"})
                qunsetenv(name);
        }
    } settings(checker, signers);

    // Frame times, taken where the frame is swapped (the render thread, when there is one), and the
    // times the scene was synchronized from the UI thread for a frame. A spinner may turn on the
    // render thread alone; whatever the window itself changes (text, progress, a pressed button)
    // reaches the screen only through a synchronization, which needs the UI thread free. A change
    // every 20 ms from the UI thread stands for those.
    QTimer changes;
    QObject::connect(&changes, &QTimer::timeout, window, [this] { window->update(); });
    changes.start(20);
    std::mutex lock;
    QList<qint64> frames, syncs;
    auto record = [&](QList<qint64>& into) {
        return [&lock, &into] {
            const std::lock_guard<std::mutex> hold(lock);
            into << QDateTime::currentMSecsSinceEpoch();
        };
    };
    const QMetaObject::Connection links[] = {
        QObject::connect(window, &QQuickWindow::frameSwapped, window, record(frames), Qt::DirectConnection),
        QObject::connect(window, &QQuickWindow::beforeSynchronizing, window, record(syncs), Qt::DirectConnection),
    };

    update::UpdaterOptions o;
    o.prompt = &appNavigator();
    o.bases = {updates.url(QString()), updates.url(QString())};
    o.downloadFolder = dir.path();
    bool launched = false;
    o.launcher.unavailable = [] { return QString(); };
    o.launcher.start = [&](const QString&, const QStringList&) {
        launched = true;
        return QString();
    };
    std::optional<int> exitCode;
    o.exit = [&](int code) { exitCode = code; };
    update::Updater updater(o);
    auto update = updater.startUpdate();
    ASSERT_TRUE(waitOpened(QStringLiteral("progressDialog")));
    ASSERT_TRUE(waitFor([&] { return exitCode.has_value() || item(QStringLiteral("toastText")) != nullptr; }, 60000));
    QCoro::waitFor(std::move(update));
    for (const auto& l : links) QObject::disconnect(l);
    changes.stop();
    EXPECT_TRUE(launched) << text(QStringLiteral("toastText")).toStdString();
    EXPECT_EQ(exitCode, 0);

    auto stamp = [](const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed().toLongLong() : 0;
    };
    const qint64 from = stamp(began), to = stamp(ended);
    ASSERT_GT(from, 0);
    ASSERT_GT(to, from);
    const std::lock_guard<std::mutex> hold(lock);
    // How many of `times` fell within the check, and the longest stretch of it without one.
    auto within = [from, to](const QList<qint64>& times) {
        int during = 0;
        qint64 longest = 0, previous = from;
        for (qint64 t : times) {
            if (t < from) continue;
            if (t > to) break;
            ++during;
            longest = std::max(longest, t - previous);
            previous = t;
        }
        return std::pair{during, std::max(longest, to - previous)};
    };
    const auto [framesDuring, frameGap] = within(frames);
    const auto [syncsDuring, syncGap] = within(syncs);
    std::printf("While the installer was checked (%lld ms): %d frames, longest gap %lld ms; %d synchronizations from "
                "the UI thread, longest gap %lld ms\n",
                static_cast<long long>(to - from), framesDuring, static_cast<long long>(frameGap), syncsDuring,
                static_cast<long long>(syncGap));
    RecordProperty("checkMs", std::to_string(to - from));
    RecordProperty("framesDuringCheck", framesDuring);
    RecordProperty("longestFrameGapMs", std::to_string(frameGap));
    RecordProperty("syncsDuringCheck", syncsDuring);
    RecordProperty("longestSyncGapMs", std::to_string(syncGap));
    // A window frozen for the check draws nothing of its own from the check's start to its end.
    EXPECT_GE(framesDuring, 10);
    EXPECT_LT(frameGap, to - from);
    EXPECT_GE(syncsDuring, 10);
    EXPECT_LT(syncGap, to - from);
}

}  // namespace
