// The core stand-in: configuration adaptation (as a table) and the core contract served by real
// V2Ray processes on loopback: run with geo rules, the process name, version, stats query.
#include "config_adapter.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <signal.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using test_support::Child;
using test_support::slurp;
using standin::xray::adaptConfig;

// TALVORA_DIST_DIR is a string literal set by the build, so the compiler joins it with the rest
// into one path.
const std::string kXray = TALVORA_DIST_DIR "/xray/xray";

// Uses EXPECT because ASSERT can only return from a void function; on a refusal the adapter's own
// error text is printed and a null value comes back.
Json adapt(const Json& in) {
    const auto r = adaptConfig(in.dump());
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? Json::parse(r.config) : Json();
}

TEST(XrayConfigAdapter, RewritesWhatV2RayRefuses) {
    const Json sniffing = {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}};
    // In these initializer lists a list made up only of pairs that start with a string becomes an
    // object, and any other list becomes an array. So {"http", "tls"} is an array of two strings,
    // while a single object inside an array needs the extra pair of braces.
    const Json base = {
        {"inbounds",
         {{{"tag", "socks"}, {"listen", "127.0.0.1"}, {"port", 29808}, {"protocol", "socks"}, {"sniffing", sniffing}}}},
        {"outbounds",
         {{{"tag", "proxy"},
           {"protocol", "vmess"},
           {"settings", {{"vnext", {{{"address", "127.0.0.1"}, {"port", 1}}}}}}},
          {{"tag", "direct"}, {"protocol", "freedom"}}}},
        {"routing",
         {{"domainStrategy", "IPIfNonMatch"},
          {"rules",
           {{{"type", "field"}, {"ip", {"geoip:private"}}, {"outboundTag", "direct"}},
            {{"domain", {"domain:ru"}}, {"outboundTag", "direct"}}}}}}};
    const Json out = adapt(base);

    // "quic" is dropped from the three entries and the other two keep their order.
    EXPECT_EQ(out["inbounds"][0]["sniffing"]["destOverride"], Json({"http", "tls"}));
    EXPECT_EQ(out["routing"]["domainStrategy"], "AsIs");
    // Direct rules only ever match loopback; a domain rule gets the address condition too, so a
    // name never goes out directly. Rules without a type get one.
    for (const Json& rule : out["routing"]["rules"]) {
        EXPECT_EQ(rule["type"], "field");
        EXPECT_EQ(rule["ip"], Json({"127.0.0.0/8", "::1/128"}));
    }
    EXPECT_EQ(out["routing"]["rules"][1]["domain"], Json({"domain:ru"}));
    // The first outbound takes traffic that no rule matches. Here that is the vmess one, so the
    // count stays at two and no blackhole is added.
    EXPECT_EQ(out["outbounds"].size(), 2u) << "a proxy default needs no guard";
}

