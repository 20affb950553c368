// Share link -> core configuration: the whole document for one link, and the scheme rules and
// error texts as one table.
#include "win_vless.h"

#include "base/app_error.h"
#include "base/bounded_json.h"
#include "tests/support/small_stack.h"

#include <QByteArray>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

using Json = nlohmann::ordered_json;

// Makes a vmess link from a JSON value: its text in base64 behind the scheme. A case can thus
// leave members out, give the port as a number or a string, or pass an array that parse has to
// refuse.
QString vmess(const Json& j) {
    return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray::fromStdString(j.dump()).toBase64());
}

// Compares the text itself rather than a parsed value, so a changed member order, an added member
// or a stray blank fails here even when the meaning is the same.
TEST(WinVlessParse, WholeDocumentIsCompactAndOrdered) {
    // The blanks around the link must be trimmed before the fragment is read, or they could end up
    // in the name. The link has no sni, so its host serves twice: as the TLS server name and as
    // the WebSocket's Host header.
    const WinParsed p =
        WinVless::parse(QStringLiteral("  vless://11111111-2222-3333-4444-555555555555@edge.example.net:8443"
                                       "?type=ws&security=tls&path=%2Fws&host=cdn.example.net&flow=xtls-rprx-vision#%"
                                       "F0%9F%87%A9%F0%9F%87%AA%20Berlin  "));
    // The fragment is percent-decoded as UTF-8: eight bytes make the flag's two code points, and
    // %20 the blank before the city. The name is returned beside the configuration and does not
    // appear in it.
    EXPECT_EQ(p.remark, QStringLiteral("🇩🇪 Berlin"));
    EXPECT_EQ(
        p.config.toStdString(),
        R"({"log":{"loglevel":"warning"},"inbounds":[)"
        R"({"tag":"socks","listen":"127.0.0.1","port":29808,"protocol":"socks","settings":{"udp":true},"sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}},)"
        R"({"tag":"http","listen":"127.0.0.1","port":29809,"protocol":"http","sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}}],)"
        R"("outbounds":[{"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"edge.example.net","port":8443,)"
        R"("users":[{"id":"11111111-2222-3333-4444-555555555555","encryption":"none","flow":"xtls-rprx-vision"}]}]},)"
        R"("streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"cdn.example.net","fingerprint":"chrome"},)"
        R"("wsSettings":{"path":"/ws","headers":{"Host":"cdn.example.net"}}}},{"tag":"direct","protocol":"freedom"}],)"
        R"("routing":{"domainStrategy":"AsIs","rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"direct"}]}})");
    // Identical input, byte-identical output.
    EXPECT_EQ(WinVless::parse(QStringLiteral("vless://11111111-2222-3333-4444-555555555555@edge.example.net:8443"
                                             "?type=ws&security=tls&path=%2Fws&host=cdn.example.net&flow=xtls-rprx-"
                                             "vision#%F0%9F%87%A9%F0%9F%87%AA%20Berlin"))
                  .config,
              p.config);
}

// One row of the table: a link with either the values wanted in its proxy outbound or the error
// text wanted from parse.
struct Case {
    const char* what;
    QString link;
    // JSON pointer (from the proxy outbound) -> expected value; a null Json means "absent".
    std::vector<std::pair<std::string, Json>> expect;
    // When this is set, expect is not looked at. A substring is enough because some messages carry
    // more, such as the text that failed to parse as a number.
    const char* error = nullptr;  // expected error text (substring), instead of a configuration
};

// Because null stands for absence, a row cannot ask for a member that is present with the value
// null.
const Json absent;  // null: the member must not be there

