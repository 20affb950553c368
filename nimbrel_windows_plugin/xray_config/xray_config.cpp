/*
 * Rewrites Xray JSON configurations so that the core can run them as a local proxy (PrepareProxy)
 * or under a full tunnel (PrepareProtectedVpn), and puts direct routes for IPv4 subnets on top
 * (ApplyBypass). The text is parsed strictly, settled by Normalize, edited as a tree and
 * serialised again; a failed step ends the call with false or an empty result. Normalize has to
 * run before the edits, because they look members up by canonical spelling and compare folded
 * protocol names. Objects keep their members in a vector, so adding or erasing one can move its
 * siblings and leave older references dangling.
 */
#include "xray_config/xray_config.h"

#include "shared/xray_rules/file_members.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nimbrel::xray_config {

namespace {

// Parser events of one document: refuses (and so stops the parser at once) a key that
// its object already holds, compared byte for byte, and nesting beyond kMaxDepth.
class StrictnessCheck {
public:
    using number_integer_t = Document::number_integer_t;
    using number_unsigned_t = Document::number_unsigned_t;
    using number_float_t = Document::number_float_t;
    using string_t = Document::string_t;
    using binary_t = Document::binary_t;

    // Scalars need no check; returning true tells the parser to go on.
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(number_integer_t) { return true; }
    bool number_unsigned(number_unsigned_t) { return true; }
    bool number_float(number_float_t, const string_t&) { return true; }
    bool string(string_t&) { return true; }
    bool binary(binary_t&) { return true; }

    bool start_object(std::size_t) {
        if (!Enter()) return false;
        // One key set per open object; arrays get none, so objects inside arrays of objects
        // still have their own. (A set is not reused: clearing one that once held many keys
        // would cost its whole bucket array for every later small object.)
        keys_.emplace_back();
        return true;
    }
    // insert reports false for a name already in the set of the innermost open object, and that
    // false ends the parse. {"a":1,"a":2} fails at its second key, while {"a":{"a":1}} passes
    // because the inner object has its own set.
    bool key(string_t& name) { return keys_.back().insert(name).second; }
    bool end_object() {
        keys_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) { return Enter(); }
    // No set is popped here, since start_array pushed none; a pop would drop the keys of the
    // enclosing object.
    bool end_array() {
        --depth_;
        return true;
    }
    // Returning false makes sax_parse report malformed text as a plain false result instead of an
    // exception.
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    // Objects and arrays share one counter, so mixed nesting adds up. A depth of exactly kMaxDepth
    // passes and one more fails. The limit also bounds the recursion of PrivateStream and
    // BootstrapStream when they walk a tree made by Parse.
    bool Enter() { return ++depth_ <= kMaxDepth; }

    std::size_t depth_ = 0;
    std::vector<std::unordered_set<std::string>> keys_;
};

// Parser events of a document that StrictnessCheck has passed: builds it. Its keys are
// known to be unique per object, so members are appended as they come; the ordered
// map's own insertion looks each key up first, which makes an object of n members
// cost n^2 (minutes for a megabyte-sized object).
class Builder {
public:
    using number_integer_t = Document::number_integer_t;
    using number_unsigned_t = Document::number_unsigned_t;
    using number_float_t = Document::number_float_t;
    using string_t = Document::string_t;
    using binary_t = Document::binary_t;

    explicit Builder(Document& root) : root_(root) {}

    bool null() { return Put(nullptr); }
    bool boolean(bool value) { return Put(value); }
    bool number_integer(number_integer_t value) { return Put(value); }
    bool number_unsigned(number_unsigned_t value) { return Put(value); }
    bool number_float(number_float_t value, const string_t&) { return Put(value); }
    bool string(string_t& value) { return Put(std::move(value)); }
    bool binary(binary_t&) { return false; }  // JSON text has no binary values

