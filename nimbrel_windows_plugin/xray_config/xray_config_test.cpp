/*
 * Checks parsing, key folding, address checks, renaming and normalizing of Xray configurations
 * with tables of inputs and exact expected results. Text goes through Parse, which gives a
 * discarded document for text it refuses; Fields, Object and Normalize then edit the document in
 * place and report refusal by returning false. Results are compared as compact dumps, so member
 * order is pinned as firmly as the values. The end-to-end cases go through Normalized, and each
 * accepted result carries the fixed logging section from kLog.
 */
#include "xray_config/xray_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace nimbrel::xray_config {
namespace {

// The fixed logging section that Normalize writes, compact.
const std::string kLog = R"({"access":"none","error":"none","loglevel":"none","dnsLog":false})";

// Normalize the text; the compact result, or nothing when Parse or Normalize refuses.
std::optional<std::string> Normalized(const std::string& text) {
    // A discarded document and a valid one with another root both fail is_object(), so text such
    // as [] is turned away here and Normalize never sees it.
    Document document = Parse(text);
    if (!document.is_object() || !Normalize(document)) return std::nullopt;
    return document.dump();
}

// A false object flag covers two outcomes: text that Parse refuses, and valid text whose root is
// something else, such as the array case.
struct ParseCase {
    const char* name;
    std::string text;
    bool object;
};

TEST(XrayConfigParse, AcceptsCommentsAndRefusesDuplicateKeysAtAnyDepth) {
    const std::vector<ParseCase> cases = {
        {"same key in two inbounds", R"({"inbounds":[{"port":1},{"port":2}]})", true},
        {"port twice in one inbound", R"({"inbounds":[{"port":1,"port":2}]})", false},
        {"line and block comments", "// head\n{\"a\": /* inline */ 1, \"b\": [2] // tail\n}\n", true},
        {"trailing comma", R"({"a":1,})", false},
        {"trailing comma in array", R"({"a":[1,]})", false},
        {"same key at parent and child", R"({"a":{"a":{"a":1}}})", true},
        {"duplicate deep in arrays of objects", R"({"x":[[{"y":{"c":1,"d":2,"c":3}}]]})", false},
        {"duplicate after a closed sibling", R"({"a":{"b":1},"c":2,"a":3})", false},
        {"keys differing only in case", R"({"port":1,"Port":2})", true},
        {"escaped spelling of the same key", R"({"a":1,"\u0061":2})", false},
        {"unterminated", R"({"a":1)", false},
        {"trailing garbage", R"({"a":1} x)", false},
        {"empty text", "", false},
        {"invalid UTF-8 in a string", "{\"a\":\"\xC3\x28\"}", false},
        {"array root is no object", R"([{"a":1}])", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(c.text).is_object(), c.object) << c.name;
    }
    // The loop above cannot tell a refusal from a parsed non-object, so this pins that a duplicate
    // key yields the discarded value itself.
    EXPECT_TRUE(Parse(R"({"a":1,"a":2})").is_discarded());
    // Values of an accepted document are kept whole, member order included.
    EXPECT_EQ(Parse(R"({"z":1,/*x*/"a":{"m":[1,{"k":null}]},"b":"т"})").dump(),
              R"({"z":1,"a":{"m":[1,{"k":null}]},"b":"т"})");
}

// Pins the depth limit from both sides, then feeds input far beyond it. The limit has to act while
// the text is being read, since the unterminated inputs never reach a closing bracket.
TEST(XrayConfigParse, NestingBeyondTheBoundIsRefused) {
    // For example, nested(3) gives {"a":[{"a":1}]}: even levels open an object, odd ones an array,
    // and the innermost value is the number 1.
    const auto nested = [](std::size_t levels) {
        // Objects and arrays alternate, one level each.
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += (i % 2 == 0) ? "{\"a\":" : "[";
        text += "1";
        // The test compares before it decrements, so the body sees levels - 1 down to 0 and the
        // unsigned counter does not wrap inside it. The same parity rule as above picks the closer
        // that matches each opener.
        for (std::size_t i = levels; i-- > 0;) text += (i % 2 == 0) ? "}" : "]";
        return text;
    };
    // Exactly kMaxDepth containers are accepted and one more is refused; the number inside them
    // does not count as a level.
    EXPECT_TRUE(Parse(nested(kMaxDepth)).is_object());
    EXPECT_TRUE(Parse(nested(kMaxDepth + 1)).is_discarded());

    // Hostile sizes: tens of megabytes of openers, unterminated or not, are refused
    // without exhausting the stack or memory.
    EXPECT_TRUE(Parse(std::string(20'000'000, '[')).is_discarded());
    // Arrays alone have no keys, so this second input adds a key at every level and also exercises
    // the duplicate-key bookkeeping for objects that are never closed.
    std::string objects;
    for (int i = 0; i < 1'000'000; ++i) objects += "{\"a\":";
    EXPECT_TRUE(Parse(objects).is_discarded());
}

TEST(XrayConfigParse, HugeFlatDocumentParses) {
    // A wide object followed by many small ones on the same level, in a long array of
    // objects: the duplicate-key check and the building of the document must stay linear
    // in both (a build that looks every key up first takes hours for the wide one).
    std::string text = "{\"inbounds\":[],\"outbounds\":[{\"protocol\":\"freedom\"";
    for (int i = 0; i < 1'000'000; ++i) text += ",\"k" + std::to_string(i) + "\":0";
    text += "}";
    // Starts at 1 because the wide object is already element 0, which makes 100,000 outbounds in
    // total.
    for (int i = 1; i < 100'000; ++i) {
        text += ",{\"protocol\":\"freedom\",\"tag\":\"t" + std::to_string(i) + "\"}";
    }
    text += "]}";
    const Document document = Parse(text);
    // Must stop the test on failure, because the lines below index into the document.
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["outbounds"].size(), 100'000u);
    // One "protocol" member plus k0 to k999999 gives 1,000,001.
    EXPECT_EQ(document["outbounds"][0].size(), 1'000'001u);
    EXPECT_EQ(document["outbounds"][0].back(), 0);
}

// Folding works on UTF-8 bytes and can shorten the text: the long s takes two bytes and the Kelvin
// sign three, yet each becomes one ASCII letter, so nine bytes of the second case become the seven
// of "streams". The characters @, [ and ` sit just outside the letter ranges and catch an
// off-by-one there. Literals are split after some hex escapes because a following e or B would be
// read as another hex digit.
TEST(XrayConfigFold, FoldsAsciiCaseLongSAndKelvinOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"StreamSettings", "streamsettings"},
        {"\xC5\xBFtream\xC5\xBF", "streams"},  // U+017F small long s
        {"master\xE2\x84\xAA"
         "eyLog",
         "masterkeylog"},  // U+212A Kelvin sign
        {"\xC3\x84"
         "BC",
         "\xC3\x84"
         "bc"},                                    // other letters stay as they are
        {"\xD0\x9F\xD0\xA0", "\xD0\x9F\xD0\xA0"},  // Cyrillic is not folded
        {"a-Z_09@[`", "a-z_09@[`"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Fold(in), out) << in;
}

