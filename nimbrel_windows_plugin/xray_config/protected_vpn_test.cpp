/*
 * Checks the functions that turn a configuration text into a protected tunnel and that add direct
 * routes for subnets. Small builders assemble the expected document from shared pieces, in the
 * order in which the result has them, and the comparison is on exact text, so a moved, added or
 * missing member fails the case. Host names are answered from a fixed table, which keeps the
 * outcome independent of any real DNS. An absent result stands for a refusal, and the edge cases
 * vary the configuration while the credentials and interface name stay the same.
 */
#include "xray_config/xray_config.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbrel::xray_config {
namespace {

// Takes the place of the caller's log section, or is added when there is none. Its member order
// matters, since it is compared as text.
const std::string kLog = R"({"access":"none","error":"none","loglevel":"none","dnsLog":false})";
// The full-tunnel document and kInboundSettings repeat this value and the password in plain text,
// so a change here has to be made there too.
const std::string kUser = "0123456789abcdef0123456789abcdef";
const std::string kPassword = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Strips the layout of an expected document written readably; member order is kept.
std::string Compact(const std::string& text) {
    const Document document = Parse(text);
    // A non-fatal check is needed, because gtest's ASSERT macros cannot be used in a function that
    // returns a value. It reports a slip in the expected text itself, which would otherwise look
    // like a wrong result.
    EXPECT_TRUE(document.is_object()) << text;
    return document.dump();
}

// A resolver over a fixed table that records every question.
struct TableResolver {
    // Keys are looked up exactly as asked: letter case and a trailing dot count, so a test can
    // tell which spelling reached the resolver.
    std::map<std::string, std::string> answers;
    std::vector<std::string> asked;