    bool start_object(std::size_t) { return Open(Document::object()); }
    bool key(string_t& name) {
        // The cast reaches the vector under the ordered map, so the append skips the key lookup.
        // member_ is taken after the append, because growth can move the members.
        auto& members = static_cast<Document::object_t::Container&>(*open_.back()->get_ptr<Document::object_t*>());
        members.emplace_back(std::move(name), nullptr);
        member_ = &members.back().second;
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return Open(Document::array()); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    // Places a value where the parser is: the root, the next array element or the
    // member whose key came last.
    Document* Place(Document&& value) {
        // Nothing is open at the start of a document, so its first value, scalar or container,
        // becomes the root.
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Document& container = *open_.back();
        if (container.is_array()) {
            container.get_ptr<Document::array_t*>()->push_back(std::move(value));
            return &container.get_ptr<Document::array_t*>()->back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool Put(Document&& value) {
        Place(std::move(value));
        return true;
    }
    bool Open(Document&& container) {
        // The pointer kept is the one to the placed container; the argument itself has been moved
        // from by then.
        open_.push_back(Place(std::move(container)));
        return true;
    }

    Document& root_;
    // The pointers stay valid because just the innermost container grows: a parent gets its next
    // element after the open child has been closed and popped.
    std::vector<Document*> open_;  // containers being filled, innermost last
    // Set by key and read by the value event right after it. Nested objects overwrite it, which
    // does no harm, since the outer object's next value again follows a key of its own.
    Document* member_ = nullptr;
};

constexpr std::string_view kLoopback = "127.0.0.1";
// PrepareProxy moves to another port when this one is taken, while PrepareProtectedVpn uses
// kVpnApiPort as it stands, without a test.
constexpr std::uint16_t kProxyApiPort = 10085;
constexpr std::uint16_t kVpnApiPort = 10086;

// Tags of the sections the full-tunnel rewrite adds; a caller element carrying one of
// them could hijack or shadow our DNS path or the probe.
constexpr std::string_view kSystemDnsTag = "nimbrel-system-dns";
constexpr std::string_view kDnsUpstreamTag = "nimbrel-dns-upstream";
constexpr std::string_view kIpv6BlockTag = "nimbrel-ipv6-block";
constexpr std::string_view kProbeTag = "nimbrel-packet-probe";
// This base and the next are not reserved. A caller may use them as tags, and UniqueTag then
// lengthens the generated one.
constexpr std::string_view kProxyTagBase = "nimbrel-proxy";
constexpr std::string_view kSubnetDirectTagBase = "nimbrel-subnet-direct";
// Traffic to this address on port 53 is routed to the DNS outbound that PrepareProtectedVpn adds.
constexpr std::string_view kTunnelDns = "198.18.0.2";
// The largest configuration text a private config file takes (16 MiB).
constexpr std::size_t kGeneratedTagBudget = 16777216;

// The member if the value is an object holding it with a non-null value.
Document* Present(Document& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Unlike Present, this counts a null member as there. In AddApi, for example, "policy": null is
// not replaced by an empty object and then fails the object test.
bool Has(const Document& object, std::string_view name) {
    return object.is_object() && object.find(name) != object.end();
}

// Empty text passes, so callers test for emptiness themselves.
bool IsDigits(std::string_view text) {
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Compact, UTF-8 as is. Only strings handed in by the caller (credentials, interface
// name) can be invalid UTF-8; the dump refuses those and so do we.
std::optional<std::string> Serialise(const Document& document) {
    try {
        return document.dump();
    } catch (const nlohmann::json::type_error&) {
        return std::nullopt;
    }
}

using TagSet = std::unordered_set<std::string>;

// The first of tag, tag + "-", tag + "--", ... that is not in use.
std::string UniqueTag(std::string tag, const TagSet& used) {
    while (used.count(tag) != 0) tag.push_back('-');
    return tag;
}

// Resolves a host name through the caller's resolver and records the answer under the
// folded name without one trailing dot.
bool Pin(Document& hosts, const std::string& host, const Resolver& resolve) {
    if (!resolve) return false;
    std::string address = resolve(host);
    // An answer that is not an IPv4 literal, such as an empty or IPv6 one, fails before hosts is
    // touched.
    if (!Literal4(address)) return false;
    std::string name = Fold(host);
    // The names "host" and "host." therefore share one entry, and a later answer replaces the
    // earlier one.
    if (!name.empty() && name.back() == '.') name.pop_back();
    hosts[name] = std::move(address);
    return true;
}

bool Cidr4(std::string_view cidr) {
    const std::size_t slash = cidr.find('/');
    if (slash == std::string_view::npos || !Literal4(cidr.substr(0, slash))) return false;
    const std::string_view bits = cidr.substr(slash + 1);
    if (bits.empty() || bits.size() > 2 || !IsDigits(bits)) return false;
    return std::stoi(std::string(bits)) <= 32;
}

// Compares exactly, so the name must have been folded by Normalize. PrepareProtectedVpn refuses a
// configuration with an outbound that is not listed here and is neither freedom nor blackhole,
// because it would not know where to find the server names to pin.
bool IsProxyProtocol(std::string_view protocol) {
    for (const std::string_view p :
         {"vless", "vmess", "trojan", "shadowsocks", "socks", "http", "hysteria", "wireguard"}) {
        if (protocol == p) return true;
    }
    return false;
}

// Names the array in an outbound's settings that lists its servers, for settings without an
// address of their own.
std::string_view ServerList(std::string_view protocol) {
    if (protocol == "wireguard") return "peers";
    if (protocol == "vless" || protocol == "vmess") return "vnext";
    return "servers";
}

}  // namespace

Document Parse(std::string_view text) {
    // The document is checked in a first pass over the parser's events and only built
    // once it passed. The parser's own callback mode would do the same checks while
    // building, but it rescans the parent container each time an object closes, which
    // makes an array of n objects cost n^2 (seconds for a few megabytes).
    StrictnessCheck check;
    if (!Document::sax_parse(text.begin(), text.end(), &check, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/true)) {
        // A discarded value is neither object nor array, so the callers' is_object tests turn it
        // away just as they do a bare scalar.
        return Document(Document::value_t::discarded);
    }
    Document document;
    Builder builder(document);
    // Both passes need the same options and text, as Builder relies on what StrictnessCheck has
    // proved about the keys.
    if (!Document::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/true)) {
        return Document(Document::value_t::discarded);
    }
    return document;
}

std::string Fold(std::string text) { return xray_rules::Fold(std::move(text)); }

// Accepts strict dotted decimal with exactly four parts. "1.2.3" reaches its end with parts at 3
// and fails; "1.2.3.4.5" fails because a dot still follows the fourth part; empty text fails as an
// empty part.
bool Literal4(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3 || !IsDigits(part)) return false;
        // Some address parsers read a leading zero as octal, so 010 could mean 8 or 10; a lone 0
        // is fine.
        if (part.size() > 1 && part.front() == '0') return false;
        int value = 0;
        // With three digits at most the value cannot pass 999, so the int does not overflow.
        for (const char c : part) value = value * 10 + (c - '0');
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) return parts == 4;
        if (parts == 4) return false;
        start = dot + 1;
    }
}

// Gives each listed member its canonical spelling, matching by folded name. It fails on a
// non-object and when two members fold to the same listed name, since it would be unclear which
// one counts. Names renamed before a failure stay renamed. References to members of value must be
// taken after this call, because a rename erases one member and appends another.
bool Fields(Document& value, std::span<const std::string_view> names) {
    if (!value.is_object()) return false;
    for (const std::string_view canonical : names) {
        const std::string folded = Fold(std::string(canonical));
        const std::string* match = nullptr;
        for (const auto& [name, member] : value.items()) {
            (void)member;
            if (Fold(name) != folded) continue;
            if (match != nullptr) return false;
            match = &name;
        }
        if (match == nullptr || *match == canonical) continue;
        // The name is copied because match points into the member that erase removes. The renamed
        // member ends up last in the object.
        const std::string old_name = *match;
        Document moved = std::move(value[old_name]);
        value.erase(old_name);
        value[std::string(canonical)] = std::move(moved);
    }
    return true;
}

// Makes sure the member is an object: a missing or null one becomes {}, and a value of another
// type fails and stays as it is. After true, object[name] can be used as an object, but references
// to sibling members may be stale.
bool Object(Document& object, std::string_view name) {
    if (!object.is_object()) return false;
    const auto it = object.find(name);
    if (it != object.end() && !it->is_null()) return it->is_object();
    object[std::string(name)] = Document::object();
    return true;
}

// Turns off key logging and debug output in one stream's settings and, by recursion, in its
// download streams. Null or absent sections are skipped, while a section of the wrong type makes
// the whole stream fail.
bool PrivateStream(Document& stream) {
    if (!Fields(stream, {"tlsSettings", "realitySettings", "xhttpSettings", "splithttpSettings", "finalmask"})) {
        return false;
    }
    for (const std::string_view name : {"tlsSettings", "realitySettings"}) {
        Document* tls = Present(stream, name);
        if (tls == nullptr) continue;
        // Spelling is settled before the write; otherwise a differently cased duplicate could
        // remain beside the new member.
        if (!Fields(*tls, {"masterKeyLog", "show"})) return false;
        (*tls)["masterKeyLog"] = "";
        if (name == "realitySettings") (*tls)["show"] = false;
    }
    if (Document* mask = Present(stream, "finalmask")) {
        if (!Fields(*mask, {"tcp", "udp", "quicParams"})) return false;
        if (Document* quic = Present(*mask, "quicParams")) {
            if (!Fields(*quic, {"debug"})) return false;
            (*quic)["debug"] = false;
        }
        for (const std::string_view name : {"tcp", "udp"}) {
            Document* list = Present(*mask, name);
            if (list == nullptr) continue;
            if (!list->is_array()) return false;
            for (Document& element : *list) {
                if (!Fields(element, {"type", "settings"})) return false;
                const auto type = element.find("type");
                // The type decides whether an element carries TLS settings that need rewriting, so
                // an element without a readable type cannot be passed over.
                if (type == element.end() || !type->is_string()) return false;
                if (Fold(type->get<std::string>()) != "realm") continue;
                if (!Object(element, "settings")) return false;
                Document& settings = element["settings"];
                // A missing tlsConfig is created, so the key log member is written even if the
                // caller gave no TLS settings here.
                if (!Fields(settings, {"tlsConfig"}) || !Object(settings, "tlsConfig")) return false;
                Document& tls_config = settings["tlsConfig"];
                if (!Fields(tls_config, {"masterKeyLog"})) return false;
                tls_config["masterKeyLog"] = "";
            }
        }
    }
    for (const std::string_view name : {"xhttpSettings", "splithttpSettings"}) {
        Document* http = Present(stream, name);
        if (http == nullptr) continue;
        if (!Fields(*http, {"extra", "downloadSettings"})) return false;
        // Download settings may sit on the transport object and under its "extra"; both are
        // sanitised. Without "extra" the object itself is the only target: visiting it twice
        // changes nothing (the rewrite is idempotent) but would double the work per nested
        // level, which hostile nesting turns into an exponential walk.
        const auto sanitise_download = [](Document& target) {
            if (!Fields(target, {"downloadSettings"})) return false;
            Document* download = Present(target, "downloadSettings");
            return download == nullptr || PrivateStream(*download);
        };
        if (!sanitise_download(*http)) return false;
        if (Document* extra = Present(*http, "extra"); extra != nullptr) {
            // "extra" is free-form: no member naming a file or a key log survives at any depth.
            xray_rules::DropFileMembers(*extra);
            if (!sanitise_download(*extra)) return false;
        }
    }
    return true;
}

// Brings a parsed document to the form the other steps expect: canonical member names, both
// inbounds and outbounds present as arrays, a folded string protocol in each of their elements,
// and private streams. On false the document may be half rewritten, and the callers here drop it.
bool Normalize(Document& document) {
    if (!Fields(document,
                {"inbounds", "outbounds", "dns", "routing", "log", "api", "policy", "stats", "fakeDns", "fakedns"})) {
        return false;
    }
    for (const std::string_view section : {"inbounds", "outbounds"}) {
        const auto list = document.find(section);
        if (list == document.end() || !list->is_array()) return false;
        for (Document& element : *list) {
            if (!Fields(element, {"protocol", "tag", "port", "listen", "settings", "streamSettings", "sniffing",
                                  "proxySettings"})) {
                return false;
            }
            const auto protocol = element.find("protocol");
            if (protocol == element.end() || !protocol->is_string()) return false;
            *protocol = Fold(protocol->get<std::string>());
            // Looked up after Fields has settled the element, since a rename could have moved this
            // member.
            Document* stream = Present(element, "streamSettings");
            if (stream != nullptr && !PrivateStream(*stream)) return false;
        }
    }
    // The whole section is replaced, so log file paths set by the caller go with it.
    document["log"] = Document{{"access", "none"}, {"error", "none"}, {"loglevel", "none"}, {"dnsLog", false}};
    return true;
}

// Gives a port only for an integer from 1 to 65535. A string such as "1080" or "1000-2000", a
// fraction, 0 or 70000 gives nullopt.
std::optional<std::uint16_t> Port(const Document& inbound) {
    if (!inbound.is_object()) return std::nullopt;
    const auto port = inbound.find("port");
    if (port == inbound.end()) return std::nullopt;
    // This test has to come first: is_number_integer is also true for unsigned values, and a huge
    // one read as int64_t would change its value.
    if (port->is_number_unsigned()) {
        const auto value = port->get<std::uint64_t>();
        if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
    } else if (port->is_number_integer()) {
        const auto value = port->get<std::int64_t>();
        if (value >= 1 && value <= 65535) return static_cast<std::uint16_t>(value);
    }
    return std::nullopt;
}

// Finds the port of the SOCKS inbound to connect to. An inbound with one of the preferred tags
// wins over earlier ones: with an untagged one on 1080 followed by "socks-in" on 2080 the result
// is 2080. Without such a tag the first usable port is taken. The protocol is compared exactly, so
// "SOCKS" is not found in text that has not been normalised.
std::optional<std::uint16_t> SocksPort(std::string_view text) {
    const Document document = Parse(text);
    if (!document.is_object()) return std::nullopt;
    const auto inbounds = document.find("inbounds");
    if (inbounds == document.end() || !inbounds->is_array()) return std::nullopt;
    std::optional<std::uint16_t> first;
    for (const Document& inbound : *inbounds) {
        if (!inbound.is_object()) continue;
        const auto protocol = inbound.find("protocol");
        if (protocol == inbound.end() || !protocol->is_string() || *protocol != "socks") continue;
        const auto port = Port(inbound);
        if (!port) continue;
        if (!first) first = port;
        const auto tag = inbound.find("tag");
        if (tag != inbound.end() && tag->is_string() && (*tag == "in_proxy" || *tag == "socks-in" || *tag == "socks")) {
            return port;
        }
    }
    return first;
}

// Turns on the traffic counters and adds a loopback API listener that serves them. An existing
// "api" section is left alone, which is why both callers erase it first to get their own port.
bool AddApi(Document& document, std::uint16_t port) {
    if (!document.is_object()) return false;
    if (!Has(document, "stats")) document["stats"] = Document::object();
    if (!Has(document, "policy")) document["policy"] = Document::object();
    Document& policy = document["policy"];
    if (!policy.is_object()) return false;
    if (!Has(policy, "system")) policy["system"] = Document::object();
    // Taken after the member is sure to exist, and last used before "api" is added to the
    // document, which could move policy.
    Document& system = policy["system"];
    if (!system.is_object()) return false;
    for (const char* name :
         {"statsInboundUplink", "statsInboundDownlink", "statsOutboundUplink", "statsOutboundDownlink"}) {
        // Overwrites the caller's value, so a counter switched off there is on again.
        system[name] = true;
    }
    if (Has(document, "api")) return true;
    document["api"] = Document{{"tag", "api"},
                               {"listen", std::string(kLoopback) + ":" + std::to_string(port)},
                               {"services", Document::array({"StatsService"})}};
    return true;
}

// Works on a copy of the tree and assigns text once serialising has succeeded, so failures up to
// that point leave text as it was.
bool PrepareProxy(std::string& text, const PortTest& port_is_free, const PortFinder& find_free_port) {
    if (!port_is_free || !find_free_port) return false;
    Document document = Parse(text);
    if (!document.is_object() || !Normalize(document)) return false;
    const auto inbounds = document.find("inbounds");
    if (inbounds == document.end() || !inbounds->is_array()) return false;
    for (Document& inbound : *inbounds) {
        const auto port = Port(inbound);
        // An inbound without a plain numeric port is left as written; a free port is kept.
        if (!port || port_is_free(*port)) continue;
        const std::uint16_t moved = find_free_port();
        // The finder reports with 0 that it found no port.
        if (moved == 0) return false;
        inbound["port"] = moved;
    }
    document.erase("api");
    std::uint16_t api_port = kProxyApiPort;
    if (!port_is_free(api_port)) {
        api_port = find_free_port();
        if (api_port == 0) return false;
    }
    if (!AddApi(document, api_port)) return false;
    auto rewritten = Serialise(document);
    if (!rewritten) return false;
    text = std::move(*rewritten);
    // By now text holds the new configuration, so false here means that it has no usable SOCKS
    // inbound, not that text is unchanged.
    return SocksPort(text).has_value();
}

// Prepares one stream to dial outside the tunnel: it binds the socket to the given interface,
// forces IPv4 and pins the stream's own address in hosts. Download streams have an address and
// socket options of their own, hence the recursion. hosts collects the names of all streams
// visited.
bool BootstrapStream(Document& stream, Document& hosts, const std::string& interface_name, const Resolver& resolve) {
    if (!Fields(stream, {"address", "sockopt", "xhttpSettings", "splithttpSettings"}) || !Object(stream, "sockopt")) {
        return false;
    }
    Document& sockopt = stream["sockopt"];
    if (!Fields(sockopt, {"interface", "domainStrategy", "addressPortStrategy"})) return false;
    // Any other strategy makes the core look up SRV/TXT records itself, outside the
    // pinned host map.
    if (const auto strategy = sockopt.find("addressPortStrategy");
        strategy != sockopt.end() && !(strategy->is_string() && *strategy == "none")) {
        return false;
    }
    // Both values replace whatever the caller set.
    sockopt["domainStrategy"] = "ForceIPv4";
    sockopt["interface"] = interface_name;
    if (const auto address = stream.find("address"); address != stream.end()) {
        if (!address->is_string()) return false;
        const std::string host = address->get<std::string>();
        // An empty address or an IPv4 literal needs no lookup. Another name must be pinned, or the
        // whole preparation fails.
        if (!host.empty() && !Literal4(host) && !Pin(hosts, host, resolve)) return false;
    }
    for (const std::string_view name : {"xhttpSettings", "splithttpSettings"}) {
        Document* http = Present(stream, name);
        if (http == nullptr) continue;
        if (!Fields(*http, {"extra", "downloadSettings"})) return false;
        Document* extra = Present(*http, "extra");
        Document& target = extra != nullptr ? *extra : *http;
        if (!Fields(target, {"downloadSettings"})) return false;
        Document* download = Present(target, "downloadSettings");
        if (download != nullptr && !BootstrapStream(*download, hosts, interface_name, resolve)) {
            return false;
        }
    }
    return true;
}

// Builds the full-tunnel configuration: one password-protected SOCKS inbound on loopback,
// outbounds tied to the physical interface with server names resolved beforehand, and DNS sent
// through the proxy. Whatever does not fit this shape gives nullopt.
std::optional<std::string> PrepareProtectedVpn(const std::string& text, const std::string& user,
                                               const std::string& password, const std::string& interface_name,
                                               const Resolver& resolve) {
    Document document = Parse(text);
    // SOCKS password authentication carries each length in one byte, hence 1 to 255 bytes for
    // both.
    if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255 || interface_name.empty() ||
        !resolve) {
        return std::nullopt;
    }
    if (!document.is_object() || !Normalize(document)) return std::nullopt;
    if (Has(document, "fakeDns") || Has(document, "fakedns")) return std::nullopt;

