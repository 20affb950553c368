// The Settings tab, the diagnostics sheet and pairing from a phone, used through the window like a
// person would; the phone is a plain HTTP client on 127.0.0.1 and the QR code is read back with a
// real decoder (zbarimg).
#include "tests/support/window_driver.h"
#include "tests/support/controller_access.h"
#include "tests/support/wait.h"
#include "ui/links.h"
#include "ui/pair_dialog.h"
#include "ui/qr_code.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QTcpSocket>

namespace {

// Each test opens the window with a set of stored preferences, clicks or taps items found by their
// object name, and compares what they show with the controller's state. The Settings fixture first
// replaces what the window would take from the machine: environment settings, the launcher for
// links, and the network addresses. These are process-wide, so TearDown puts them back. The
// pairing tests read port and token from the running server and talk raw HTTP to it through
// phoneSends. The last test also feeds status reports in through the bridge and reads back the
// calls it recorded.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

// Two keys, one per line, with a newline at the end. Tests that add them expect two servers and
// compare the stored source with the trimmed text.
const QString kServers = QStringLiteral(
    "vless://u@nl.example:443?type=ws&security=tls#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam\n"
    "trojan://pw@de.example:443?security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Frankfurt\n");

// What the phone's browser would send, on its own connection, read to the end.
struct PhoneAnswer {
    // Stays 0 when no status line came back, for example when the connection was refused.
    int status = 0;
    QString page;
};
// Works through signals, so the event loop keeps turning in waitFor and the window and its server
// can answer meanwhile. The end of the answer is the closing of the connection; Content-Length is
// not looked at.
PhoneAnswer phoneSends(quint16 port, const QByteArray& raw) {
    QTcpSocket s;
    QByteArray got;
    bool done = false;
    QObject::connect(&s, &QTcpSocket::connected, [&] { s.write(raw); });
    QObject::connect(&s, &QTcpSocket::readyRead, [&] { got += s.readAll(); });
    QObject::connect(&s, &QTcpSocket::disconnected, [&] { done = true; });
    // A refused connection never emits disconnected, so without this the wait would run its full
    // ten seconds.
    QObject::connect(&s, &QTcpSocket::errorOccurred, [&] { done = true; });
    s.connectToHost(QHostAddress::LocalHost, port);
    WindowDriver::waitFor([&] { return done; }, 10000);
    // Picks up bytes that are still in the socket's buffer when the wait ends.
    got += s.readAll();
    // "HTTP/1.1 200 OK" splits into three parts and the second gives 200. With nothing received
    // the split gives one empty part, so the status is 0.
    const QList<QByteArray> line = got.left(got.indexOf("\r\n")).split(' ');
    // The page starts after the blank line that ends the headers; the 4 skips its "\r\n\r\n".
    return {line.size() > 1 ? line[1].toInt() : 0, QString::fromUtf8(got.mid(got.indexOf("\r\n\r\n") + 4))};
}
// The Host a browser that opened the shown address sends.
QByteArray hostOf(const pairing::PairServer* server) { return QUrl(server->address()).authority().toUtf8(); }
// Builds the request the page's form would send. The key is percent-encoded because the links
// contain "&", "=" and "#": a bare "&security=tls" would end the key field early. Content-Length
// therefore counts the encoded body.
QByteArray formPost(const pairing::PairServer* server, const QString& key) {
    const QByteArray body = "t=" + server->token().toUtf8() + "&key=" + key.toUtf8().toPercentEncoding();
    return "POST / HTTP/1.1\r\nHost: " + hostOf(server)
           + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

class Settings : public WindowDriver {
protected:
    // Every URL handed to the launcher, in order, including those that then failed to open.
    QStringList launched;
    // Decides whether a launch succeeds; by default nothing opens. The launcher looks it up at
    // each call, so a test can replace it while the window is open.
    std::function<bool(const QUrl&)> opens = [](const QUrl&) { return false; };

    // Has to run before a test opens its window, so that the window finds these values from the
    // start.
    void SetUp() override {
        qputenv("TALVORA_SETTING_SUPPORT_BOT", "talvora_help_bot");
        qputenv("TALVORA_SETTING_SETUP_BOT", "talvora_setup_bot");
        qputenv("TALVORA_SETTING_SITE_URL", "https://www.talvora.example/ru");
        qputenv("TALVORA_SETTING_TELEGRAM_WEB_HOST", "https://tg.example");
        qputenv("TALVORA_SETTING_FLAG_IMAGE_HOST", "http://127.0.0.1:9");  // no flag service: flags as text
        // The lambda holds this fixture's pointer, so it must be taken off before the fixture
        // goes; TearDown does that.
        Links::setLauncher([this](const QUrl& url) {
            launched << url.toString();
            return opens(url);
        });
        // The server listens only on the address it shows: here a loopback one.
        PairDialog::setInterfaces(
            [] { return std::optional<QStringList>(QStringList{"127.0.0.1", "100.64.1.2", "192.168.1.20"}); },
            [](const std::optional<QStringList>&) { return std::optional<QString>(QStringLiteral("127.0.0.1")); });
    }
    // The base class goes first, while the launcher and the interfaces are still the test's own;
    // only then are they reset.
    void TearDown() override {
        WindowDriver::TearDown();
        Links::setLauncher(nullptr);
        PairDialog::setInterfaces(nullptr);
        // The same five names that SetUp sets. A variable added there has to be added here too, or
        // it leaks into the tests that run after.
        for (const char* name : {"SUPPORT_BOT", "SETUP_BOT", "SITE_URL", "TELEGRAM_WEB_HOST", "FLAG_IMAGE_HOST"})
            qunsetenv(QByteArray("TALVORA_SETTING_").append(name).constData());
    }
    // The ASSERT leaves only this helper, not the test that called it. The rail exists in the wide
    // layout; a narrow window has barItem_2 in its place.
    void openSettings(const QJsonObject& stored) {
        open(stored);
        click(QStringLiteral("railItem_2"));
        ASSERT_TRUE(item(QStringLiteral("settingsTab")));
    }
    // Scrolls the settings page so that the row is in view, then returns it.
    QQuickItem* row(const QString& name) {
        QQuickItem* r = item(name);
        QQuickItem* page = item(QStringLiteral("settingsTab"));
        // Without the settings page there is nothing to scroll, so the item, possibly null, is
        // returned as it is.
        if (!r || !page) return r;
        // Measured against the page's content rather than the window, so the result does not
        // depend on how far the page is scrolled already.
        const qreal top = r->mapToItem(page->property("contentItem").value<QQuickItem*>(), QPointF(0, 0)).y();
        // The furthest the page can scroll; 0 when the content is shorter than the page.
        const qreal most = std::max(0.0, page->property("contentHeight").toReal() - page->height());
        // Puts the row a third of the way down the page, within the scroll limits. With a page 720
        // high and content of 1800, a row at 1500 asks for 1260 and gets 1080, and a row at 100
        // asks for -140 and gets 0.
        page->setProperty("contentY", std::clamp(top - page->height() / 3, 0.0, most));
        QTest::qWait(30);
        return r;
    }
    // The check also does the scrolling: click comes after row has brought the item into view.
    void tap(const QString& name) {
        ASSERT_TRUE(row(name)) << name.toStdString();
        click(name);
    }
    // An empty string means no message bar, which lets tests compare with QString() to show that
    // nothing was announced.
    QString toastShown() const { return item(QStringLiteral("toast")) ? text(QStringLiteral("toastText")) : QString(); }
    PairDialog* pairing() const { return PairDialog::current(); }
};

// The two switches start with opposite values and each is flipped once, so a switch that ignores
// its stored value or is wired to the other one shows up.
TEST_F(Settings, TheSwitchesShowTheStoredValuesAndSurviveARestart) {
    openSettings({{"pingOnStart", false}, {"autoUpdate", true}});
    shot(QStringLiteral("wide_settings"));
    EXPECT_TRUE(item(QStringLiteral("autoUpdateRowSwitch"))->property("checked").toBool());
    EXPECT_FALSE(item(QStringLiteral("pingOnStartRowSwitch"))->property("checked").toBool());

    tap(QStringLiteral("autoUpdateRow"));  // the row itself
    ASSERT_TRUE(waitFor([&] { return !controller()->autoUpdate(); }));
    EXPECT_FALSE(item(QStringLiteral("autoUpdateRowSwitch"))->property("checked").toBool());
    row(QStringLiteral("pingOnStartRow"));
    click(QStringLiteral("pingOnStartRowSwitch"));  // or its switch
    ASSERT_TRUE(waitFor([&] { return controller()->pingOnStart(); }));
    EXPECT_TRUE(item(QStringLiteral("pingOnStartRowSwitch"))->property("checked").toBool());

    close();
    // No preferences are passed this time: what the window shows now can only come from what the
    // switches saved.
    reopen();
    click(QStringLiteral("railItem_2"));
    EXPECT_FALSE(controller()->autoUpdate());
    EXPECT_TRUE(controller()->pingOnStart());
    EXPECT_FALSE(item(QStringLiteral("autoUpdateRowSwitch"))->property("checked").toBool());
    EXPECT_TRUE(item(QStringLiteral("pingOnStartRowSwitch"))->property("checked").toBool());

    resize(800, 1200);
    shot(QStringLiteral("narrow_settings"));
    row(QStringLiteral("versionRow"));
    shot(QStringLiteral("narrow_settings_end"));
    EXPECT_EQ(text(QStringLiteral("versionRowSubtitle")), QStringLiteral("Версия 1.0.0 (сборка 53)"));
}

TEST_F(Settings, TheSourceRowNamesTheSourceAndDeleteNeedsSomethingToDelete) {
    openSettings({{"pingOnStart", false}, {"autoUpdate", false}});
    EXPECT_EQ(text(QStringLiteral("sourceRowSubtitle")), QStringLiteral("не добавлена"));
    EXPECT_EQ(text(QStringLiteral("refreshRowSubtitle")), QStringLiteral("ещё не обновлялась"));
    EXPECT_FALSE(item(QStringLiteral("deleteRow"))->isEnabled());
    // Tapping the disabled row must do nothing, so no confirmation may appear.
    tap(QStringLiteral("deleteRow"));
    EXPECT_FALSE(item(QStringLiteral("deleteConfirm")));

    // A link with a host is named by that host, without path, query or user part. Text with no
    // host gets the fixed wording, even if it begins with a scheme. The empty source comes last,
    // to show that the row returns to its first state.
    const std::pair<QString, QString> sources[] = {
        {QStringLiteral("https://sub.talvora.example/p/abc?x=1"), QStringLiteral("sub.talvora.example")},
        {QStringLiteral("vless://0b3f@nl.example:443?type=ws#Amsterdam"), QStringLiteral("nl.example")},
        {QStringLiteral("just some pasted words"), QStringLiteral("ключ вставлен вручную")},
        {QStringLiteral("vless:opaque-without-host"), QStringLiteral("ключ вставлен вручную")},
        {QString(), QStringLiteral("не добавлена")},
    };
    for (const auto& [source, label] : sources) {
        // Sets the source alone, without loading servers, so the row's label and the delete button
        // depend on nothing else. The window reads the new value only after notify.
        AppControllerTestAccess::setSource(*controller(), source);
        AppControllerTestAccess::notify(*controller());
        QTest::qWait(30);
        EXPECT_EQ(text(QStringLiteral("sourceRowSubtitle")), label) << source.toStdString();
        EXPECT_EQ(item(QStringLiteral("deleteRow"))->isEnabled(), !source.isEmpty()) << source.toStdString();
    }

    // With servers and no source the subscription can still be deleted.
    ASSERT_TRUE(waitOrThrow(controller()->addSource(kServers)));
    // Takes the source away but keeps the two servers, the one combination the loop above does not
    // reach.
    AppControllerTestAccess::setSource(*controller(), QString());
    AppControllerTestAccess::notify(*controller());
    QTest::qWait(30);
    EXPECT_TRUE(item(QStringLiteral("deleteRow"))->isEnabled());
    // Only the beginning is compared, because the rest of the text depends on when the update
    // happened.
    EXPECT_TRUE(text(QStringLiteral("refreshRowSubtitle")).startsWith(QStringLiteral("обновлена ")));
    tap(QStringLiteral("deleteRow"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("deleteConfirm")) != nullptr; }));