    // The returned callable refers to this object and does not own it, so the object has to
    // outlive the callable. In return, the questions can be read from asked after the call under
    // test.
    Resolver Callable() {
        return [this](const std::string& host) {
            // Recorded before the lookup, so that a host without an answer appears in the list
            // too.
            asked.push_back(host);
            const auto it = answers.find(host);
            // An empty string is how a resolver says that it has no address.
            return it == answers.end() ? std::string() : it->second;
        };
    }
};

// One realistic configuration goes through the whole rewrite. The way to the server stays as the
// caller wrote it, as do the tags, port 10808 and the routing domainStrategy. The log, the
// inbound's authentication and the dns section are replaced, and the vless and freedom outbounds
// gain socket options that bind them to the given interface.
TEST(XrayConfigPrepareProtectedVpn, FullTunnelFromRealityConfig) {
    // The input holds several things that the result must not carry over: a log file path, an
    // inbound without authentication, show switched on in realitySettings, a freedom outbound that
    // may resolve to IPv6, and three DNS servers.
    const std::string input = R"({
    "log": {"loglevel": "warning", "access": "C:/Users/me/access.log"},
    "inbounds": [{
      "tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808,
      "settings": {"auth": "noauth", "udp": true},
      "sniffing": {"enabled": true, "destOverride": ["http", "tls"]}
    }],
    "outbounds": [
      {"tag": "proxy", "protocol": "vless",
       "settings": {"vnext": [{"address": "Edge.Example.NET.", "port": 443,
         "users": [{"id": "2f9e6c1a-8d3b-4e7f-9a21-5c4b3d2e1f00", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
       "streamSettings": {"network": "tcp", "security": "reality",
         "realitySettings": {"serverName": "www.microsoft.com", "fingerprint": "chrome",
           "publicKey": "Jk1sCFhV0n0kQ9x2n2n7Tq8wYzR3eV6uP1mA4bC5dE0", "shortId": "6ba85179e30d4fc2", "show": true}}},
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "UseIP"}},
      {"tag": "block", "protocol": "blackhole"}
    ],
    "dns": {"servers": ["8.8.8.8", {"address": "1.1.1.1", "domains": ["geosite:google"]}, "localhost"]},
    "routing": {"domainStrategy": "IPIfNonMatch",
      "rules": [{"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"}]}
  })";
    const std::string expected = R"({
    "log": {"access": "none", "error": "none", "loglevel": "none", "dnsLog": false},
    "inbounds": [{
      "tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808,
      "settings": {"auth": "password",
        "accounts": [{"user": "0123456789abcdef0123456789abcdef",
                      "pass": "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"}],
        "udp": true, "ip": "127.0.0.1"},
      "sniffing": {"enabled": true, "destOverride": ["http", "tls"], "routeOnly": true}
    }],
    "outbounds": [
      {"tag": "proxy", "protocol": "vless",
       "settings": {"vnext": [{"address": "Edge.Example.NET.", "port": 443,
         "users": [{"id": "2f9e6c1a-8d3b-4e7f-9a21-5c4b3d2e1f00", "encryption": "none", "flow": "xtls-rprx-vision"}]}]},
       "streamSettings": {"network": "tcp", "security": "reality",
         "realitySettings": {"serverName": "www.microsoft.com", "fingerprint": "chrome",
           "publicKey": "Jk1sCFhV0n0kQ9x2n2n7Tq8wYzR3eV6uP1mA4bC5dE0", "shortId": "6ba85179e30d4fc2",
           "show": false, "masterKeyLog": ""},
         "sockopt": {"domainStrategy": "ForceIPv4", "interface": "Ethernet 2"}}},
      {"tag": "direct", "protocol": "freedom", "settings": {"domainStrategy": "ForceIPv4"},
       "streamSettings": {"sockopt": {"domainStrategy": "ForceIPv4", "interface": "Ethernet 2"}}},
      {"tag": "block", "protocol": "blackhole"},
      {"tag": "nimbrel-system-dns", "protocol": "dns",
       "settings": {"rewriteNetwork": "tcp", "rewriteAddress": "1.1.1.1", "rewritePort": 53,
         "rules": [{"action": "return", "qType": "28", "rCode": 0}, {"action": "direct"}]},
       "streamSettings": {"sockopt": {"dialerProxy": "proxy"}}},
      {"tag": "nimbrel-ipv6-block", "protocol": "blackhole"}
    ],
    "dns": {"hosts": {"edge.example.net": "203.0.113.7"}, "servers": ["tcp://1.1.1.1"],
            "tag": "nimbrel-dns-upstream", "queryStrategy": "UseIPv4", "disableFallback": true},
    "routing": {"domainStrategy": "IPIfNonMatch", "rules": [
      {"type": "field", "ip": ["::/0"], "outboundTag": "nimbrel-ipv6-block"},
      {"type": "field", "inboundTag": ["nimbrel-dns-upstream"], "outboundTag": "proxy"},
      {"type": "field", "ip": ["198.18.0.2/32"], "port": "53", "network": "tcp,udp", "outboundTag": "nimbrel-system-dns"},
      {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"}]},
    "stats": {},
    "policy": {"system": {"statsInboundUplink": true, "statsInboundDownlink": true,
                          "statsOutboundUplink": true, "statsOutboundDownlink": true}},
    "api": {"tag": "api", "listen": "127.0.0.1:10086", "services": ["StatsService"]}
  })";
    // The name is asked for as the configuration spells it, while the hosts entry in the result is
    // lower-case and has no final dot: edge.example.net. The address member of the outbound keeps
    // its original spelling.
    TableResolver resolver{{{"Edge.Example.NET.", "203.0.113.7"}}, {}};
    EXPECT_EQ(PrepareProtectedVpn(input, kUser, kPassword, "Ethernet 2", resolver.Callable()), Compact(expected));
    // Comparing the whole list shows that the server host is asked for once, and that neither the
    // serverName in realitySettings nor the caller's DNS servers are looked up.
    EXPECT_EQ(resolver.asked, std::vector<std::string>{"Edge.Example.NET."});
}

// A configuration with one SOCKS inbound and the given outbounds (and root members).
std::string Config(const std::string& outbounds, const std::string& more = "",
                   const std::string& inbound = R"({"protocol":"socks","port":1080})") {
    // The pieces are pasted as they are: outbounds is a comma-separated list without brackets, and
    // more has to begin with a comma. Nothing is checked here, so a case can just as well build a
    // configuration that must be refused.
    return R"({"inbounds":[)" + inbound + R"(],"outbounds":[)" + outbounds + "]" + more + "}";
}
// The server address is an IPv4 literal, so it needs no lookup and leaves hosts as {}. Tests built
// on it pass even with a resolver that has no answers.
const std::string kVless = R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]}})";

// Pieces of expected documents.
const std::string kSockopt = R"({"domainStrategy":"ForceIPv4","interface":"eth"})";
// These settings replace the caller's as a whole, so neither a userLevel nor udp set to false
// comes through from the input.
const std::string kInboundSettings =
    R"({"auth":"password","accounts":[{"user":"0123456789abcdef0123456789abcdef","pass":"fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210"}],"udp":true,"ip":"127.0.0.1"})";
// Members that the caller did not give are appended, hence protocol and port first, then listen,
// settings and sniffing. An inbound that already has one of them keeps it in its place, so such
// cases write their own text. This constant reads kInboundSettings during initialisation and has
// to stay below it.
const std::string kInbound = R"({"protocol":"socks","port":1080,"listen":"127.0.0.1","settings":)" + kInboundSettings +
                             R"(,"sniffing":{"routeOnly":true}})";
// A bare member list that ends the result. The api port is 10086 here, not the 10085 that
// PrepareProxy starts from, and it is fixed, as the call takes no port test.
const std::string kStats =
    R"("stats":{},"policy":{"system":{"statsInboundUplink":true,"statsInboundDownlink":true,"statsOutboundUplink":true,"statsOutboundDownlink":true}},"api":{"tag":"api","listen":"127.0.0.1:10086","services":["StatsService"]})";