    Document& inbounds = document["inbounds"];
    if (inbounds.size() != 1) return std::nullopt;
    Document& inbound = inbounds[0];
    // Normalize has made sure that protocol exists, so this lookup adds no member.
    if (inbound["protocol"] != "socks" || !Port(inbound)) return std::nullopt;
    if (const auto listen = inbound.find("listen"); listen != inbound.end()) {
        const bool loopback = listen->is_string() && (*listen == "127.0.0.1" || *listen == "::1" ||
                                                      *listen == "[::1]" || *listen == "localhost");
        if (!loopback) return std::nullopt;
    }
    // Accepted spellings such as "::1" or "localhost" all become the IPv4 loopback address.
    inbound["listen"] = kLoopback;
    // Replacing all settings drops accounts or open access given by the caller; the credentials
    // passed in are the sole ones left. Lists are spelled Document::array because nlohmann turns a
    // brace list of pairs that start with a string into an object.
    inbound["settings"] = Document{{"auth", "password"},
                                   {"accounts", Document::array({Document{{"user", user}, {"pass", password}}})},
                                   {"udp", true},
                                   {"ip", kLoopback}};
    if (!Object(inbound, "sniffing")) return std::nullopt;
    Document& sniffing = inbound["sniffing"];
    if (!Fields(sniffing, {"routeOnly"})) return std::nullopt;
    // With routeOnly a sniffed domain serves to pick a route and does not replace the connection's
    // destination.
    sniffing["routeOnly"] = true;

