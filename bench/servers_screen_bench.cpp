// The window with 10 000 servers: the list is loaded, the Servers tab is shown (in subscription
// order, or sorted by latency), and a whole pingAll runs while its results arrive row by row.
// Reference from the same run: the same pingAll over the same servers by a controller without a
// window, alternating with the windowed one. Reported: the windowed wall time (until pingAll ends
// and the frame after it is on screen), the headless one and their ratio, the longest frame
// (scene sync to swap), the longest stall of the event loop (a 5 ms timer measuring its own
// lateness), and the process's resident memory with that list, under the software renderer.
// Goals: ratio <= 1.3, no stall over 30 ms, resident memory under 120 MB.
#include "base/open_file_limit.h"
#include "main/talvora_app.h"
#include "tests/support/controller_access.h"
#include "tests/support/loopback_listeners.h"
#include "tests/support/fake_bridge.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <vector>

namespace {

using test_support::LoopbackListeners;

double residentMb() {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
    return -1;
}

QQuickItem* findItem(QQuickItem* from, const QString& name) {
    if (from->objectName() == name) return from;
    for (QQuickItem* c : from->childItems())
        if (QQuickItem* f = findItem(c, name)) return f;
    return nullptr;
}

void BM_ServersScreenPingAll(benchmark::State& state) {
    const int count = int(state.range(0));
    LoopbackListeners listening(16);
    const char* flags[] = {"%F0%9F%87%B3%F0%9F%87%B1%20", "%F0%9F%87%A9%F0%9F%87%AA%20", ""};
    QStringList links;
    for (int i = 0; i < count; ++i)
        links << QStringLiteral("vless://u@127.0.0.1:%1?type=ws&security=tls#%2Server%20%3")
                     .arg(listening.ports[size_t(i) % listening.ports.size()])
                     .arg(QLatin1String(flags[i % 3]))
                     .arg(i);

    QTemporaryDir tmp;
    const QString prefs = tmp.path() + QStringLiteral("/prefs.json");
    QFile f(prefs);
    f.open(QIODevice::WriteOnly);
    f.write(QJsonDocument(QJsonObject{{QStringLiteral("cache"), links.join(QLatin1Char('\n'))},
                                      {QStringLiteral("pingOnStart"), false},
                                      {QStringLiteral("autoUpdate"), false}})
                .toJson());
    f.close();
    AppControllerOptions o;
    o.kvOptions.platformStore = [prefs] { return std::make_unique<QSettings>(prefs, KV::jsonSettingsFormat()); };
    o.bridgeFactory = [](VpnBridge::Listener l) { return std::make_unique<FakeBridge>(std::move(l)); };

    TalvoraApp app(o);
    QQmlApplicationEngine engine;
    if (!app.show(engine)) {
        state.SkipWithError("the window did not load");
        return;
    }
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    window->resize(800, 1200);
    if (!QTest::qWaitForWindowExposed(window)) {
        state.SkipWithError("the window was not shown");
        return;
    }
    for (int i = 0; i < 200 && app.controller()->servers().size() < count; ++i) QTest::qWait(10);
    QQuickItem* root = window->contentItem();
    while (root->parentItem()) root = root->parentItem();
    findItem(root, QStringLiteral("shell"))->setProperty("currentTab", 1);
    QTest::qWait(300);
    if (state.range(1) != 0) {
        QQuickItem* tab = findItem(root, QStringLiteral("serversTab"));
        if (!tab) {
            state.SkipWithError("the Servers tab is not shown");
            return;
        }
        tab->setProperty("sortByLatency", true);
        QTest::qWait(100);
    }

    // The headless reference: the same servers, no window listening.
    AppController headless;
    AppControllerTestAccess::setServers(headless, app.controller()->servers());

    QElapsedTimer frameClock;
    qint64 worstFrameNs = 0;
    int frames = 0;
    QObject::connect(
        window, &QQuickWindow::beforeSynchronizing, window, [&] { frameClock.start(); }, Qt::DirectConnection);
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&] {
            if (!frameClock.isValid()) return;
            worstFrameNs = std::max(worstFrameNs, frameClock.nsecsElapsed());
            ++frames;
        },
        Qt::DirectConnection);

    qint64 worstStallNs = 0;
    qint64 wallNs = 0;
    qint64 wallSumNs = 0;
    qint64 headlessSumNs = 0;
    for (auto _ : state) {
        AppControllerTestAccess::setPings(headless, {});
        QTest::qWait(100);
        QElapsedTimer headlessWall;
        headlessWall.start();
        QCoro::waitFor(headless.pingAll());
        headlessSumNs += headlessWall.nsecsElapsed();

        AppControllerTestAccess::setPings(*app.controller(), {});
        AppControllerTestAccess::notify(*app.controller());
        QTest::qWait(100);
        worstFrameNs = 0;
        frames = 0;
        QElapsedTimer beat;
        beat.start();
        qint64 stall = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            stall = std::max(stall, beat.nsecsElapsed() - 5'000'000);
            beat.restart();
        });
        tick.start();
        QElapsedTimer wall;
        wall.start();
        QCoro::waitFor(app.controller()->pingAll());
        // The last rows are drawn: the next frame after the end is on screen (a window with
        // nothing left to draw gets no frame; then the wait ends after a second, not counted).
        const int framesAtEnd = frames;
        wallNs = wall.nsecsElapsed();
        window->update();
        QElapsedTimer drawn;
        drawn.start();
        while (frames == framesAtEnd && drawn.elapsed() < 1000) QTest::qWait(1);
        if (frames != framesAtEnd) wallNs = wall.nsecsElapsed();
        wallSumNs += wallNs;
        tick.stop();
        worstStallNs = std::max(worstStallNs, stall);
        state.SetIterationTime(double(wallNs) / 1e9);
    }
    state.counters["servers"] = double(app.controller()->servers().size());
    state.counters["measured"] = double(app.controller()->pings().size());
    const double iterations = double(state.iterations());
    state.counters["wall_ms"] = double(wallSumNs) / 1e6 / iterations;
    state.counters["headless_ms"] = double(headlessSumNs) / 1e6 / iterations;
    state.counters["ratio_to_headless"] = double(wallSumNs) / double(std::max<qint64>(1, headlessSumNs));
    state.counters["frames"] = frames;
    state.counters["max_frame_ms"] = double(worstFrameNs) / 1e6;
    state.counters["max_stall_ms"] = double(worstStallNs) / 1e6;
    state.counters["rss_mb"] = residentMb();
}
BENCHMARK(BM_ServersScreenPingAll)
    ->ArgNames({"servers", "by_latency"})
    ->Args({10000, 0})
    ->Args({10000, 1})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QUICK_BACKEND", "software");
    // Flag images come from a closed loopback port: no name lookups, no outside address.
    qputenv("TALVORA_SETTING_FLAG_IMAGE_HOST", "http://127.0.0.1:9");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QGuiApplication app(argc, argv);
    raiseOpenFileLimit();  // as the app does at start-up
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