TEST(XrayConfigAdapter, ApiListenBecomesInboundAndFirstRule) {
    const Json in = {
        {"api", {{"tag", "api"}, {"listen", "127.0.0.1:10085"}, {"services", {"StatsService"}}}},
        {"stats", Json::object()},
        {"inbounds", Json::array()},
        {"outbounds",
         {{{"tag", "proxy"},
           {"protocol", "socks"},
           {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", 1080}}}}}}}}},
        {"routing", {{"rules", {{{"type", "field"}, {"ip", {"geoip:private"}}, {"outboundTag", "proxy"}}}}}}};
    const Json out = adapt(in);
    // Objects in ordered_json compare as sequences, so the order of the keys counts here and in
    // the object comparisons below. The "listen" key must be gone from "api": it turns into the
    // inbound checked next.
    EXPECT_EQ(out["api"], Json({{"tag", "api"}, {"services", {"StatsService"}}}));
    EXPECT_EQ(out["inbounds"].back(), Json({{"tag", standin::xray::kApiInboundTag},
                                            {"listen", "127.0.0.1"},
                                            {"port", 10085},
                                            {"protocol", "dokodemo-door"},
                                            {"settings", {{"address", "127.0.0.1"}}}}));
    // Rules are tried in order and the first match wins, so the API rule has to come before the
    // user's rules, or one of them could take the API traffic.
    EXPECT_EQ(out["routing"]["rules"][0],
              Json({{"type", "field"}, {"inboundTag", {standin::xray::kApiInboundTag}}, {"outboundTag", "api"}}));
    EXPECT_EQ(out["routing"]["rules"][1]["ip"], Json({"geoip:private"})) << "rules to a proxy keep their conditions";
}

TEST(XrayConfigAdapter, FreedomDefaultIsGuardedToLoopback) {
    // There is no "routing" section in this input, so the adapter has to create it together with
    // both rules.
    const Json out = adapt({{"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}}});
    const Json& rules = out["routing"]["rules"];
    ASSERT_EQ(rules.size(), 2u);
    // The order matters: loopback addresses are let through first, and the second rule sends
    // everything left to the blackhole. The other way round nothing would reach the freedom
    // outbound.
    EXPECT_EQ(rules[0], Json({{"type", "field"}, {"ip", {"127.0.0.0/8", "::1/128"}}, {"outboundTag", "direct"}}));
    EXPECT_EQ(out["outbounds"].back()["protocol"], "blackhole");
    // Compares the two tags with each other instead of with a fixed text, so the guard's tag may
    // be renamed freely.
    EXPECT_EQ(rules[1]["outboundTag"], out["outbounds"].back()["tag"]);
}

// A balancer is another road to a freedom outbound: its rules are held to loopback when one of
// its selectors could pick one, and left alone when it only picks proxies.
TEST(XrayConfigAdapter, BalancerRulesThatMayGoDirectAreGuarded) {
    const Json loopback = {"127.0.0.0/8", "::1/128"};
    // Selectors match tags by prefix: "dir" picks "direct", so balancer "any" may go out directly,
    // while "proxy-" picks only "proxy-a". The third rule names a balancer that is not defined.
    const Json out =
        adapt({{"outbounds",
                {{{"tag", "proxy-a"},
                  {"protocol", "socks"},
                  {"settings", {{"servers", {{{"address", "127.0.0.1"}, {"port", 1}}}}}}},
                 {{"tag", "direct"}, {"protocol", "freedom"}}}},
               {"routing",
                {{"balancers",
                  {{{"tag", "any"}, {"selector", {"proxy", "dir"}}}, {{"tag", "proxies"}, {"selector", {"proxy-"}}}}},
                 {"rules",
                  {{{"type", "field"}, {"domain", {"domain:ru"}}, {"balancerTag", "any"}},
                   {{"type", "field"}, {"domain", {"domain:de"}}, {"balancerTag", "proxies"}},
                   {{"type", "field"}, {"network", "tcp"}, {"balancerTag", "missing"}}}}}}});
    const Json& rules = out["routing"]["rules"];
    // The default outbound is a socks proxy, so the three rules stay three and no guard rule is
    // added.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0]["ip"], loopback);
    EXPECT_FALSE(rules[1].contains("ip"));
    EXPECT_FALSE(rules[2].contains("ip")) << "an unknown balancer picks nothing";
}

// Each row breaks one rule on its own, so a failure points to a single check in the adapter. The
// outside addresses are a documentation range, a reserved example name and a private network:
// private is not enough, only loopback passes.
TEST(XrayConfigAdapter, RefusesWhatWouldLeaveLoopback) {
    struct Case {
        const char* what;
        Json config;
    };
    const Case cases[] = {
        {"vmess server outside loopback",
         {{"outbounds",
           {{{"protocol", "vmess"}, {"settings", {{"vnext", {{{"address", "203.0.113.5"}, {"port", 443}}}}}}}}}}},
        {"trojan server by name",
         {{"outbounds",
           {{{"protocol", "trojan"}, {"settings", {{"servers", {{{"address", "example.com"}, {"port", 443}}}}}}}}}}},
        {"freedom redirect outside loopback",
         {{"outbounds", {{{"protocol", "freedom"}, {"settings", {{"redirect", "10.0.0.1:80"}}}}}}}},
        {"api listening on all addresses", {{"api", {{"listen", "0.0.0.0:10085"}}}}},
        {"not an object", Json::array()},
    };
    // EXPECT lets the loop go on after a failing row, and the row's text tells which one it was.
    for (const Case& c : cases) EXPECT_FALSE(adaptConfig(c.config.dump()).ok) << c.what;
    EXPECT_FALSE(adaptConfig("{ not json").ok);
    // Comments are allowed, as the core allows them.
    EXPECT_TRUE(adaptConfig("{ // note\n \"outbounds\": [] }").ok);
}

// ---- real processes ----

int freePort() {
    // The port field stays zero, which asks the kernel to choose an unused port; getsockname then
    // reads back the choice. Closing the socket gives the port up so that the core can bind it.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Connects and hangs up at once, sending no data. On loopback a port without a listener refuses
// immediately, so this is cheap enough to poll.
bool canConnect(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// Starts the stand-in core with output to `log`; `env` entries are added to ours.
pid_t spawnCore(const std::vector<std::string>& args, const fs::path& log, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv{kXray};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::spawnLogged(argv, log, env);
}

// Runs the command through the shell, so callers put paths in single quotes. Error output is
// merged into the result, since refusals may be printed there. It reads to the end of the output
// and returns only when the command has finished; *code is the exit status, or -1 when a signal
// ended it.
std::string capture(const std::string& cmd, int* code) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Gives each test an empty folder for its configuration and log. The process id in the name keeps
// test programs running at the same time apart.
class XrayProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("xray-test-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    // Runs after the test body has returned, so a Child declared there is destroyed before its log
    // folder is removed.
    void TearDown() override { fs::remove_all(dir_); }

    fs::path writeConfig(const Json& config) {
        const fs::path p = dir_ / "config.json";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before a core is started on it.
        std::ofstream(p) << config.dump();
        return p;
    }

    // A SOCKS inbound with sniffing as the app writes it, geo rules, and the stats API.
    Json config(int socksPort, int apiPort) {
        // The counters need both "stats" and the policy switches. The two geo rules need the asset
        // files at startup, which is what the asset test relies on, and "quic" is here so that the
        // adapter has something to remove.
        return {{"log", {{"loglevel", "warning"}}},
                {"api",
                 {{"tag", "api"}, {"listen", "127.0.0.1:" + std::to_string(apiPort)}, {"services", {"StatsService"}}}},
                {"stats", Json::object()},
                {"policy", {{"system", {{"statsInboundUplink", true}, {"statsInboundDownlink", true}}}}},
                {"inbounds",
                 {{{"tag", "socks"},
                   {"listen", "127.0.0.1"},
                   {"port", socksPort},
                   {"protocol", "socks"},
                   {"settings", {{"udp", true}}},
                   {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}}}}}},
                {"outbounds", {{{"tag", "direct"}, {"protocol", "freedom"}}}},
                {"routing",
                 {{"domainStrategy", "AsIs"},
                  {"rules",
                   {{{"type", "field"}, {"ip", {"geoip:private"}}, {"outboundTag", "direct"}},
                    {{"type", "field"}, {"domain", {"geosite:private"}}, {"outboundTag", "direct"}}}}}}};
    }

    // Polls up to 100 times with 50 ms between tries, about five seconds in all. A core that exits
    // early ends the wait at once, and waitpid then also reaps it.
    static bool waitForPort(int port, pid_t pid) {
        for (int i = 0; i < 100; ++i) {
            if (canConnect(port)) return true;
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    fs::path dir_;
};

TEST_F(XrayProcess, RunsAsXrayWithGeoRulesAndAnswersStats) {
    const int socks = freePort(), api = freePort();
    const fs::path cfg = writeConfig(config(socks, api));
    Child core{
        spawnCore({"run", "-c", cfg.string()}, dir_ / "core.log", {"XRAY_LOCATION_ASSET=" TALVORA_DIST_DIR "/xray"})};
    ASSERT_TRUE(waitForPort(socks, core.pid)) << slurp(dir_ / "core.log");
    // The kernel's own name for the process, which the comm file gives with a line break at the
    // end.
    EXPECT_EQ(slurp("/proc/" + std::to_string(core.pid) + "/comm"), "xray\n");
    // The two listeners may open at different moments, so the stats query has to wait for this one
    // as well.
    ASSERT_TRUE(waitForPort(api, core.pid));
    canConnect(socks);  // some traffic for the counters

    int code = -1;
    const std::string out = capture("'" + kXray + "' api statsquery -server=127.0.0.1:" + std::to_string(api), &code);
    ASSERT_EQ(code, 0) << out;
    // With exceptions turned off, bad text gives a discarded value, which is not an object and so
    // fails the next check with the output shown.
    const Json j = Json::parse(out, nullptr, false);
    ASSERT_TRUE(j.is_object() && j["stat"].is_array()) << out;
    // The SOCKS inbound's two counters (the policy turns on inbound statistics) are there.
    std::set<std::string> names;
    for (const Json& s : j["stat"]) {
        if (s["name"].is_string()) names.insert(s["name"].get<std::string>());
    }
    // The second part of a counter's name is the inbound's tag from config(), which here happens
    // to equal its protocol.
    EXPECT_TRUE(names.count("inbound>>>socks>>>traffic>>>uplink") && names.count("inbound>>>socks>>>traffic>>>downlink"))
        << out;
    for (const Json& s : j["stat"]) {
        EXPECT_TRUE(s["name"].is_string());
        // The value has to be a JSON number; the same digits in quotes would fail.
        EXPECT_TRUE(s["value"].is_number_integer());
        const std::string name = s["name"];
        EXPECT_TRUE(name.find("uplink") != std::string::npos || name.find("downlink") != std::string::npos) << name;
        EXPECT_EQ(name.find(standin::xray::kApiInboundTag), std::string::npos) << "the core has no API inbound";
    }
}

TEST_F(XrayProcess, AssetLocationIsHonoured) {
    const fs::path empty = dir_ / "no-assets";
    fs::create_directories(empty);
    const fs::path cfg = writeConfig(config(freePort(), freePort()));
    // Uses the long spelling "-config" where the test above uses "-c", so both are covered.
    Child core{
        spawnCore({"run", "-config", cfg.string()}, dir_ / "core.log", {"XRAY_LOCATION_ASSET=" + empty.string()})};
    int status = 0;
    bool exited = false;
    for (int i = 0; i < 100 && !exited; ++i) {
        exited = ::waitpid(core.pid, &status, WNOHANG) == core.pid;
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(exited) << "geosite:private cannot resolve without geosite.dat";
    // The loop has already reaped this process and the system may reuse its number, so Child must
    // not keep it.
    core.pid = -1;
    // A process ended by a signal has zero in these bits, so a crash fails here too: the core has
    // to exit by itself with an error.
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(slurp(dir_ / "core.log").find("geosite.dat"), std::string::npos) << slurp(dir_ / "core.log");
}

TEST_F(XrayProcess, VersionAndRefusals) {
    int code = -1;
    const std::string v = capture("'" + kXray + "' version", &code);
    EXPECT_EQ(code, 0);
    // Three numbers must follow "Xray" and white space directly: "Xray 1.2.3" matches, "Xray
    // v1.2.3" does not.
    EXPECT_TRUE(std::regex_search(v, std::regex(R"(Xray\s+(\d+\.\d+\.\d+))"))) << v;

    const fs::path cfg = writeConfig(
        {{"outbounds",
          {{{"protocol", "vmess"}, {"settings", {{"vnext", {{{"address", "198.51.100.7"}, {"port", 443}}}}}}}}}});
    // The same refusal as in the adapter tests, now seen from outside as exit code and message.
    // capture() waits for the command to end, so a core that accepted this configuration would
    // keep the test waiting.
    const std::string refused = capture("'" + kXray + "' run -c '" + cfg.string() + "'", &code);
    EXPECT_NE(code, 0);
    EXPECT_NE(refused.find("outside the loopback network"), std::string::npos) << refused;
}

}  // namespace