    Document& outbounds = document["outbounds"];
    TagSet tags;
    // Both lists share one set, so an inbound and an outbound with the same tag are refused too,
    // as are the reserved tags.
    for (Document* list : {&inbounds, &outbounds}) {
        for (const Document& element : *list) {
            const auto tag = element.find("tag");
            if (tag == element.end()) continue;
            if (!tag->is_string()) return std::nullopt;
            const auto& name = tag->get_ref<const std::string&>();
            for (const std::string_view reserved : {kSystemDnsTag, kDnsUpstreamTag, kIpv6BlockTag, kProbeTag}) {
                if (name == reserved) return std::nullopt;
            }
            if (!tags.insert(name).second) return std::nullopt;
        }
    }

    Document hosts = Document::object();
    std::optional<std::string> proxy_tag;
    // Generated tags only ever grow longer and the set of used tags only grows, so the
    // search for the next one resumes where the last one ended instead of at the base.
    std::string generated(kProxyTagBase);
    // Every generated tag is one "-" longer than the last, so n untagged proxies add about
    // n^2/2 bytes. Once they alone exceed the largest text a private config file takes, the
    // result could never be run; stop before a few megabytes of input grow into gigabytes.
    std::size_t generated_bytes = 0;
    for (Document& outbound : outbounds) {
        // Copied, since members added to the outbound below could move the original.
        const std::string protocol = outbound["protocol"].get<std::string>();
        // A blackhole dials nothing, so it needs neither a stream nor a pinned server.
        if (protocol == "blackhole") continue;
        if (!Object(outbound, "streamSettings") ||
            !BootstrapStream(outbound["streamSettings"], hosts, interface_name, resolve)) {
            return std::nullopt;
        }
        // A direct outbound is done after this block: it has no server to pin, gets no generated
        // tag and cannot become proxy_tag.
        if (protocol == "freedom") {
            if (!Object(outbound, "settings")) return std::nullopt;
            Document& settings = outbound["settings"];
            if (!Fields(settings, {"domainStrategy", "targetStrategy"})) return std::nullopt;
            settings["domainStrategy"] = "ForceIPv4";
            settings.erase("targetStrategy");
            continue;
        }
        if (!IsProxyProtocol(protocol)) return std::nullopt;

        const auto tag = outbound.find("tag");
        if (tag == outbound.end() || *tag == "") {
            // UniqueTag does not record its result, so the insert below is needed. Two untagged
            // proxies get "nimbrel-proxy" and "nimbrel-proxy-", which adds 13 + 14 = 27 bytes to
            // the count.
            generated = UniqueTag(std::move(generated), tags);
            generated_bytes += generated.size();
            if (generated_bytes > kGeneratedTagBudget) return std::nullopt;
            tags.insert(generated);
            outbound["tag"] = generated;
        }
        const std::string& outbound_tag = outbound["tag"].get_ref<const std::string&>();
        // The first proxy outbound is used unless one is tagged "proxy": "a", "proxy", "b" gives
        // "proxy". The tag is copied, because the outbounds appended later can move these
        // elements.
        if (!proxy_tag || outbound_tag == "proxy") proxy_tag = outbound_tag;

        if (!Object(outbound, "settings")) return std::nullopt;
        Document& settings = outbound["settings"];
        if (!Fields(settings, {"address", "vnext", "servers", "peers"})) return std::nullopt;
        std::vector<Document*> entries;
        if (Has(settings, "address")) {
            entries.push_back(&settings);
        } else {
            const auto list = settings.find(ServerList(protocol));
            if (list == settings.end() || !list->is_array()) return std::nullopt;
            // The pointers hold during the loop below, which changes members inside the entries
            // but not the list.
            for (Document& entry : *list) entries.push_back(&entry);
        }
        if (entries.empty()) return std::nullopt;
        const std::string_view host_member = protocol == "wireguard" ? "endpoint" : "address";
        for (Document* entry : entries) {
            if (!Fields(*entry, {"address", "endpoint"})) return std::nullopt;
            const auto written = entry->find(host_member);
            if (written == entry->end() || !written->is_string()) return std::nullopt;
            std::string host = written->get<std::string>();
            if (protocol == "wireguard") {
                // The endpoint holds host and port in one string, so "host:51820" is cut to
                // "host". The last colon is used, which leaves "[::1]" of a bracketed IPv6
                // endpoint for the colon test below to refuse.
                const std::size_t colon = host.rfind(':');
                if (colon == std::string::npos) return std::nullopt;
                host.resize(colon);
            }
            if (Literal4(host)) continue;
            // IPv6 literals cannot leave through an IPv4-only underlay.
            if (host.empty() || host.find(':') != std::string::npos) return std::nullopt;
            // DNS itself goes through the proxy, so a server name left to it would need the proxy
            // to reach the proxy. The pinned entry breaks that circle.
            if (!Pin(hosts, host, resolve)) return std::nullopt;
        }
    }
    if (!proxy_tag) return std::nullopt;