    // "Источник" opens the add sheet.
    QTest::keyClick(window, Qt::Key_Escape);
    // The confirmation has to be gone before the next tap, which would otherwise land on it and
    // not on the row.
    ASSERT_TRUE(waitFor([&] { return !item(QStringLiteral("deleteConfirm")); }));
    tap(QStringLiteral("sourceRow"));
    EXPECT_TRUE(waitFor([&] { return item(QStringLiteral("addSheetField")) != nullptr; }));
}

TEST_F(Settings, TheDiagnosticsSheetKeepsTheReportOfItsOpeningAndCopiesIt) {
    openSettings({{"pingOnStart", false}, {"autoUpdate", false}});
    // Written before the sheet opens, so it must be in the report on screen; the second note
    // further down must not be.
    AppControllerTestAccess::log(*controller()).note(QStringLiteral("до открытия отчёта"));
    tap(QStringLiteral("diagRow"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("diagReport")) != nullptr; }, 10000));
    const QString shown = text(QStringLiteral("diagReport"));
    EXPECT_TRUE(shown.contains(QStringLiteral("до открытия отчёта")));
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Talvora-VPN 1.0.0 (сборка 53)")));
    QQuickItem* sheet = item(QStringLiteral("diagSheetBody"));
    ASSERT_NE(sheet, nullptr);
    // The sheet opens at 85 % of the window's height: 612 of 720.
    EXPECT_NEAR(sheet->height(), 720 * 0.85, 1);
    EXPECT_TRUE(item(QStringLiteral("diagReport"))->property("selectByMouse").toBool());
    shot(QStringLiteral("wide_diag_sheet"));

    // New events do not change the report on screen.
    AppControllerTestAccess::log(*controller()).note(QStringLiteral("после открытия отчёта"));
    AppControllerTestAccess::notify(*controller());
    QTest::qWait(50);
    EXPECT_EQ(text(QStringLiteral("diagReport")), shown);
    // A report made now does contain the new event, so the text on screen stayed the same because
    // it is kept, not because the note was lost.
    EXPECT_TRUE(waitOrThrow(controller()->debugReport()).contains(QStringLiteral("после открытия отчёта")));

    // Dragged by its top: up to 95 % at most, down to 85 % at least.
    const QPoint handle = centre(item(QStringLiteral("diagHandle"))) + QPoint(0, 20);
    // Pulling up by 400 would ask for 1012 from the starting 612; the sheet stops at 684.
    drag(handle, handle - QPoint(0, 400));
    EXPECT_NEAR(sheet->height(), 720 * 0.95, 1);
    // The handle moved up with the sheet, so its place is taken again before the second drag. Down
    // by 300 from 684 would be 384, and the sheet stops at 612.
    const QPoint top = centre(item(QStringLiteral("diagHandle"))) + QPoint(0, 20);
    drag(top, top + QPoint(0, 300));
    EXPECT_NEAR(sheet->height(), 720 * 0.85, 1);

    // Emptied first, so the text found afterwards must come from this click.
    QGuiApplication::clipboard()->clear();
    click(QStringLiteral("diagCopy"));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), shown);
    EXPECT_EQ(toastShown(), QStringLiteral("Отчёт скопирован"));
    // The message bar is drawn over the open sheet, not under it: its own colour where it stands.
    QQuickItem* toast = item(QStringLiteral("toast"));
    ASSERT_NE(toast, nullptr);
    const QImage withToast = grab();
    // A point 6 pixels in from the left edge at half height, meant to hit the bar's background and
    // not its text.
    const QPoint inside = toast->mapToScene(QPointF(6, toast->height() / 2)).toPoint();
    // Without this the colour check would prove nothing: the point has to lie where the sheet is
    // as well.
    EXPECT_TRUE(sheet->mapRectToScene(QRectF(0, 0, sheet->width(), sheet->height())).contains(inside));
    EXPECT_EQ(withToast.pixelColor(inside), QColor(0x32, 0x3A, 0x34));
    shot(QStringLiteral("wide_diag_sheet_toast"));

    resize(800, 1200);
    // The share of the height is kept when the window changes size: 1020 of 1200.
    EXPECT_NEAR(item(QStringLiteral("diagSheetBody"))->height(), 1200 * 0.85, 1);
    shot(QStringLiteral("narrow_diag_sheet"));
}