// Expected form of kVless after the rewrite. The input has neither streamSettings nor a tag, so
// both are appended in that order. An outbound that came with a tag keeps it where it stood and is
// written out in its own case.
std::string VlessOut(const std::string& tag) {
    return R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"sockopt":)" +
           kSockopt + R"(},"tag":")" + tag + R"("})";
}
// These two follow the caller's outbounds. The dns outbound dials through proxy_tag, which must be
// the same tag that FixedRules gets, so that the dns outbound and the upstream rule point at one
// proxy.
std::string OurOutbounds(const std::string& proxy_tag) {
    return R"({"tag":"nimbrel-system-dns","protocol":"dns","settings":{"rewriteNetwork":"tcp","rewriteAddress":"1.1.1.1","rewritePort":53,"rules":[{"action":"return","qType":"28","rCode":0},{"action":"direct"}]},"streamSettings":{"sockopt":{"dialerProxy":")" +
           proxy_tag + R"("}}},{"tag":"nimbrel-ipv6-block","protocol":"blackhole"})";
}
std::string Dns(const std::string& hosts) {
    return R"({"hosts":)" + hosts +
           R"(,"servers":["tcp://1.1.1.1"],"tag":"nimbrel-dns-upstream","queryStrategy":"UseIPv4","disableFallback":true})";
}
// The order is part of the expectation, because routing takes the first rule that matches. These
// rules stand before the caller's, so a caller's rule cannot claim an IPv6 address or the DNS
// traffic ahead of them.
std::string FixedRules(const std::string& proxy_tag) {
    return R"({"type":"field","ip":["::/0"],"outboundTag":"nimbrel-ipv6-block"},{"type":"field","inboundTag":["nimbrel-dns-upstream"],"outboundTag":")" +
           proxy_tag +
           R"("},{"type":"field","ip":["198.18.0.2/32"],"port":"53","network":"tcp,udp","outboundTag":"nimbrel-system-dns"})";
}
// The whole result for a configuration without caller dns, routing, api or policy.
std::string Tunnel(const std::string& inbound, const std::string& outbounds, const std::string& proxy_tag,
                   const std::string& hosts = "{}") {
    // The caller's inbounds and outbounds keep their places, and the sections it lacks follow as
    // log, dns, routing, stats, policy and api. A section that the caller did supply stays where
    // it stood, so cases with their own dns or routing list the sections themselves.
    return R"({"inbounds":[)" + inbound + R"(],"outbounds":[)" + outbounds + "," + OurOutbounds(proxy_tag) +
           R"(],"log":)" + kLog + R"(,"dns":)" + Dns(hosts) + R"(,"routing":{"rules":[)" + FixedRules(proxy_tag) +
           "]}," + kStats + "}";
}

// One configuration and what must become of it; the name is printed when the outcome differs.
struct VpnCase {
    const char* name;
    std::string config;
    std::optional<std::string> output;  // nothing: refused
};