    // Answers DNS for the tunnel. Type 28 (AAAA) queries meet the first rule and are returned with
    // rCode 0; others go on over TCP to the rewritten address, dialled through the chosen proxy.
    // Both new outbounds are appended, so the caller's first outbound, the core's default, stays
    // first.
    outbounds.push_back(Document{
        {"tag", kSystemDnsTag},
        {"protocol", "dns"},
        {"settings", Document{{"rewriteNetwork", "tcp"},
                              {"rewriteAddress", "1.1.1.1"},
                              {"rewritePort", 53},
                              {"rules", Document::array({Document{{"action", "return"}, {"qType", "28"}, {"rCode", 0}},
                                                         Document{{"action", "direct"}}})}}},
        {"streamSettings", Document{{"sockopt", Document{{"dialerProxy", *proxy_tag}}}}}});
    outbounds.push_back(Document{{"tag", kIpv6BlockTag}, {"protocol", "blackhole"}});

    // Replaces the caller's DNS section, and the tag lets a routing rule recognise the DNS
    // client's own queries. Adding this member can move the document's other sections, so inbounds
    // and outbounds must not be used from here on.
    document["dns"] = Document{{"hosts", std::move(hosts)},
                               {"servers", Document::array({"tcp://1.1.1.1"})},
                               {"tag", kDnsUpstreamTag},
                               {"queryStrategy", "UseIPv4"},
                               {"disableFallback", true}};

