// Start-up: the time from starting the installed app until its window is mapped on the display,
// until its content is drawn (a frame that holds the Home tab's power button), and with a cached
// 10 000-server list until a frame holds the list's first tile on the Home tab; once with an empty
// store and once with the cached list. Each iteration starts the app twice on fresh user data:
// "cold" (the first start: nothing in the user's QML cache yet) and "warm" (the next one).
// Reference from the same run: a bare Qt Quick window (one rectangle, bare_quick_window) started
// the same way; the programs take turns. Also shown, to tell the app's own share from the
// toolkit's: the same window as a Material ApplicationWindow with one button ("controls_ms",
// bare_quick_window --controls). Every ratio is to the bare window's "mapped".
// "Drawn" is read through the app's read-only probe: the item is found, and the time is when the
// window's next frame went out (the probe keeps the times of the first frames on the steady clock).
// Runs on an X display (under xvfb-run of its own when none is set), software renderer, empty
// user data in a folder of its own, every outside address on loopback. TALVORA_BENCH_APP names
// another build of the app to measure (e.g. an older one, for a before/after in one run).
// Goals: empty store <= 1.5x the bare window; cached 10 000-server list <= 2x.
// Takes the machine-wide lock of the fixed core ports while it runs (the app probes them).
#include "tests/support/loopback_settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

// Watches the display for the first window of a process being mapped.
class MapWatch {
public:
    MapWatch() : display_(XOpenDisplay(nullptr)) {
        if (!display_) throw std::runtime_error("no X display");
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        pidAtom_ = XInternAtom(display_, "_NET_WM_PID", False);
        XSync(display_, True);
    }
    ~MapWatch() { XCloseDisplay(display_); }
    void drain() { XSync(display_, True); }
    // Waits until a window with this _NET_WM_PID is mapped; false after `limitMs`.
    bool waitMapped(qint64 pid, const QElapsedTimer& clock, int limitMs) {
        while (clock.elapsed() < limitMs) {
            while (XPending(display_)) {
                XEvent e;
                XNextEvent(display_, &e);
                if (e.type == MapNotify && pidOf(e.xmap.window) == pid) return true;
            }
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(display_), &fds);
            timeval tv{0, 2000};
            select(ConnectionNumber(display_) + 1, &fds, nullptr, nullptr, &tv);
        }
        return false;
    }

private:
    qint64 pidOf(Window w) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        qint64 pid = -1;
        if (XGetWindowProperty(display_, w, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && items == 1)
            pid = qint64(*reinterpret_cast<unsigned long*>(data));
        if (data) XFree(data);
        return pid;
    }
    Display* display_;
    Atom pidAtom_;
};

