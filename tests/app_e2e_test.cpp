// The installed app as a person uses it, on a virtual X display: the real talvora_app from the
// build's install folder with empty user data, driven by real pointer and keyboard input
// (xdotool). The app is asked only where its named items are and what they show (its read-only
// probe); everything it does it does because of a click or a key. Subscription, flag images and
// the V2Ray server are on loopback; every other outside address of the build points at loopback.
#include "support/loopback_settings.h"
#include "support/loopback_v2ray.h"
#include "support/standin_env.h"
#include "support/test_http_server.h"
#include "support/x11_close.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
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
#include <gtest/gtest.h>

using test_support::ProxyValues;
using test_support::VmessServer;
using test_support::WebServer;

namespace {

bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QTest::qWait(25);
    }
    return true;
}

// What the probe says about one item.
struct Seen {
    bool found = false;
    QRectF rect;
    bool enabled = false;
    bool focus = false;
    QString text;
    QPoint centre() const { return rect.center().toPoint(); }
};

// The app under test: its process, its probe, and the person's hands (xdotool).
class App {
public:
    explicit App(const QProcessEnvironment& env) {
        process_.setProcessEnvironment(env);
        process_.setProgram(QStringLiteral(TALVORA_DIST_DIR "/talvora_app"));
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { out_ += process_.readAllStandardOutput(); });
        QObject::connect(&process_, &QProcess::readyReadStandardError, [this] { err_ += process_.readAllStandardError(); });
        process_.start();
    }
    ~App() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    QProcess& process() { return process_; }
    QString log() const { return QString::fromUtf8(out_ + err_).right(6000); }

    Seen find(const QString& path) {
        const QJsonObject a = ask("find " + path.toUtf8());
        Seen s;
        s.found = a.value(QStringLiteral("found")).toBool();
        s.rect = QRectF(a.value(QStringLiteral("x")).toDouble(), a.value(QStringLiteral("y")).toDouble(),
                        a.value(QStringLiteral("w")).toDouble(), a.value(QStringLiteral("h")).toDouble());
        s.enabled = a.value(QStringLiteral("enabled")).toBool();
        s.focus = a.value(QStringLiteral("focus")).toBool();
        s.text = a.value(QStringLiteral("text")).toString();
        return s;
    }
    QString prop(const QString& path, const QString& name) {
        return ask("prop " + path.toUtf8() + ' ' + name.toUtf8()).value(QStringLiteral("value")).toString();
    }
    bool shows(const QString& path) { return find(path).found; }
    QString text(const QString& path) { return find(path).text; }

    // Waits for the item to be shown and to stay where it is (a sheet or a page has stopped moving).
    Seen settled(const QString& path, int ms = 15000) {
        Seen last;
        int still = 0;
        waitUntil(
            [&] {
                const Seen now = find(path);
                still = now.found && now.rect == last.rect ? still + 1 : 0;
                last = now;
                return still >= 3;
            },
            ms);
        return still >= 3 ? last : Seen{};
    }

    // A person's click in the middle of the item.
    bool click(const QString& path) {
        const Seen s = settled(path);
        if (!s.found) return false;
        const QPoint p = s.centre();
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(p.x()), QString::number(p.y()),
                 QStringLiteral("click"), QStringLiteral("1")});
        QTest::qWait(150);
        return true;
    }
    void type(const QString& text) {
        xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
        QTest::qWait(150);
    }

    // The close button of the window's frame: the window manager's request to close (WM_DELETE_WINDOW).
    bool askToClose() {
        QProcess search;
        search.start(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                 QStringLiteral("--name"), QStringLiteral("^Talvora-VPN$")});
        search.waitForFinished(10000);
        const QList<QByteArray> ids = search.readAllStandardOutput().trimmed().split('\n');
        if (ids.size() != 1 || ids[0].isEmpty()) return false;
        return test_support::askX11WindowToClose(ids[0].toULong());
    }

