/*
 * Checks the share-link readers against inputs with known results: parsing, the key, Base64
 * decoding, flag splitting and query cleaning, plus the nesting bound of the JSON parser that
 * vmess payloads go through. The b64 helper turns readable JSON into vmess links, and nested
 * builds the bracket towers for the depth tests. The tests share only constants and helpers, so
 * they do not depend on their order.
 */
#include "base/app_error.h"
#include "base/bounded_json.h"
#include "subscriptions/server_link.h"
#include "tests/support/small_stack.h"

#include <QStringList>
#include <gtest/gtest.h>

namespace {

QString b64(const QByteArray& s) { return QString::fromLatin1(s.toBase64()); }

struct ParseCase {
    const char* what;
    QString link;
    QString name;
    std::optional<QString> host;
    std::optional<int> port;
    QString scheme, type, security;
};

// The port is a JSON number here and a string in the next link; both must come out as an int.
const QString vmessNumericPort =
    QStringLiteral("vmess://") + b64(R"({"ps":"Берлин","add":"de.example.com","port":443,"net":"ws","tls":"tls"})");
const QString vmessTextPort =
    QStringLiteral("vmess://") + b64(R"({"ps":"","add":"1.2.3.4","port":"8443","net":"grpc"})");

TEST(ServerLinkParse, Cases) {
    // Rows are parsed with n = 7, hence "Сервер 7" where no name is found. Port 99999999 makes the
    // whole URL invalid, so the host is lost along with it. In the form-rules row "%74" is "t",
    // which makes "%74ls" read as "tls", and the second type replaces the first.
    const std::vector<ParseCase> cases = {
        {"vless with percent-encoded flag and city",
         QStringLiteral(
             "vless://uuid@nl.example.com:443?type=ws&security=reality#%F0%9F%87%B3%F0%9F%87%B1%20Amsterdam"),
         QStringLiteral("🇳🇱 Amsterdam"), QStringLiteral("nl.example.com"), 443, "vless", "ws", "reality"},
        {"unparseable link without fragment", QStringLiteral("vless://u@host:99999999"), QStringLiteral("Сервер 7"),
         std::nullopt, std::nullopt, "vless", "", ""},
        {"broken escape in fragment keeps the raw fragment", QStringLiteral("trojan://pw@t.example.com:443#bad%zzname"),
         QStringLiteral("bad%zzname"), QStringLiteral("t.example.com"), 443, "trojan", "", ""},
        {"trojan without port", QStringLiteral("trojan://pw@t.example.com?security=tls#T"), QStringLiteral("T"),
         QStringLiteral("t.example.com"), std::nullopt, "trojan", "", "tls"},
        {"vmess numeric port", vmessNumericPort, QStringLiteral("Берлин"), QStringLiteral("de.example.com"), 443,
         "vmess", "ws", "tls"},
        {"vmess port as text, blank name", vmessTextPort, QStringLiteral("Сервер 7"), QStringLiteral("1.2.3.4"), 8443,
         "vmess", "grpc", ""},
        {"vmess with bad base64", QStringLiteral("vmess://!!!"), QStringLiteral("Сервер 7"), std::nullopt, std::nullopt,
         "vmess", "", ""},
        {"form rules: + is a blank, last occurrence wins",
         QStringLiteral("vless://u@h.example:1?type=a&type=x+y&security=%74ls#n"), QStringLiteral("n"),
         QStringLiteral("h.example"), 1, "vless", "x y", "tls"},
        {"bad escape in query: type and security default, name kept",
         QStringLiteral("vless://u@h.example:1?type=%G1#keep"), QStringLiteral("keep"), QStringLiteral("h.example"), 1,
         "vless", "", ""},
        {"upper-case scheme and host", QStringLiteral("VLESS://u@HOST.Example:5#  spaced  "), QStringLiteral("spaced"),
         QStringLiteral("host.example"), 5, "vless", "", ""},
        {"no scheme at all", QStringLiteral("just text"), QStringLiteral("Сервер 7"), std::nullopt, std::nullopt,
         "just text", "", ""},
        {"ipv6 host", QStringLiteral("ss://x@[2001:db8::1]:8388#v6"), QStringLiteral("v6"),
         QStringLiteral("2001:db8::1"), 8388, "ss", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ServerLink s = ServerLink::parse(c.link, 7);
        EXPECT_EQ(s.raw, c.link);
        EXPECT_EQ(s.name, c.name);
        EXPECT_EQ(s.host, c.host);
        EXPECT_EQ(s.port, c.port);
        EXPECT_EQ(s.scheme, c.scheme);
        EXPECT_EQ(s.type, c.type);
        EXPECT_EQ(s.security, c.security);
    }
}

TEST(ServerLinkParse, KeyWritesAbsentPartsAsNull) {
    EXPECT_EQ(ServerLink::parse(QStringLiteral("trojan://pw@t.example.com#T"), 1).key(),
              QStringLiteral("T|t.example.com|null"));
    // Text without "://" still parses, but has neither host nor port, so only the numbered name
    // tells such entries apart.
    EXPECT_EQ(ServerLink::parse(QStringLiteral("garbage"), 3).key(), QStringLiteral("Сервер 3|null|null"));
    EXPECT_EQ(ServerLink::parse(QStringLiteral("ss://a@h:1#n"), 1).key(), QStringLiteral("n|h|1"));
}

// Only two things are asked for: that nothing throws or crashes, and that the name is not empty.
// In the second JSON payload "ps" is an object, so its JSON text {"a":1} becomes the name, while
// the port [1] is no number and the null host counts as absent.
TEST(ServerLinkParse, HostileTextNeverCrashes) {
    const QStringList hostile = {
        QString(),
        QStringLiteral("://"),
        QStringLiteral("vmess://"),
        QStringLiteral("vmess://") + b64("[1,2,3]"),
        QStringLiteral("vmess://") + b64(R"({"ps":{"a":1},"port":[1],"add":null})"),
        QStringLiteral("vless://%%%%@[::::]:-1?&&==&%#%"),
        QString(70000, QLatin1Char('#')),
        QStringLiteral("vless://") + QString(100000, QChar(0xD800)),  // lone surrogates
        QStringLiteral("ss://#%F0%9F"),                               // truncated UTF-8 in escape
    };
    for (const QString& h : hostile) {
        const ServerLink s = ServerLink::parse(h, 2);
        EXPECT_FALSE(s.name.isEmpty());
    }
}

// "[[[1]]]" with the given number of levels.
QByteArray nested(int levels) { return QByteArray(levels, '[') + '1' + QByteArray(levels, ']'); }

// A member nested thousands of levels deep is refused like any unreadable payload; within the
// bound it is read as usual. Run on a Windows-sized stack: writing such a value out recurses.
TEST(ServerLinkParse, DeeplyNestedVmessPayloadIsUnreadableNotACrash) {
    runOnSmallStack([] {
        // The first depth lies exactly on the bound, so an off-by-one error in the count shows
        // there.
        for (int levels : {bounded_json::kMaxDepth, 8000, 300000}) {
            SCOPED_TRACE(levels);
            // The object is level 1, so the name's array has one level fewer.
            const QByteArray json = R"({"add":"h.example","port":1,"ps":)" + nested(levels - 1) + "}";
            const ServerLink s = ServerLink::parse(QStringLiteral("vmess://") + b64(json), 3);
            if (levels <= bounded_json::kMaxDepth) {
                // The array is not a string, so the name is its JSON text, written without blanks
                // and thus equal to the input.
                EXPECT_EQ(s.name, QString::fromLatin1(nested(levels - 1)));
                EXPECT_EQ(s.host, QStringLiteral("h.example"));
            } else {
                // The host and port are readable by themselves, but the payload is refused as a
                // whole before any member is read.
                EXPECT_EQ(s.name, QStringLiteral("Сервер 3"));
                EXPECT_EQ(s.host, std::nullopt);
                EXPECT_EQ(s.port, std::nullopt);
            }
        }
    });
}

TEST(BoundedJson, CountsOnlyStructuralBrackets) {
    const std::string deep = nested(bounded_json::kMaxDepth + 1).toStdString();
    EXPECT_TRUE(bounded_json::withinDepth(nested(bounded_json::kMaxDepth).toStdString()));
    EXPECT_FALSE(bounded_json::withinDepth(deep));
    // The object adds a level to the arrays inside it: braces and brackets share one count.
    EXPECT_FALSE(bounded_json::withinDepth(R"({"a":)" + nested(bounded_json::kMaxDepth).toStdString() + "}"));
    // Brackets inside strings, escaped quotes included, are text.
    EXPECT_TRUE(bounded_json::withinDepth("[\"" + deep + "\\\"\"]"));
    EXPECT_TRUE(bounded_json::parse<nlohmann::json>("{\"a\":\"[[[\\\"[[\"}").is_object());
    // A refusal for depth looks the same as one for syntax: a discarded value, which
    // ServerLink::parse detects by asking for an object.
    EXPECT_TRUE(bounded_json::parse<nlohmann::json>(deep).is_discarded());
    EXPECT_TRUE(bounded_json::parse<nlohmann::json>("not json").is_discarded());
}

TEST(B64Decode, TolerantForms) {
    const QString text = QStringLiteral("vless://a@b:1#Привет\nvless://c@d:2");
    const QString plain = b64(text.toUtf8());
    QString wrapped = plain;
    for (int i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, QLatin1Char('\n'));
    // The text is 40 bytes, one more than 13 groups of three, so plain ends in two "=" signs that
    // are cut here.
    QString unpadded = plain;
    while (unpadded.endsWith(QLatin1Char('='))) unpadded.chop(1);
    QString urlSafe = QString::fromLatin1(text.toUtf8().toBase64(QByteArray::Base64UrlEncoding));

    QString separated = plain;
    // The separators go inside the data, after four characters. U+FEFF is the one that isSpace
    // does not cover, so b64decode tests for it by itself.
    separated.insert(4, QStringLiteral("\u2028\u00A0\t\uFEFF\u3000"));
    for (const QString& in : {plain, wrapped, unpadded, urlSafe, QStringLiteral("  ") + plain + QStringLiteral("\r\n"),
                              QChar(0xFEFF) + plain, separated})
        EXPECT_EQ(b64decode(in), text) << in.toStdString();
}

TEST(B64Decode, MalformedUtf8IsReplacedNotAnError) {
    // The literal is split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(b64decode(b64("a\xff"
                            "b")),
              QStringLiteral("a\uFFFDb"));
}

