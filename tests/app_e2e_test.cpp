// The installed app as a person uses it, on a virtual X display: the real talvora_app from the
// build's install folder with empty user data, driven by real pointer and keyboard input
// (xdotool). The app is asked only where its named items are and what they show (its read-only
// probe); everything it does it does because of a click or a key. Subscription, flag images and
// the V2Ray server are on loopback; every other outside address of the build points at loopback.
#include "build_settings_values.h"
#include "support/loopback_settings.h"
#include "support/loopback_v2ray.h"
#include "support/standin_env.h"
#include "support/test_http_server.h"
#include "support/x11_close.h"
#include "tests/support/app_driver.h"
#include "tests/support/wait_until.h"

#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>
#include <cmath>
#include <gtest/gtest.h>

using test_support::ProxyValues;
using test_support::VmessServer;
using test_support::WebServer;
using test_support::App;
using test_support::Focus;
using test_support::Seen;

namespace {

using test_support::waitUntil;

QByteArray flagPng(QColor top, QColor bottom) {
    QImage img(80, 54, QImage::Format_RGB32);
    img.fill(top);
    for (int y = 27; y < 54; ++y)
        for (int x = 0; x < 80; ++x) img.setPixelColor(x, y, bottom);
    QByteArray out;
    QBuffer buf(&out);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
    return out;
}

// The display, or only `area` of it.
void screenshot(const QString& name, QRect area = {}) {
    QTest::qWait(700);  // the last change is drawn and its 300 ms animation over
    const QString dir = QStringLiteral(TALVORA_BUILD_DIR "/screenshots");
    QDir().mkpath(dir);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = area.isValid() ? screen->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                                        : screen->grabWindow(0);
    shot.save(dir + QStringLiteral("/app_e2e_") + name + QStringLiteral(".png"));
}

QString getThroughCore(const QString& url) {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 29809));
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(10000);
    QNetworkReply* reply = manager.get(request);
    waitUntil([&] { return reply->isFinished(); }, 15000);
    const QString out = reply->error() == QNetworkReply::NoError ? QString::fromUtf8(reply->readAll())
                                                                 : QStringLiteral("error: ") + reply->errorString();
    delete reply;
    return out;
}

bool portOpen(quint16 port) {
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(300);
}

bool haveDisplayAndHands() {
    return QGuiApplication::platformName() == QStringLiteral("xcb") &&
           !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty();
}

