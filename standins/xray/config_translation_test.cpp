// The Xray members V2Ray lacks, as a table: what each becomes for V2Ray, in the host's namespace
// and in a fenced one, and what is refused because V2Ray cannot carry it.
#include "config_adapter.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>

namespace {

using Json = nlohmann::ordered_json;
using standin::xray::adaptConfig;
using standin::xray::AdaptOptions;
using standin::xray::markForInterface;

// Stands in for what run() in xray_main.cpp finds out from the system. Both the namespace and the
// interface lookup are fixed here, so the tests give the same result on a machine with other
// interfaces or namespaces.
AdaptOptions options(bool fenced) {
    AdaptOptions o;
    o.fencedNamespace = fenced;
    // "veth0" has index 7 and every other name gets 0, which AdaptOptions defines as "no such
    // interface". The expectations use markForInterface(7), so the number here and the number
    // there must change together. "wlan9" in the refusal table relies on the 0.
    o.interfaceIndex = [](const std::string& name) -> unsigned { return name == "veth0" ? 7 : 0; };
    return o;
}

// The tag is fixed to "proxy" because the cases refer to it by that name in "dialerProxy" and
// "outboundTag". A configuration with two of these outbounds would hold the same tag twice.
Json proxy(const std::string& address, const Json& stream = nullptr) {
    // nlohmann reads a braced list of pairs that start with a string as an object and other lists
    // as an array. The extra braces around the "vnext" entry and around the user make each an
    // array holding one object; without them they would become plain objects.
    Json o = {
        {"tag", "proxy"},
        {"protocol", "vless"},
        {"settings",
         {{"vnext", {{{"address", address}, {"port", 443}, {"users", {{{"id", "x"}, {"encryption", "none"}}}}}}}}}};
    // With the default null the member is left out altogether. An empty object is not null, so
    // passing one would add an empty "streamSettings", which the comparisons treat as different.
    if (!stream.is_null()) o["streamSettings"] = stream;
    return o;
}

Json dnsOutbound(const Json& settings) { return {{"protocol", "dns"}, {"settings", settings}}; }

// A list, so that one outbound in braces stays a list of one.
Json withOutbounds(std::initializer_list<Json> outbounds, const Json& extra = Json::object()) {
    // The array is created explicitly, since an empty outbound list would otherwise leave a null
    // here.
    Json root = {{"outbounds", Json::array()}};
    for (const Json& o : outbounds) root["outbounds"].push_back(o);
    // The sections of `extra` land at the top level, next to the outbounds. Assignment replaces,
    // so an "outbounds" key in `extra` would discard the list built above.
    for (auto it = extra.begin(); it != extra.end(); ++it) root[it.key()] = it.value();
    return root;
}

// For inputs that must be accepted. It returns the configuration alone; a test that needs the
// bindings has to call adaptConfig itself.
Json adaptFenced(const Json& in) {
    const auto r = adaptConfig(in.dump(), options(true));
    EXPECT_TRUE(r.ok) << r.error;
    // EXPECT_TRUE does not leave the function, so a refusal also gets here. Returning null avoids
    // parsing a configuration that is not valid, and the table test then stops at its contains()
    // check.
    return r.ok ? Json::parse(r.config) : Json();
}

TEST(XrayTranslation, MembersBecomeWhatV2RayHas) {
    const Json hosts = {{"dns", {{"hosts", {{"vpn.example", "10.9.0.2"}}}, {"servers", {"tcp://1.1.1.1"}}}}};
    struct Case {
        const char* what;
        Json in;
        // Only the part of the output under this pointer is compared. Inside it the match is
        // exact, so an Xray member left behind fails the case, while a change elsewhere in the
        // output goes unnoticed.
        Json::json_pointer at;
        // ordered_json keeps its members in a vector, so equality depends on their order. Write
        // them in the order the adapter emits them: "type" comes last in the routing case because
        // it is added to an existing rule.
        Json expected;
    };
    const Case cases[] = {
        {"interface becomes the interface's mark",
         withOutbounds({proxy("10.9.0.2", {{"sockopt", {{"interface", "veth0"}}}})}),
         Json::json_pointer("/outbounds/0/streamSettings/sockopt"),
         {{"mark", markForInterface(7)}}},
        {"domainStrategy ForceIPv4 dials the server by its pinned address; TLS keeps the name",
         withOutbounds({proxy("VPN.example.", {{"security", "tls"}, {"sockopt", {{"domainStrategy", "ForceIPv4"}}}})},
                       hosts),
         Json::json_pointer("/outbounds/0"),
         proxy("10.9.0.2",
               {{"security", "tls"}, {"sockopt", Json::object()}, {"tlsSettings", {{"serverName", "vpn.example"}}}})},
        {"addressPortStrategy none is the default",
         withOutbounds({proxy("10.9.0.2", {{"sockopt", {{"addressPortStrategy", "none"}}}})}),
         Json::json_pointer("/outbounds/0/streamSettings"),
         {{"sockopt", Json::object()}}},
        {"dialerProxy chains through proxySettings",
         withOutbounds({proxy("10.9.0.2"),
                        {{"tag", "d"},
                         {"protocol", "dns"},
                         {"settings", {{"rewriteNetwork", "tcp"}, {"rewriteAddress", "1.1.1.1"}, {"rewritePort", 53}}},
                         {"streamSettings", {{"sockopt", {{"dialerProxy", "proxy"}}}}}}}),
         Json::json_pointer("/outbounds/1"),
         {{"tag", "d"},
          {"protocol", "dns"},
          {"settings", {{"network", "tcp"}, {"address", "1.1.1.1"}, {"port", 53}}},
          {"proxySettings", {{"tag", "proxy"}}}}},
        {"DNS outbound rules: empty AAAA answers, then direct",
         withOutbounds({dnsOutbound(
             {{"rules", {{{"action", "return"}, {"qType", "28"}, {"rCode", 0}}, {{"action", "direct"}}}}})}),
         Json::json_pointer("/outbounds/0/settings"), Json::object()},
        {"freedom ForceIPv4 resolves IPv4 through the core's DNS",
         withOutbounds({{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "ForceIPv4"}}}}}),
         Json::json_pointer("/outbounds/0/settings"),
         {{"domainStrategy", "UseIPv4"}}},
        {"freedom targetStrategy is the newer name",
         withOutbounds({{{"protocol", "freedom"}, {"settings", {{"targetStrategy", "ForceIP"}}}}}),
         Json::json_pointer("/outbounds/0/settings"),
         {{"domainStrategy", "UseIP"}}},
        {"the probe's redirect stays",
         withOutbounds({{{"tag", "probe"},
                         {"protocol", "freedom"},
                         {"settings", {{"redirect", "127.0.0.1:4000"}, {"domainStrategy", "ForceIPv4"}}}}}),
         Json::json_pointer("/outbounds/0/settings"),
         {{"redirect", "127.0.0.1:4000"}, {"domainStrategy", "UseIPv4"}}},
        {"DNS over TCP is asked through the routing; IPv4 only and no fallback",
         withOutbounds({proxy("10.9.0.2")}, {{"dns",
                                              {{"hosts", Json::object()},
                                               {"servers", {"tcp://1.1.1.1", "tcp://10.0.0.1:5353"}},
                                               {"tag", "up"},
                                               {"queryStrategy", "UseIPv4"},
                                               {"disableFallback", true}}}}),
         Json::json_pointer("/dns"),
         {{"hosts", Json::object()},
          {"servers", {"1.1.1.1", {{"address", "10.0.0.1"}, {"port", 5353}}}},
          {"tag", "up"}}},
        {"routeOnly sniffing may not replace the destination",
         {{"inbounds",
           {{{"protocol", "socks"},
             {"port", 1080},
             {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls"}}, {"routeOnly", true}}}}}},
          {"outbounds", {proxy("10.9.0.2")}}},
         Json::json_pointer("/inbounds/0/sniffing"),
         {{"enabled", false}, {"destOverride", {"http", "tls"}}}},
        {"routeOnly sniffing with domain rules keeps sniffing on, so the rules see the name",
         {{"inbounds",
           {{{"protocol", "socks"},
             {"port", 1080},
             {"sniffing", {{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}, {"routeOnly", true}}}}}},
          {"outbounds", {proxy("10.9.0.2")}},
          {"routing", {{"rules", {{{"domain", {"domain:ru"}}, {"outboundTag", "proxy"}}}}}}},
         Json::json_pointer("/inbounds/0/sniffing"),
         {{"enabled", true}, {"destOverride", {"http", "tls"}}}},
        {"routeOnly sniffing with protocol rules and no list reads names from HTTP and TLS",
         {{"inbounds", {{{"protocol", "socks"}, {"port", 1080}, {"sniffing", {{"enabled", true}, {"routeOnly", true}}}}}},
          {"outbounds", {proxy("10.9.0.2")}},
          {"routing", {{"rules", {{{"protocol", {"bittorrent"}}, {"outboundTag", "proxy"}}}}}}},
         Json::json_pointer("/inbounds/0/sniffing"),
         {{"enabled", true}, {"destOverride", {"http", "tls"}}}},
        {"rules get their type, nothing else",
         withOutbounds({proxy("10.9.0.2"), {{"tag", "direct"}, {"protocol", "freedom"}}},
                       {{"routing",
                         {{"domainStrategy", "IPIfNonMatch"},
                          {"rules", {{{"ip", {"198.18.0.3/32"}}, {"port", "4000"}, {"outboundTag", "direct"}}}}}}}),
         Json::json_pointer("/routing"),
         {{"domainStrategy", "IPIfNonMatch"},
          {"rules", {{{"ip", {"198.18.0.3/32"}}, {"port", "4000"}, {"outboundTag", "direct"}, {"type", "field"}}}}}},
    };
    for (const Case& c : cases) {
        const Json out = adaptFenced(c.in);
        // Must come before the lookup below, since indexing a const Json at a member that is
        // absent is not allowed. ASSERT leaves the test, so the cases after a missing path do not
        // run.
        ASSERT_TRUE(out.contains(c.at)) << c.what << "\n" << out.dump();
        EXPECT_EQ(out[c.at], c.expected) << c.what;
    }
}

// run() in xray_main.cpp calls installBinding for each entry, and that rebuilds the rule and table
// of the mark. Two outbounds on one interface share a mark, so a second entry would only repeat
// the work.
TEST(XrayTranslation, BindingIsReportedOncePerInterface) {
    // ForceIPv4 needs no "dns"."hosts" entry here, because the proxy's server is already an IPv4
    // address.
    const Json stream = {{"sockopt", {{"interface", "veth0"}, {"domainStrategy", "ForceIPv4"}}}};
    const Json in = withOutbounds(
        {proxy("10.9.0.2", stream), {{"tag", "direct"}, {"protocol", "freedom"}, {"streamSettings", stream}}});
    const auto fenced = adaptConfig(in.dump(), options(true));
    ASSERT_TRUE(fenced.ok) << fenced.error;
    // Has to stop the test on a mismatch, as the lines below index the first element.
    ASSERT_EQ(fenced.bindings.size(), 1u);
    EXPECT_EQ(fenced.bindings[0].name, "veth0");
    EXPECT_EQ(fenced.bindings[0].mark, markForInterface(7));

    // The host's namespace reaches loopback only, which no interface binding changes: nothing
    // to install, and the member is gone rather than ignored.
    const Json loopback = withOutbounds({proxy("127.0.0.1", stream)});
    const auto host = adaptConfig(loopback.dump(), options(false));
    ASSERT_TRUE(host.ok) << host.error;
    EXPECT_TRUE(host.bindings.empty());
    // Both "interface" and "domainStrategy" must be gone while the emptied "sockopt" stays.
    // Indexing this non-const Json creates missing members as null, so a dropped "sockopt" would
    // fail the comparison rather than crash.
    EXPECT_EQ(Json::parse(host.config)["outbounds"][0]["streamSettings"]["sockopt"], Json::object());
}

TEST(XrayTranslation, RefusesWhatV2RayCannotCarry) {
    struct Case {
        const char* what;
        Json in;
        // A fragment of the expected error. It ties each case to its own reason, so a refusal for
        // something else does not pass; rewording a message in the adapter means changing it here
        // too.
        const char* says;
    };
    // Several cases are the refused side of something the first table accepts. "disableFallback"
    // passes when no server is limited to domains and fails when one is; "queryStrategy" passes as
    // UseIPv4 and fails as UseIPv6; DNS outbound rules pass for an empty answer to type 28 and
    // fail once they name a domain.
    const Case cases[] = {
        {"an interface that does not exist",
         withOutbounds({proxy("10.9.0.2", {{"sockopt", {{"interface", "wlan9"}}}})}), "\"wlan9\" is not an interface"},
        {"a server name dns.hosts does not pin",
         withOutbounds({proxy("vpn.example", {{"sockopt", {{"domainStrategy", "ForceIPv4"}}}})}),
         "not pinned to an IPv4 address"},
        {"IPv6-only resolution", withOutbounds({proxy("10.9.0.2", {{"sockopt", {{"domainStrategy", "ForceIPv6"}}}})}),
         "domainStrategy \"ForceIPv6\""},
        {"another addressPortStrategy",
         withOutbounds({proxy("10.9.0.2", {{"sockopt", {{"addressPortStrategy", "SrvPortOnly"}}}})}),
         "addressPortStrategy"},
        {"a chained outbound with TLS",
         withOutbounds({proxy("10.9.0.2"),
                        {{"tag", "c"},
                         {"protocol", "vless"},
                         {"settings", {{"vnext", {{{"address", "10.9.0.3"}, {"port", 1}}}}}},
                         {"streamSettings", {{"security", "tls"}, {"sockopt", {{"dialerProxy", "proxy"}}}}}}}),
         "streamSettings.security of an outbound chained"},
        {"a chain that loops",
         withOutbounds({{{"tag", "a"},
                         {"protocol", "socks"},
                         {"settings", {{"servers", {{{"address", "10.9.0.2"}, {"port", 1}}}}}},
                         {"streamSettings", {{"sockopt", {{"dialerProxy", "b"}}}}}},
                        {{"tag", "b"},
                         {"protocol", "socks"},
                         {"settings", {{"servers", {{{"address", "10.9.0.2"}, {"port", 1}}}}}},
                         {"streamSettings", {{"sockopt", {{"dialerProxy", "a"}}}}}}}),
         "chained to itself"},
        {"DNS outbound rules on names",
         withOutbounds({{{"protocol", "dns"}, {"settings", {{"rules", {{{"action", "return"}, {"domain", {"x"}}}}}}}}}),
         "DNS outbound rules"},
        {"freedom preferring IPv6",
         withOutbounds({{{"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv6v4"}}}}}),
         "domainStrategy \"UseIPv6v4\""},
        {"IPv6-only queries",
         withOutbounds({proxy("10.9.0.2")}, {{"dns", {{"servers", {"10.0.0.1"}}, {"queryStrategy", "UseIPv6"}}}}),
         "queryStrategy"},
        {"no fallback with servers for some domains",
         withOutbounds({proxy("10.9.0.2")},
                       {{"dns",
                         {{"servers", {{{"address", "10.0.0.1"}, {"domains", {"domain:ru"}}}, "10.0.0.2"}},
                          {"disableFallback", true}}}}),
         "disableFallback"},
        {"a local TCP DNS server",
         withOutbounds({proxy("10.9.0.2")}, {{"dns", {{"servers", {"tcp+local://1.1.1.1"}}}}}), "tcp+local"},
    };
    for (const Case& c : cases) {
        for (const bool fenced : {false, true}) {
            const auto r = adaptConfig(c.in.dump(), options(fenced));
            EXPECT_FALSE(r.ok) << c.what << (fenced ? " (fenced)" : " (host)");
            // If the configuration is wrongly accepted, this check fails as well unless an error
            // text was set. EXPECT lets the remaining cases run.
            EXPECT_NE(r.error.find(c.says), std::string::npos) << c.what << ": " << r.error;
        }
    }
}