private:
    QJsonObject ask(const QByteArray& request) {
        process_.write(request + '\n');
        QJsonObject answer;
        waitUntil(
            [&] {
                const qsizetype at = out_.indexOf("probe: ");
                const qsizetype end = at < 0 ? -1 : out_.indexOf('\n', at);
                if (end < 0) return process_.state() == QProcess::NotRunning;
                answer = QJsonDocument::fromJson(out_.mid(at + 7, end - at - 7)).object();
                out_.remove(at, end - at + 1);
                return true;
            },
            10000);
        return answer;
    }
    static void xdotool(const QStringList& args) {
        QProcess x;
        x.start(QStringLiteral("xdotool"), args);
        x.waitForFinished(15000);
    }
    QProcess process_;
    QByteArray out_, err_;
};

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

void screenshot(const QString& name) {
    QTest::qWait(700);  // the last change is drawn and its 300 ms animation over
    const QString dir = QStringLiteral(TALVORA_BUILD_DIR "/screenshots");
    QDir().mkpath(dir);
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QStringLiteral("/app_e2e_") + name + QStringLiteral(".png"));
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

TEST(InstalledApp, APersonAddsASubscriptionPingsConnectsAndClosesTheWindow) {
    if (QGuiApplication::platformName() != QStringLiteral("xcb") ||
        QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs an X display (xvfb-run) and xdotool";

    test_support::StandinEnv standins;  // STANDIN_ROOT and APPDATA of this test and of the app
    QTemporaryDir user;                 // the app's home: nothing stored yet
    for (const char* d : {"home", "config", "data", "cache", "state", "runtime"}) QDir(user.path()).mkpath(d);
    QFile::setPermissions(user.filePath(QStringLiteral("runtime")), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                          QFileDevice::ExeOwner);

    // The user's own proxy, which the app must put back.
    test_support::writeProxy(test_support::corporateProxy());

    WebServer web;
    VmessServer server(standins.path(), web.port());
    ASSERT_TRUE(test_support::waitForPort(server.port, server.process)) << server.process.readAll().toStdString();

    TestHttpServer http;  // the provider's subscription and the flag images
    const QByteArray list = (server.link(QStringLiteral("🇳🇱 Амстердам")) + u'\n' +
                             server.link(QStringLiteral("🇩🇪 Франкфурт")) + u'\n')
                                .toUtf8()
                                .toBase64();
    http.on("/sub/e2e", {200,
                         {{"Content-Type", "text/plain"},
                          {"profile-title", "Loopback VPN"},
                          {"subscription-userinfo", "upload=1073741824; download=1073741824; total=10737418240; expire=0"}},
                         list,
                         0});
    http.on("/w80/nl.png", {200, {{"Content-Type", "image/png"}}, flagPng(QColor(0xAE1C28), QColor(0x21468B)), 0});
    http.on("/w80/de.png", {200, {{"Content-Type", "image/png"}}, flagPng(Qt::black, QColor(0xFFCE00)), 0});

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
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
    // Every outside address of the build on loopback; the delay test goes through the core to the
    // V2Ray server, whose only way out is the loopback web server.
    test_support::useLoopbackSettings(env, http.url(QString()));
    env.insert(QStringLiteral("TALVORA_SETTING_SUB_PATH_PREFIX"), QStringLiteral("/sub/"));  // the mirrors race too
    env.remove(QStringLiteral("QT_QUICK_CONTROLS_STYLE"));

    App app(env);
    ASSERT_TRUE(app.process().waitForStarted(30000)) << app.process().errorString().toStdString();

    // First start: nothing stored, the invitation to add.
    ASSERT_TRUE(app.settled(QStringLiteral("powerButton"), 30000).found) << app.log().toStdString();
    EXPECT_EQ(app.text(QStringLiteral("addHint")), QStringLiteral("Добавьте подписку или ключ"));
    screenshot(QStringLiteral("1_first_start"));

    // The add sheet: type the subscription address and add it.
    ASSERT_TRUE(app.click(QStringLiteral("emptyAddButton")));
    ASSERT_TRUE(app.settled(QStringLiteral("addSheetField")).found) << app.log().toStdString();
    EXPECT_EQ(app.text(QStringLiteral("addSheetField")), QString());
    ASSERT_TRUE(app.click(QStringLiteral("addSheetField")));
    const QString url = http.url(QStringLiteral("/sub/e2e"));
    app.type(url);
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

}  // namespace