// A row that names a whole object, as with "/streamSettings", also proves that nothing else is in
// it; a deeper pointer checks that one place alone. ordered_json objects are equal only when their
// members come in the same order, so expected members must be listed as the code adds them: path,
// mode, then host for xhttp.
std::vector<Case> cases() {
    // Brace lists follow the JSON library's rule: when the entries are all pairs starting with a
    // string, the list becomes an object, otherwise an array. So {{"path", "/"}, {"host",
    // "h.example"}} is an object and {"h2", "http/1.1"} an array, and the extra braces around a
    // user or a server make an array with one object in it.
    return {
        {"vless reality without fp",
         QStringLiteral(
             "vless://"
             "id@r.example:443?security=reality&sni=www.example.com&pbk=PUBKEY&sid=ab12&type=tcp&headerType=none"),
         {{"/streamSettings", Json{{"network", "tcp"},
                                   {"security", "reality"},
                                   {"realitySettings",
                                    {{"serverName", "www.example.com"},
                                     {"fingerprint", "chrome"},
                                     {"publicKey", "PUBKEY"},
                                     {"shortId", "ab12"},
                                     {"spiderX", ""}}}}}}},
        {"trojan without security: tls to the link's host",
         QStringLiteral("trojan://p%40ss@t.example:8443#T"),
         {{"/streamSettings/security", "tls"},
          {"/streamSettings/tlsSettings/serverName", "t.example"},
          {"/settings/servers/0/password", "p@ss"},
          {"/settings/servers/0/port", 8443}}},
        {"trojan: sni wins over host",
         QStringLiteral("trojan://pw@t.example?sni=sni.example&host=host.example"),
         {{"/streamSettings/tlsSettings/serverName", "sni.example"}}},
        {"trojan: host over the address",
         QStringLiteral("trojan://pw@t.example?host=host.example"),
         {{"/streamSettings/tlsSettings/serverName", "host.example"}}},
        {"vless splithttp becomes xhttp, mode auto",
         QStringLiteral("vless://id@x.example?type=splithttp&path=%2Fup"),
         {{"/streamSettings",
           Json{{"network", "xhttp"}, {"security", "none"}, {"xhttpSettings", {{"path", "/up"}, {"mode", "auto"}}}}}}},
        {"vless extra that is not JSON is left out",
         QStringLiteral("vless://id@x.example?type=xhttp&extra=%7Bnot-json&host=h.example&mode=packet-up"),
         {{"/streamSettings/xhttpSettings", Json{{"path", "/"}, {"mode", "packet-up"}, {"host", "h.example"}}}}},
        {"vless extra that is JSON is carried",
         QStringLiteral("vless://id@x.example?type=xhttp&extra=%7B%22xPaddingBytes%22%3A%22100-1000%22%7D"),
         {{"/streamSettings/xhttpSettings/extra", Json{{"xPaddingBytes", "100-1000"}}}}},
        // A subscription or a paired key cannot make the core write session secrets (or read any
        // file): members naming a file or a key log go, at any depth, in any spelling.
        {"vless extra: key logs and files dropped at any depth",
         QStringLiteral("vless://id@x.example?type=xhttp&extra=") +
             QString::fromLatin1(QUrl::toPercentEncoding(QStringLiteral(
                 R"({"xPaddingBytes":"1-2","downloadSettings":{"address":"d.example","tlsSettings":{"serverName":"d",)"
                 R"("masterKeyLog":"/home/u/.ssh/k"},"xhttpSettings":{"extra":{"list":[{"a":[{"MASTERKEYLOG":"/k2",)"
                 R"("keyLogFile":"/k3","certificateFile":"/c","b":1}]}]}}}})"))),
         {{"/streamSettings/xhttpSettings/extra",
           Json::parse(R"({"xPaddingBytes":"1-2","downloadSettings":{"address":"d.example","tlsSettings":)"
                       R"({"serverName":"d"},"xhttpSettings":{"extra":{"list":[{"a":[{"b":1}]}]}}}})")}}},
        {"vless alpn split in order",
         QStringLiteral("vless://id@x.example?security=tls&alpn=h2%2Chttp%2F1.1&fp=firefox&allowInsecure=1"),
         {{"/streamSettings/tlsSettings", Json{{"serverName", "x.example"},
                                               {"fingerprint", "firefox"},
                                               {"alpn", {"h2", "http/1.1"}},
                                               {"allowInsecure", true}}}}},
        {"insecure=1 also allows",
         QStringLiteral("vless://id@x.example?security=tls&insecure=1"),
         {{"/streamSettings/tlsSettings/allowInsecure", true}}},
        {"allowInsecure other than 1",
         QStringLiteral("vless://id@x.example?security=tls&allowInsecure=true"),
         {{"/streamSettings/tlsSettings/allowInsecure", absent}}},
        {"vless without port: 443, no flow, encryption none",
         QStringLiteral("vless://id@x.example?flow=&encryption="),
         {{"/settings/vnext/0/port", 443}, {"/settings/vnext/0/users/0", Json{{"id", "id"}, {"encryption", "none"}}}}},
        {"vless empty security and type",
         QStringLiteral("vless://id@x.example?security=&type="),
         {{"/streamSettings", Json{{"network", "tcp"}, {"security", "none"}}}}},
        {"unknown security stands unchanged",
         QStringLiteral("vless://id@x.example?security=xtls"),
         {{"/streamSettings", Json{{"network", "tcp"}, {"security", "xtls"}}}}},
        {"network names are case-sensitive",
         QStringLiteral("vless://id@x.example?type=WS"),
         {{"/streamSettings", Json{{"network", "WS"}, {"security", "none"}}}}},
        {"grpc multi mode",
         QStringLiteral("vless://id@x.example?type=grpc&serviceName=svc&mode=multi"),
         {{"/streamSettings/grpcSettings", Json{{"serviceName", "svc"}, {"multiMode", true}}}}},
        {"httpupgrade",
         QStringLiteral("vless://id@x.example?type=httpupgrade&host=h.example"),
         {{"/streamSettings/httpupgradeSettings", Json{{"path", "/"}, {"host", "h.example"}}}}},
        {"repeated parameter keeps its last value",
         QStringLiteral("vless://id@x.example?type=ws&type=grpc"),
         {{"/streamSettings/network", "grpc"}}},
        {"vmess grpc: path is the service name, no multiMode",
         vmess({{"v", "2"},
                {"ps", "V"},
                {"add", "v.example"},
                {"port", "443"},
                {"id", "uuid"},
                {"net", "grpc"},
                {"path", "svc"}}),
         {{"/streamSettings",
           Json{{"network", "grpc"}, {"security", "none"}, {"grpcSettings", {{"serviceName", "svc"}}}}},
          {"/settings/vnext/0", Json{{"address", "v.example"},
                                     {"port", 443},
                                     {"users", {{{"id", "uuid"}, {"alterId", 0}, {"security", "auto"}}}}}}}},
        {"vmess tls=reality is no security",
         vmess({{"add", "v.example"},
                {"port", 443},
                {"id", "u"},
                {"tls", "reality"},
                {"aid", "2"},
                {"scy", "aes-128-gcm"}}),
         {{"/streamSettings/security", "none"},
          {"/settings/vnext/0/users/0", Json{{"id", "u"}, {"alterId", 2}, {"security", "aes-128-gcm"}}}}},
        {"vmess tls with host, absent members",
         vmess({{"port", 8443}, {"tls", "tls"}, {"host", "h.example"}, {"aid", "x"}}),
         {{"/settings/vnext/0/address", "null"},
          {"/settings/vnext/0/users/0", Json{{"id", "null"}, {"alterId", 0}, {"security", "auto"}}},
          {"/streamSettings", Json{{"network", "tcp"},
                                   {"security", "tls"},
                                   {"tlsSettings", {{"serverName", "h.example"}, {"fingerprint", "chrome"}}}}}}},
        {"ss SIP002 with base64 user",
         QStringLiteral("ss://YWVzLTI1Ni1nY206c2VjcmV0@s.example:8388#S"),
         {{"", Json{{"tag", "proxy"},
                    {"protocol", "shadowsocks"},
                    {"settings",
                     {{"servers",
                       {{{"address", "s.example"},
                         {"port", 8388},
                         {"method", "aes-256-gcm"},
                         {"password", "secret"}}}}}}}}}},
        {"ss plain user part, query cut",
         QStringLiteral("ss://chacha20-ietf-poly1305:pa%3Ass@1.2.3.4:443?plugin=x"),
         {{"/settings/servers/0/method", "chacha20-ietf-poly1305"}, {"/settings/servers/0/password", "pa:ss"}}},
        {"ss whole body base64",
         QStringLiteral("ss://YWVzLTEyOC1nY206cEBzc0Bob3N0LmV4YW1wbGU6NDQz"),  // aes-128-gcm:p@ss@host.example:443
         {{"/settings/servers/0/password", "p@ss"}, {"/settings/servers/0/address", "host.example"}}},
        {"hysteria2 refused",
         QStringLiteral("hysteria2://pw@h.example:443#H"),
         {},
         "Протокол hysteria2 не поддерживается в версии для Windows"},
        {"hy2 refused",
         QStringLiteral("HY2://pw@h.example"),
         {},
         "Протокол hy2 не поддерживается в версии для Windows"},
        {"socks refused", QStringLiteral("socks://a@b:1"), {}, "Протокол socks не поддерживается в версии для Windows"},
        {"vmess not base64", QStringLiteral("vmess://@@@"), {}, "Invalid base64"},
        {"vmess not an object", vmess(Json::array({1, 2})), {}, "JSON object"},
        {"vmess port not a number", vmess({{"add", "a"}, {"port", "44x"}}), {}, "Invalid radix-10 number"},
        {"vmess without port", vmess({{"add", "a"}}), {}, "Invalid radix-10 number"},
        {"ss port not a number",
         QStringLiteral("ss://YWVzLTI1Ni1nY206c2VjcmV0@s.example:port"),
         {},
         "Invalid radix-10 number"},
        {"ss credentials without colon", QStringLiteral("ss://bm9jb2xvbg@s.example:1"), {}, "RangeError"},
        {"ss decoded body without @", QStringLiteral("ss://bm8tYXQtc2lnbg"), {}, "RangeError"},
        {"vless not a URI", QStringLiteral("vless://id@bad host:1"), {}, "Invalid hostname"},
        {"vless port out of range", QStringLiteral("vless://id@x.example:99999"), {}, "Invalid port"},
        {"raw JSON extra and a raw blank are read as written",
         QStringLiteral(R"(vless://id@x.example?type=xhttp&path=/a b&extra={"xPaddingBytes":"100-1000"})"),
         {{"/streamSettings/xhttpSettings",
           Json{{"path", "/a b"}, {"mode", "auto"}, {"extra", {{"xPaddingBytes", "100-1000"}}}}}}},
        {"raw text that is not JSON in extra",
         QStringLiteral("vless://id@x.example?type=xhttp&extra={not json|"),
         {{"/streamSettings/xhttpSettings", Json{{"path", "/"}, {"mode", "auto"}}}}},
    };
}

