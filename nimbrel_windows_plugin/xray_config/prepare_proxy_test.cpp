/*
 * Checks port reading, the choice of the SOCKS port, the proxy rewrite and the insertion of the
 * statistics sections, mostly through tables of JSON text with exact expected results. The rewrite
 * cases hand PrepareProxy a port test and a port finder built from the row, so the row decides
 * which ports are busy and which replacements are offered. Expected documents are compared as
 * text, which makes member order and untouched members part of the check. A refused rewrite must
 * leave the caller's text as it was, whereas a configuration without a SOCKS inbound is rewritten
 * and still reported as false.
 */
#include "xray_config/xray_config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nimbrel::xray_config {
namespace {

const std::string kLog = R"({"access":"none","error":"none","loglevel":"none","dnsLog":false})";
// Bare members without braces, so that a case can place them inside a system object. Their order
// is also the order in which missing switches are appended to an existing one.
const std::string kSwitches =
    R"("statsInboundUplink":true,"statsInboundDownlink":true,"statsOutboundUplink":true,"statsOutboundDownlink":true)";

std::string Api(int port) {
    return R"({"tag":"api","listen":"127.0.0.1:)" + std::to_string(port) + R"(","services":["StatsService"]})";
}

// A port must be a JSON integer from 1 to 65535 under the exact name port. The forms 1080.0 and
// 1e3 are refused although their values are whole, and 18446744073709551615, the largest unsigned
// 64-bit number, must be refused rather than cut down into the range.
TEST(XrayConfigPort, AcceptsOnlyIntegersInRange) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {R"({"port":1080})", 1080},
        {R"({"port":1})", 1},
        {R"({"port":65535})", 65535},
        {R"({"port":"1080"})", std::nullopt},
        {R"({"port":1080.0})", std::nullopt},
        {R"({"port":1e3})", std::nullopt},
        {R"({"port":0})", std::nullopt},
        {R"({"port":-1080})", std::nullopt},
        {R"({"port":65536})", std::nullopt},
        {R"({"port":70000})", std::nullopt},
        {R"({"port":18446744073709551615})", std::nullopt},
        {R"({"port":null})", std::nullopt},
        {R"({"Port":1080})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([1080])", std::nullopt},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(Port(Parse(text)), port) << text;
    // Negative numbers come from the parser as signed integers, others as unsigned.
    EXPECT_EQ(Port(Document{{"port", static_cast<std::int64_t>(443)}}), 443);
}

// Inbounds with a recognised tag come before the others: 1080 untagged and 2080 tagged socks-in
// give 2080. An http inbound tagged socks does not count, and a tagged one with an unusable port
// gives way to the next candidate, 1081. The protocol name is matched with its case here, and a
// duplicate member name yields no port at all.
TEST(XrayConfigSocksPort, PrefersTaggedSocksInbound) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
        {R"({"inbounds":[{"protocol":"socks","port":1080},{"protocol":"socks","port":2080,"tag":"socks-in"}]})", 2080},
        {R"({"inbounds":[{"protocol":"socks","port":1080},{"protocol":"socks","port":2080}]})", 1080},
        {R"({"inbounds":[{"protocol":"socks","port":1080},{"protocol":"socks","port":3080,"tag":"in_proxy"},{"protocol":"socks","port":2080,"tag":"socks"}]})",
         3080},
        {R"({"inbounds":[{"protocol":"http","port":8080,"tag":"socks"},{"protocol":"socks","port":1080}]})", 1080},
        {R"({"inbounds":[{"protocol":"socks","port":"1080","tag":"socks"},{"protocol":"socks","port":1081}]})", 1081},
        {R"({"inbounds":[{"protocol":"socks","port":0},{"protocol":"socks","port":70000}]})", std::nullopt},
        {R"({"inbounds":[{"protocol":"SOCKS","port":1080}]})", std::nullopt},
        {R"({"inbounds":[1,{"port":1080},{"protocol":"socks","port":1080,"tag":"SOCKS"}]})", 1080},
        {R"({"inbounds":{}})", std::nullopt},
        {R"({"Inbounds":[{"protocol":"socks","port":1080}]})", std::nullopt},
        {R"({"inbounds":[{"protocol":"socks","port":1080,"port":1081}]})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(SocksPort(text), port) << text;
}

