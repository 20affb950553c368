#include "config_adapter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <net/if.h>
#include <nlohmann/json.hpp>
#include <set>

namespace standin::xray {

namespace {

using Json = nlohmann::ordered_json;

const char* const kLoopbackRanges[] = {"127.0.0.0/8", "::1/128"};
const char* const kGuardTag = "standin-loopback-guard";

Json loopbackRanges() {
    Json a = Json::array();
    for (const char* r : kLoopbackRanges) a.push_back(r);
    return a;
}

std::string protocolOf(const Json& outbound) {
    return outbound.is_object() && outbound.contains("protocol") && outbound["protocol"].is_string()
               ? outbound["protocol"].get<std::string>()
               : std::string();
}

std::string tagOf(const Json& o) {
    return o.is_object() && o.contains("tag") && o["tag"].is_string() ? o["tag"].get<std::string>() : std::string();
}

void fixSniffing(Json& inbound) {
    if (!inbound.is_object() || !inbound.contains("sniffing") || !inbound["sniffing"].is_object()) return;
    Json& s = inbound["sniffing"];
    if (!s.contains("destOverride") || !s["destOverride"].is_array()) return;
    Json kept = Json::array();
    for (const Json& p : s["destOverride"])
        if (p == "http" || p == "tls") kept.push_back(p);
    s["destOverride"] = kept;
}

// "host:port" or "[v6]:port" or a bare port.
bool splitListen(const std::string& listen, std::string& host, int& port) {
    std::string p;
    if (!listen.empty() && listen.front() == '[') {
        const auto close = listen.find(']');
        if (close == std::string::npos || close + 1 >= listen.size() || listen[close + 1] != ':') return false;
        host = listen.substr(1, close - 1);
        p = listen.substr(close + 2);
    } else {
        const auto colon = listen.rfind(':');
        if (colon == std::string::npos) return false;
        host = listen.substr(0, colon);
        p = listen.substr(colon + 1);
    }
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    port = std::stoi(p);
    if (host.empty()) host = "127.0.0.1";
    return port > 0 && port < 65536;
}

bool fixApi(Json& root, std::string& error) {
    if (!root.contains("api") || !root["api"].is_object()) return true;
    Json& api = root["api"];
    if (!api.contains("listen")) return true;
    std::string host;
    int port = 0;
    if (!api["listen"].is_string() || !splitListen(api["listen"].get<std::string>(), host, port)) {
        error = "api.listen is not an address with a port";
        return false;
    }
    if (!isLoopbackAddress(host)) {
        error = "api.listen must be a loopback address in this stand-in";
        return false;
    }
    std::string tag = tagOf(api);
    if (tag.empty()) api["tag"] = tag = "api";
    api.erase("listen");
    if (!root.contains("inbounds") || !root["inbounds"].is_array()) root["inbounds"] = Json::array();
    root["inbounds"].push_back(Json{{"tag", kApiInboundTag},
                                    {"listen", host},
                                    {"port", port},
                                    {"protocol", "dokodemo-door"},
                                    {"settings", Json{{"address", "127.0.0.1"}}}});
    if (!root.contains("routing") || !root["routing"].is_object()) root["routing"] = Json::object();
    Json& routing = root["routing"];
    if (!routing.contains("rules") || !routing["rules"].is_array()) routing["rules"] = Json::array();
    routing["rules"].insert(
        routing["rules"].begin(),
        Json{{"type", "field"}, {"inboundTag", Json::array({kApiInboundTag})}, {"outboundTag", tag}});
    return true;
}

// Every server a proxy outbound dials must be on loopback.
bool checkProxyServers(const Json& outbound, std::string& error) {
    const std::string protocol = protocolOf(outbound);
    if (!outbound.contains("settings") || !outbound["settings"].is_object()) return true;
    const Json& settings = outbound["settings"];
    for (const char* list : {"vnext", "servers"}) {
        if (!settings.contains(list) || !settings[list].is_array()) continue;
        for (const Json& server : settings[list]) {
            const std::string address =
                server.is_object() && server.contains("address") && server["address"].is_string()
                    ? server["address"].get<std::string>()
                    : std::string();
            if (!isLoopbackAddress(address)) {
                error = "outbound \"" + tagOf(outbound) + "\" (" + protocol + ") names server \"" + address +
                        "\" outside the loopback network, which this machine's core may not dial";
                return false;
            }
        }
    }
    return true;
}

// Whether a balancer may pick a freedom outbound (V2Ray selects outbounds whose tag starts with
// one of its selectors); an unreadable balancer counts as one that may.
bool balancerMayGoDirect(const Json& routing, const std::string& balancerTag,
                         const std::set<std::string>& freedomTags) {
    if (!routing.contains("balancers") || !routing["balancers"].is_array()) return true;
    for (const Json& b : routing["balancers"]) {
        if (tagOf(b) != balancerTag) continue;
        if (!b.contains("selector") || !b["selector"].is_array()) return true;
        for (const Json& sel : b["selector"]) {
            if (!sel.is_string()) return true;
            for (const std::string& tag : freedomTags)
                if (tag.rfind(sel.get<std::string>(), 0) == 0) return true;
        }
    }
    return false;
}

void guardRouting(Json& root, const std::set<std::string>& freedomTags, bool freedomIsDefault) {
    if (!root.contains("routing") || !root["routing"].is_object()) root["routing"] = Json::object();
    Json& routing = root["routing"];
    routing["domainStrategy"] = "AsIs";  // the router never resolves names itself
    if (!routing.contains("rules") || !routing["rules"].is_array()) routing["rules"] = Json::array();
    Json rules = Json::array();
    for (Json rule : routing["rules"]) {
        if (!rule.is_object()) continue;
        if (!rule.contains("type")) rule["type"] = "field";
        const std::string target = rule.contains("outboundTag") && rule["outboundTag"].is_string()
                                       ? rule["outboundTag"].get<std::string>()
                                       : std::string();
        const bool viaBalancer = target.empty() && rule.contains("balancerTag") && rule["balancerTag"].is_string() &&
                                 balancerMayGoDirect(routing, rule["balancerTag"].get<std::string>(), freedomTags);
        if (freedomTags.count(target) || viaBalancer) {
            // Direct traffic may only reach loopback: the rule keeps its other conditions and
            // matches loopback addresses only (a name never matches an address condition).
            rule["ip"] = loopbackRanges();
        }
        rules.push_back(rule);
    }
    if (freedomIsDefault) {
        rules.push_back(
            Json{{"type", "field"}, {"ip", loopbackRanges()}, {"outboundTag", root["outbounds"][0]["tag"]}});
        rules.push_back(Json{{"type", "field"}, {"network", "tcp,udp"}, {"outboundTag", kGuardTag}});
    }
    routing["rules"] = rules;
}

// V2Ray knows only rules of type "field" and refuses rules without a type.
void typeRules(Json& root) {
    if (!root.contains("routing") || !root["routing"].is_object()) return;
    Json& routing = root["routing"];
    if (!routing.contains("rules") || !routing["rules"].is_array()) return;
    for (Json& rule : routing["rules"])
        if (rule.is_object() && !rule.contains("type")) rule["type"] = "field";
}

void guardDns(Json& root) {
    if (!root.contains("dns") || !root["dns"].is_object()) return;
    Json& dns = root["dns"];
    if (dns.contains("servers") && dns["servers"].is_array()) {
        Json kept = Json::array();
        for (const Json& s : dns["servers"]) {
            std::string address;
            if (s.is_string())
                address = s.get<std::string>();
            else if (s.is_object() && s.contains("address") && s["address"].is_string())
                address = s["address"].get<std::string>();
            if (isLoopbackAddress(address)) kept.push_back(s);
        }
        dns["servers"] = kept;
    }
    if (!dns.contains("servers") || dns["servers"].empty()) root.erase("dns");
}

// ---- Xray members that V2Ray 4.34 lacks ----
// V2Ray ignores members it does not know, so each one is either carried by what V2Ray has or
// the configuration is refused: a core that starts and then does something else is worse than
// one that does not start.

struct Translation {
    const AdaptOptions& options;
    std::string& error;
    std::vector<InterfaceBinding>& bindings;
};

bool isString(const Json& o, const char* name) { return o.is_object() && o.contains(name) && o[name].is_string(); }

std::string stringOf(const Json& o, const char* name) { return isString(o, name) ? o[name].get<std::string>() : ""; }

bool isIPv4(const std::string& text) {
    unsigned char buf[4];
    return inet_pton(AF_INET, text.c_str(), buf) == 1;
}

// Host names as the core compares them: ASCII case folded, one trailing dot dropped.
std::string foldHost(std::string host) {
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

// The IPv4 address "dns"."hosts" pins a name to, or "" when it pins none.
std::string pinnedAddress(const Json& root, const std::string& host) {
    if (!root.contains("dns") || !root["dns"].is_object() || !root["dns"].contains("hosts") ||
        !root["dns"]["hosts"].is_object())
        return {};
    const Json& hosts = root["dns"]["hosts"];
    const std::string folded = foldHost(host);
    for (auto it = hosts.begin(); it != hosts.end(); ++it)
        if (foldHost(it.key()) == folded && it.value().is_string() && isIPv4(it.value().get<std::string>()))
            return it.value().get<std::string>();
    return {};
}

// Xray's resolving strategies by what V2Ray's freedom outbound has for them. V2Ray falls back to
// dialling the name when its DNS has no answer, where Xray's "Force" strategies fail instead.
std::string freedomStrategy(const std::string& xray) {
    static const std::map<std::string, std::string> table = {
        {"AsIs", "AsIs"},     {"UseIP", "UseIP"},       {"UseIPv4", "UseIPv4"},  {"UseIPv6", "UseIPv6"},
        {"ForceIP", "UseIP"}, {"ForceIPv4", "UseIPv4"}, {"ForceIPv6", "UseIPv6"}};
    const auto it = table.find(xray);
    return it == table.end() ? std::string() : it->second;
}

bool refuse(Translation& t, const std::string& why) {
    t.error = why;
    return false;
}

std::string describe(const Json& outbound) {
    const std::string tag = tagOf(outbound);
    return "outbound " + (tag.empty() ? std::string("without a tag") : "\"" + tag + "\"");
}

// Dialling an outbound's servers by the addresses "dns"."hosts" pins their names to: with a
// "domainStrategy" in "sockopt" Xray resolves those names through its own DNS (which answers
// from "hosts"), where V2Ray would ask the system. TLS and WebSocket keep presenting the name.
bool dialPinnedServers(Translation& t, const Json& root, Json& outbound, const std::string& strategy) {
    const std::string mapped = freedomStrategy(strategy);
    if (mapped.empty() || mapped == "UseIPv6")
        return refuse(
            t, describe(outbound) + ": sockopt.domainStrategy \"" + strategy + "\" cannot be carried by this core");
    const std::string protocol = protocolOf(outbound);
    if (protocol == "freedom") {
        if (!outbound.contains("settings") || !outbound["settings"].is_object()) outbound["settings"] = Json::object();
        Json& settings = outbound["settings"];
        if (stringOf(settings, "domainStrategy").empty() || stringOf(settings, "domainStrategy") == "AsIs")
            settings["domainStrategy"] = mapped;
        return true;
    }
    if (!outbound.contains("settings") || !outbound["settings"].is_object()) return true;
    Json& settings = outbound["settings"];
    std::string name;
    for (const char* list : {"vnext", "servers"}) {
        if (!settings.contains(list) || !settings[list].is_array()) continue;
        for (Json& server : settings[list]) {
            const std::string address = stringOf(server, "address");
            if (address.empty() || isIPv4(address) || address.find(':') != std::string::npos) continue;
            const std::string pinned = pinnedAddress(root, address);
            if (pinned.empty())
                return refuse(t, describe(outbound) + ": server \"" + address +
                                     "\" is not pinned to an IPv4 address in dns.hosts, and this core would "
                                     "resolve it through the system instead of its own DNS");
            server["address"] = pinned;
            name = foldHost(address);
        }
    }
    if (name.empty() || !outbound.contains("streamSettings") || !outbound["streamSettings"].is_object()) return true;
    Json& stream = outbound["streamSettings"];
    if (stringOf(stream, "security") == "tls") {
        if (!stream.contains("tlsSettings") || !stream["tlsSettings"].is_object())
            stream["tlsSettings"] = Json::object();
        if (stringOf(stream["tlsSettings"], "serverName").empty()) stream["tlsSettings"]["serverName"] = name;
    }
    if (stringOf(stream, "network") == "ws") {
        if (!stream.contains("wsSettings") || !stream["wsSettings"].is_object()) stream["wsSettings"] = Json::object();
        Json& ws = stream["wsSettings"];
        if (!ws.contains("headers") || !ws["headers"].is_object()) ws["headers"] = Json::object();
        if (!ws["headers"].contains("Host")) ws["headers"]["Host"] = name;
    }
    return true;
}

// "sockopt"."interface": a mark and a policy route in a fenced namespace. In the host's
// namespace every destination is loopback, which the local routing table serves before any
// rule or capture route, so the binding has nothing to change and is dropped.
bool bindInterface(Translation& t, Json& outbound, Json& sockopt, const std::string& name) {
    const unsigned index = t.options.interfaceIndex ? t.options.interfaceIndex(name) : 0;
    if (index == 0)
        return refuse(t, describe(outbound) + ": sockopt.interface \"" + name + "\" is not an interface here");
    if (index > 0xffff)
        return refuse(t,
                      describe(outbound) + ": sockopt.interface \"" + name + "\" has an index this core cannot mark");
    sockopt.erase("interface");
    if (!t.options.fencedNamespace) return true;
    const std::uint32_t mark = markForInterface(index);
    if (sockopt.contains("mark") &&
        !(sockopt["mark"].is_number_unsigned() && sockopt["mark"].get<std::uint32_t>() == mark))
        return refuse(t, describe(outbound) + ": sockopt.mark and sockopt.interface together cannot be carried");
    sockopt["mark"] = mark;
    const bool known =
        std::any_of(t.bindings.begin(), t.bindings.end(), [&](const InterfaceBinding& b) { return b.index == index; });
    if (!known) t.bindings.push_back(InterfaceBinding{name, index, mark});
    return true;
}

bool translateSockopt(Translation& t, const Json& root, Json& outbound) {
    if (!outbound.contains("streamSettings") || !outbound["streamSettings"].is_object()) return true;
    if (!outbound["streamSettings"].contains("sockopt") || !outbound["streamSettings"]["sockopt"].is_object())
        return true;
    // Looked up again after every step: a step may add members, which moves the others.
    const auto sockopt = [&]() -> Json& { return outbound["streamSettings"]["sockopt"]; };

    if (sockopt().contains("addressPortStrategy")) {
        if (sockopt()["addressPortStrategy"] != "none")
            return refuse(t, describe(outbound) + ": sockopt.addressPortStrategy cannot be carried by this core");
        sockopt().erase("addressPortStrategy");
    }
    if (sockopt().contains("domainStrategy")) {
        const std::string strategy = stringOf(sockopt(), "domainStrategy");
        if (strategy != "AsIs" && !dialPinnedServers(t, root, outbound, strategy)) return false;
        sockopt().erase("domainStrategy");
    }
    if (sockopt().contains("interface")) {
        if (!sockopt()["interface"].is_string())
            return refuse(t, describe(outbound) + ": sockopt.interface is not a name");
        const std::string name = sockopt()["interface"].get<std::string>();
        if (name.empty())
            sockopt().erase("interface");
        else if (!bindInterface(t, outbound, sockopt(), name))
            return false;
    }
    if (sockopt().contains("dialerProxy")) {
        // V2Ray's proxy chaining. It ignores the chained outbound's stream settings, so only a
        // plain TCP stream can be carried; its socket options have no socket to act on.
        const std::string via = stringOf(sockopt(), "dialerProxy");
        if (via.empty()) return refuse(t, describe(outbound) + ": sockopt.dialerProxy is not a tag");
        if (outbound.contains("proxySettings"))
            return refuse(t,
                          describe(outbound) + ": sockopt.dialerProxy together with proxySettings cannot be carried");
        const Json& stream = outbound["streamSettings"];
        for (auto it = stream.begin(); it != stream.end(); ++it) {
            const bool plain = it.key() == "sockopt" || (it.key() == "network" && it.value() == "tcp") ||
                               (it.key() == "security" && it.value() == "none");
            if (!plain)
                return refuse(t, describe(outbound) + ": streamSettings." + it.key() +
                                     " of an outbound chained through dialerProxy cannot be carried by this core");
        }
        outbound.erase("streamSettings");
        outbound["proxySettings"] = Json{{"tag", via}};
    }
    return true;
}

bool translateFreedom(Translation& t, Json& outbound) {
    if (!outbound.contains("settings") || !outbound["settings"].is_object()) return true;
    Json& settings = outbound["settings"];
    std::string strategy;
    for (const char* member : {"domainStrategy", "targetStrategy"}) {
        if (!settings.contains(member)) continue;
        const std::string mapped = freedomStrategy(stringOf(settings, member));
        if (mapped.empty())
            return refuse(t, describe(outbound) + ": " + member + " " + settings[member].dump() +
                                 " cannot be carried by this core");
        if (!strategy.empty() && strategy != mapped)
            return refuse(t, describe(outbound) + ": domainStrategy and targetStrategy disagree");
        strategy = mapped;
    }
    if (settings.contains("targetStrategy")) settings.erase("targetStrategy");
    if (!strategy.empty() && settings["domainStrategy"] != strategy) settings["domainStrategy"] = strategy;
    return true;
}

// Xray's newer names of the DNS outbound's rewrite members, and its query rules. V2Ray answers A
// and AAAA queries through its own DNS (the "dns" section, with its upstream and routing) and
// forwards every other query to the rewritten server, which is what a final "direct" rule asks
// for. An earlier "return" rule for AAAA (type 28) is carried only in part: V2Ray has no way to
// answer a query type empty, so such a query is answered by the core's DNS upstream.
bool translateDnsOutbound(Translation& t, Json& outbound) {
    if (!outbound.contains("settings") || !outbound["settings"].is_object()) return true;
    Json& settings = outbound["settings"];
    for (const auto& [xray, v2ray] : {std::pair<const char*, const char*>{"rewriteNetwork", "network"},
                                      {"rewriteAddress", "address"},
                                      {"rewritePort", "port"}}) {
        if (!settings.contains(xray)) continue;
        if (settings.contains(v2ray) && settings[v2ray] != settings[xray])
            return refuse(t, describe(outbound) + ": " + xray + " and " + v2ray + " disagree");
        settings[v2ray] = settings[xray];
        settings.erase(xray);
    }
    if (settings.contains("rules")) {
        const Json& rules = settings["rules"];
        bool carried = rules.is_array() && !rules.empty();
        for (size_t i = 0; carried && i < rules.size(); ++i) {
            const Json& r = rules[i];
            const bool last = i + 1 == rules.size();
            const bool direct = r.is_object() && r.size() == 1 && r.contains("action") && r["action"] == "direct";
            const bool emptyAaaa =
                r.is_object() && r.contains("action") && r["action"] == "return" && r.contains("qType") &&
                (r["qType"] == "28" || r["qType"] == 28) &&
                std::all_of(r.items().begin(), r.items().end(), [](const auto& m) {
                    return m.key() == "action" || m.key() == "qType" || (m.key() == "rCode" && m.value() == 0);
                });
            carried = last ? direct : emptyAaaa;
        }
        if (!carried)
            return refuse(t, describe(outbound) +
                                 ": DNS outbound rules other than an empty answer for AAAA and a final \"direct\" "
                                 "cannot be carried by this core");
        settings.erase("rules");
    }
    return true;
}

bool translateDns(Translation& t, Json& root) {
    if (!root.contains("dns") || !root["dns"].is_object()) return true;
    Json& dns = root["dns"];
    if (dns.contains("servers") && dns["servers"].is_array()) {
        for (Json& server : dns["servers"]) {
            Json* address = server.is_string()                                  ? &server
                            : server.is_object() && isString(server, "address") ? &server["address"]
                                                                                : nullptr;
            if (!address) continue;
            const std::string text = address->get<std::string>();
            if (text.rfind("tcp+local://", 0) == 0)
                return refuse(t, "dns server \"" + text + "\" cannot be carried by this core");
            if (text.rfind("tcp://", 0) != 0) continue;
            // V2Ray queries such a server over UDP; the query still takes the routing with the
            // section's tag (so through a proxy when a rule sends it there), only its transport
            // inside that path differs.
            std::string host;
            int port = 53;
            const std::string rest = text.substr(6);
            if (!splitListen(rest, host, port)) host = rest;
            if (host.empty() || host.find('/') != std::string::npos)
                return refuse(t, "dns server \"" + text + "\" is not an address");
            if (server.is_string() && port == 53)
                server = host;
            else if (server.is_string())
                server = Json{{"address", host}, {"port", port}};
            else {
                server["address"] = host;
                if (port != 53 || !server.contains("port")) server["port"] = port;
            }
        }
    }
    if (dns.contains("queryStrategy")) {
        // IPv4 only: the freedom outbounds resolve IPv4 only already (their strategy); lookups
        // that ask for both families (routing by IP) still ask for AAAA.
        const std::string strategy = stringOf(dns, "queryStrategy");
        if (strategy != "UseIP" && strategy != "UseIPv4")
            return refuse(t, "dns.queryStrategy " + dns["queryStrategy"].dump() + " cannot be carried by this core");
        if (strategy == "UseIPv4" && root.contains("outbounds") && root["outbounds"].is_array())
            for (Json& o : root["outbounds"])
                if (protocolOf(o) == "freedom" && o.contains("settings") && o["settings"].is_object() &&
                    o["settings"].contains("domainStrategy") && o["settings"]["domainStrategy"] == "UseIP")
                    o["settings"]["domainStrategy"] = "UseIPv4";
        dns.erase("queryStrategy");
    }
    if (dns.contains("disableFallback")) {
        // Fallback means asking the other servers after those matched by domain failed: with no
        // server restricted to domains it never happens.
        bool restricted = false;
        if (dns.contains("servers") && dns["servers"].is_array())
            for (const Json& server : dns["servers"])
                restricted |= server.is_object() && server.contains("domains") && !server["domains"].empty();
        if (dns["disableFallback"] == true && restricted)
            return refuse(t, "dns.disableFallback with servers for some domains cannot be carried by this core");
        dns.erase("disableFallback");
    }
    return true;
}

// Sniffing with "routeOnly": the sniffed name may only steer the routing, never replace the
// destination. V2Ray has no such mode: its sniffing always replaces the destination with the
// sniffed name. Without rules on names or sniffed protocols the sniffing has nothing to steer and
// is turned off, which changes nothing. With such rules the nearest V2Ray behaviour is kept: the
// sniffing stays on and replaces the destination, so the rules see the name. What differs: the
// chosen outbound then dials the name rather than the address the application used (a proxy
// server resolves it itself; a freedom outbound resolves it through the core's DNS), and a name
// sniffed from a protocol the destination list leaves out is not seen at all.
bool translateRouteOnly(Translation&, Json& root) {
    if (!root.contains("inbounds") || !root["inbounds"].is_array()) return true;
    bool rulesOnNames = false;
    if (root.contains("routing") && root["routing"].is_object() && root["routing"].contains("rules") &&
        root["routing"]["rules"].is_array())
        for (const Json& rule : root["routing"]["rules"])
            rulesOnNames |= rule.is_object() && (rule.contains("domain") || rule.contains("protocol"));
    for (Json& in : root["inbounds"]) {
        if (!in.is_object() || !in.contains("sniffing") || !in["sniffing"].is_object()) continue;
        Json& sniffing = in["sniffing"];
        if (!sniffing.contains("routeOnly")) continue;
        const bool routeOnly = sniffing["routeOnly"] == true;
        sniffing.erase("routeOnly");
        if (!routeOnly || !sniffing.contains("enabled") || sniffing["enabled"] != true) continue;
        if (rulesOnNames) {
            // Names are what the rules need; with no list of its own the sniffing takes both
            // protocols V2Ray can read a name from.
            if (!sniffing.contains("destOverride")) sniffing["destOverride"] = {"http", "tls"};
            continue;
        }
        sniffing["enabled"] = false;
    }
    return true;
}

bool translate(Translation& t, Json& root) {
    if (!translateRouteOnly(t, root)) return false;
    if (root.contains("outbounds") && root["outbounds"].is_array()) {
        for (Json& o : root["outbounds"]) {
            if (!o.is_object()) continue;
            if (!translateSockopt(t, root, o)) return false;
            const std::string protocol = protocolOf(o);
            if (protocol == "freedom" && !translateFreedom(t, o)) return false;
            if (protocol == "dns" && !translateDnsOutbound(t, o)) return false;
        }
        // A chain that comes back to where it started would never dial.
        std::map<std::string, std::string> via;
        for (const Json& o : root["outbounds"])
            if (o.is_object() && o.contains("proxySettings") && isString(o["proxySettings"], "tag"))
                via[tagOf(o)] = o["proxySettings"]["tag"].get<std::string>();
        for (const auto& [from, first] : via) {
            std::string at = first;
            for (size_t steps = 0; via.count(at); ++steps) {
                if (at == from || steps > via.size())
                    return refuse(t, "outbound \"" + from + "\" is chained to itself");
                at = via[at];
            }
        }
    }
    return translateDns(t, root);
}

}  // namespace

std::uint32_t markForInterface(unsigned index) { return 0x74760000u | (index & 0xffffu); }

bool isLoopbackAddress(const std::string& address) {
    if (address == "localhost") return true;
    unsigned char buf[16];
    if (inet_pton(AF_INET, address.c_str(), buf) == 1) return buf[0] == 127;
    std::string v6 = address;
    if (v6.size() > 2 && v6.front() == '[' && v6.back() == ']') v6 = v6.substr(1, v6.size() - 2);
    if (inet_pton(AF_INET6, v6.c_str(), buf) == 1) {
        static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::equal(buf, buf + 16, one);
    }
    return false;
}

Adapted adaptConfig(const std::string& xrayConfig) {
    AdaptOptions options;
    options.interfaceIndex = [](const std::string& name) { return ::if_nametoindex(name.c_str()); };
    return adaptConfig(xrayConfig, options);
}

Adapted adaptConfig(const std::string& xrayConfig, const AdaptOptions& options) {
    Adapted out;
    Json root = Json::parse(xrayConfig, nullptr, false, /*ignore_comments=*/true);
    if (root.is_discarded() || !root.is_object()) {
        out.error = "the configuration is not a JSON object";
        return out;
    }
    if (root.contains("inbounds") && root["inbounds"].is_array())
        for (Json& in : root["inbounds"]) fixSniffing(in);
    if (!fixApi(root, out.error)) return out;
    Translation translation{options, out.error, out.bindings};
    if (!translate(translation, root)) return out;
    const bool fenced = options.fencedNamespace;

    if (!root.contains("outbounds") || !root["outbounds"].is_array()) root["outbounds"] = Json::array();
    Json& outbounds = root["outbounds"];
    std::set<std::string> freedomTags;
    for (Json& o : outbounds) {
        if (!o.is_object()) continue;
        const std::string protocol = protocolOf(o);
        if (!fenced && !checkProxyServers(o, out.error)) return out;
        if (fenced) continue;
        if (protocol == "dns") {
            // A DNS outbound forwards queries to their original server: not here.
            o["protocol"] = "blackhole";
            o.erase("settings");
        } else if (protocol == "freedom") {
            const bool redirected = o.contains("settings") && o["settings"].is_object() &&
                                    o["settings"].contains("redirect") && o["settings"]["redirect"].is_string();
            if (redirected) {
                std::string host;
                int port = 0;
                const std::string r = o["settings"]["redirect"].get<std::string>();
                if (!splitListen(r, host, port) || !isLoopbackAddress(host)) {
                    out.error = "outbound \"" + tagOf(o) + "\" redirects outside the loopback network";
                    return out;
                }
            } else {
                if (tagOf(o).empty())
                    o["tag"] = kGuardTag + std::string("-direct-") + std::to_string(freedomTags.size());
                freedomTags.insert(tagOf(o));
            }
        }
    }
    if (fenced) {
        typeRules(root);
    } else {
        const bool freedomIsDefault = outbounds.empty() || freedomTags.count(tagOf(outbounds[0]));
        if (outbounds.empty()) outbounds.push_back(Json{{"tag", "direct"}, {"protocol", "freedom"}});
        if (freedomIsDefault) outbounds.push_back(Json{{"tag", kGuardTag}, {"protocol", "blackhole"}});
        guardRouting(root, freedomTags, freedomIsDefault);
        guardDns(root);
    }

    out.config = root.dump();
    out.ok = true;
    return out;
}

}  // namespace standin::xray
