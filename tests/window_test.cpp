// Opens the real main window (offscreen or under Xvfb), checks it and saves a screenshot.
#include "main/talvora_app.h"
#include "tests/support/fake_bridge.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Runs before the window-close test, which asks the application to quit.
TEST(MainWindow, AnExitFromElsewhereStillStopsTheCoreFirst) {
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
}

TEST(MainWindow, OpensTitledInTheDarkThemeAndSavesAScreenshot) {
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
}

}  // namespace