TEST_F(Settings, TelegramFallsBackToTheWebPageAndThenToCopying) {
    openSettings({{"pingOnStart", false}, {"autoUpdate", false}});
    EXPECT_EQ(text(QStringLiteral("supportRowSubtitle")), QStringLiteral("@talvora_help_bot · нажмите, чтобы открыть"));
    EXPECT_EQ(text(QStringLiteral("setupRowSubtitle")), QStringLiteral("Telegram-бот @talvora_setup_bot: ключ, оплата, приложения"));
    EXPECT_EQ(text(QStringLiteral("siteRowSubtitle")), QStringLiteral("www.talvora.example · тарифы, скачать приложения"));

    // The app opens.
    opens = [](const QUrl& u) { return u.scheme() == QLatin1String("tg"); };
    tap(QStringLiteral("supportRow"));
    // Exactly one launch: once the app link opens, the web page is not tried.
    EXPECT_EQ(launched, QStringList{"tg://resolve?domain=talvora_help_bot"});
    EXPECT_EQ(toastShown(), QString());

    // No app for tg:// links: the web page.
    launched.clear();
    opens = [](const QUrl& u) { return u.scheme() == QLatin1String("https"); };
    tap(QStringLiteral("setupRow"));
    // Both attempts are listed in order, the app link first and the web page only after it failed.
    EXPECT_EQ(launched, (QStringList{"tg://resolve?domain=talvora_setup_bot", "https://tg.example/talvora_setup_bot"}));
    EXPECT_EQ(toastShown(), QString());

    // Nothing opens: the web link is copied, and the toast says so.
    launched.clear();
    opens = [](const QUrl&) { return false; };
    tap(QStringLiteral("supportRow"));
    EXPECT_EQ(launched, (QStringList{"tg://resolve?domain=talvora_help_bot", "https://tg.example/talvora_help_bot"}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("https://tg.example/talvora_help_bot"));
    EXPECT_EQ(toastShown(), QStringLiteral("Не удалось открыть. Ссылка скопирована: https://tg.example/talvora_help_bot"));

    // The site, the same way.
    launched.clear();
    tap(QStringLiteral("siteRow"));
    // The site has no app link, so there is one attempt before copying. The launcher still refuses
    // everything here.
    EXPECT_EQ(launched, QStringList{"https://www.talvora.example/ru"});
    EXPECT_EQ(toastShown(), QStringLiteral("Не удалось открыть. Ссылка скопирована: https://www.talvora.example/ru"));

    // A long press on the support row copies the handle.
    launched.clear();
    row(QStringLiteral("supportRow"));
    longPress(QStringLiteral("supportRow"));
    // Letting go after a long press must not count as a tap as well, which would have launched the
    // link.
    EXPECT_TRUE(launched.isEmpty());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("@talvora_help_bot"));
    EXPECT_EQ(toastShown(), QStringLiteral("Скопировано: @talvora_help_bot"));
}