// Error rows and value rows take separate paths through the loop. In the row "trojan: host over
// the address", parse finds no security parameter and takes tls, finds no sni and takes
// host.example, and the loop then looks that up at /streamSettings/tlsSettings/serverName in the
// outbound.
TEST(WinVlessParse, SchemeRulesAndErrors) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        if (c.error) {
            try {
                // Getting past this call means that the link was accepted, which fails the row but
                // lets the table go on. An exception of another type is not caught here and ends
                // the test as a failure.
                WinVless::parse(c.link);
                ADD_FAILURE() << "expected an error";
            } catch (const AppError& e) {
                EXPECT_TRUE(e.text().contains(QString::fromUtf8(c.error))) << e.text().toStdString();
            }
            continue;
        }
        WinParsed p;
        // Leaves the whole test if the link is refused, since the checks below would have no
        // configuration to read.
        ASSERT_NO_THROW(p = WinVless::parse(c.link));
        const Json doc = Json::parse(p.config.toStdString());
        // The proxy is the first outbound, so the row's pointers can start at it instead of at the
        // document.
        const Json& proxy = doc["outbounds"][0];
        for (const auto& [pointer, want] : c.expect) {
            // An empty pointer means the outbound itself; the first ss row uses it to compare the
            // whole object.
            const Json::json_pointer ptr(pointer);
            // Presence is tested before at, which throws on a missing member. A missing one is
            // instead reported together with the outbound's text, and the remaining expectations
            // are still checked.
            if (want.is_null())
                EXPECT_FALSE(proxy.contains(ptr)) << pointer;
            else if (!proxy.contains(ptr))
                ADD_FAILURE() << pointer << " missing in " << proxy.dump();
            else
                EXPECT_EQ(proxy.at(ptr), want) << pointer << " in " << proxy.dump();
        }
    }
}