    if (!Object(document, "routing")) return std::nullopt;
    Document& routing = document["routing"];
    if (!Fields(routing, {"rules", "domainStrategy"})) return std::nullopt;
    if (!Has(routing, "rules")) routing["rules"] = Document::array();
    Document& rules = routing["rules"];
    if (!rules.is_array()) return std::nullopt;
    // The first matching rule wins, so these go before the caller's, where a catch-all could
    // otherwise take the traffic. IPv6 is blocked, the DNS client's queries go to the proxy, and a
    // packet for port 53 of the tunnel's DNS address passes the first two rules and meets the
    // third.
    Document ordered = Document::array({
        Document{{"type", "field"}, {"ip", Document::array({"::/0"})}, {"outboundTag", kIpv6BlockTag}},
        Document{{"type", "field"}, {"inboundTag", Document::array({kDnsUpstreamTag})}, {"outboundTag", *proxy_tag}},
        Document{{"type", "field"},
                 {"ip", Document::array({std::string(kTunnelDns) + "/32"})},
                 {"port", "53"},
                 {"network", "tcp,udp"},
                 {"outboundTag", kSystemDnsTag}},
    });
    // The caller's rules keep their order among themselves.
    for (Document& rule : rules) ordered.push_back(std::move(rule));
    rules = std::move(ordered);