// Reads the QR code on screen with zbarimg.
QString decodeQr(const QImage& screen, QQuickItem* qr) {
    // Cuts the code out of the screenshot by its place in the scene, so one scene unit has to be
    // one pixel of the image.
    const QRectF area = qr->mapRectToScene(QRectF(0, 0, qr->width(), qr->height()));
    const QString file = QStringLiteral(TALVORA_BUILD_DIR) + QStringLiteral("/screenshots/pair_qr.png");
    QDir().mkpath(QFileInfo(file).path());
    // Failures come back as text in angle brackets. The caller compares with the address, so the
    // test fails with the reason in its message.
    if (!screen.copy(area.toAlignedRect()).save(file)) return QStringLiteral("<not saved>");
    QProcess zbar;
    // With --raw zbarimg prints the bare content without the code type in front, and trimmed()
    // below drops the line end.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    if (!zbar.waitForFinished(20000)) return QStringLiteral("<zbarimg did not finish>");
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}

TEST_F(Settings, APhoneScansTheCodeAndItsKeyFillsTheList) {
    open({{"pingOnStart", false}, {"autoUpdate", false}});
    ASSERT_TRUE(item(QStringLiteral("emptyQrButton")));  // wide window, empty list
    click(QStringLiteral("emptyQrButton"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("pairQr")) != nullptr; }));
    ASSERT_NE(pairing(), nullptr);
    auto* server = pairing()->server();
    ASSERT_NE(server, nullptr);
    const QString address = QStringLiteral("http://127.0.0.1:%1/?t=%2").arg(server->port()).arg(server->token());
    EXPECT_EQ(text(QStringLiteral("pairAddress")), address);
    // "Закрыть" takes the focus once the dialog is up: a remote's select key closes it.
    EXPECT_TRUE(waitFor([&] { return item(QStringLiteral("pairClose"))->hasActiveFocus(); }));
    QQuickItem* qr = item(QStringLiteral("pairQr"));
    EXPECT_EQ(qr->width(), 240);
    QObject* dialog = item(QStringLiteral("shell"))->findChild<QObject*>(QStringLiteral("pairDialog"));
    ASSERT_NE(dialog, nullptr);
    // The screenshot has to wait for the opening animation, or the code would be measured and
    // decoded at a smaller size.
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));  // grown to its size
    const QImage screen = grab();
    EXPECT_EQ(decodeQr(screen, qr), address);
    // On screen: white all round, at least 10 pixels of it, and the code as large as whole
    // pixels per module allow in the 220 inside, centred (29 modules: 7 pixels each, 203 in all;
    // 25 modules: 8 pixels, 200).
    const int modules = qr::modules(address).width();
    // Integer division gives the whole pixels per module: 220 / 29 is 7, and 7 * 29 is 203.
    const int side = 220 / modules * modules;
    // For 203 this is 18, so one pixel more is left at the right and bottom. For 200 it is 20 on
    // every side.
    const int margin = (240 - side) / 2;
    ASSERT_GE(margin, 10);
    const QRectF at = qr->mapRectToScene(QRectF(0, 0, 240, 240));
    EXPECT_EQ(at, QRectF(at.toRect()));  // on whole pixels, so that every module is too
    const QImage square = screen.copy(at.toRect());
    QRect ink;
    // Grows a rectangle around every dark pixel. A QR code has a finder pattern with a dark outer
    // ring in three of its corners, so this rectangle reaches all four edges of the code and gives
    // its exact size and place.
    for (int y = 0; y < square.height(); ++y)
        for (int x = 0; x < square.width(); ++x)
            if (square.pixelColor(x, y).lightness() < 128) ink = ink.isNull() ? QRect(x, y, 1, 1) : ink.united(QRect(x, y, 1, 1));
    EXPECT_EQ(ink, QRect(margin, margin, side, side)) << address.size() << " bytes, " << modules << " modules";
    for (const QPoint corner : {QPoint(0, 0), QPoint(239, 0), QPoint(0, 239), QPoint(239, 239)})
        EXPECT_GE(square.pixelColor(corner).lightness(), 250);
    shot(QStringLiteral("wide_pair_dialog"));

    // The phone opens the page, sends an empty text: the failure page, the dialog stays.
    const quint16 port = server->port();
    EXPECT_EQ(phoneSends(port, "GET /?t=" + server->token().toUtf8() + " HTTP/1.1\r\nHost: " + hostOf(server) + "\r\n\r\n")
                  .status,
              200);
    PhoneAnswer failed = phoneSends(port, formPost(server, QString()));
    // A rejected key is answered with 200 too; only the text of the page tells success from
    // failure.
    EXPECT_EQ(failed.status, 200);
    EXPECT_TRUE(failed.page.contains(QStringLiteral("Не удалось прочитать ключ. Проверьте ссылку и попробуйте ещё раз.")));
    // The close button stands for the dialog here: it is found as long as the dialog is open.
    EXPECT_TRUE(item(QStringLiteral("pairClose")));

    // Then the keys: the success page, the dialog closes, the server stops.
    PhoneAnswer added = phoneSends(port, formPost(server, kServers));
    EXPECT_EQ(added.status, 200);
    EXPECT_TRUE(added.page.contains(QStringLiteral("Готово! Подписка добавлена, смотрите на экран телевизора.")));
    ASSERT_TRUE(waitFor([&] { return !item(QStringLiteral("pairClose")); }));
    EXPECT_EQ(controller()->servers().size(), 2);
    // The whole pasted text becomes the source, both lines of it, less the newline at the end.
    EXPECT_EQ(controller()->source(), kServers.trimmed());
    // The dialog can be gone before the server has stopped, so the connection below waits for
    // this.
    ASSERT_TRUE(waitFor([&] { return !pairing()->property("running").toBool(); }));
    EXPECT_EQ(phoneSends(port, "GET / HTTP/1.1\r\n\r\n").status, 0);  // nobody listens any more
}