// Everything around one run of the app, all on loopback: the stand-ins' machine state with the
// user's own proxy set, an empty home for the app, the V2Ray server and the provider's HTTP server
// with the subscription (one server per name) and the flag images.
struct World {
    test_support::StandinEnv standins;  // STANDIN_ROOT and APPDATA of this test and of the app
    QTemporaryDir user;                 // the app's home: nothing stored yet
    WebServer web;
    VmessServer server{standins.path(), web.port()};
    TestHttpServer http;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    explicit World(const QStringList& names) {
        for (const char* d : {"home", "config", "data", "cache", "state", "runtime"}) QDir(user.path()).mkpath(d);
        QFile::setPermissions(user.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The user's own proxy, which the app must put back.
        test_support::writeProxy(test_support::corporateProxy());

        QString list;
        for (const QString& name : names) list += server.link(name) + u'\n';
        http.on("/sub/e2e", {200,
                             {{"Content-Type", "text/plain"},
                              {"profile-title", "Loopback VPN"},
                              {"subscription-userinfo",
                               "upload=1073741824; download=1073741824; total=10737418240; expire=0"}},
                             list.toUtf8().toBase64(),
                             0});
        http.on("/w80/nl.png", {200, {{"Content-Type", "image/png"}}, flagPng(QColor(0xAE1C28), QColor(0x21468B)), 0});
        http.on("/w80/de.png", {200, {{"Content-Type", "image/png"}}, flagPng(Qt::black, QColor(0xFFCE00)), 0});
        http.on("/w80/fi.png", {200, {{"Content-Type", "image/png"}}, flagPng(Qt::white, QColor(0x002F6C)), 0});
        http.on("/w80/se.png", {200, {{"Content-Type", "image/png"}}, flagPng(QColor(0x006AA7), QColor(0xFECC00)), 0});
        http.on("/w80/pl.png", {200, {{"Content-Type", "image/png"}}, flagPng(Qt::white, QColor(0xDC143C)), 0});

        const std::pair<const char*, QString> vars[] = {
            {"HOME", user.filePath(QStringLiteral("home"))},
            {"XDG_CONFIG_HOME", user.filePath(QStringLiteral("config"))},
            {"XDG_DATA_HOME", user.filePath(QStringLiteral("data"))},
            {"XDG_CACHE_HOME", user.filePath(QStringLiteral("cache"))},
            {"XDG_STATE_HOME", user.filePath(QStringLiteral("state"))},
            {"XDG_RUNTIME_DIR", user.filePath(QStringLiteral("runtime"))},
            {"QT_QPA_PLATFORM", QStringLiteral("xcb")},
            {"TALVORA_UI_PROBE", QStringLiteral("1")},
        };
        for (const auto& [name, value] : vars) env.insert(QString::fromLatin1(name), value);
        // Every outside address of the build on loopback; the delay test goes through the core to
        // the V2Ray server, whose only way out is the loopback web server.
        test_support::useLoopbackSettings(env, http.url(QString()));
        env.insert(QStringLiteral("TALVORA_SETTING_SUB_PATH_PREFIX"), QStringLiteral("/sub/"));  // the mirrors race too
        // Trust settings in the environment: the shipped program must not take them.
        env.insert(QStringLiteral("TALVORA_SETTING_UPDATE_PUBLISHERS"), QString(64, QLatin1Char('a')));
        env.insert(QStringLiteral("TALVORA_SETTING_UPDATE_CA_FILE"), user.filePath(QStringLiteral("planted-ca.pem")));
        env.insert(QStringLiteral("TALVORA_SETTING_UPDATE_BASES"), http.url(QString()));
        env.remove(QStringLiteral("QT_QUICK_CONTROLS_STYLE"));
    }
    QString subscription() const { return http.url(QStringLiteral("/sub/e2e")); }
};

TEST(InstalledApp, APersonAddsASubscriptionPingsConnectsAndClosesTheWindow) {
    if (!haveDisplayAndHands()) GTEST_SKIP() << "needs an X display (xvfb-run) and xdotool";

    World world({QStringLiteral("🇳🇱 Амстердам"), QStringLiteral("🇩🇪 Франкфурт")});
    VmessServer& server = world.server;
    TestHttpServer& http = world.http;
    const QProcessEnvironment& env = world.env;
    ASSERT_TRUE(test_support::waitForPort(server.port, server.process)) << server.process.readAll().toStdString();

    App app(env);
    ASSERT_TRUE(app.process().waitForStarted(30000)) << app.process().errorString().toStdString();

    // First start: nothing stored, the invitation to add.
    ASSERT_TRUE(app.settled(QStringLiteral("powerButton"), 30000).found) << app.log().toStdString();
    // The trust settings are the build's, whatever the environment says.
    const QJsonObject trust = app.trust();
    const auto list = [](const char* text) { return QString::fromUtf8(text).split(u',', Qt::SkipEmptyParts); };
    EXPECT_EQ(trust.value(QStringLiteral("publishers")).toVariant().toStringList(), list(TALVORA_BUILD_UPDATE_PUBLISHERS));
    EXPECT_EQ(trust.value(QStringLiteral("caFile")).toString(), QStringLiteral(TALVORA_BUILD_UPDATE_CA_FILE));
    EXPECT_EQ(trust.value(QStringLiteral("bases")).toVariant().toStringList(), list(TALVORA_BUILD_UPDATE_BASES));
    EXPECT_NE(trust.value(QStringLiteral("bases")).toVariant().toStringList(), QStringList{http.url(QString())});
    EXPECT_EQ(app.text(QStringLiteral("addHint")), QStringLiteral("Добавьте подписку или ключ"));
    screenshot(QStringLiteral("1_first_start"));

    // The add sheet: type the subscription address and add it.
    ASSERT_TRUE(app.click(QStringLiteral("emptyAddButton")));
    ASSERT_TRUE(app.settled(QStringLiteral("addSheetField")).found) << app.log().toStdString();
    EXPECT_EQ(app.text(QStringLiteral("addSheetField")), QString());
    ASSERT_TRUE(app.click(QStringLiteral("addSheetField")));
    ASSERT_TRUE(waitUntil([&] { return app.find(QStringLiteral("addSheetField")).focus; }, 20000));
    const QString url = http.url(QStringLiteral("/sub/e2e"));
    app.type(url);
    waitUntil([&] { return app.text(QStringLiteral("addSheetField")) == url; }, 20000);
    EXPECT_EQ(app.text(QStringLiteral("addSheetField")), url);
    screenshot(QStringLiteral("2_add_sheet"));
    ASSERT_TRUE(app.click(QStringLiteral("addSheetSubmit")));
    const bool closed = waitUntil([&] { return !app.shows(QStringLiteral("addSheetField")); }, 20000);
    screenshot(QStringLiteral("3_added"));
    ASSERT_TRUE(closed) << app.text(QStringLiteral("addSheetError")).toStdString() << "\n" << app.log().toStdString();

    // The servers appear: beside Home in the provider's card, and on the Servers tab.
    ASSERT_TRUE(waitUntil([&] { return app.shows(QStringLiteral("cardTile_1")); }, 10000)) << app.log().toStdString();
    EXPECT_EQ(app.text(QStringLiteral("providerTitle")), QStringLiteral("Loopback VPN"));
    EXPECT_EQ(app.text(QStringLiteral("selectedName")), QStringLiteral("Амстердам"));
    ASSERT_TRUE(app.click(QStringLiteral("railItem_1")));
    ASSERT_TRUE(app.settled(QStringLiteral("serverTile_1")).found);
    EXPECT_EQ(app.prop(QStringLiteral("serverTile_0"), QStringLiteral("name")), QStringLiteral("Амстердам"));
    EXPECT_EQ(app.prop(QStringLiteral("serverTile_1"), QStringLiteral("name")), QStringLiteral("Франкфурт"));
    EXPECT_TRUE(waitUntil([&] { return app.shows(QStringLiteral("serverTile_1/flagImage")); }, 10000));

    // Ping them: each tile shows a latency in milliseconds.
    ASSERT_TRUE(app.click(QStringLiteral("pingButton")));
    const auto measured = [&](int row) {
        return app.text(QStringLiteral("serverTile_%1/latency").arg(row)).endsWith(QStringLiteral(" мс"));
    };
    EXPECT_TRUE(waitUntil([&] { return measured(0) && measured(1); }, 20000))
        << app.text(QStringLiteral("serverTile_0/latency")).toStdString() << " / "
        << app.text(QStringLiteral("serverTile_1/latency")).toStdString();
    screenshot(QStringLiteral("4_servers_pinged"));

    // Connect from Home with the power button.
    ASSERT_TRUE(app.click(QStringLiteral("railItem_0")));
    ASSERT_TRUE(app.click(QStringLiteral("powerButton")));
    const bool on = waitUntil([&] { return app.text(QStringLiteral("stateText")) == QStringLiteral("Talvora-VPN работает"); },
                              30000);
    screenshot(QStringLiteral("5_connected"));
    ASSERT_TRUE(on) << app.text(QStringLiteral("stateText")).toStdString() << " "
                    << app.text(QStringLiteral("errorText")).toStdString() << "\n"
                    << app.log().toStdString();
    EXPECT_EQ(test_support::readProxy().server, standin::hive::Value::sz("127.0.0.1:29809"));
    EXPECT_EQ(getThroughCore(QStringLiteral("http://e2e.talvora.invalid/through")), QStringLiteral("talvora-e2e"));

    // Closing the window stops the core and puts the user's proxy back before the process ends.
    ASSERT_TRUE(app.askToClose());
    ASSERT_TRUE(waitUntil([&] { return app.process().state() == QProcess::NotRunning; }, 20000))
        << app.log().toStdString();
    EXPECT_EQ(app.process().exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.process().exitCode(), 0) << app.log().toStdString();
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_FALSE(portOpen(29808));
    EXPECT_FALSE(portOpen(29809));
}


// Whether the focus frame the probe reports is on the screen: most of the points along the middle
// of its 3-pixel line are white in a grab of the display (a popup that has just closed may take a
// moment to fade, so the screen is looked at again for up to two seconds).
bool frameDrawn(const Focus& f, QString* why) {
    const QRectF r = f.frameRect;
    const qreal radius = std::min(f.frameRadius, std::min(r.width(), r.height()) / 2);
    QList<QPointF> points;
    // The straight parts of the four sides (a pill has only two, a circle none).
    const qreal from = radius + 2;
    for (qreal x = r.left() + from; x < r.right() - from; x += 3)
        points << QPointF(x, r.top() + 1.5) << QPointF(x, r.bottom() - 1.5);
    for (qreal y = r.top() + from; y < r.bottom() - from; y += 3)
        points << QPointF(r.left() + 1.5, y) << QPointF(r.right() - 1.5, y);
    if (points.size() < 8) {  // a circle: points around it
        const qreal around = std::min(r.width(), r.height()) / 2 - 1.5;
        for (int i = 0; i < 24; ++i)
            points << r.center() + around * QPointF(std::cos(i * M_PI / 12), std::sin(i * M_PI / 12));
    }
    int white = 0;
    const bool drawn = waitUntil(
        [&] {
            const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            white = 0;
            for (const QPointF& p : points) {
                const QColor c = screen.pixelColor(int(p.x()), int(p.y()));
                if (c.red() >= 225 && c.green() >= 225 && c.blue() >= 225) ++white;
            }
            return white * 10 >= int(points.size()) * 9;
        },
        2000);
    if (!drawn && why) *why = QStringLiteral("%1 of %2 points of the frame are white").arg(white).arg(points.size());
    return drawn;
}

// A person at the keyboard, or with a TV remote: real key presses only, never the pointer. Every
// press that moves the focus must leave it on a control whose frame is visible, as the probe
// reports it and as a grab of the screen shows it.
class KeyboardPerson {
public:
    KeyboardPerson(App& app, QString layout, bool arrowsOnly) : app_(app), layout_(std::move(layout)), arrowsOnly_(arrowsOnly) {}