// A proxy with no tag or an empty one gets nimbrel-proxy, with a dash added until the tag is
// unused. When the caller holds nimbrel-proxy and nimbrel-proxy--, the first untagged proxy
// becomes nimbrel-proxy- and the second nimbrel-proxy---. DNS then goes through the outbound
// tagged proxy if there is one, else through the first proxy outbound. A freedom outbound does not
// count as one, even under the tag nimbrel-proxy. Duplicate, reserved and non-string tags refuse
// the configuration.
TEST(XrayConfigPrepareProtectedVpn, EdgeCases) {
    // There are two downloadSettings here, one directly under xhttpSettings and one under extra,
    // and only the latter is to be handled. The resolver table has no skipped.example, so a lookup
    // of the first one would turn the expected text into a refusal.
    const std::string xhttp_in =
        R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1"}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"skipped.example"},"extra":{"downloadSettings":{"address":"Down.example.","port":443}}}}})";
    // The socket options appear twice, in the download settings under extra and in the outbound's
    // own streamSettings. The direct downloadSettings stay without them.
    const std::string xhttp_out =
        R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1"}]},"streamSettings":{"network":"xhttp","xhttpSettings":{"downloadSettings":{"address":"skipped.example"},"extra":{"downloadSettings":{"address":"Down.example.","port":443,"sockopt":)" +
        kSockopt + R"(}}},"sockopt":)" + kSockopt + R"(},"tag":"nimbrel-proxy"})";
    const std::vector<VpnCase> cases = {
        // The inbound.
        {"plain configuration", Config(kVless), Tunnel(kInbound, VlessOut("nimbrel-proxy"), "nimbrel-proxy")},
        {"two inbounds",
         R"({"inbounds":[{"protocol":"socks","port":1080},{"protocol":"socks","port":1081}],"outbounds":[)" + kVless +
             "]}",
         std::nullopt},
        {"no inbound", R"({"inbounds":[],"outbounds":[)" + kVless + "]}", std::nullopt},
        {"listening on all addresses", Config(kVless, "", R"({"protocol":"socks","listen":"0.0.0.0","port":1080})"),
         std::nullopt},
        {"listening on another loopback address",
         Config(kVless, "", R"({"protocol":"socks","listen":"127.0.0.2","port":1080})"), std::nullopt},
        {"listen not a string", Config(kVless, "", R"({"protocol":"socks","listen":1,"port":1080})"), std::nullopt},
        {"localhost becomes 127.0.0.1 in place, routeOnly renamed and set",
         Config(
             kVless, "",
             R"({"protocol":"socks","listen":"localhost","port":1080,"sniffing":{"enabled":true,"RouteOnly":false}})"),
         Tunnel(
             R"({"protocol":"socks","listen":"127.0.0.1","port":1080,"sniffing":{"enabled":true,"routeOnly":true},"settings":)" +
                 kInboundSettings + "}",
             VlessOut("nimbrel-proxy"), "nimbrel-proxy")},
        {"IPv6 loopback accepted, caller settings replaced",
         Config(
             kVless, "",
             R"({"protocol":"socks","listen":"[::1]","port":1080,"settings":{"auth":"noauth","udp":false,"userLevel":0}})"),
         Tunnel(R"({"protocol":"socks","listen":"127.0.0.1","port":1080,"settings":)" + kInboundSettings +
                    R"(,"sniffing":{"routeOnly":true}})",
                VlessOut("nimbrel-proxy"), "nimbrel-proxy")},
        {"inbound not socks", Config(kVless, "", R"({"protocol":"http","port":1080})"), std::nullopt},
        {"socks inbound without a valid port", Config(kVless, "", R"({"protocol":"socks","port":"1080"})"),
         std::nullopt},
        {"sniffing not an object", Config(kVless, "", R"({"protocol":"socks","port":1080,"sniffing":true})"),
         std::nullopt},
        {"fakeDns", Config(kVless, R"(,"fakeDns":[])"), std::nullopt},
        {"FakeDNS in another case", Config(kVless, R"(,"FakeDNS":{"ipPool":"198.18.0.0/15"})"), std::nullopt},
        // Tags.
        {"reserved tag on an outbound", Config(kVless + R"(,{"tag":"nimbrel-ipv6-block","protocol":"blackhole"})"),
         std::nullopt},
        {"reserved tag on the inbound",
         Config(kVless, "", R"({"protocol":"socks","port":1080,"tag":"nimbrel-dns-upstream"})"), std::nullopt},
        {"probe tag reserved", Config(kVless + R"(,{"tag":"nimbrel-packet-probe","protocol":"freedom"})"),
         std::nullopt},
        {"system DNS tag reserved", Config(kVless + R"(,{"tag":"nimbrel-system-dns","protocol":"freedom"})"),
         std::nullopt},
        {"two outbounds sharing a tag",
         Config(R"({"tag":"a","protocol":"freedom"},{"tag":"a","protocol":"blackhole"},)" + kVless), std::nullopt},
        {"inbound and outbound sharing a tag",
         Config(R"({"tag":"x","protocol":"freedom"},)" + kVless, "", R"({"protocol":"socks","port":1080,"tag":"x"})"),
         std::nullopt},
        {"tag not a string", Config(R"({"tag":7,"protocol":"freedom"},)" + kVless), std::nullopt},
        {"untagged proxies numbered, first is the proxy tag", Config(kVless + "," + kVless),
         Tunnel(kInbound, VlessOut("nimbrel-proxy") + "," + VlessOut("nimbrel-proxy-"), "nimbrel-proxy")},
        {"an outbound tagged proxy wins",
         Config(kVless + "," + kVless +
                R"(,{"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"192.0.2.3","port":443}]}})"),
         Tunnel(
             kInbound,
             VlessOut("nimbrel-proxy") + "," + VlessOut("nimbrel-proxy-") +
                 R"(,{"tag":"proxy","protocol":"trojan","settings":{"servers":[{"address":"192.0.2.3","port":443}]},"streamSettings":{"sockopt":)" +
                 kSockopt + "}}",
             "proxy")},
        {"generated tag avoids caller tags; empty tag replaced in place",
         Config(
             R"({"tag":"nimbrel-proxy","protocol":"freedom"},{"tag":"","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]}})"),
         Tunnel(
             kInbound,
             R"({"tag":"nimbrel-proxy","protocol":"freedom","streamSettings":{"sockopt":)" + kSockopt +
                 R"(},"settings":{"domainStrategy":"ForceIPv4"}},{"tag":"nimbrel-proxy-","protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"sockopt":)" +
                 kSockopt + "}}",
             "nimbrel-proxy-")},
        {"generated tags skip every caller tag on the way",
         Config(kVless +
                R"(,{"tag":"nimbrel-proxy","protocol":"freedom"},{"tag":"nimbrel-proxy--","protocol":"freedom"},)" +
                kVless),
         Tunnel(
             kInbound,
             VlessOut("nimbrel-proxy-") +
                 R"(,{"tag":"nimbrel-proxy","protocol":"freedom","streamSettings":{"sockopt":)" + kSockopt +
                 R"(},"settings":{"domainStrategy":"ForceIPv4"}},{"tag":"nimbrel-proxy--","protocol":"freedom","streamSettings":{"sockopt":)" +
                 kSockopt + R"(},"settings":{"domainStrategy":"ForceIPv4"}},)" + VlessOut("nimbrel-proxy---"),
             "nimbrel-proxy-")},
        // Outbound protocols.
        {"dns outbound from the caller", Config(kVless + R"(,{"protocol":"dns"})"), std::nullopt},
        {"loopback outbound", Config(kVless + R"(,{"protocol":"loopback","settings":{"inboundTag":"x"}})"),
         std::nullopt},
        {"only freedom, no proxy", Config(R"({"protocol":"freedom"})"), std::nullopt},
        {"blackhole untouched, freedom resolves IPv4 only",
         Config(
             kVless +
             R"(,{"protocol":"Blackhole","settings":{"response":{"type":"http"}}},{"protocol":"freedom","settings":{"TargetStrategy":"UseIPv6","domainStrategy":"AsIs","fragment":{"packets":"tlshello"}}})"),
         Tunnel(
             kInbound,
             VlessOut("nimbrel-proxy") +
                 R"(,{"protocol":"blackhole","settings":{"response":{"type":"http"}}},{"protocol":"freedom","settings":{"domainStrategy":"ForceIPv4","fragment":{"packets":"tlshello"}},"streamSettings":{"sockopt":)" +
                 kSockopt + "}}",
             "nimbrel-proxy")},
        {"freedom settings not an object", Config(kVless + R"(,{"protocol":"freedom","settings":[]})"), std::nullopt},
        // Stream settings.
        {"existing sockopt members kept, ours set in place",
         Config(
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"sockopt":{"mark":255,"Interface":"wlan0","domainStrategy":"UseIP"}}})"),
         Tunnel(
             kInbound,
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"sockopt":{"mark":255,"domainStrategy":"ForceIPv4","interface":"eth"}},"tag":"nimbrel-proxy"})",
             "nimbrel-proxy")},
        {"addressPortStrategy none passes",
         Config(
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"sockopt":{"AddressPortStrategy":"none"}}})"),
         Tunnel(
             kInbound,
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"sockopt":{"addressPortStrategy":"none","domainStrategy":"ForceIPv4","interface":"eth"}},"tag":"nimbrel-proxy"})",
             "nimbrel-proxy")},
        {"addressPortStrategy other than none",
         Config(
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1"}]},"streamSettings":{"sockopt":{"addressPortStrategy":"SrvPortOnly"}}})"),
         std::nullopt},
        {"sockopt not an object",
         Config(
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1"}]},"streamSettings":{"sockopt":"x"}})"),
         std::nullopt},
        {"download host under extra pinned; direct download settings skipped", Config(xhttp_in),
         Tunnel(kInbound, xhttp_out, "nimbrel-proxy", R"({"down.example":"192.0.2.12"})")},
        {"download settings under splithttpSettings when there is no extra",
         Config(
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"splithttpSettings":{"downloadSettings":{"address":"a.example"}}}})"),
         Tunnel(
             kInbound,
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1","port":443}]},"streamSettings":{"splithttpSettings":{"downloadSettings":{"address":"a.example","sockopt":)" +
                 kSockopt + R"(}},"sockopt":)" + kSockopt + R"(},"tag":"nimbrel-proxy"})",
             "nimbrel-proxy", R"({"a.example":"192.0.2.10"})")},
        {"download address not a string",
         Config(
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1"}]},"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":1}}}})"),
         std::nullopt},
        {"download host that does not resolve",
         Config(
             R"({"protocol":"vless","settings":{"vnext":[{"address":"192.0.2.1"}]},"streamSettings":{"xhttpSettings":{"downloadSettings":{"address":"none.example"}}}})"),
         std::nullopt},
        // Server entries and host pinning.
        {"vless by IPv6 literal", Config(R"({"protocol":"vless","settings":{"vnext":[{"address":"2001:db8::1"}]}})"),
         std::nullopt},
        {"vless by bracketed IPv6 literal",
         Config(R"({"protocol":"vless","settings":{"vnext":[{"address":"[2001:db8::1]"}]}})"), std::nullopt},
        {"empty host", Config(R"({"protocol":"vless","settings":{"vnext":[{"address":""}]}})"), std::nullopt},
        {"host not a string", Config(R"({"protocol":"vless","settings":{"vnext":[{"address":["a.example"]}]}})"),
         std::nullopt},
        {"resolver answers IPv6", Config(R"({"protocol":"vless","settings":{"vnext":[{"address":"v6only.example"}]}})"),
         std::nullopt},
        {"resolver cannot answer", Config(R"({"protocol":"vless","settings":{"vnext":[{"address":"none.example"}]}})"),
         std::nullopt},
        {"no server list", Config(R"({"protocol":"vless","settings":{"servers":[{"address":"192.0.2.1"}]}})"),
         std::nullopt},
        {"empty server list", Config(R"({"protocol":"vmess","settings":{"vnext":[]}})"), std::nullopt},
        {"server entry not an object", Config(R"({"protocol":"trojan","settings":{"servers":["192.0.2.1"]}})"),
         std::nullopt},
        {"flat settings with an address are the entry",
         Config(R"({"protocol":"VLESS","settings":{"Address":"a.example","port":443,"id":"x"}})"),
         Tunnel(
             kInbound,
             R"({"protocol":"vless","settings":{"port":443,"id":"x","address":"a.example"},"streamSettings":{"sockopt":)" +
                 kSockopt + R"(},"tag":"nimbrel-proxy"})",
             "nimbrel-proxy", R"({"a.example":"192.0.2.10"})")},
        {"same host twice: later answer wins, keeps its place",
         Config(
             R"({"protocol":"trojan","settings":{"servers":[{"address":"b.example."},{"address":"a.example"},{"address":"B.EXAMPLE"}]}})"),
         Tunnel(
             kInbound,
             R"({"protocol":"trojan","settings":{"servers":[{"address":"b.example."},{"address":"a.example"},{"address":"B.EXAMPLE"}]},"streamSettings":{"sockopt":)" +
                 kSockopt + R"(},"tag":"nimbrel-proxy"})",
             "nimbrel-proxy", R"({"b.example":"192.0.2.20","a.example":"192.0.2.10"})")},
        {"wireguard endpoint host pinned, IPv4 endpoint left alone",
         Config(
             R"({"protocol":"wireguard","settings":{"peers":[{"endpoint":"wg.example:51820","publicKey":"k"},{"endpoint":"162.159.192.1:2408"}]}})"),
         Tunnel(
             kInbound,
             R"({"protocol":"wireguard","settings":{"peers":[{"endpoint":"wg.example:51820","publicKey":"k"},{"endpoint":"162.159.192.1:2408"}]},"streamSettings":{"sockopt":)" +
                 kSockopt + R"(},"tag":"nimbrel-proxy"})",
             "nimbrel-proxy", R"({"wg.example":"192.0.2.13"})")},
        {"wireguard endpoint without a port",
         Config(R"({"protocol":"wireguard","settings":{"peers":[{"endpoint":"wg.example"}]}})"), std::nullopt},
        {"wireguard endpoint by IPv6 literal",
         Config(R"({"protocol":"wireguard","settings":{"peers":[{"endpoint":"[2001:db8::1]:51820"}]}})"), std::nullopt},
        // Whole sections.
        {"caller api and dns replaced in their places",
         Config(
             kVless,
             R"(,"api":{"tag":"api","listen":"0.0.0.0:9000","services":["HandlerService"]},"dns":{"servers":["8.8.8.8"],"hosts":{"x":"1.2.3.4"}})"),
         R"({"inbounds":[)" + kInbound + R"(],"outbounds":[)" + VlessOut("nimbrel-proxy") + "," +
             OurOutbounds("nimbrel-proxy") + R"(],"dns":)" + Dns("{}") + R"(,"log":)" + kLog +
             R"(,"routing":{"rules":[)" + FixedRules("nimbrel-proxy") + "]}," + kStats + "}"},
        {"rules spelled otherwise renamed, caller rules kept after ours",
         Config(
             kVless,
             R"(,"routing":{"Rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"nimbrel-proxy"}],"balancers":[]})"),
         R"({"inbounds":[)" + kInbound + R"(],"outbounds":[)" + VlessOut("nimbrel-proxy") + "," +
             OurOutbounds("nimbrel-proxy") + R"(],"routing":{"balancers":[],"rules":[)" + FixedRules("nimbrel-proxy") +
             R"(,{"type":"field","ip":["geoip:private"],"outboundTag":"nimbrel-proxy"}]},"log":)" + kLog +
             R"(,"dns":)" + Dns("{}") + "," + kStats + "}"},
        {"rules not an array", Config(kVless, R"(,"routing":{"rules":{}})"), std::nullopt},
        {"rules null", Config(kVless, R"(,"routing":{"rules":null})"), std::nullopt},
        {"routing not an object", Config(kVless, R"(,"routing":[])"), std::nullopt},
        {"policy null", Config(kVless, R"(,"policy":null)"), std::nullopt},
        {"not normalisable", Config(R"({"protocol":"vless","streamSettings":{"tlsSettings":1}})"), std::nullopt},
        {"not json", "{", std::nullopt},
    };
    for (const auto& c : cases) {
        TableResolver resolver{{{"a.example", "192.0.2.10"},
                                {"b.example.", "192.0.2.11"},
                                {"B.EXAMPLE", "192.0.2.20"},
                                {"Down.example.", "192.0.2.12"},
                                {"wg.example", "192.0.2.13"},
                                {"v6only.example", "2001:db8::1"}},
                               {}};
        // The interface name has to be the one written in kSockopt. Comparing optionals also
        // catches a refusal where a text is expected, and the reverse.
        EXPECT_EQ(PrepareProtectedVpn(c.config, kUser, kPassword, "eth", resolver.Callable()), c.output) << c.name;
    }
}

