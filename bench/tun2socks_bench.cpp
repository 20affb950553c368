// Throughput of tun2socks: HTTP downloads from the remote server through the TUN interface and
// the core's SOCKS inbound, against the same downloads straight through the SOCKS inbound. One
// stream, and 100 at once. Runs in network namespaces of its own (see tests/support/tun_harness.h);
// needs root. At the end it prints, for one stream and for 100, the throughput through the TUN
// as a share of the SOCKS inbound's alone, both measured in this run.
// Goals: >= 0.85 for one stream, >= 0.8 for 100.
// Since the machine may be shared, it also prints a figure that load does not skew: CPU seconds
// per GB moved of tun2socks, of the core and of this process (the client's readers and the HTTP
// server), and the packets per GB that cross the TUN interface in each direction.
#include "support/tun_harness.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>

namespace {

using namespace tun_harness;

const std::string kUser = "0123456789abcdef0123456789abcdef";
const std::string kPassword = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

Network* Net() {
    static std::unique_ptr<Network> net = [] {
        auto n = std::make_unique<Network>();
        if (n->error().empty() && n->StartServers(kUser, kPassword)) {
            n->StartTun2socks(kUser, kPassword);
            n->RouteIntoTun();
        }
        return n;
    }();
    return net->error().empty() ? net.get() : nullptr;
}

int Open(bool tun) {
    return tun ? Network::Connect(kRemote, kRemotePort, 5000)
               : Network::SocksConnect(kUser, kPassword, kRemote, kRemotePort);
}

// `streams` downloads of `size` bytes each, all at once, read by one thread with poll.
bool Transfer(bool tun, int streams, std::uint64_t size) {
    std::vector<int> sockets;
    bool ok = true;
    InNamespace(Net()->clientNs(), [&] {
        for (int i = 0; i < streams; ++i) sockets.push_back(Open(tun));
        for (int s : sockets) ok = ok && s >= 0;
        if (!ok) return;
        std::vector<std::thread> readers;
        std::atomic<int> good{0};
        // A reader thread per 25 streams, so the client side is not the bottleneck.
        const int per = 25;
        for (int first = 0; first < streams; first += per)
            readers.emplace_back([&, first] {
                for (int i = first; i < std::min(streams, first + per); ++i) {
                    const std::string request = "GET /" + std::to_string(size) + " HTTP/1.1\r\nHost: remote\r\n\r\n";
                    ::send(sockets[i], request.data(), request.size(), MSG_NOSIGNAL);
                }
                std::vector<std::uint64_t> left(streams, size + 1);  // +1: the head's end
                std::vector<std::uint8_t> buf(256 * 1024);
                int open = std::min(streams, first + per) - first;
                std::vector<pollfd> fds;
                for (int i = first; i < first + open; ++i) fds.push_back({sockets[i], POLLIN, 0});
                std::vector<bool> inBody(fds.size(), false);
                std::vector<std::string> head(fds.size());
                while (open > 0) {
                    if (::poll(fds.data(), fds.size(), 10000) <= 0) return;
                    for (std::size_t k = 0; k < fds.size(); ++k) {
                        if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                        const ssize_t n = ::recv(fds[k].fd, buf.data(), buf.size(), 0);
                        if (n <= 0) return;
                        std::uint64_t body = static_cast<std::uint64_t>(n);
                        if (!inBody[k]) {
                            head[k].append(reinterpret_cast<char*>(buf.data()), static_cast<std::size_t>(n));
                            const auto end = head[k].find("\r\n\r\n");
                            if (end == std::string::npos) continue;
                            inBody[k] = true;
                            body = head[k].size() - end - 4;
                            left[k] = size;
                        }
                        left[k] -= std::min(left[k], body);
                        if (left[k] == 0) {
                            fds[k].fd = -1;
                            --open;
                            ++good;
                        }
                    }
                }
            });
        for (auto& r : readers) r.join();
        ok = good == streams;
        for (int s : sockets) ::close(s);
    });
    return ok;
}

// CPU seconds (user + system, all threads) a process has used so far; 0 when it is gone.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto close = line.rfind(')');  // the command name may hold spaces
    if (close == std::string::npos) return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    double ticks = 0;
    // Fields 3 to 15 of the line: state ... utime stime.
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i >= 14) ticks += std::stod(f);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Packets tun2socks wrote into the TUN interface, to the client's stack (the data), and read from
// it (the client's ACKs and requests), read in the client namespace: the interface counts the
// first as received, the second as sent.
std::pair<double, double> TunPackets() {
    std::pair<double, double> p{0, 0};
    InNamespace(Net()->clientNs(), [&] {
        std::ifstream in("/proc/thread-self/net/dev");
        std::string line;
        while (std::getline(in, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos || line.find(kTunName) == std::string::npos) continue;
            std::istringstream v(line.substr(colon + 1));
            double x[10] = {};
            for (double& d : x) v >> d;
            p = {x[1], x[9]};  // rx packets, tx packets
        }
    });
    return p;
}

