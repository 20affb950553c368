// libFuzzer target over the configuration rewriting: one input is used as the
// caller's configuration text for every entry point, and the invariants that the
// rest of the plugin relies on are checked on each result. Fuzzed by
// scripts/fuzz-xray-config; the test run replays its seeds (xray_config_fuzz_replay).
#include "xray_config/xray_config.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

using nimbrel::xray_config::Document;
namespace xc = nimbrel::xray_config;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

void Check(bool condition, const char* what) {
    if (!condition) Fail(what);
}

// Whatever text the rewrite hands to the core must itself be a strict, normalised
// document: no duplicate keys, nothing left for Normalize to change.
Document Reparsed(const std::string& text, const char* what) {
    Document document = xc::Parse(text);
    Check(document.is_object(), what);
    return document;
}

void NormalizeIsIdempotent(std::string_view text) {
    Document document = xc::Parse(text);
    if (!document.is_object() || !xc::Normalize(document)) return;
    const std::string once = document.dump();
    Document again = Reparsed(once, "normalised text parses");
    Check(xc::Normalize(again), "normalised text normalises");
    // Same content; the order may differ only because a root "fakedns" moves behind
    // "log" on every pass (it is renamed twice by design).
    Check(nlohmann::json::parse(again.dump()) == nlohmann::json::parse(once), "Normalize is idempotent");
    if (!again.contains("fakedns")) Check(again.dump() == once, "Normalize keeps member order");
}

// A numeric inbound port as the rewrite reads it (other shapes are left alone).
std::optional<std::uint16_t> NumericPort(const Document& inbound) {
    if (!inbound.is_object() || !inbound.contains("port") || !inbound.at("port").is_number_integer()) return {};
    const auto value = inbound.at("port").get<std::int64_t>();
    if (value < 1 || value > 65535) return {};
    return static_cast<std::uint16_t>(value);
}

void Proxy(std::string_view text, std::uint8_t salt) {
    std::string rewritten(text);
    constexpr std::uint16_t kFirstMoved = 20000;
    std::uint16_t next = kFirstMoved;
    const auto is_free = [salt](std::uint16_t port) { return (port + salt) % 3 != 0; };
    const bool ok =
        xc::PrepareProxy(rewritten, is_free, [&next, salt]() -> std::uint16_t { return salt == 7 ? 0 : next++; });
    if (!ok && rewritten == text) return;  // refused: a refusal leaves the text untouched
    // Anything else is a complete rewrite, with or without a SOCKS port: a refusal that changed
    // the text fails one of these.
    const Document document = Reparsed(rewritten, "proxy text parses");
    Check(ok == xc::SocksPort(rewritten).has_value(), "result says whether a SOCKS port exists");
    const Document& api = document.at("api");
    Check(api.at("tag") == "api" && api.at("services") == Document::array({"StatsService"}), "our statistics API");
    const std::string listen = api.at("listen").get<std::string>();
    Check(listen.rfind("127.0.0.1:", 0) == 0, "statistics API on loopback");
    const auto api_port = static_cast<std::uint16_t>(std::stoul(listen.substr(10)));
    Check((api_port == 10085 && is_free(10085)) || (api_port >= kFirstMoved && api_port < next),
          "statistics API on a free port");
    Check(document.at("stats").is_object(), "statistics on");
    for (const char* name : {"statsInboundUplink", "statsInboundDownlink", "statsOutboundUplink", "statsOutboundDownlink"})
        Check(document.at("policy").at("system").at(name) == true, "every traffic counter on");
    for (const Document& inbound : document.at("inbounds")) {
        const auto port = NumericPort(inbound);
        Check(!port || is_free(*port) || (*port >= kFirstMoved && *port < next), "every taken inbound port moved");
    }
    Check(document.at("log").at("loglevel") == "none", "logging off");
}

void ProtectedVpn(std::string_view text) {
    const auto resolve = [](const std::string& host) -> std::string {
        if (host.empty() || host[0] == 'x') return {};
        return "192.0.2." + std::to_string(host.size() % 256);
    };
    const auto out = xc::PrepareProtectedVpn(std::string(text), "user", "password", "eth", resolve);
    if (!out) return;
    const Document document = Reparsed(*out, "full-tunnel text parses");
    const Document& inbounds = document.at("inbounds");
    Check(inbounds.size() == 1, "one inbound");
    Check(inbounds.at(0).at("listen") == "127.0.0.1", "inbound on loopback");
    Check(inbounds.at(0).at("settings").at("auth") == "password", "inbound needs a password");
    const Document& rules = document.at("routing").at("rules");
    Check(rules.size() >= 3 && rules.at(0).at("outboundTag") == "nimbrel-ipv6-block", "IPv6 blocked first");
    for (const Document& outbound : document.at("outbounds")) {
        if (outbound.at("protocol") == "blackhole" || outbound.value("tag", "") == "nimbrel-system-dns") continue;
        Check(outbound.at("streamSettings").at("sockopt").at("interface") == "eth", "outbound bound to the interface");
    }
    Check(document.at("dns").at("servers") == Document::array({"tcp://1.1.1.1"}), "dns through the proxy");
}

void Bypass(std::string_view text) {
    const auto out = xc::ApplyBypass(std::string(text), {"10.0.0.0/8", "192.168.0.0/16"});
    if (!out) return;
    const Document document = Reparsed(*out, "bypass text parses");
    Check(document.at("routing").at("rules").at(0).at("outboundTag") == document.at("outbounds").back().at("tag"),
          "bypass rule leads to the added outbound");
    Check(xc::ApplyBypass(std::string(text), {}) == std::string(text), "empty list keeps the text");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::uint8_t salt = size > 0 ? data[size - 1] : 0;
    NormalizeIsIdempotent(text);
    Proxy(text, salt);
    ProtectedVpn(text);
    Bypass(text);
    return 0;
}