// Four decimal parts from 0 to 255 with nothing around them. A lone 0 is fine but 00 and 010 are
// not: some address parsers read a leading zero as octal, so 010 could mean 8 or 10.
TEST(XrayConfigLiteral4, AcceptsOnlyStrictDottedQuads) {
    for (const char* ok : {"10.0.0.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "198.18.0.2"}) {
        EXPECT_TRUE(Literal4(ok)) << ok;
    }
    // Each entry breaks one rule, among them the number of parts, the range, an empty part,
    // spaces, signs, hex, a prefix length and IPv6 or host names.
    for (const char* bad :
         {"010.0.0.1", "1.2.3", "1.2.3.4.5", "256.0.0.1", "1..2.3", "", " 1.2.3.4", "1.2.3.4 ", "1.2.3.4.", ".1.2.3",
          "1.2.3.-4", "1.2.3.0x1", "1000.1.1.1", "1.2.3.00", "::1", "localhost", "1.2.3.4/32"}) {
        EXPECT_FALSE(Literal4(bad)) << bad;
    }
}

// An empty output means that only the return value is checked. The names are views of string
// literals, which live as long as the program.
struct FieldsCase {
    const char* name;
    std::string input;
    std::vector<std::string_view> names;
    bool result;
    std::string output;
};

// Names are handled one after another in list order, and a rename removes the member and appends
// it under the listed spelling. With {"fakeDns", "fakedns"} the member "fakedns" first becomes
// "fakeDns" and then "fakedns" again, so it ends up last although its spelling was right from the
// start. Nothing is rolled back: when a later name is ambiguous, earlier renames remain, so a
// caller that gets false holds a partly changed document.
TEST(XrayConfigFields, RenamesToCanonicalSpellingAtTheEnd) {
    const std::vector<FieldsCase> cases = {
        {"exact spelling stays in place", R"({"port":1,"tag":"a"})", {"port", "tag"}, true, R"({"port":1,"tag":"a"})"},
        {"renamed member moves to the end", R"({"Port":1,"tag":"a"})", {"port"}, true, R"({"tag":"a","port":1})"},
        {"renames follow list order",
         R"({"TAG":"a","PORT":1,"x":0})",
         {"port", "tag"},
         true,
         R"({"x":0,"port":1,"tag":"a"})"},
        {"long s and Kelvin sign match",
         "{\"\xC5\xBF"
         "how\":1,\"master\xE2\x84\xAA"
         "eyLog\":\"f\"}",
         {"masterKeyLog", "show"},
         true,
         R"({"masterKeyLog":"f","show":1})"},
        {"two spellings are ambiguous", R"({"Port":1,"port":2})", {"port"}, false, ""},
        {"earlier renames stay on failure",
         R"({"TAG":"a","Port":1,"pORT":2})",
         {"tag", "port"},
         false,
         R"({"Port":1,"pORT":2,"tag":"a"})"},
        {"names that fold alike rename twice",
         R"({"fakedns":[],"x":1})",
         {"fakeDns", "fakedns"},
         true,
         R"({"x":1,"fakedns":[]})"},
        {"no match changes nothing", R"({"a":1})", {"port"}, true, R"({"a":1})"},
        {"not an object", R"([1])", {"port"}, false, R"([1])"},
    };
    for (const auto& c : cases) {
        Document value = Parse(c.input);
        EXPECT_EQ(Fields(value, c.names), c.result) << c.name;
        if (!c.output.empty()) {
            EXPECT_EQ(value.dump(), c.output) << c.name;
        }
    }
}

// A missing member is appended as {}, a null is replaced where it stands, and an existing object
// is kept. Any other type is refused and left untouched. The lookup is exact, so "S" does not
// count as "s" and a second member appears; spellings have to be settled by Fields beforehand.
TEST(XrayConfigObject, EnsuresAnObjectMember) {
    const std::vector<std::tuple<std::string, bool, std::string>> cases = {
        {R"({"a":1})", true, R"({"a":1,"s":{}})"},      {R"({"s":null,"a":1})", true, R"({"s":{},"a":1})"},
        {R"({"s":{"k":1}})", true, R"({"s":{"k":1}})"}, {R"({"s":[]})", false, R"({"s":[]})"},
        {R"({"s":"x"})", false, R"({"s":"x"})"},        {R"({"S":1})", true, R"({"S":1,"s":{}})"},  // exact name only
    };
    for (const auto& [input, result, output] : cases) {
        Document value = Parse(input);
        EXPECT_EQ(Object(value, "s"), result) << input;
        EXPECT_EQ(value.dump(), output) << input;
    }
    // A value that is not an object itself is refused with false rather than turned into one.
    Document array = Document::array();
    EXPECT_FALSE(Object(array, "s"));
}

struct NormalizeCase {
    const char* name;
    std::string input;
    std::optional<std::string> output;  // nothing: refused
};

// Expected order follows from the renaming rule: a correctly spelled "log" is replaced where it
// stands, while "LOG" is first moved to the end and a missing one is appended there. "inbounds"
// and "outbounds" must both be present as arrays, though they may be empty. Protocol values are
// folded, so "VLESS" comes out as "vless", and a protocol that is missing or not a string refuses
// the whole document. Spellings that collide are refused, since choosing either one would silently
// drop the other.
TEST(XrayConfigNormalize, CanonicalisesValidatesAndReplacesLog) {
    const std::vector<NormalizeCase> cases = {
        {"empty arrays pass", R"({"inbounds":[],"outbounds":[]})",
         R"({"inbounds":[],"outbounds":[],"log":)" + kLog + "}"},
        {"caller log replaced in its place",
         R"({"log":{"loglevel":"debug","access":"C:/a.log"},"inbounds":[],"outbounds":[]})",
         R"({"log":)" + kLog + R"(,"inbounds":[],"outbounds":[]})"},
        {"log in another case renamed then replaced", R"({"LOG":5,"inbounds":[],"outbounds":[],"x":1})",
         R"({"inbounds":[],"outbounds":[],"x":1,"log":)" + kLog + "}"},
        {"root names renamed", R"({"Inbounds":[],"outbounds":[],"Routing":{}})",
         R"({"outbounds":[],"inbounds":[],"routing":{},"log":)" + kLog + "}"},
        {"fakeDns ends spelled fakedns at the end", R"({"fakeDns":[],"inbounds":[],"outbounds":[],"x":1})",
         R"({"inbounds":[],"outbounds":[],"x":1,"fakedns":[],"log":)" + kLog + "}"},
        {"both fakeDns and fakedns", R"({"fakeDns":[],"fakedns":[],"inbounds":[],"outbounds":[]})", std::nullopt},
        {"Port only becomes port at the end",
         R"({"inbounds":[{"Port":1080,"protocol":"socks","tag":"in"}],"outbounds":[]})",
         R"({"inbounds":[{"protocol":"socks","tag":"in","port":1080}],"outbounds":[],"log":)" + kLog + "}"},
        {"Port and port in one inbound", R"({"inbounds":[{"Port":1,"port":2,"protocol":"socks"}],"outbounds":[]})",
         std::nullopt},
        {"protocol folded, long s name matched",
         "{\"inbounds\":[],\"outbounds\":[{\"Protocol\":\"VLESS\",\"\xC5\xBF"
         "ettings\":{}}]}",
         R"({"inbounds":[],"outbounds":[{"protocol":"vless","settings":{}}],"log":)" + kLog + "}"},
        {"no outbounds", R"({"inbounds":[]})", std::nullopt},
        {"inbounds not an array", R"({"inbounds":{},"outbounds":[]})", std::nullopt},
        {"root not an object", R"([])", std::nullopt},
        {"element not an object", R"({"inbounds":[1],"outbounds":[]})", std::nullopt},
        {"protocol missing", R"({"inbounds":[],"outbounds":[{"tag":"a"}]})", std::nullopt},
        {"protocol not a string", R"({"inbounds":[],"outbounds":[{"protocol":1}]})", std::nullopt},
        {"streamSettings not an object", R"({"inbounds":[],"outbounds":[{"protocol":"vless","streamSettings":"tls"}]})",
         std::nullopt},
        {"streamSettings null stays", R"({"inbounds":[],"outbounds":[{"protocol":"vless","streamSettings":null}]})",
         R"({"inbounds":[],"outbounds":[{"protocol":"vless","streamSettings":null}],"log":)" + kLog + "}"},
    };
    // The comparison is between optionals, so a refusal matches only an expected refusal and can
    // never pass as some output text.
    for (const auto& c : cases) EXPECT_EQ(Normalized(c.input), c.output) << c.name;
}

// One outbound's stream settings in, the same stream settings out (or refused).
struct StreamCase {
    const char* name;
    std::string stream;
    std::optional<std::string> output;
};

// In realitySettings "show" is forced to false and an empty "masterKeyLog" is added even when
// absent, while tlsSettings keeps its own "show". The same treatment reaches downloadSettings
// directly under the xhttp or splithttp settings, under "extra", and inside further download
// settings. Within "extra", members naming key logs or files are removed at any depth instead of
// emptied.
TEST(XrayConfigNormalize, SanitisesStreamSettings) {
    // Finalmask elements need a string "type", and it is matched without regard to case: "REALM"
    // keeps its spelling, unlike a protocol, but still gains settings.tlsConfig with an empty
    // "masterKeyLog". Missing objects on that path are created; ones of the wrong type refuse the
    // document.
    const std::vector<StreamCase> cases = {
        {"key log emptied, reality show off, renamed reality at the end",
         R"({"security":"reality","RealitySettings":{"show":true,"serverName":"a.com"},"tlsSettings":{"masterKeyLog":"C:/k.log"}})",
         R"({"security":"reality","tlsSettings":{"masterKeyLog":""},"realitySettings":{"show":false,"serverName":"a.com","masterKeyLog":""}})"},
        {"Kelvin-sign key log in tls", R"({"tlsSettings":{"serverName":"s","master\u212AeyLog":"f","show":true}})",
         R"({"tlsSettings":{"serverName":"s","show":true,"masterKeyLog":""}})"},
        {"tlsSettings null stays null", R"({"tlsSettings":null})", R"({"tlsSettings":null})"},
        {"tlsSettings not an object", R"({"tlsSettings":"x"})", std::nullopt},
        {"two spellings of realitySettings", R"({"realitySettings":{},"realitysettings":{}})", std::nullopt},
        {"download settings under extra",
         R"({"network":"xhttp","xhttpSettings":{"path":"/p","extra":{"downloadSettings":{"address":"d.example","realitySettings":{"show":true}}}}})",
         R"({"network":"xhttp","xhttpSettings":{"path":"/p","extra":{"downloadSettings":{"address":"d.example","realitySettings":{"show":false,"masterKeyLog":""}}}}})"},
        {"download settings directly under xhttpSettings",
         R"({"xhttpSettings":{"DownloadSettings":{"tlsSettings":{"masterKeyLog":"k"}},"mode":"auto"}})",
         R"({"xhttpSettings":{"mode":"auto","downloadSettings":{"tlsSettings":{"masterKeyLog":""}}}})"},
        {"download settings on both levels of splithttp",
         R"({"splithttpSettings":{"downloadSettings":{"tlsSettings":{"masterKeyLog":"a"}},"extra":{"downloadSettings":{"tlsSettings":{"masterKeyLog":"b"}}}}})",
         R"({"splithttpSettings":{"downloadSettings":{"tlsSettings":{"masterKeyLog":""}},"extra":{"downloadSettings":{"tlsSettings":{"masterKeyLog":""}}}}})"},
        {"nested download settings sanitised recursively",
         R"({"xhttpSettings":{"downloadSettings":{"xhttpSettings":{"extra":{"downloadSettings":{"realitySettings":{"show":true}}}}}}})",
         R"({"xhttpSettings":{"downloadSettings":{"xhttpSettings":{"extra":{"downloadSettings":{"realitySettings":{"show":false,"masterKeyLog":""}}}}}}})"},
        {"members naming files or key logs dropped from extra at any depth",
         R"({"xhttpSettings":{"extra":{"headers":{"a":"b"},"noise":[{"keyLogFile":"/k","x":{"MasterKeyLog":"/m","certificateFile":"/c","y":1}}]}}})",
         R"({"xhttpSettings":{"extra":{"headers":{"a":"b"},"noise":[{"x":{"y":1}}]}}})"},
        {"extra not an object", R"({"xhttpSettings":{"extra":[1]}})", std::nullopt},
        {"download settings not an object", R"({"xhttpSettings":{"downloadSettings":1}})", std::nullopt},
        {"finalmask debug off and realm key log emptied",
         R"({"finalmask":{"quicParams":{"Debug":true,"a":1},"udp":[{"type":"noise"},{"Type":"REALM"}],"tcp":[]}})",
         R"({"finalmask":{"quicParams":{"a":1,"debug":false},"udp":[{"type":"noise"},{"type":"REALM","settings":{"tlsConfig":{"masterKeyLog":""}}}],"tcp":[]}})"},
        {"realm with its own tls config",
         R"({"finalmask":{"tcp":[{"type":"realm","settings":{"TLSConfig":{"masterKeyLog":"k","sni":"x"},"p":1}}]}})",
         R"({"finalmask":{"tcp":[{"type":"realm","settings":{"p":1,"tlsConfig":{"masterKeyLog":"","sni":"x"}}}]}})"},
        {"finalmask tcp is an object", R"({"finalmask":{"tcp":{"type":"noise"}}})", std::nullopt},
        {"finalmask element without type", R"({"finalmask":{"udp":[{"settings":{}}]}})", std::nullopt},
        {"finalmask element type not a string", R"({"finalmask":{"udp":[{"type":1}]}})", std::nullopt},
        {"realm settings not an object", R"({"finalmask":{"udp":[{"type":"realm","settings":[]}]}})", std::nullopt},
        {"realm tlsConfig not an object", R"({"finalmask":{"udp":[{"type":"realm","settings":{"tlsConfig":"x"}}]}})",
         std::nullopt},
        {"finalmask not an object", R"({"finalmask":true})", std::nullopt},
    };
    for (const auto& c : cases) {
        // The fragment is spliced in as raw JSON beside a protocol, because an outbound without
        // one would be refused before its stream settings mattered.
        const auto out =
            Normalized(R"({"inbounds":[],"outbounds":[{"protocol":"vless","streamSettings":)" + c.stream + "}]}");
        // Wraps the expected fragment the same way, with the log section last since the input has
        // none. An expected refusal stays empty instead of being wrapped.
        const std::optional<std::string> expected =
            c.output ? std::optional(R"({"inbounds":[],"outbounds":[{"protocol":"vless","streamSettings":)" +
                                     *c.output + R"(}],"log":)" + kLog + "}")
                     : std::nullopt;
        EXPECT_EQ(out, expected) << c.name;
    }
}

// Both lists must go through the same steps; here the protocol is folded and the reality settings
// are changed on the inbound side.
TEST(XrayConfigNormalize, InboundStreamSettingsAreSanitisedToo) {
    EXPECT_EQ(
        Normalized(
            R"({"inbounds":[{"protocol":"VLESS","streamSettings":{"realitySettings":{"show":true}}}],"outbounds":[]})"),
        R"({"inbounds":[{"protocol":"vless","streamSettings":{"realitySettings":{"show":false,"masterKeyLog":""}}}],"outbounds":[],"log":)" +
            kLog + "}");
}

// Handling the nested settings twice per level would double the work at each step down, which a
// chain this long would turn into a test that never ends.
TEST(XrayConfigNormalize, DeepDownloadChainsStayLinear) {
    // Each level is xhttpSettings -> downloadSettings, two nesting levels, up to the bound.
    std::string stream;
    // The root, the outbounds array, the outbound and the innermost {} add four levels to the two
    // per step. With kMaxDepth / 2 - 4 steps the text is at least four levels under the bound, so
    // Parse accepts it and Normalize is what gets exercised.
    const int levels = static_cast<int>(kMaxDepth / 2) - 4;
    for (int i = 0; i < levels; ++i) stream += R"({"xhttpSettings":{"downloadSettings":)";
    stream += "{}";
    for (int i = 0; i < levels; ++i) stream += "}}";
    EXPECT_TRUE(Normalized(R"({"inbounds":[],"outbounds":[{"protocol":"vless","streamSettings":)" + stream + "}]}"));
}

}  // namespace
}  // namespace nimbrel::xray_config