struct Cpu {
    double tun2socks = 0, core = 0, self = 0, rxPackets = 0, txPackets = 0;
};
Cpu CpuNow() {
    const auto [rx, tx] = TunPackets();
    return {CpuSeconds(Net()->Tun2socks().pid()), CpuSeconds(Net()->Core().pid()), CpuSeconds(0), rx, tx};
}

// Bytes per second by (streams, through the TUN), over every run of that case.
struct Moved {
    double bytes = 0, seconds = 0;
    Cpu cpu;
};
std::map<std::pair<int, bool>, Moved>& Throughput() {
    static std::map<std::pair<int, bool>, Moved> m;
    return m;
}

void Run(benchmark::State& state, bool tun, int streams, std::uint64_t size) {
    if (!Net()) return state.SkipWithError("cannot build the test network (needs root)");
    const Cpu before = CpuNow();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        if (!Transfer(tun, streams, size)) return state.SkipWithError("a transfer failed");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const Cpu after = CpuNow();
    Moved& m = Throughput()[{streams, tun}];
    m.bytes += double(state.iterations()) * streams * double(size);
    m.seconds += took.count();
    m.cpu.tun2socks += after.tun2socks - before.tun2socks;
    m.cpu.core += after.core - before.core;
    m.cpu.self += after.self - before.self;
    m.cpu.rxPackets += after.rxPackets - before.rxPackets;
    m.cpu.txPackets += after.txPackets - before.txPackets;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streams * size));
}

void BM_OneStream_Tun(benchmark::State& s) { Run(s, true, 1, 256ull << 20); }
void BM_OneStream_Socks(benchmark::State& s) { Run(s, false, 1, 256ull << 20); }
void BM_Parallel100_Tun(benchmark::State& s) { Run(s, true, 100, 2ull << 20); }
void BM_Parallel100_Socks(benchmark::State& s) { Run(s, false, 100, 2ull << 20); }

BENCHMARK(BM_OneStream_Socks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_OneStream_Tun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Parallel100_Socks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Parallel100_Tun)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (int streams : {1, 100}) {
        const auto& t = Throughput();
        const auto tun = t.find({streams, true}), socks = t.find({streams, false});
        if (tun == t.end() || socks == t.end() || tun->second.seconds <= 0 || socks->second.seconds <= 0) continue;
        const double a = tun->second.bytes / tun->second.seconds, b = socks->second.bytes / socks->second.seconds;
        std::printf("%d stream%s: tun %.0f MB/s, socks %.0f MB/s, ratio_tun_to_socks %.2f\n", streams,
                    streams == 1 ? "" : "s", a / 1e6, b / 1e6, a / b);
        for (const auto* m : {&tun->second, &socks->second}) {
            const double gb = m->bytes / 1e9;
            const Cpu& c = m->cpu;
            std::printf("  %s: cpu_s_per_GB tun2socks %.2f core %.2f client+server %.2f total %.2f", m == &tun->second ? "tun  " : "socks",
                        c.tun2socks / gb, c.core / gb, c.self / gb, (c.tun2socks + c.core + c.self) / gb);
            if (m == &tun->second)
                std::printf("; packets_per_GB to the client %.0f from the client %.0f", c.rxPackets / gb, c.txPackets / gb);
            std::printf("\n");
        }
    }
    return 0;
}