// Empty user data for the app, its store optionally holding a cached server list.
struct UserData {
    QTemporaryDir dir;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    explicit UserData(int cachedServers) {
        for (const char* d : {"home", "config/Talvora", "data", "cache", "state", "runtime", "root", "appdata"})
            QDir(dir.path()).mkpath(QString::fromLatin1(d));
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const std::pair<const char*, const char*> vars[] = {
            {"HOME", "home"},   {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
            {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"},   {"XDG_RUNTIME_DIR", "runtime"},
            {"STANDIN_ROOT", "root"},    {"APPDATA", "appdata"},
        };
        for (const auto& [name, sub] : vars) env.insert(QString::fromLatin1(name), dir.filePath(QString::fromLatin1(sub)));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        env.insert(QStringLiteral("TALVORA_UI_PROBE"), QStringLiteral("1"));
        env.remove(QStringLiteral("QT_QUICK_CONTROLS_STYLE"));
        test_support::useLoopbackSettings(env, QStringLiteral("http://127.0.0.1:9"));  // a closed port
        if (cachedServers == 0) return;
        const char* flags[] = {"%F0%9F%87%B3%F0%9F%87%B1%20", "%F0%9F%87%A9%F0%9F%87%AA%20", ""};
        QStringList links;
        for (int i = 0; i < cachedServers; ++i)
            links << QStringLiteral("vless://u@127.0.0.1:%1?type=ws&security=tls#%2Server%20%3")
                         .arg(20000 + i % 1000)
                         .arg(QLatin1String(flags[i % 3]))
                         .arg(i);
        QFile f(dir.filePath(QStringLiteral("config/Talvora/Talvora-VPN.json")));
        if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the store");
        f.write(QJsonDocument(QJsonObject{{QStringLiteral("cache"), links.join(QLatin1Char('\n'))},
                                          {QStringLiteral("src"), QStringLiteral("pasted")},
                                          {QStringLiteral("pingOnStart"), false},
                                          {QStringLiteral("autoUpdate"), false}})
                    .toJson());
    }
};

struct Started {
    double mappedMs = -1;
    double contentMs = -1;  // a frame holding the Home tab's power button is drawn
    double listShownMs = -1;  // a frame holding the first tile of the cached list on the Home tab
};

// The app's probe, over the app's standard input and output.
class Probe {
public:
    explicit Probe(QProcess& p) : p_(p) {}
    // Sends the requests (one per line) and returns their answers, in order; empty when the app
    // stops answering.
    QList<QByteArray> ask(const QList<QByteArray>& requests) {
        QByteArray out;
        for (const QByteArray& r : requests) out += r + '\n';
        p_.write(out);
        QList<QByteArray> answers;
        while (answers.size() < requests.size()) {
            qsizetype at;
            while ((at = seen_.indexOf("probe: ")) < 0 || seen_.indexOf('\n', at) < 0) {
                if (!p_.waitForReadyRead(1000)) return {};
                seen_ += p_.readAllStandardOutput();
            }
            const qsizetype end = seen_.indexOf('\n', at);
            answers << seen_.mid(at, end - at);
            seen_.remove(0, end + 1);
        }
        return answers;
    }
    static QJsonObject json(const QByteArray& answer) {
        return QJsonDocument::fromJson(answer.mid(answer.indexOf('{'))).object();
    }

    // Waits until each item is shown and a frame after that has gone out; the times of those
    // frames (ms after `startNs`, the steady clock's time when the app was started), or -1.
    QList<double> drawn(const QList<QByteArray>& items, qint64 startNs, const QElapsedTimer& clock, int limitMs) {
        QList<double> at(items.size(), -1);
        QList<int> framesWhenFound(items.size(), -1);
        while (at.contains(-1) && clock.elapsed() < limitMs && p_.state() == QProcess::Running) {
            QList<QByteArray> requests;
            for (const QByteArray& item : items) requests << "find " + item;
            requests << "frames";
            const QList<QByteArray> a = ask(requests);
            if (a.size() != requests.size()) break;
            const QJsonObject frames = json(a.last());
            if (!frames.contains(QStringLiteral("frames"))) break;  // a probe that does not count frames
            const int count = frames.value(QStringLiteral("frames")).toInt();
            const QJsonArray ns = frames.value(QStringLiteral("ns")).toArray();
            for (qsizetype i = 0; i < items.size(); ++i) {
                if (framesWhenFound[i] < 0 && json(a[i]).value(QStringLiteral("found")).toBool()) {
                    framesWhenFound[i] = count;
                } else if (framesWhenFound[i] >= 0 && at[i] < 0 && count > framesWhenFound[i]) {
                    // The first frame after the answer; past the frames the probe keeps times
                    // for, now (a little late).
                    const qsizetype next = framesWhenFound[i];
                    at[i] = next < ns.size() ? (ns[next].toDouble() - double(startNs)) / 1e6
                                             : double(clock.nsecsElapsed()) / 1e6;
                }
            }
            QThread::usleep(1000);
        }
        return at;
    }

private:
    QProcess& p_;
    QByteArray seen_;
};

// Starts `program`, waits for its window to be mapped (and, for the app, for its content and,
// when asked, the list's first tile to be drawn), then ends it.
Started startOnce(MapWatch& watch, const QString& program, const QProcessEnvironment& env, bool app, bool list,
                  const QStringList& args = {}) {
    Started out;
    watch.drain();
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProgram(program);
    p.setArguments(args);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    const qint64 startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    p.start();
    if (p.waitForStarted(10000) && watch.waitMapped(p.processId(), clock, 20000)) {
        out.mappedMs = double(clock.nsecsElapsed()) / 1e6;
        if (app) {
            Probe probe(p);
            const QList<double> at = probe.drawn(list ? QList<QByteArray>{"powerButton", "cardTile_0"}
                                                      : QList<QByteArray>{"powerButton"},
                                                 startNs, clock, 20000);
            out.contentMs = at.value(0, -1);
            out.listShownMs = at.value(1, -1);
        }
    }
    p.kill();
    p.waitForFinished(10000);
    return out;
}

void BM_WindowMappedAfterStart(benchmark::State& state) {
    const int cached = int(state.range(0));
    const QString bare = QCoreApplication::applicationDirPath() + QStringLiteral("/bare_quick_window");
    const QString app = qEnvironmentVariableIsEmpty("TALVORA_BENCH_APP") ? QStringLiteral(TALVORA_DIST_DIR "/talvora_app")
                                                                         : qEnvironmentVariable("TALVORA_BENCH_APP");
    MapWatch watch;
    double bareSum = 0, controlsSum = 0;
    Started coldSum{0, 0, 0}, warmSum{0, 0, 0};
    int runs = 0;
    for (auto _ : state) {
        UserData user(cached);  // fresh each time: nothing from the run before
        const Started b = startOnce(watch, bare, user.env, false, false);
        const Started controls = startOnce(watch, bare, user.env, false, false, {QStringLiteral("--controls")});
        const Started cold = startOnce(watch, app, user.env, true, cached > 0);
        const Started warm = startOnce(watch, app, user.env, true, cached > 0);
        for (const Started& a : {cold, warm})
            if (b.mappedMs < 0 || a.mappedMs < 0 || a.contentMs < 0 || (cached > 0 && a.listShownMs < 0)) {
                state.SkipWithError("a window was not mapped (or its content or the list not drawn)");
                return;
            }
        bareSum += b.mappedMs;
        controlsSum += controls.mappedMs;
        for (auto [sum, one] : {std::pair{&coldSum, &cold}, std::pair{&warmSum, &warm}}) {
            sum->mappedMs += one->mappedMs;
            sum->contentMs += one->contentMs;
            sum->listShownMs += one->listShownMs;
        }
        ++runs;
        state.SetIterationTime(warm.mappedMs / 1e3);
    }
    state.counters["bare_ms"] = bareSum / runs;
    state.counters["controls_ms"] = controlsSum / runs;
    for (const auto& [name, sum] : {std::pair{"cold", coldSum}, std::pair{"warm", warmSum}}) {
        const std::string n(name);
        state.counters[n + "_ms"] = sum.mappedMs / runs;
        state.counters[n + "_ratio"] = sum.mappedMs / bareSum;
        state.counters[n + "_content_ms"] = sum.contentMs / runs;
        state.counters[n + "_content_ratio"] = sum.contentMs / bareSum;
        if (cached > 0) {
            state.counters[n + "_list_ms"] = sum.listShownMs / runs;
            state.counters[n + "_list_ratio"] = sum.listShownMs / bareSum;
        }
    }
}
BENCHMARK(BM_WindowMappedAfterStart)
    ->ArgName("cached_servers")
    ->Arg(0)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        // A display of its own.
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1280x800x24")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        perror("xvfb-run");
        return 1;
    }
    QCoreApplication qtApp(argc, argv);
    const int lock = ::open("/tmp/talvora-ports.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
