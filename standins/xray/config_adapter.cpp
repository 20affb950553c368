#include "config_adapter.h"

#include <algorithm>
#include <arpa/inet.h>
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

}  // namespace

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
    Adapted out;
    Json root = Json::parse(xrayConfig, nullptr, false, /*ignore_comments=*/true);
    if (root.is_discarded() || !root.is_object()) {
        out.error = "the configuration is not a JSON object";
        return out;
    }
    if (root.contains("inbounds") && root["inbounds"].is_array())
        for (Json& in : root["inbounds"]) fixSniffing(in);
    if (!fixApi(root, out.error)) return out;

    if (!root.contains("outbounds") || !root["outbounds"].is_array()) root["outbounds"] = Json::array();
    Json& outbounds = root["outbounds"];
    std::set<std::string> freedomTags;
    for (Json& o : outbounds) {
        if (!o.is_object()) continue;
        const std::string protocol = protocolOf(o);
        if (!checkProxyServers(o, out.error)) return out;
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
    const bool freedomIsDefault = outbounds.empty() || freedomTags.count(tagOf(outbounds[0]));
    if (outbounds.empty()) outbounds.push_back(Json{{"tag", "direct"}, {"protocol", "freedom"}});
    if (freedomIsDefault) outbounds.push_back(Json{{"tag", kGuardTag}, {"protocol", "blackhole"}});
    guardRouting(root, freedomTags, freedomIsDefault);
    guardDns(root);

    out.config = root.dump();
    out.ok = true;
    return out;
}

}  // namespace standin::xray