// The namespace is the fence: inside one the stand-in lets the core reach what is reachable
// there; in the host's namespace the loopback guard holds as before.
TEST(XrayTranslation, GuardDependsOnTheNamespace) {
    // One input for both halves, with addresses outside loopback in the proxy server, the
    // redirect, the DNS server and the routing rule. The host half ends at the refusal, so it
    // shows nothing about how the other three are treated there.
    const Json in =
        withOutbounds({proxy("10.9.0.2"),
                       {{"tag", "direct"}, {"protocol", "freedom"}},
                       {{"tag", "to-web"}, {"protocol", "freedom"}, {"settings", {{"redirect", "10.9.0.5:80"}}}},
                       {{"tag", "dns-out"}, {"protocol", "dns"}}},
                      {{"dns", {{"servers", {"10.9.0.53"}}}},
                       {"routing", {{"rules", {{{"ip", {"10.0.0.0/8"}}, {"outboundTag", "direct"}}}}}}});
    const auto host = adaptConfig(in.dump(), options(false));
    EXPECT_FALSE(host.ok);
    EXPECT_NE(host.error.find("outside the loopback network"), std::string::npos) << host.error;

    const Json out = adaptFenced(in);
    // The outbounds are looked up by position, so these checks also rely on the adapter keeping
    // their input order.
    EXPECT_EQ(out["outbounds"][0]["settings"]["vnext"][0]["address"], "10.9.0.2");
    EXPECT_EQ(out["outbounds"][2]["settings"]["redirect"], "10.9.0.5:80");
    EXPECT_EQ(out["outbounds"][3]["protocol"], "dns");
    EXPECT_EQ(out["dns"]["servers"], Json({"10.9.0.53"}));
    // The range must come through whole: in the host's namespace a rule that leads to a freedom
    // outbound is narrowed to loopback addresses.
    EXPECT_EQ(out["routing"]["rules"][0]["ip"], Json({"10.0.0.0/8"}));
    EXPECT_EQ(out["outbounds"].size(), 4u) << "no guard outbound";
}

}  // namespace