// User name and password must each be 1 to 255 bytes long. SOCKS5 password authentication sends
// each length in a single byte, so a longer value could not be presented by a client. Both may be
// at the limit at once, and 256 bytes in either one refuses.
TEST(XrayConfigPrepareProtectedVpn, CredentialAndInterfaceLimits) {
    const std::string config = Config(kVless);
    // Has no answer for any host. The address in kVless is a literal, so this resolver cannot be
    // the cause of a refusal below.
    const Resolver none = [](const std::string&) { return std::string(); };
    const std::string b255(255, 'a');
    const std::string b256(256, 'a');
    EXPECT_TRUE(PrepareProtectedVpn(config, b255, b255, "eth", none));
    // Each row spoils one argument and leaves the other two valid, so a refusal can be put down to
    // that one. The bytes ff and fe cannot occur in UTF-8, and a lone c3 opens a two-byte
    // character whose second byte is missing.
    for (const auto& [user, password, interface_name] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {b256, kPassword, "eth"},
             {kUser, b256, "eth"},
             {"", kPassword, "eth"},
             {kUser, "", "eth"},
             {kUser, kPassword, ""},
             // Not UTF-8: cannot be written into the document's text.
             {"\xff\xfe", kPassword, "eth"},
             {kUser, kPassword, "\xc3"},
         }) {
        EXPECT_EQ(PrepareProtectedVpn(config, user, password, interface_name, none), std::nullopt)
            << user.size() << " " << password.size() << " " << interface_name;
    }
    // A missing resolver refuses even though this configuration has no host to look up.
    EXPECT_EQ(PrepareProtectedVpn(config, kUser, kPassword, "eth", nullptr), std::nullopt);
    // Credentials are data: quotes cannot break out of their strings.
    const auto out = PrepareProtectedVpn(config, R"(a","pass":"x)", kPassword, R"(e"th)", none);
    // Ends the test when the call refused, since the next line dereferences the optional.
    ASSERT_TRUE(out);
    // Pasted in without escaping, this user would read back as a plain a followed by a pass member
    // of its own. Parsing has to return the full string, quotes included.
    EXPECT_EQ(Parse(*out)["inbounds"][0]["settings"]["accounts"][0]["user"], R"(a","pass":"x)");
}