// The result and the output are separate expectations, because false can come with a rewritten
// text, as in the case without a SOCKS inbound.
struct ProxyCase {
    const char* name;
    std::string input;
    std::set<std::uint16_t> taken;
    std::vector<std::uint16_t> finder;  // answers of the port finder, in call order
    bool result;
    std::string output;  // the caller's text after the call
};

// With 1080, 8080 and 10085 taken and answers 20001, 20002 and 20003, the socks inbound gets the
// first, the http inbound the second and the api the third; the inbound without a port is passed
// over. An answer of 0 means that no port was found and refuses the whole rewrite, even when only
// the api lacks one.
TEST(XrayConfigPrepareProxy, RewritesPortsAndStatisticsSections) {
    const std::string base_in =
        R"({"inbounds":[{"tag":"in_proxy","protocol":"socks","port":1080},{"protocol":"http","port":8080},{"protocol":"dokodemo-door"}],)"
        R"("outbounds":[{"protocol":"freedom"}])";
    const std::string base_out =
        R"({"inbounds":[{"tag":"in_proxy","protocol":"socks","port":%S},{"protocol":"http","port":%H},{"protocol":"dokodemo-door"}],)"
        R"("outbounds":[{"protocol":"freedom"}])";
    // Fills the template's two-character markers, %S for the socks port and %H for the http port;
    // the template must hold both.
    const auto out = [&](int socks, int http) {
        std::string text = base_out;
        text.replace(text.find("%S"), 2, std::to_string(socks));
        text.replace(text.find("%H"), 2, std::to_string(http));
        return text;
    };
    // The root object is left open, because the api section still has to follow.
    const std::string tail = R"(,"stats":{},"policy":{"system":{)" + kSwitches + "}}";
    const std::vector<ProxyCase> cases = {
        {"free ports stay; caller api replaced",
         base_in + R"(,"api":{"tag":"api","listen":"127.0.0.1:9000","services":["HandlerService"]}})",
         {},
         {},
         true,
         out(1080, 8080) + ",\"log\":" + kLog + tail + ",\"api\":" + Api(10085) + "}"},
        {"taken ports moved in inbound order, api on the finder's port",
         base_in + "}",
         {1080, 8080, 10085},
         {20001, 20002, 20003},
         true,
         out(20001, 20002) + ",\"log\":" + kLog + tail + ",\"api\":" + Api(20003) + "}"},
        {"only the taken one moves",
         base_in + "}",
         {8080},
         {30000},
         true,
         out(1080, 30000) + ",\"log\":" + kLog + tail + ",\"api\":" + Api(10085) + "}"},
        {"no free port for an inbound", base_in + "}", {8080}, {0}, false, base_in + "}"},
        {"no free port for the api", base_in + "}", {10085}, {0}, false, base_in + "}"},
        {"policy null", base_in + R"(,"policy":null})", {}, {}, false, base_in + R"(,"policy":null})"},
        {"policy system not an object",
         base_in + R"(,"policy":{"system":[]}})",
         {},
         {},
         false,
         base_in + R"(,"policy":{"system":[]}})"},
        {"system switches set in place, other members kept; odd stats kept",
         base_in +
             R"(,"stats":5,"policy":{"levels":{"0":{"handshake":4}},"system":{"statsOutboundUplink":false,"x":1}}})",
         {},
         {},
         true,
         out(1080, 8080) +
             R"(,"stats":5,"policy":{"levels":{"0":{"handshake":4}},"system":{"statsOutboundUplink":true,"x":1,"statsInboundUplink":true,"statsInboundDownlink":true,"statsOutboundDownlink":true}},"log":)" +
             kLog + ",\"api\":" + Api(10085) + "}"},
        {"upper-case SOCKS counts once normalised",
         R"({"inbounds":[{"Protocol":"SOCKS","port":1080}],"outbounds":[],"Api":{}})",
         {},
         {},
         true,
         R"({"inbounds":[{"port":1080,"protocol":"socks"}],"outbounds":[],"log":)" + kLog + tail +
             ",\"api\":" + Api(10085) + "}"},
        {"no socks inbound: rewritten and stored, result false",
         R"({"inbounds":[{"protocol":"http","port":8080}],"outbounds":[]})",
         {},
         {},
         false,
         R"({"inbounds":[{"protocol":"http","port":8080}],"outbounds":[],"log":)" + kLog + tail +
             ",\"api\":" + Api(10085) + "}"},
        {"non-ASCII kept as UTF-8",
         R"({"inbounds":[{"protocol":"socks","port":1080,"tag":"socks"}],"outbounds":[{"protocol":"freedom","tag":"\u041c\u043e\u0441\u043a\u0432\u0430 🇷🇺"}]})",
         {},
         {},
         true,
         R"({"inbounds":[{"protocol":"socks","port":1080,"tag":"socks"}],"outbounds":[{"protocol":"freedom","tag":"Москва 🇷🇺"}],"log":)" +
             kLog + tail + ",\"api\":" + Api(10085) + "}"},
        {"not acceptable: ambiguous names",
         R"({"inbounds":[],"outbounds":[],"API":{},"api":{}})",
         {},
         {},
         false,
         R"({"inbounds":[],"outbounds":[],"API":{},"api":{}})"},
        {"not json", "{", {}, {}, false, "{"},
    };
    for (const auto& c : cases) {
        // PrepareProxy changes its argument in place, so it works on a copy of the row's input.
        std::string text = c.input;
        std::size_t asked = 0;
        // Once its answers are used up, the finder returns 0 without advancing asked. A surplus
        // call therefore shows as a failed result and not as a higher count.
        const bool result = PrepareProxy(
            text, [&](std::uint16_t port) { return c.taken.count(port) == 0; },
            [&]() -> std::uint16_t { return asked < c.finder.size() ? c.finder[asked++] : 0; });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(text, c.output) << c.name;
        // For a success the counts must agree, which shows that each listed answer was used.
        if (c.result) {
            EXPECT_EQ(asked, c.finder.size()) << c.name;
        }
    }
}

