// pingAll over 10 000 loopback servers, half of them listening and half closed: the wall time
// until every value is in, and the longest stall of the event loop meanwhile (a 10 ms timer
// measuring its own lateness). Goal: all measured within 2.2 s, no stall over 50 ms.
#include "base/open_file_limit.h"
#include "core/app_controller.h"
#include "tests/support/controller_access.h"
#include "tests/support/loopback_listeners.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <vector>

namespace {

using test_support::LoopbackListeners;

void BM_PingAll10000Loopback(benchmark::State& state) {
    const int count = int(state.range(0));
    LoopbackListeners listening(16);
    const std::vector<quint16> closed = test_support::closedLoopbackPorts(16);
    AppController c;
    QList<ServerLink> servers;
    for (int i = 0; i < count; ++i) {
        const quint16 port = i % 2 == 0 ? listening.ports[size_t(i / 2) % listening.ports.size()]
                                        : closed[size_t(i / 2) % closed.size()];
        servers << ServerLink::parse(QStringLiteral("trojan://pw@127.0.0.1:%1#s%2").arg(port).arg(i), i + 1);
    }
    AppControllerTestAccess::setServers(c, servers);

    qint64 worstStallNs = 0;
    qint64 wallNs = 0;
    int answered = 0;
    int failed = 0;
    for (auto _ : state) {
        AppControllerTestAccess::setPings(c, {});
        QElapsedTimer beat;
        beat.start();
        qint64 stall = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            stall = std::max(stall, beat.nsecsElapsed() - 10'000'000);
            beat.restart();
        });
        tick.start();
        QElapsedTimer wall;
        wall.start();
        QCoro::waitFor(c.pingAll());
        wallNs = wall.nsecsElapsed();
        tick.stop();
        worstStallNs = std::max(worstStallNs, stall);
        answered = failed = 0;
        for (int v : c.pings()) (v >= 0 ? answered : failed)++;
        state.SetIterationTime(double(wallNs) / 1e9);
    }
    state.counters["wall_ms"] = double(wallNs) / 1e6;
    state.counters["max_stall_ms"] = double(worstStallNs) / 1e6;
    state.counters["answered"] = answered;
    state.counters["failed"] = failed;
    state.counters["measured"] = double(c.pings().size());
}
BENCHMARK(BM_PingAll10000Loopback)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    raiseOpenFileLimit();  // as the app does at start-up
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
