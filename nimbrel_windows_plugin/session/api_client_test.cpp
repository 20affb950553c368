// The statistics side of the proxy-only session: the stats query's line reader, the totals built
// from it, the core-version reader and the API address found in a configuration file.
#include "session/api_client.h"
#include "session/proxy_service.h"
#include "session/testing/proxy_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;

// Checks how statistics, version and API address are read out of text, then what a ProxyService
// makes of a fake core's answers. The first three tests are tables of input and expected result.
// Two of them also run the documented regular expressions over the same rows, so table, pattern
// and hand-written matcher have to agree. The traffic tests put a shell script in the core's place
// and call the update themselves, without starting a session; totals move only once the API client
// exists.
TEST(ApiClientReadStats, LineReaderCases) {
    struct Case {
        const char* what;
        std::string output;
        Counters expected;
    };
    // The rows pin down a line reader, not a JSON parser: a name waits for a closing brace, and is
    // stored there with the last usable value read after it, or 0. So a value of 5 placed before
    // the name "x" still gives x = 0, and without a brace nothing is stored.
    const std::vector<Case> cases = {
        {"the core's own layout",
         "{\n  \"stat\": [\n    {\n      \"name\": \"inbound>>>socks-in>>>traffic>>>uplink\",\n      \"value\": 120\n"
         "    },\n    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n      \"value\": 4500\n    }\n  "
         "]\n}\n",
         {{"inbound>>>socks-in>>>traffic>>>uplink", 120}, {"outbound>>>proxy>>>traffic>>>downlink", 4500}}},
        {"a whole counter on one line", R"({"stat":[{"name":"a>>>uplink","value":7}]})", {{"a>>>uplink", 7}}},
        {"an entry without a value line is 0", "{\n\"name\": \"x\"\n}\n", {{"x", 0}}},
        {"a quoted value reads as 0", "{\n\"name\": \"x\",\n\"value\": \"123\"\n}\n", {{"x", 0}}},
        {"a value out of range reads as 0", "{\n\"name\": \"x\",\n\"value\": 99999999999999999999\n}\n", {{"x", 0}}},
        {"a negative value", "{\n\"name\": \"x\",\n\"value\": -5,\n}\n", {{"x", -5}}},
        {"trailing text after the number is ignored", "{\n\"name\": \"x\",\n\"value\":   42abc\n}\n", {{"x", 42}}},
        {"the value is cut at its comma", "{\"name\": \"x\",\n\"value\": 3, \"other\": 9}\n", {{"x", 3}}},
        {"a value before its name is lost", "{\n\"value\": 5,\n\"name\": \"x\"\n}\n", {{"x", 0}}},
        {"the same name twice keeps the last",
         "{\"name\":\"x\",\"value\":1}\n{\"name\":\"x\",\"value\":2}\n",
         {{"x", 2}}},
        {"a name line without its quotes is skipped", "{\n\"name\": x\n\"value\": 4\n}\n", {}},
        {"a brace with no pending name stores nothing", "}\n}\n{\"value\": 3}\n", {}},
        {"no closing brace: nothing stored", "\"name\": \"x\"\n\"value\": 4\n", {}},
        {"carriage returns", "{\r\n\"name\": \"x\",\r\n\"value\": 8\r\n}\r\n", {{"x", 8}}},
        {"empty output", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ApiClient::ReadStats(c.output), c.expected) << c.what;
}

// The documented regular expressions, run by std::regex, are the reference; the product matches by hand
// because std::regex recurses per character (see the .cpp).
std::optional<std::string> Oracle(const std::string& text) {
    // The lazy group ends the section at the first closing brace, even a nested one: {"x": {},
    // "listen": "x:1"} is cut to {"x": {, so its listen is never seen. Only this pattern ignores
    // case; the member names below must match exactly.
    std::smatch api;
    if (!std::regex_search(text, api, std::regex(R"re("api"\s*:\s*\{([\s\S]*?)\})re", std::regex::icase)))
        return std::nullopt;
    // A named copy, because the match results below hold iterators into it and must not outlive
    // it.
    const std::string section = api[1].str();
    std::smatch m;
    // Listen is tried first and so wins over address and port. The + asks for at least one
    // character, so an empty listen falls through to the port.
    if (std::regex_search(section, m, std::regex(R"re("listen"\s*:\s*"([^"]+)")re"))) return m[1].str();
    std::smatch a, p;
    const bool has_address = std::regex_search(section, a, std::regex(R"re("address"\s*:\s*"([^"]+)")re"));
    // Digits must follow the colon's white space directly, so "5" in quotes is no port. The port
    // stays text and is not checked for range.
    const bool has_port = std::regex_search(section, p, std::regex(R"re("port"\s*:\s*(\d+))re"));
    if (has_address && has_port)
        return a[1].str().find(':') != std::string::npos ? a[1].str() : a[1].str() + ":" + p[1].str();
    if (has_port) return "127.0.0.1:" + p[1].str();
    return std::nullopt;
}

TEST(DetectApiAddressInConfig, Cases) {
    testing::StandinMachine machine;
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"listen is returned unchanged", R"({"api": {"tag": "api", "listen": " 127.0.0.1:9000 "}})",
         " 127.0.0.1:9000 "},
        {"only a port", R"({"api": {"port": 10085}})", "127.0.0.1:10085"},
        {"an address and a port", R"({"api": {"address": "0.0.0.0", "port": 10085}})", "0.0.0.0:10085"},
        {"an address that holds its port", R"({"api": {"address": "127.0.0.2:7000", "port": 10085}})",
         "127.0.0.2:7000"},
        {"only an address", R"({"api": {"address": "127.0.0.1"}})", std::nullopt},
        {"listen wins over address and port", R"({"api": {"port": 1, "address": "a", "listen": "l:2"}})", "l:2"},
        {"the api name in any case", R"({"API" :{"listen":"x:1"}})", "x:1"},
        {"the section ends at its first closing brace", R"({"api": {"x": {}, "listen": "x:1"}})", std::nullopt},
        {"an empty listen does not count", R"({"api": {"listen": "", "port": 5}})", "127.0.0.1:5"},
        {"a quoted port does not count", R"({"api": {"port": "5"}})", std::nullopt},
        {"white space and new lines around the colon", "{\"api\"\n:\n{\"port\" :\t 77}}", "127.0.0.1:77"},
        {"a later api object after one that is not an object", R"({"api": 1, "x": {"api": {"port": 9}}})",
         "127.0.0.1:9"},
        {"no api section", R"({"inbounds": [{"port": 1080}]})", std::nullopt},
        {"an api object that never closes", R"({"api": {"port": 5)", std::nullopt},
        {"not JSON at all", "api port 5", std::nullopt},
    };
    const fs::path file = machine.dir() / "config.json";
    for (const auto& c : cases) {
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // it is read; truncation keeps a longer earlier row from showing through.
        std::ofstream(file, std::ios::trunc) << c.text;
        EXPECT_EQ(ProxyService::DetectApiAddressInConfig(native::Wide(file.string())), c.expected) << c.what;
        // A failure here means the row disagrees with the pattern; a failure of the line above
        // alone points to the hand-written matcher.
        EXPECT_EQ(Oracle(c.text), c.expected) << c.what << " (the patterns themselves)";
    }
    EXPECT_EQ(ProxyService::DetectApiAddressInConfig(native::Wide((machine.dir() / "missing.json").string())),
              std::nullopt);

    // A long unclosed section is no danger to the reader (the library's regex would recurse per byte).
    std::ofstream(file, std::ios::trunc) << "{\"api\": {\"listen\": \"" << std::string(4 << 20, 'x');
    // The file holds 4 MiB of x with no closing brace, so the section search finds nothing. The
    // oracle is left out here because it would recurse over that run.
    EXPECT_EQ(ProxyService::DetectApiAddressInConfig(native::Wide(file.string())), std::nullopt);
}

TEST(CoreVersionFromOutput, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Xray 1.2.3 (Xray, Penetrates Everything.) Custom\nA unified platform\n", "1.2.3"},
        {"Xray 1.8.24", "1.8.24"},
        {"Xray\t 10.20.30.40 beta", "10.20.30"},
        {"V2Ray 4.34.0\nXray 1.2.3\n", "1.2.3"},
        {"Xray1.2.3", "Unknown"},
        {"Xray 1.2", "Unknown"},
        {"Xray v1.2.3\nXray 2.0.0", "2.0.0"},
        {"xray 1.2.3", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& [output, expected] : cases) {
        EXPECT_EQ(ProxyService::CoreVersionFromOutput(output), expected) << output;
        std::smatch m;
        const bool found = std::regex_search(output, m, std::regex(R"(Xray\s+(\d+\.\d+\.\d+))"));
        EXPECT_EQ(found ? m[1].str() : "Unknown", expected) << output << " (the pattern itself)";
    }
}

// A fake core whose stats query prints the given text (or hangs), as the sampler sees it.
std::string StatsCore(const std::string& stats, const std::string& version_line = "Xray 9.8.7 (fake)") {
    // The stats argument is pasted in as shell code, while the version line lands inside single
    // quotes and so must not contain one.
    return "case \"$1\" in\n"
           "version) printf '%s\\n' '" +
           version_line +
           "' ;;\n"
           "api) " +
           stats +
           " ;;\n"
           "*) exit 2 ;;\n"
           "esac";
}

TEST(ProxyServiceTraffic, TotalsSumUplinkAndDownlinkCountersOfOneQuery) {
    testing::StandinMachine machine;
    // printf repeats its format for each argument, so every counter gets a line of its own. The
    // last line's brace has no pending name and adds nothing.
    testing::FakeCore core(machine.dir(),
                           StatsCore(R"(printf '%s\n' '{' '"stat": [' )"
                                     R"('{"name": "inbound>>>socks-in>>>traffic>>>uplink", "value": 100},' )"
                                     R"('{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": 20},' )"
                                     R"('{"name": "inbound>>>socks-in>>>traffic>>>downlink", "value": 5000},' )"
                                     R"('{"name": "user>>>uplink-and-downlink", "value": 3},' )"
                                     R"('{"name": "other>>>counter", "value": 999}' ']}')"));
    ProxyService service;
    EXPECT_EQ(service.GetCoreVersion(), "9.8.7");
    // Starting at -1 shows that the zeros below were written by the call.
    int64_t up = -1, down = -1;
    service.UpdateTrafficStats();  // no API client yet: nothing happens
    service.GetTrafficStats(up, down);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(down, 0);

    ASSERT_TRUE(service.InitializeApiClient());
    service.UpdateTrafficStats();
    service.GetTrafficStats(up, down);
    // 100 + 20 + 3 = 123: uplink is tested first, so the name with both words never reaches the
    // downlink branch. The 999 matches neither word.
    EXPECT_EQ(up, 123) << "a name with both words counts as uplink only";
    EXPECT_EQ(down, 5000);
}

TEST(ProxyServiceTraffic, FailedOrHangingQueriesKeepTheLastTotals) {
    testing::StandinMachine machine;
    const fs::path mode = machine.dir() / "fake-host" / "mode";
    // The core's working directory is its own folder, where the test leaves the next answer.
    testing::FakeCore core(machine.dir(), StatsCore("read m < mode; case \"$m\" in "
                                                    "ok) printf '%s\\n' '{\"name\":\"x>>>uplink\",\"value\":11}' "
                                                    "'{\"name\":\"x>>>downlink\",\"value\":22}' ;; "
                                                    "fail) exit 1 ;; "
                                                    "hang) exec /bin/sleep 10 ;; esac",
                                                    "no version here"));
    ProxyService service;
    // Here the core runs and answers, but its line holds no version.
    EXPECT_EQ(service.GetCoreVersion(), "Unknown");
    ASSERT_TRUE(service.InitializeApiClient());
    int64_t up = 0, down = 0;
    // The order matters: "ok" sets 11 and 22, and the two failures after it must leave them alone.
    // An update that stored an empty result would show 0. In "hang", exec replaces the shell with
    // a ten-second sleep, so the query has to give up by itself.
    for (const char* answer : {"ok", "fail", "hang"}) {
        std::ofstream(mode, std::ios::trunc) << answer << "\n";
        service.UpdateTrafficStats();
        service.GetTrafficStats(up, down);
        EXPECT_EQ(up, 11) << answer;
        EXPECT_EQ(down, 22) << answer;
    }
}

TEST(ProxyServiceTraffic, NoCoreMeansUnknownVersion) {
    testing::StandinMachine machine;
    testing::FakeCore core(machine.dir(), "exit 0");
    // Removed before the service is built, since its constructor looks for the core too. The
    // version is then unknown because there is no program to run, not because of what one printed.
    fs::remove(core.dir() / "xray");
    ProxyService service;
    EXPECT_EQ(service.GetCoreVersion(), "Unknown");
}

}  // namespace
}  // namespace nimbrel
