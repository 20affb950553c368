// Extraction of a large subscription body: 20 000 share links, a fifth of them relayed (so the
// list grows by 4 000 relay variants). Reports time per extraction, the time of one plain pass
// over the same text (counting its line feeds) and their ratio from the same run, and the
// process's peak memory while extracting.
// The machine may be busy: compare the ratio, not the times, across runs.
#include "core/app_controller.h"
#include "subscriptions/subscription_client.h"
#include "tests/support/subscription_body.h"

#include <QCoreApplication>
#include <QFile>
#include <benchmark/benchmark.h>
#include <chrono>
#include <malloc.h>

namespace {

using Clock = std::chrono::steady_clock;

// A line of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMiB(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field) + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// Starts a new peak: making the body has its own, which is not the extraction's.
void resetPeakRss() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

// The reference: one pass over the text that looks at every character.
qsizetype countLineFeeds(const QString& text) {
    qsizetype lines = 0;
    for (const QChar c : text)
        if (c == QLatin1Char('\n')) ++lines;
    return lines;
}

void BM_Extract20000(benchmark::State& state) {
    qputenv("TALVORA_SETTING_RELAY_TABLE", test_support::kRelayedEndpoint);
    const QString text = test_support::subscriptionBody(20000);
    AppController controller;
    malloc_trim(0);  // what making the body freed goes back to the system
    resetPeakRss();
    const double rssBefore = statusMiB("VmRSS:");
    qsizetype entries = 0;
    double extractMs = 0, scanMs = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const qsizetype lines = countLineFeeds(text);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(lines);
        {
            const QList<ServerLink> list = SubscriptionClient::extract(text);
            entries = list.size();
            benchmark::DoNotOptimize(list.data());
        }
        const auto t2 = Clock::now();
        const double extract = std::chrono::duration<double>(t2 - t1).count();
        scanMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        extractMs += extract * 1000;
        state.SetIterationTime(extract);
    }
    const double n = double(state.iterations());
    state.counters["entries"] = double(entries);
    state.counters["body_MiB"] = double(text.toUtf8().size()) / (1024.0 * 1024.0);
    state.counters["scan_ms"] = scanMs / n;
    state.counters["ratio_to_scan"] = extractMs / scanMs;
    // The process's peak while extracting, and what it held before (Qt, the body, the controller);
    // of that, the body as UTF-16 text. What extracting adds, also per entry of the list.
    const double peak = statusMiB("VmHWM:");
    state.counters["peak_rss_MiB"] = peak;
    state.counters["rss_before_MiB"] = rssBefore;
    state.counters["body_utf16_MiB"] = double(text.size()) * 2 / (1024.0 * 1024.0);
    state.counters["added_B_per_entry"] = entries > 0 ? (peak - rssBefore) * 1024 * 1024 / double(entries) : 0;
}
BENCHMARK(BM_Extract20000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