    document.erase("api");
    if (!AddApi(document, kVpnApiPort)) return std::nullopt;
    return Serialise(document);
}

// Sends the given IPv4 ranges out directly. The function-level try turns any exception, a failed
// allocation included, into nullopt.
std::optional<std::string> ApplyBypass(const std::string& text, const std::vector<std::string>& cidrs) try {
    for (const std::string& cidr : cidrs) {
        // One bad range refuses the whole list, before the text is parsed.
        if (!Cidr4(cidr)) return std::nullopt;
    }
    // With nothing to bypass the text comes back as it is, neither parsed nor normalised.
    if (cidrs.empty()) return text;
    Document document = Parse(text);
    if (!document.is_object() || !Normalize(document)) return std::nullopt;
    // Absent and null are both replaced here; a routing value of another wrong type fails in
    // Fields below.
    if (Present(document, "routing") == nullptr) document["routing"] = Document::object();
    Document& routing = document["routing"];
    if (!Fields(routing, {"rules"})) return std::nullopt;
    if (!Has(routing, "rules")) routing["rules"] = Document::array();
    Document& rules = routing["rules"];
    if (!rules.is_array()) return std::nullopt;

    // Normalize has made sure this member exists, so the lookup adds nothing and routing and rules
    // stay valid.
    Document& outbounds = document["outbounds"];
    TagSet tags;
    for (const Document& outbound : outbounds) {
        const auto tag = outbound.find("tag");
        if (tag != outbound.end() && tag->is_string()) tags.insert(tag->get<std::string>());
    }
    // If "nimbrel-subnet-direct" is already taken, for example by an earlier call, the new tag
    // gets a "-" at its end.
    const std::string tag = UniqueTag(std::string(kSubnetDirectTagBase), tags);
    // Appended rather than put first, because the core uses the first outbound for traffic that no
    // rule matches.
    outbounds.push_back(Document{{"tag", tag}, {"protocol", "freedom"}});
    // Goes in front so that no existing rule catches these ranges earlier. The vector becomes one
    // JSON array, so a single rule covers all of them.
    rules.insert(rules.begin(), Document{{"type", "field"}, {"ip", cidrs}, {"outboundTag", tag}});
    return Serialise(document);
} catch (...) {
    return std::nullopt;
}

}  // namespace nimbrel::xray_config
