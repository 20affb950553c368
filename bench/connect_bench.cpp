// Connect: toggle to on with the stand-in core and a loopback V2Ray server, split into the time
// to "CONNECTING", to the core being ready (its SOCKS port accepts) and to "CONNECTED".
// Reference from the same run: the registry tool's own runs that pointing the proxy at the core
// needs (three reads at once, then three writes one after another), timed on their own.
// Goal: from the core being ready to "CONNECTED", beyond the fixed 400 ms settle, at most 100 ms.
// Figures are means over the iterations.
// Takes the machine-wide lock of the fixed core ports while it runs.
#include "core/app_controller.h"
#include "tests/support/loopback_v2ray.h"
#include "tests/support/standin_env.h"
#include "win_vpn/win_vless.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSettings>
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Notes the first moment the core's SOCKS port accepts a connection, from a thread of its own.
class ReadyWatch {
public:
    ReadyWatch()
        : thread_([this] {
              while (!stop_) {
                  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                  sockaddr_in a{};
                  a.sin_family = AF_INET;
                  a.sin_port = htons(WinVless::kSocksPort);
                  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                  ::close(fd);
                  if (up) {
                      at = Clock::now();
                      return;
                  }
                  std::this_thread::sleep_for(1ms);
              }
          }) {}
    ~ReadyWatch() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<bool> stop_{false};
    Clock::time_point at{};

private:
    std::thread thread_;
};

// The registry tool's runs of pointing the proxy at the core, on a key of their own.
double regRunsMs() {
    const QString reg = QStringLiteral(TALVORA_DIST_DIR "/standins/reg");
    const QString key = QStringLiteral("HKCU\\Software\\TalvoraBench");
    const auto start = Clock::now();
    QProcess reads[3];
    const char* names[] = {"ProxyEnable", "ProxyServer", "ProxyOverride"};
    for (int i = 0; i < 3; ++i)
        reads[i].start(reg, {QStringLiteral("query"), key, QStringLiteral("/v"), QLatin1String(names[i])});
    for (QProcess& r : reads) r.waitForFinished();
    const std::pair<const char*, const char*> writes[] = {
        {"ProxyServer", "REG_SZ"}, {"ProxyOverride", "REG_SZ"}, {"ProxyEnable", "REG_DWORD"}};
    for (const auto& [name, type] : writes) {
        QProcess w;
        w.start(reg, {QStringLiteral("add"), key, QStringLiteral("/v"), QLatin1String(name), QStringLiteral("/t"),
                      QLatin1String(type), QStringLiteral("/d"), QStringLiteral("1"), QStringLiteral("/f")});
        w.waitForFinished();
    }
    return msBetween(start, Clock::now());
}

void BM_ToggleToOn(benchmark::State& state) {
    test_support::StandinEnv env;
    test_support::WebServer web;
    test_support::VmessServer server(env.path(), web.port());
    if (!test_support::waitForPort(server.port, server.process)) {
        state.SkipWithError("the V2Ray server did not start");
        return;
    }
    qputenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL", "http://check.talvora.invalid/generate_204");
    const QString prefs = env.path() + QStringLiteral("/prefs.json");
    {
        QSettings seed(prefs, KV::jsonSettingsFormat());
        seed.setValue(QStringLiteral("cache"), server.link());
        seed.setValue(QStringLiteral("pingOnStart"), false);
    }
    AppControllerOptions o;
    o.kvOptions.platformStore = [prefs] { return std::make_unique<QSettings>(prefs, KV::jsonSettingsFormat()); };
    o.bridgeFactory = [](VpnBridge::Listener l) {
        return std::make_unique<WinVless>(std::move(l), WinVless::Options{QStringLiteral(TALVORA_DIST_DIR)});
    };
    AppController c(o);
    QCoro::waitFor(c.init());
    QCoro::waitFor(QCoro::sleepFor(300ms));  // start-up's background probe settles

    double toConnecting = 0, toReady = 0, toConnected = 0, toReturn = 0, regRuns = 0;
    for (auto _ : state) {
        Clock::time_point connecting{}, connected{};
        const auto conn = QObject::connect(&c, &AppController::changed, &c, [&] {
            if (c.state() == VpnState::connecting && connecting == Clock::time_point{}) connecting = Clock::now();
            if (c.state() == VpnState::on && connected == Clock::time_point{}) connected = Clock::now();
        });
        auto watch = std::make_unique<ReadyWatch>();
        const auto start = Clock::now();
        QCoro::waitFor(c.toggle());
        const auto returned = Clock::now();
        QObject::disconnect(conn);
        if (c.state() != VpnState::on) {
            state.SkipWithError(("not connected: " + c.error().value_or(QString())).toStdString().c_str());
            break;
        }
        const Clock::time_point ready = watch->at;
        watch.reset();
        toConnecting += msBetween(start, connecting);
        toReady += msBetween(start, ready);
        toConnected += msBetween(start, connected);
        toReturn += msBetween(start, returned);
        state.SetIterationTime(msBetween(start, connected) / 1000);

        state.PauseTiming();
        regRuns += regRunsMs();
        QCoro::waitFor(c.toggle());
        QCoro::waitFor(QCoro::sleepFor(1700ms));  // the stop is confirmed before the next connect
        state.ResumeTiming();
    }
    const double n = double(std::max<benchmark::IterationCount>(1, state.iterations()));
    const double beyond = (toConnected - toReady) / n - 400;
    state.counters["to_CONNECTING_ms"] = toConnecting / n;
    state.counters["to_core_ready_ms"] = toReady / n;
    state.counters["to_CONNECTED_ms"] = toConnected / n;
    state.counters["ready_to_CONNECTED_beyond_400ms"] = beyond;
    state.counters["toggle_returned_ms"] = toReturn / n;
    state.counters["reg_runs_ms"] = regRuns / n;
    state.counters["beyond_400_to_reg_runs"] = beyond / (regRuns / n);
    qunsetenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL");
}
BENCHMARK(BM_ToggleToOn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The fixed core ports are machine-wide: wait for any test that uses them.
    const int lock = ::open("/tmp/talvora-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 1;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
