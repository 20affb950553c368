#pragma once
// Drives the real main window like a person: finds items by objectName, clicks, presses and
// types, and saves screenshots into the build tree's screenshots/ folder. The app's preferences
// live in a file of the test's own, so a test can close the app and open it again on them.
#include "main/talvora_app.h"
#include "tests/support/fake_bridge.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

class WindowDriver : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    FakeBridge* bridge = nullptr;
    std::unique_ptr<TalvoraApp> app;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;
    QObject* ui = nullptr;

    QString prefsPath() const { return tmp.path() + QStringLiteral("/prefs.json"); }

    // Writes the stored preferences and opens the window on them.
    void open(const QJsonObject& stored, QSize size = {1280, 720}) {
        QFile f(prefsPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QJsonDocument(stored).toJson());
        f.close();
        reopen(size);
    }
    // Opens the window on whatever the preferences now hold (after close(), a restart).
    void reopen(QSize size = {1280, 720}) {
        load();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        resize(size.width(), size.height());
    }
    // Makes the app and loads its window, and nothing more: no event has been handled yet.
    void load() {
        AppControllerOptions o;
        const QString prefs = prefsPath();
        o.kvOptions.platformStore = [prefs] { return std::make_unique<QSettings>(prefs, KV::jsonSettingsFormat()); };
        o.bridgeFactory = [this](VpnBridge::Listener l) {
            auto b = std::make_unique<FakeBridge>(std::move(l));
            bridge = b.get();
            return b;
        };
        app = std::make_unique<TalvoraApp>(o);
        engine = std::make_unique<QQmlApplicationEngine>();
        ASSERT_TRUE(app->show(*engine));
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        ASSERT_NE(window, nullptr);
        ui = item(QStringLiteral("shell"))->property("ui").value<QObject*>();
        ASSERT_NE(ui, nullptr);
    }
    void close() {
        engine.reset();
        // Whatever was still on its way to the screens arrives after they are gone, as in the app
        // when the window closes during a request.
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        app.reset();
        window = nullptr;
        ui = nullptr;
        QTest::qWait(50);
    }
    void TearDown() override { close(); }

    AppController* controller() const { return app->controller(); }

public:
    // Runs the event loop until `done` or the time is up.
    static bool waitFor(const std::function<bool()>& done, int ms = 5000) { return test_support::waitUntil(done, ms); }

protected:
    static void collect(QQuickItem* from, const QString& name, QList<QQuickItem*>& out) {
        if (from->objectName() == name) out << from;
        for (QQuickItem* child : from->childItems()) collect(child, name, out);
    }
    // Every item of the scene with this name, popups included.
    QList<QQuickItem*> items(const QString& name) const {
        QQuickItem* root = window->contentItem();
        while (root->parentItem()) root = root->parentItem();
        QList<QQuickItem*> out;
        collect(root, name, out);
        return out;
    }
    // The item with this name that is shown (itself and every item above it visible).
    QQuickItem* item(const QString& name) const {
        for (QQuickItem* i : items(name))
            if (i->isVisible()) return i;
        return nullptr;
    }
    // Waits until the sheet or dialog with this name has finished opening (its content is in
    // place), however long the machine's load makes its animation.
    bool waitOpened(const QString& name) {
        return waitFor(
            [&] {
                QQuickItem* shell = item(QStringLiteral("shell"));
                QObject* popup = shell ? shell->findChild<QObject*>(name) : window->findChild<QObject*>(name);
                return popup != nullptr && popup->property("opened").toBool();
            },
            20000);
    }
    // The name of the control that has the keyboard focus, or "".
    QString focused() const {
        QQuickItem* f = window->activeFocusItem();
        return f ? f->objectName() : QString();
    }
    // Presses `key` as a remote would, at most `presses` times, until the control named `name` has
    // the focus; whether it got there.
    bool pressUntilFocused(Qt::Key key, const QString& name, int presses) {
        for (int i = 0; i < presses && focused() != name; ++i) {
            QTest::keyClick(window, key);
            QTest::qWait(20);
        }
        return focused() == name;
    }
    QString text(const QString& name) const {
        QQuickItem* i = item(name);
        return i ? i->property("text").toString() : QStringLiteral("<%1 not shown>").arg(name);
    }
    QPoint centre(QQuickItem* i) const { return i->mapToScene(QPointF(i->width() / 2, i->height() / 2)).toPoint(); }
    void click(const QString& name) {
        QQuickItem* i = item(name);
        ASSERT_NE(i, nullptr) << name.toStdString();
        QTest::mouseClick(window, Qt::LeftButton, {}, centre(i));
        QTest::qWait(50);
    }
    void longPress(const QString& name) {
        QQuickItem* i = item(name);
        ASSERT_NE(i, nullptr) << name.toStdString();
        QTest::mousePress(window, Qt::LeftButton, {}, centre(i));
        QTest::qWait(1200);
        QTest::mouseRelease(window, Qt::LeftButton, {}, centre(i));
        QTest::qWait(50);
    }
    // Presses at `from`, moves in steps to `to` and lets go there.
    void drag(QPoint from, QPoint to) {
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        for (int s = 1; s <= 10; ++s) {
            QTest::mouseMove(window, from + (to - from) * s / 10, 20);
        }
        QTest::mouseRelease(window, Qt::LeftButton, {}, to, 20);
        QTest::qWait(50);
    }
    void resize(int w, int h) {
        window->resize(w, h);
        ASSERT_TRUE(waitFor([&] { return window->width() == w && window->height() == h; }));
        QTest::qWait(100);
    }
    QImage grab(int settleMs = 350) {
        QTest::qWait(settleMs);  // animations settle
        return window->grabWindow();
    }
    void shot(const QString& name) {
        const QString dir = QStringLiteral(TALVORA_BUILD_DIR) + QStringLiteral("/screenshots");
        QDir().mkpath(dir);
        EXPECT_TRUE(grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"))) << name.toStdString();
    }
};