    // A key that moves the focus (Tab, Shift+Tab or an arrow).
    Focus move(const QString& key) {
        EXPECT_FALSE(arrowsOnly_ && key.contains(QStringLiteral("Tab"))) << "the arrows-only path pressed " << key.toStdString();
        const QString before = app_.focus().name;
        app_.key(key);
        ++presses_;
        // The key reaches the app through the display server, the probe's answer through its standard
        // input: on a loaded machine the first answer can still name the control the key left. A press
        // that moves nothing (an edge) is let through once the wait ends.
        waitUntil([&] { return app_.focus().name != before; }, 2000);
        const Focus f = settledFocus(key);
        trail_ << key + QStringLiteral("→") + f.name;
        return f;
    }
    // A key that acts (Return, Escape, Space): the focus is checked once the app has answered.
    void act(const QString& key) {
        app_.key(key);
        QTest::qWait(150);
    }
    // The focus once its frame has faded in, checked on the probe's word and on the screen.
    Focus settledFocus(const QString& after) {
        Focus f;
        waitUntil(
            [&] {
                f = app_.focus();
                return f.found && f.frame;
            },
            3000);
        EXPECT_TRUE(f.found) << "after " << after.toStdString() << " nothing has the focus";
        EXPECT_TRUE(f.frame) << "after " << after.toStdString() << " the focus is on " << f.name.toStdString()
                             << ", which shows no frame";
        QString why;
        if (f.frame) {
            EXPECT_TRUE(frameDrawn(f, &why)) << "the frame of " << f.name.toStdString() << ": " << why.toStdString();
        }
        return f;
    }
    // Presses `key` until the focus is on `target` (an objectName), at most `most` times.
    bool reachWith(const QString& key, const QString& target, int most) {
        Focus f = app_.focus();
        for (int i = 0; i < most && f.name != target; ++i) f = move(key);
        return f.name == target;
    }
    // Moves up or down a column (arrows, or Tab and Shift+Tab) until the focus is on `target`.
    bool reachInColumn(const QString& target, int most = 16) {
        for (int i = 0; i < most; ++i) {
            const Focus f = app_.focus();
            if (f.name == target) return true;
            const Seen t = app_.find(target);
            const bool below = !t.found || t.rect.center().y() > f.rect.center().y();
            move(arrowsOnly_ ? (below ? QStringLiteral("Down") : QStringLiteral("Up"))
                             : (below ? QStringLiteral("Tab") : QStringLiteral("shift+Tab")));
        }
        return app_.focus().name == target;
    }
    // Onto a destination of the rail or the bottom bar: to the bar (arrows) or the rail (Shift+Tab
    // from the content), then along it.
    bool reachDestination(int index) {
        const QString prefix = layout_ == QStringLiteral("wide") ? QStringLiteral("railItem_") : QStringLiteral("barItem_");
        const QString target = prefix + QString::number(index);
        for (int i = 0; i < 24 && !app_.focus().name.startsWith(prefix); ++i)
            move(arrowsOnly_ ? (prefix == QStringLiteral("barItem_") ? QStringLiteral("Down") : QStringLiteral("Left"))
                             : QStringLiteral("shift+Tab"));
        for (int i = 0; i < 4; ++i) {
            const Focus f = app_.focus();
            if (f.name == target) return true;
            if (!f.name.startsWith(prefix)) return false;
            const int at = f.name.mid(prefix.size()).toInt();
            const bool alongX = prefix == QStringLiteral("barItem_");
            move(at < index ? (alongX ? QStringLiteral("Right") : QStringLiteral("Down"))
                            : (alongX ? QStringLiteral("Left") : QStringLiteral("Up")));
        }
        return app_.focus().name == target;
    }
    // The app's window only.
    void shot(const QString& step) {
        screenshot(QStringLiteral("keys_%1_%2").arg(layout_, step), app_.find(QStringLiteral("shell")).rect.toRect());
    }
    int presses() const { return presses_; }
    // The last presses and where each left the focus, for a failure's message.
    std::string trail() const { return trail_.mid(std::max<qsizetype>(0, trail_.size() - 12)).join(QStringLiteral(", ")).toStdString(); }

private:
    App& app_;
    QString layout_;
    bool arrowsOnly_;
    int presses_ = 0;
    QStringList trail_;
};

// From the first start to a disconnect with the keyboard alone: add the subscription through the
// add sheet, pick the third server on the Servers tab, connect, open the diagnostics report in
// Settings and copy it, close it with Escape, go back Home with Escape and disconnect.
void keyboardOnlyPath(const QString& layout, bool arrowsOnly) {
    World world({QStringLiteral("🇳🇱 Амстердам"), QStringLiteral("🇩🇪 Франкфурт"), QStringLiteral("🇫🇮 Хельсинки"),
                 QStringLiteral("🇸🇪 Стокгольм"), QStringLiteral("🇵🇱 Варшава")});
    ASSERT_TRUE(test_support::waitForPort(world.server.port, world.server.process))
        << world.server.process.readAll().toStdString();
    App app(world.env);
    ASSERT_TRUE(app.process().waitForStarted(30000)) << app.process().errorString().toStdString();
    ASSERT_TRUE(app.settled(QStringLiteral("powerButton"), 30000).found) << app.log().toStdString();
    if (layout == QStringLiteral("narrow")) {
        ASSERT_TRUE(app.resizeWindow(480, 760));
        ASSERT_TRUE(app.settled(QStringLiteral("bottomBar")).found);
    }
    ASSERT_TRUE(app.takeKeyboard());
    KeyboardPerson person(app, layout, arrowsOnly);
    const QString next = arrowsOnly ? QStringLiteral("Down") : QStringLiteral("Tab");

    // The power button has the focus from the start.
    ASSERT_EQ(person.settledFocus(QStringLiteral("the start")).name, QStringLiteral("powerButton"));
    person.shot(QStringLiteral("1_start"));

    // The add sheet: its button, the field (focused when the sheet is up), the address, "Добавить".
    ASSERT_TRUE(person.reachWith(next, QStringLiteral("emptyAddButton"), 6)) << person.trail();
    person.shot(QStringLiteral("2_add_button"));
    person.act(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return app.focus().name == QStringLiteral("addSheetField"); }, 10000))
        << app.focus().name.toStdString();
    app.settled(QStringLiteral("addSheetField"));
    person.settledFocus(QStringLiteral("opening the add sheet"));
    app.type(world.subscription());
    waitUntil([&] { return app.text(QStringLiteral("addSheetField")) == world.subscription(); }, 20000);
    EXPECT_EQ(app.text(QStringLiteral("addSheetField")), world.subscription());
    person.shot(QStringLiteral("3_add_sheet_field"));
    ASSERT_TRUE(person.reachWith(next, QStringLiteral("addSheetSubmit"), 4)) << person.trail();
    person.shot(QStringLiteral("4_add_sheet_submit"));
    person.act(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return !app.shows(QStringLiteral("addSheetField")); }, 20000))
        << app.text(QStringLiteral("addSheetError")).toStdString() << "\n" << app.log().toStdString();
    ASSERT_TRUE(waitUntil([&] { return app.shows(QStringLiteral("cardTile_2")); }, 10000)) << app.log().toStdString();
    person.settledFocus(QStringLiteral("closing the add sheet"));  // back on the screen, and framed
    person.shot(QStringLiteral("5_added"));

    // The third server on the Servers tab.
    ASSERT_TRUE(person.reachDestination(1)) << person.trail();
    person.act(QStringLiteral("Return"));
    ASSERT_TRUE(app.settled(QStringLiteral("serverTile_2")).found);
    person.move(layout == QStringLiteral("wide") ? QStringLiteral("Right") : QStringLiteral("Up"));
    ASSERT_TRUE(person.reachInColumn(QStringLiteral("serverTile_2Button"))) << person.trail();
    EXPECT_EQ(app.prop(QStringLiteral("serverTile_2"), QStringLiteral("name")), QStringLiteral("Хельсинки"));
    EXPECT_EQ(app.prop(QStringLiteral("serverTile_2"), QStringLiteral("selected")), QStringLiteral("false"));
    person.shot(QStringLiteral("6_third_server"));
    person.act(QStringLiteral("Return"));
    EXPECT_TRUE(waitUntil([&] { return app.prop(QStringLiteral("serverTile_2"), QStringLiteral("selected")) == QStringLiteral("true"); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return app.focus().name == QStringLiteral("serverTile_2Button"); }, 3000))
        << app.focus().name.toStdString();
    person.settledFocus(QStringLiteral("selecting the server"));

    // Back Home with Escape: the power button has the focus again; Return connects.
    person.act(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return app.shows(QStringLiteral("homeTab")) && app.focus().name == QStringLiteral("powerButton"); }, 5000))
        << app.focus().name.toStdString();
    EXPECT_EQ(app.text(QStringLiteral("selectedName")), QStringLiteral("Хельсинки"));
    person.settledFocus(QStringLiteral("going back Home"));
    person.act(QStringLiteral("Return"));
    const bool on = waitUntil([&] { return app.text(QStringLiteral("stateText")) == QStringLiteral("Talvora-VPN работает"); }, 30000);
    person.shot(QStringLiteral("7_connected"));
    ASSERT_TRUE(on) << app.text(QStringLiteral("stateText")).toStdString() << " " << app.text(QStringLiteral("errorText")).toStdString()
                    << "\n" << app.log().toStdString();
    EXPECT_EQ(test_support::readProxy().server, standin::hive::Value::sz("127.0.0.1:29809"));
    EXPECT_EQ(getThroughCore(QStringLiteral("http://e2e.talvora.invalid/through")), QStringLiteral("talvora-e2e"));

    // Settings, the diagnostics report, "Копировать".
    ASSERT_TRUE(person.reachDestination(2)) << person.trail();
    person.act(QStringLiteral("Return"));
    ASSERT_TRUE(app.settled(QStringLiteral("settingsTab")).found);
    person.move(layout == QStringLiteral("wide") ? QStringLiteral("Right") : QStringLiteral("Up"));
    ASSERT_TRUE(person.reachInColumn(QStringLiteral("diagRow"))) << person.trail();
    person.shot(QStringLiteral("8_settings_diag_row"));
    person.act(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return app.focus().name == QStringLiteral("diagCopy"); }, 10000)) << app.focus().name.toStdString();
    app.settled(QStringLiteral("diagCopy"));
    person.settledFocus(QStringLiteral("opening the report"));
    const QString report = app.text(QStringLiteral("diagReport"));
    EXPECT_TRUE(report.contains(QStringLiteral("Хельсинки"))) << report.toStdString();
    person.act(QStringLiteral("Return"));
    EXPECT_TRUE(waitUntil([&] { return app.text(QStringLiteral("toastText")) == QStringLiteral("Отчёт скопирован"); }, 5000));
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == report; }, 5000));
    // The message bar is drawn over the open sheet: its own colour where it stands.
    const Seen toast = app.find(QStringLiteral("toast"));
    ASSERT_TRUE(toast.found);
    QTest::qWait(300);
    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    EXPECT_EQ(screen.pixelColor(int(toast.rect.left()) + 6, int(toast.rect.center().y())), QColor(0x32, 0x3A, 0x34));
    person.shot(QStringLiteral("9_toast_over_report"));
    person.act(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return !app.shows(QStringLiteral("diagCopy")) && app.focus().name == QStringLiteral("diagRow"); }, 5000))
        << app.focus().name.toStdString();
    person.settledFocus(QStringLiteral("closing the report"));

    // Escape again: Home, where Return disconnects.
    person.act(QStringLiteral("Escape"));
    ASSERT_TRUE(waitUntil([&] { return app.shows(QStringLiteral("homeTab")) && app.focus().name == QStringLiteral("powerButton"); }, 5000))
        << app.focus().name.toStdString();
    person.act(QStringLiteral("Return"));
    EXPECT_TRUE(waitUntil([&] { return app.text(QStringLiteral("stateText")) == QStringLiteral("Отключено"); }, 20000))
        << app.text(QStringLiteral("stateText")).toStdString();
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    person.settledFocus(QStringLiteral("disconnecting"));
    person.shot(QStringLiteral("10_disconnected"));
    EXPECT_GT(person.presses(), 5);

    ASSERT_TRUE(app.askToClose());
    ASSERT_TRUE(waitUntil([&] { return app.process().state() == QProcess::NotRunning; }, 20000)) << app.log().toStdString();
    EXPECT_EQ(app.process().exitCode(), 0) << app.log().toStdString();
    // Not one QML warning, from the start to the end (they all name their .qml file).
    for (const QString& line : app.errors().split(u'\n'))
        EXPECT_FALSE(line.contains(QStringLiteral(".qml")) || line.contains(QStringLiteral("QML"))) << line.toStdString();
}

TEST(InstalledApp, TheKeyboardAloneReachesEverythingOnAWideWindow) {
    if (!haveDisplayAndHands()) GTEST_SKIP() << "needs an X display (xvfb-run) and xdotool";
    keyboardOnlyPath(QStringLiteral("wide"), false);
}

TEST(InstalledApp, TheArrowKeysAloneReachEverythingOnANarrowWindow) {
    if (!haveDisplayAndHands()) GTEST_SKIP() << "needs an X display (xvfb-run) and xdotool";
    keyboardOnlyPath(QStringLiteral("narrow"), true);
}

}  // namespace