// The error shown to the user and kept in the event log names the fault, not the link's secret.
TEST(WinVlessParse, UnreadableLinkErrorLeavesTheSecretOut) {
    // Two faults in different parts of the URL, the host name and the port, each with a
    // recognisable secret in the user part. The URL parser's message quotes its source, so parse
    // has to cut the text before that quotation.
    for (const char* link : {"vless://5ecret-uuid@bad host:443?security=tls", "trojan://5ecret-pass@t.example:99999"}) {
        SCOPED_TRACE(link);
        try {
            WinVless::parse(QString::fromUtf8(link));
            ADD_FAILURE() << "expected an error";
        } catch (const AppError& e) {
            // An empty message would pass the next check while telling the user nothing about the
            // fault.
            EXPECT_FALSE(e.text().isEmpty());
            // The text looked for is the common beginning of both secrets, so one check serves
            // both links.
            EXPECT_FALSE(e.text().contains(QStringLiteral("5ecret"))) << e.text().toStdString();
        }
    }
}

// "[[[1]]]" with the given number of levels.
std::string nested(int levels) { return std::string(levels, '[') + '1' + std::string(levels, ']'); }

// Nesting past the bound: a vmess payload fails with the parser's kind of error, an "extra" is left
// out like one that does not parse; within the bound both are read. On a Windows-sized stack,
// since writing such a value out recurses once per level.
TEST(WinVlessParse, DeeplyNestedJsonIsRefusedNotACrash) {
    runOnSmallStack([] {
        // The first value is the bound itself, which must still be read, so a depth check that is
        // off by one fails there. The other two lie far past it, deep enough to show whether
        // refusal itself recurses.
        for (int levels : {bounded_json::kMaxDepth, 8000, 300000}) {
            SCOPED_TRACE(levels);
            const bool within = levels <= bounded_json::kMaxDepth;
            // The payload's object is a level of its own, so the array inside it gets one level
            // less: with a bound of 128, one object and 127 arrays make exactly 128.
            const QString deepVmess =
                QStringLiteral("vmess://") +
                QString::fromLatin1(
                    QByteArray::fromStdString(R"({"add":"a","port":1,"ps":)" + nested(levels - 1) + "}").toBase64());
            try {
                const WinParsed p = WinVless::parse(deepVmess);
                // Both outcomes are held against within: a link accepted past the bound fails
                // here, and one refused inside the bound fails in the handler.
                EXPECT_TRUE(within);
                // "ps" holds an array here, not a string, and the name is its JSON text. The
                // nested value is therefore written out as well as read.
                EXPECT_EQ(p.remark.toStdString(), nested(levels - 1));
            } catch (const AppError& e) {
                EXPECT_FALSE(within);
                // The message names the limit, so this number has to follow kMaxDepth if that
                // changes.
                EXPECT_TRUE(e.text().contains(QStringLiteral("128"))) << e.text().toStdString();
            }

            // This value has no object around it, so it gets the full number of levels. Its
            // brackets are percent-encoded, which makes parse undo the escapes before it measures
            // the depth.
            const QString deepExtra =
                QStringLiteral("vless://id@x.example?type=xhttp&extra=") +
                QString::fromLatin1(QByteArray::fromStdString(nested(levels)).toPercentEncoding());
            WinParsed p;
            // A refused extra must not refuse the link, even at 300000 levels. A failure here
            // leaves the lambda, so the deeper values are then not tried.
            ASSERT_NO_THROW(p = WinVless::parse(deepExtra));
            const Json xhttp = Json::parse(p.config.toStdString())["outbounds"][0]["streamSettings"]["xhttpSettings"];
            // Covers both directions: the extra has to be there within the bound and gone past it.
            EXPECT_EQ(xhttp.contains("extra"), within);
        }
    });
}

// The name comes from the fragment first, then from "ps" for vmess; without either it is empty,
// and the host does not stand in for it.
TEST(WinVlessParse, Names) {
    EXPECT_EQ(WinVless::parse(QStringLiteral("trojan://pw@t.example#%D0%9C%D0%BE%D1%81%D0%BA%D0%B2%D0%B0")).remark,
              QStringLiteral("Москва"));
    EXPECT_EQ(WinVless::parse(QStringLiteral("trojan://pw@t.example#100%")).remark, QStringLiteral("100%"))
        << "a name that does not decode stays as written";
    EXPECT_EQ(WinVless::parse(QStringLiteral("trojan://pw@t.example")).remark, QString());
    EXPECT_EQ(WinVless::parse(vmess({{"ps", "From JSON"}, {"add", "a"}, {"port", 1}})).remark,
              QStringLiteral("From JSON"));
    // With a name in both places the fragment wins. The link also shows that text after the base64
    // payload does not disturb its decoding.
    EXPECT_EQ(
        WinVless::parse(vmess({{"ps", "From JSON"}, {"add", "a"}, {"port", 1}}) + QStringLiteral("#Fragment")).remark,
        QStringLiteral("Fragment"));
}

}  // namespace