TEST(XrayConfigPrepareProxy, WrittenPortIsAnUnsignedInteger) {
    std::string text = R"({"inbounds":[{"protocol":"socks","port":1080}],"outbounds":[]})";
    ASSERT_TRUE(PrepareProxy(
        text, [](std::uint16_t p) { return p != 1080; }, [] { return std::uint16_t{4000}; }));
    // The text is parsed again, so a port written as a string, a float or a negative number would
    // fail here.
    EXPECT_TRUE(Parse(text)["inbounds"][0]["port"].is_number_unsigned());
    EXPECT_EQ(SocksPort(text), 4000);
}

TEST(XrayConfigPrepareProxy, MissingCallbacksRefuse) {
    const std::string original = R"({"inbounds":[{"protocol":"socks","port":1080}],"outbounds":[]})";
    std::string text = original;
    EXPECT_FALSE(PrepareProxy(text, nullptr, [] { return std::uint16_t{1}; }));
    // With all ports reported free the finder would have nothing to do, yet its absence alone must
    // refuse.
    EXPECT_FALSE(PrepareProxy(
        text, [](std::uint16_t) { return true; }, nullptr));
    EXPECT_EQ(text, original);
}

// Where PrepareProxy replaces the caller's api section, AddApi leaves it alone: 12345 appears
// nowhere in the result, while the missing switches and stats are still added.
TEST(XrayConfigAddApi, KeepsAnExistingApiSection) {
    Document document = Parse(R"({"api":{"tag":"mine"},"policy":{}})");
    ASSERT_TRUE(AddApi(document, 12345));
    EXPECT_EQ(document.dump(), R"({"api":{"tag":"mine"},"policy":{"system":{)" + kSwitches + R"(}},"stats":{}})");
    Document array = Document::array();
    EXPECT_FALSE(AddApi(array, 1));
}

}  // namespace
}  // namespace nimbrel::xray_config
