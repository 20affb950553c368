// Extraction of a large subscription body: 20 000 share links, a fifth of them relayed
// (so the list grows by 4 000 relay variants). Reports time per extraction and peak memory.
#include "core/app_controller.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

namespace {

// Every fifth link names the relayed endpoint, so each of those gets a relay variant.
QString body(int count) {
    QString out;
    for (int i = 0; i < count; ++i) {
        const QString host = i % 5 == 0 ? QStringLiteral("s0.talvora.test") : QStringLiteral("s%1.talvora.test").arg(i);
        out += QStringLiteral(
                   "vless://"
                   "0f0e%1@%2:443?type=ws&security=tls&sni=%2&path=%2Fws#%F0%9F%87%A9%F0%9F%87%AA%20Server%20%1\r\n")
                   .arg(i)
                   .arg(host);
    }
    return out;
}

void BM_Extract20000(benchmark::State& state) {
    qputenv("TALVORA_SETTING_RELAY_TABLE", "s0.talvora.test:443");
    const QString text = body(20000);
    AppController controller;
    qsizetype entries = 0;
    for (auto _ : state) {
        const QList<ServerLink> list = controller._extract(text);
        entries = list.size();
        benchmark::DoNotOptimize(list.data());
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["entries"] = double(entries);
    state.counters["body_MiB"] = double(text.toUtf8().size()) / (1024.0 * 1024.0);
    state.counters["peak_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Extract20000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
