// The window with 10 000 servers: the list is loaded, the Servers tab is shown, and a whole
// pingAll runs while its results arrive row by row. Reported: the longest frame (scene sync to
// swap), the longest stall of the event loop (a 5 ms timer measuring its own lateness), and the
// process's resident memory with that list, under the software renderer.
// Goals: no frame and no stall over 50 ms; resident memory under 150 MB.
#include "base/open_file_limit.h"
#include "main/talvora_app.h"
#include "tests/support/controller_access.h"
#include "tests/support/fake_bridge.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Listening loopback ports served by their own thread, so accepting costs the measured event
// loop nothing; accepted connections are closed at once.
class Listeners {
public:
    explicit Listeners(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
                throw std::runtime_error("cannot listen on loopback");
            fds_.push_back(fd);
            ports.push_back(ntohs(a.sin_port));
        }
        thread_ = std::thread([this] {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            while (!stop_) {
                if (::poll(p.data(), p.size(), 20) <= 0) continue;
                for (auto& e : p)
                    if (e.revents & POLLIN)
                        for (int c; (c = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
            }
        });
    }
    ~Listeners() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    std::vector<quint16> ports;

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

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
    Listeners listening(16);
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
    for (auto _ : state) {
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
        QTest::qWait(200);  // the last rows are drawn
        wallNs = wall.nsecsElapsed();
        tick.stop();
        worstStallNs = std::max(worstStallNs, stall);
        state.SetIterationTime(double(wallNs) / 1e9);
    }
    state.counters["servers"] = double(app.controller()->servers().size());
    state.counters["measured"] = double(app.controller()->pings().size());
    state.counters["wall_ms"] = double(wallNs) / 1e6;
    state.counters["frames"] = frames;
    state.counters["max_frame_ms"] = double(worstFrameNs) / 1e6;
    state.counters["max_stall_ms"] = double(worstStallNs) / 1e6;
    state.counters["rss_mb"] = residentMb();
}
BENCHMARK(BM_ServersScreenPingAll)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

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
