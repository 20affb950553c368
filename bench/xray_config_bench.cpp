// Cost of rewriting a typical core configuration for each session mode.
#include "xray_config/xray_config.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

namespace xc = nimbrel::xray_config;

// What the app's share-link builder produces: one SOCKS and one HTTP inbound, a
// vless+reality proxy by host name, direct and block outbounds, a few routing rules.
const std::string kTypical = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808,
     "settings": {"auth": "noauth", "udp": true},
     "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic"]}},
    {"tag": "http-in", "protocol": "http", "listen": "127.0.0.1", "port": 10809, "settings": {}}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "edge.example.net", "port": 443,
       "users": [{"id": "2f9e6c1a-8d3b-4e7f-9a21-5c4b3d2e1f00", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
     "streamSettings": {"network": "tcp", "security": "reality",
       "realitySettings": {"serverName": "www.microsoft.com", "fingerprint": "chrome",
         "publicKey": "Jk1sCFhV0n0kQ9x2n2n7Tq8wYzR3eV6uP1mA4bC5dE0", "shortId": "6ba85179e30d4fc2", "spiderX": "/"}}},
    {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}},
    {"tag": "block", "protocol": "blackhole", "settings": {"response": {"type": "http"}}}
  ],
  "dns": {"servers": ["1.1.1.1", "8.8.8.8"]},
  "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
    {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"},
    {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
    {"type": "field", "domain": ["geosite:category-ru", "domain:yandex.ru", "domain:vk.com"], "outboundTag": "direct"},
    {"type": "field", "ip": ["geoip:ru"], "outboundTag": "direct"},
    {"type": "field", "network": "tcp,udp", "outboundTag": "proxy"}
  ]}
})";

// The full-tunnel mode takes the same configuration with a single SOCKS inbound.
const std::string kTunnel = [] {
    // The tag "http-in" sits at index 1, so erasing that index leaves "socks-in" as the only
    // inbound. kTypical has to stay defined above this initialiser, because globals of one source
    // file are initialised in the order they are written.
    xc::Document document = xc::Parse(kTypical);
    document["inbounds"].erase(1);
    return document.dump();
}();

// The copy of kTypical is made inside the timed loop, so every iteration starts from the same
// untouched text and the figure includes that copy.
void BM_PrepareProxy(benchmark::State& state) {
    // Shared by all iterations through the reference capture: successive calls yield 30000, 30001
    // and so on, and past 65535 the 16-bit counter wraps to 0. The predicate below answers true
    // for even ports, so for the configured 10808 it gives true and for 10809 false.
    std::uint16_t next = 30000;
    for (auto _ : state) {
        std::string text = kTypical;
        // Every other inbound port taken, so the finder is exercised as in a busy machine.
        const bool ok = xc::PrepareProxy(
            text, [](std::uint16_t port) { return port % 2 == 0; }, [&next] { return next++; });
        // Without these two calls the optimiser could discard results that nothing else reads, and
        // work along with them.
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(text);
    }
    // Throughput is counted in bytes of the input configuration, not of the rewritten one.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTypical.size()));
}
BENCHMARK(BM_PrepareProxy);

// The credentials and the resolver are built before the loop, so their construction is not timed.
void BM_PrepareProtectedVpn(benchmark::State& state) {
    const std::string user(32, 'a');
    const std::string password(64, 'b');
    // Answers every host name with one fixed address, so no real DNS lookup adds time or noise to
    // the measurement.
    const xc::Resolver resolve = [](const std::string&) { return std::string("203.0.113.7"); };
    for (auto _ : state) {
        auto out = xc::PrepareProtectedVpn(kTunnel, user, password, "Ethernet", resolve);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTunnel.size()));
}
BENCHMARK(BM_PrepareProtectedVpn);

// A new document is parsed in every iteration, so the figure is parsing plus normalising, never
// normalising alone.
void BM_ParseNormalize(benchmark::State& state) {
    for (auto _ : state) {
        xc::Document document = xc::Parse(kTypical);
        benchmark::DoNotOptimize(xc::Normalize(document));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTypical.size()));
}
BENCHMARK(BM_ParseNormalize);

}  // namespace

// Expands to a main function, so it has to stay outside the anonymous namespace.
BENCHMARK_MAIN();