// These fail at different points. U+007F, U+0100 and the Cyrillic text exceed 0x7e and stop at the
// character check; "~" is 0x7e itself and is left to the decoder, as are "A", padded to "A===",
// and the misplaced "=" in "ab=c" and "Q=JD".
TEST(B64Decode, RejectsNonBase64) {
    for (const QString& bad :
         {QStringLiteral("not base64!"), QStringLiteral("A"), QStringLiteral("ab=c"), QStringLiteral("Привет"),
          QStringLiteral("QUJD\u007F"), QStringLiteral("QUJD\u00FF"), QStringLiteral("QU\u0100JD"), QStringLiteral("QUJD\x01"),
          QStringLiteral("QUJD\U0001F600"), QStringLiteral("QUJ~"), QStringLiteral("Q=JD")})
        EXPECT_THROW(b64decode(bad), AppError) << bad.toStdString();
    // The text reaches the user after a leading "Exception: " is cut: it must not hold one inside.
    try {
        // The loop above has shown that this input throws, so only the message is checked here.
        b64decode(QStringLiteral("not base64!"));
    } catch (const AppError& e) {
        EXPECT_EQ(e.text(), QStringLiteral("Invalid base64 data"));
    }
}

TEST(SplitFlag, Cases) {
    struct Case {
        QString name;
        std::optional<QString> flag;
        QString rest;
    };
    // A flag by itself is also the rest, so that the rest is not empty. A flag further on, or a
    // single indicator, leaves the name as it is.
    const std::vector<Case> cases = {
        {QStringLiteral("🇳🇱 Amsterdam"), QStringLiteral("🇳🇱"), QStringLiteral("Amsterdam")},
        {QStringLiteral("  🇩🇪Berlin  "), QStringLiteral("🇩🇪"), QStringLiteral("Berlin")},
        {QStringLiteral("🇫🇮"), QStringLiteral("🇫🇮"), QStringLiteral("🇫🇮")},
        {QStringLiteral("Amsterdam 🇳🇱"), std::nullopt, QStringLiteral("Amsterdam 🇳🇱")},
        {QStringLiteral("🇳 single indicator"), std::nullopt, QStringLiteral("🇳 single indicator")},
        {QStringLiteral("🇺🇸 New York\nsecond line"), QStringLiteral("🇺🇸"), QStringLiteral("New York")},
    };
    for (const auto& c : cases) {
        const auto [flag, rest] = splitFlag(c.name);
        EXPECT_EQ(flag, c.flag) << c.name.toStdString();
        EXPECT_EQ(rest, c.rest) << c.name.toStdString();
    }
}

TEST(CleanLink, Cases) {
    struct Case {
        QString in, out;
    };
    const QString vmess = QStringLiteral("vmess://") + b64(R"({"ps":"x"})");
    // The value "%2Fws+x" decodes to "/ws x" and must be encoded back to the same text, while
    // "%20" in the fragment is never decoded. A query with the broken escape "%ZZ" returns the
    // link as it was.
    const std::vector<Case> cases = {
        {QStringLiteral("vless://u@h:1?support-x25519mlkem768=true&sni=a.com&alpn=#Name%20X"),
         QStringLiteral("vless://u@h:1?sni=a.com#Name%20X")},
        {QStringLiteral("vless://u@h:1?path=%2Fws+x&sni=a&sni=b"), QStringLiteral("vless://u@h:1?path=%2Fws+x&sni=b")},
        {QStringLiteral("vless://u@h:1#frag"), QStringLiteral("vless://u@h:1#frag")},
        {QStringLiteral("vless://u@h:1?type=%ZZ"), QStringLiteral("vless://u@h:1?type=%ZZ")},
        {vmess, vmess},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanLink(c.in), c.out) << c.in.toStdString();
}

}  // namespace