// The tag at index i has 13 + i characters, as nimbrel-proxy has 13. For 5000 outbounds that makes
// 65,000 + 12,497,500 = 12,562,500 characters, below the limit of 16,777,216. For 6000 it makes
// 78,000 + 17,997,000 = 18,075,000, which is over it before the rest of the document is counted.
TEST(XrayConfigPrepareProtectedVpn, GeneratedTagsStopAtThePrivateFileLimit) {
    // Each untagged proxy gets a tag one "-" longer than the one before: 5000 of them need
    // about 12.6 MB of tags and still pass; 6000 would need more than the 16 MiB that a
    // private config file takes, and are refused instead of growing without bound.
    const auto untagged = [](int count) {
        std::string outbounds;
        // The comma goes before each entry but the first, so the list has no trailing one to
        // remove.
        for (int i = 0; i < count; ++i) outbounds += (i == 0 ? "" : ",") + kVless;
        return Config(outbounds);
    };
    const Resolver none = [](const std::string&) { return std::string(); };
    const auto fits = PrepareProtectedVpn(untagged(5000), kUser, kPassword, "eth", none);
    ASSERT_TRUE(fits);
    const Document document = Parse(*fits);
    // The first tag has no dash, so the number of dashes equals the index: the last of 5000
    // outbounds has 4999.
    EXPECT_EQ(document["outbounds"][4999]["tag"], "nimbrel-proxy" + std::string(4999, '-'));
    EXPECT_EQ(PrepareProtectedVpn(untagged(6000), kUser, kPassword, "eth", none), std::nullopt);
}