TEST_F(Settings, ThePhoneButtonOfTheAddSheetClosesTheSheetOnceAKeyArrived) {
    open({{"pingOnStart", false}, {"autoUpdate", false}});
    QMetaObject::invokeMethod(ui, "showAddSheet");
    // Waits for the sheet to finish opening, so that the button is in its final place when
    // clicked.
    ASSERT_TRUE(waitOpened(QStringLiteral("addSheet")));
    click(QStringLiteral("addSheetQrButton"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("pairQr")) != nullptr; }));
    ASSERT_NE(pairing(), nullptr);
    auto* server = pairing()->server();
    ASSERT_NE(server, nullptr);
    resize(800, 1200);
    shot(QStringLiteral("narrow_pair_dialog"));
    EXPECT_TRUE(phoneSends(server->port(), formPost(server, kServers)).page.contains(QStringLiteral("Готово!")));
    // One key closes both: the pairing dialog and the add sheet it was opened from.
    ASSERT_TRUE(waitFor([&] { return !item(QStringLiteral("pairClose")) && !item(QStringLiteral("addSheetField")); }));
    EXPECT_EQ(controller()->servers().size(), 2);

    // The phone buttons belong to wide windows.
    QMetaObject::invokeMethod(ui, "showAddSheet");
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("addSheetField")) != nullptr; }));
    // The window is still 800 wide from the resize above, so the sheet opens without the phone
    // button.
    EXPECT_FALSE(item(QStringLiteral("addSheetQrButton")));
}

TEST_F(Settings, WithoutANetworkAddressTheDialogSaysSoAndStartsNoServer) {
    // Loopback is the only address offered and SetUp's fixed choice is left out, so no address
    // remains to show. This has to come before the dialog opens.
    PairDialog::setInterfaces([] { return std::optional<QStringList>(QStringList{"127.0.0.1"}); });
    open({{"pingOnStart", false}, {"autoUpdate", false}});
    click(QStringLiteral("emptyQrButton"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("pairNoAddress")) != nullptr; }));
    EXPECT_FALSE(item(QStringLiteral("pairQr")));
    ASSERT_NE(pairing(), nullptr);
    // Either is fine: no server object at all, or one that does not listen.
    EXPECT_TRUE(!pairing()->server() || !pairing()->server()->listening());
    shot(QStringLiteral("wide_pair_dialog_no_address"));
    QTest::keyClick(window, Qt::Key_Return);  // "Закрыть" has the focus
    ASSERT_TRUE(waitFor([&] { return !item(QStringLiteral("pairClose")); }));
    EXPECT_TRUE(waitFor([&] { return !pairing()->property("running").toBool(); }));
}

}  // namespace

namespace {

TEST_F(Settings, TheFullTunnelSwitchSaysWhyItStaysOffOrMovesTheConnectionAndHomeShowsTheProtection) {
    // The cached servers give the power button something to connect to without adding a source
    // first.
    openSettings({{"cache", kServers}, {"pingOnStart", false}, {"autoUpdate", false}});
    const QString subtitle = QStringLiteral("Защита от утечек: без VPN интернет блокируется. Нужны права администратора");
    ASSERT_TRUE(row(QStringLiteral("fullTunnelRow")));
    EXPECT_EQ(text(QStringLiteral("fullTunnelRowTitle")), QStringLiteral("Весь трафик через VPN"));
    EXPECT_EQ(text(QStringLiteral("fullTunnelRowSubtitle")), subtitle);
    EXPECT_FALSE(item(QStringLiteral("fullTunnelRowSwitch"))->property("checked").toBool());  // off by default

    // Where it cannot run, switching it on says why and the switch stays off.
    const QString refusal = QStringLiteral("Нужны права администратора: запустите Talvora-VPN от имени администратора");
    // While this is set, the bridge refuses the full tunnel with this text, and the row shows it
    // in place of its usual subtitle.
    bridge->tunnelRefusal = refusal;
    tap(QStringLiteral("fullTunnelRow"));
    ASSERT_TRUE(waitFor([&] { return text(QStringLiteral("fullTunnelRowSubtitle")) == refusal; }));
    EXPECT_FALSE(item(QStringLiteral("fullTunnelRowSwitch"))->property("checked").toBool());
    EXPECT_FALSE(controller()->fullTunnel());

    bridge->tunnelRefusal.reset();
    tap(QStringLiteral("fullTunnelRow"));
    ASSERT_TRUE(waitFor([&] { return controller()->fullTunnel(); }));
    EXPECT_TRUE(item(QStringLiteral("fullTunnelRowSwitch"))->property("checked").toBool());
    EXPECT_EQ(text(QStringLiteral("fullTunnelRowSubtitle")), subtitle);
    // The choice has to reach the bridge and not just the controller's setting.
    EXPECT_TRUE(bridge->full);
    row(QStringLiteral("fullTunnelRow"));
    shot(QStringLiteral("wide_settings_full_tunnel"));

    // Home: the protection under the state while the tunnel carries the traffic.
    click(QStringLiteral("railItem_0"));
    // The switch alone is not enough: nothing is connected yet, so no protection may be claimed.
    EXPECT_FALSE(item(QStringLiteral("tunnelProtectedText")));
    click(QStringLiteral("powerButton"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("tunnelProtectedText")) != nullptr; }));
    EXPECT_EQ(text(QStringLiteral("tunnelProtectedText")), QStringLiteral("Весь трафик защищён"));
    EXPECT_FALSE(item(QStringLiteral("blockedPanel")));
    shot(QStringLiteral("wide_home_full_tunnel"));

    // Protection without a session: the network is blocked, and the two ways out are shown.
    WinStatus blocked = WinStatus::of(QStringLiteral("CONNECTING"));
    blocked.blocked = true;
    // Reports the status as the platform side would, without any click in the window.
    bridge->listener(blocked);
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("blockedText")) != nullptr; }));
    EXPECT_EQ(text(QStringLiteral("blockedText")), QStringLiteral("Интернет заблокирован защитой от утечек"));
    EXPECT_EQ(text(QStringLiteral("releaseProtectionButton")), QStringLiteral("Снять защиту"));
    EXPECT_EQ(text(QStringLiteral("blockedConnectButton")), QStringLiteral("Подключить"));
    EXPECT_FALSE(item(QStringLiteral("tunnelProtectedText")));
    // The report said CONNECTING, yet the controller has to settle on off: blocked means
    // protection without a session.
    ASSERT_TRUE(waitFor([&] { return controller()->state() == VpnState::off; }, 10000));
    shot(QStringLiteral("wide_home_blocked"));
    resize(800, 1200);
    shot(QStringLiteral("narrow_home_blocked"));
    // A remote's arrows alone reach the way out, and OK takes it.
    ASSERT_TRUE(pressUntilFocused(Qt::Key_Down, QStringLiteral("releaseProtectionButton"), 30)) << focused().toStdString();
    QTest::keyClick(window, Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return !item(QStringLiteral("blockedPanel")); }));
    // One press, one release. A second call would mean the key was handled twice.
    EXPECT_EQ(bridge->releases, 1);

    // Connecting from the blocked state.
    bridge->listener(blocked);
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("blockedConnectButton")) != nullptr; }));
    click(QStringLiteral("blockedConnectButton"));
    ASSERT_TRUE(waitFor([&] { return item(QStringLiteral("tunnelProtectedText")) != nullptr; }));
    EXPECT_FALSE(item(QStringLiteral("blockedPanel")));
    shot(QStringLiteral("narrow_home_full_tunnel"));
    click(QStringLiteral("barItem_2"));
    row(QStringLiteral("fullTunnelRow"));
    shot(QStringLiteral("narrow_settings_full_tunnel"));

    // Switching it off while connected reconnects through the app's own bridge.
    bridge->calls.clear();
    tap(QStringLiteral("fullTunnelRow"));
    // The state may still be on from the old session right after the tap; waiting for busy to end
    // as well makes sure the reconnect is over.
    ASSERT_TRUE(waitFor([&] { return !controller()->fullTunnel() && controller()->state() == VpnState::on && !controller()->busy(); }, 10000));
    EXPECT_FALSE(bridge->full);
    // Exactly one stop and one start, in this order; other calls of the bridge are filtered out.
    EXPECT_EQ(bridge->calls.filter(QStringLiteral("Vless")), (QStringList{"stopVless", "startVless"}));
    QFile prefs(prefsPath());
    ASSERT_TRUE(prefs.open(QIODevice::ReadOnly));
    // Compared as a JSON value because a missing key gives undefined, which is not equal to false:
    // the setting has to be written out.
    EXPECT_EQ(QJsonDocument::fromJson(prefs.readAll()).object().value(QStringLiteral("fullTunnel")), QJsonValue(false));

    // The keyboard alone reaches the switch like every other row, and Return flips it.
    ASSERT_TRUE(pressUntilFocused(Qt::Key_Tab, QStringLiteral("fullTunnelRow"), 60)) << focused().toStdString();
    QTest::keyClick(window, Qt::Key_Return);
    // Flipping it back by keyboard reconnects once more, so the same three conditions are awaited.
    EXPECT_TRUE(waitFor([&] { return controller()->fullTunnel() && controller()->state() == VpnState::on && !controller()->busy(); }, 10000));
}

}  // namespace