struct BypassCase {
    const char* name;
    std::string config;
    std::vector<std::string> cidrs;
    // No value means that the call must refuse.
    std::optional<std::string> output;
};

// A freedom outbound is appended, and the rule that sends the subnets to it goes before the
// caller's rules. Placed later, it would lose to a rule such as the one that sends tcp and udp to
// the proxy. The tag grows by a dash until it is unused, so an existing nimbrel-subnet-direct
// leads to nimbrel-subnet-direct- in both the outbound and the rule. A tag of 5 is tolerated here,
// whereas PrepareProtectedVpn refuses tags that are not strings.
TEST(XrayConfigApplyBypass, AddsDirectRouteFirst) {
    const std::string inbound = R"({"protocol":"socks","port":1080})";
    // A prefix is one or two digits with a value up to 32: 08 is accepted and written back as
    // given, while 008, +8 and an empty one are refused. The address needs four parts, without
    // leading zeros or spaces around it. A missing or null routing section is created, but a
    // string in its place refuses. The log section is set in these results as well, although the
    // call is about routes.
    const std::vector<BypassCase> cases = {
        {"two subnets, tag made unique, rule placed first",
         R"({"inbounds":[{"protocol":"socks","port":1080}],"outbounds":[{"tag":"proxy","protocol":"vless","settings":{}},{"tag":"nimbrel-subnet-direct","protocol":"freedom"},{"tag":5,"protocol":"blackhole"}],)"
         R"("routing":{"rules":[{"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})",
         {"10.0.0.0/8", "192.168.0.0/16"},
         R"({"inbounds":[{"protocol":"socks","port":1080}],"outbounds":[{"tag":"proxy","protocol":"vless","settings":{}},{"tag":"nimbrel-subnet-direct","protocol":"freedom"},{"tag":5,"protocol":"blackhole"},{"tag":"nimbrel-subnet-direct-","protocol":"freedom"}],)"
         R"("routing":{"rules":[{"type":"field","ip":["10.0.0.0/8","192.168.0.0/16"],"outboundTag":"nimbrel-subnet-direct-"},{"type":"field","network":"tcp,udp","outboundTag":"proxy"}]},"log":)" +
             kLog + "}"},
        {"no routing: appended with the rule",
         R"({"inbounds":[],"outbounds":[]})",
         {"172.16.0.0/12"},
         R"({"inbounds":[],"outbounds":[{"tag":"nimbrel-subnet-direct","protocol":"freedom"}],"log":)" + kLog +
             R"(,"routing":{"rules":[{"type":"field","ip":["172.16.0.0/12"],"outboundTag":"nimbrel-subnet-direct"}]}})"},
        {"null routing replaced in place, subnet text kept as given",
         R"({"routing":null,"inbounds":[],"outbounds":[]})",
         {"10.1.2.3/08", "0.0.0.0/0"},
         R"({"routing":{"rules":[{"type":"field","ip":["10.1.2.3/08","0.0.0.0/0"],"outboundTag":"nimbrel-subnet-direct"}]},"inbounds":[],"outbounds":[{"tag":"nimbrel-subnet-direct","protocol":"freedom"}],"log":)" +
             kLog + "}"},
        {"rules spelled otherwise",
         R"({"inbounds":[],"outbounds":[],"routing":{"RULES":[{"outboundTag":"x"}],"domainStrategy":"AsIs"}})",
         {"10.0.0.0/8"},
         R"({"inbounds":[],"outbounds":[{"tag":"nimbrel-subnet-direct","protocol":"freedom"}],"routing":{"domainStrategy":"AsIs","rules":[{"type":"field","ip":["10.0.0.0/8"],"outboundTag":"nimbrel-subnet-direct"},{"outboundTag":"x"}]},"log":)" +
             kLog + "}"},
        {"prefix too long", R"({"inbounds":[],"outbounds":[]})", {"10.0.0.0/8", "10.0.0.0/33"}, std::nullopt},
        {"no prefix", R"({"inbounds":[],"outbounds":[]})", {"10.0.0.0"}, std::nullopt},
        {"three-part address", R"({"inbounds":[],"outbounds":[]})", {"10.0.0/8"}, std::nullopt},
        {"IPv6 subnet", R"({"inbounds":[],"outbounds":[]})", {"fd00::/8"}, std::nullopt},
        {"empty prefix", R"({"inbounds":[],"outbounds":[]})", {"10.0.0.0/"}, std::nullopt},
        {"three-digit prefix", R"({"inbounds":[],"outbounds":[]})", {"10.0.0.0/008"}, std::nullopt},
        {"signed prefix", R"({"inbounds":[],"outbounds":[]})", {"10.0.0.0/+8"}, std::nullopt},
        {"second slash", R"({"inbounds":[],"outbounds":[]})", {"10.0.0.0/8/8"}, std::nullopt},
        {"leading zero in address", R"({"inbounds":[],"outbounds":[]})", {"010.0.0.0/8"}, std::nullopt},
        {"surrounding space", R"({"inbounds":[],"outbounds":[]})", {" 10.0.0.0/8"}, std::nullopt},
        {"rules not an array",
         R"({"inbounds":[],"outbounds":[],"routing":{"rules":{}}})",
         {"10.0.0.0/8"},
         std::nullopt},
        {"routing not an object", R"({"inbounds":[],"outbounds":[],"routing":"x"})", {"10.0.0.0/8"}, std::nullopt},
        {"not normalisable", R"({"inbounds":[]})", {"10.0.0.0/8"}, std::nullopt},
        {"not json", "{", {"10.0.0.0/8"}, std::nullopt},
        {"empty list: text returned byte for byte, unparsed",
         "  {\"a\":1,\"a\":2} // not even valid\n",
         {},
         "  {\"a\":1,\"a\":2} // not even valid\n"},
    };
    // In the last row there is nothing to add, so not even the log section is set. Its duplicate
    // member and trailing comment would not survive a parse and a fresh dump, so equality shows
    // that the text is passed straight through.
    for (const auto& c : cases) EXPECT_EQ(ApplyBypass(c.config, c.cidrs), c.output) << c.name;
}

}  // namespace
}  // namespace nimbrel::xray_config
