// Validation, canonical form and per-mode rewriting of the Xray core configuration
// that callers of the plugin send as JSON text.
//
// Everything here works on one insertion-ordered JSON document: member order is part
// of the text handed to the core, so added members go to the end of their object,
// assigned members keep their place and renamed members move to the end.
//
// No function throws on bad input (only on exhausted memory): a refusal is a false,
// empty or discarded result and never changes the caller's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::xray_config {

using Document = nlohmann::ordered_json;

// Deepest nesting of objects and arrays that Parse accepts. Real core configurations
// stay below about a dozen levels; anything deeper is refused so hostile input can
// neither exhaust the stack of the recursive walks nor blow up the parser's memory.
inline constexpr std::size_t kMaxDepth = 128;

// Returns true when the port may be used (nothing listens on it).
using PortTest = std::function<bool(std::uint16_t)>;
// Returns a free port, or 0 when none can be found.
using PortFinder = std::function<std::uint16_t()>;
// Takes a host name exactly as written in the configuration and returns its IPv4
// address as text; anything that is not a dotted-quad literal counts as a failure.
using Resolver = std::function<std::string(const std::string&)>;

// JSON with line and block comments; a syntax error, a key repeated inside one object
// (byte comparison, any depth) or nesting beyond kMaxDepth gives the discarded value,
// which is not an object: callers test is_object().
Document Parse(std::string_view text);

// Folded spelling of a member name: U+017F to "s", U+212A to "k", then ASCII A-Z to
// lower case. No other byte changes.
std::string Fold(std::string text);

// Strict dotted-quad IPv4 literal: four parts of 1-3 digits, no leading zero, <= 255.
bool Literal4(std::string_view text);

// Renames the members of an object whose folded name matches one of the canonical
// names (in list order) to that canonical spelling, moving them to the end. False when
// the value is not an object or two members fold to the same canonical name.
bool Fields(Document& value, std::span<const std::string_view> names);
inline bool Fields(Document& value, std::initializer_list<std::string_view> names) {
    return Fields(value, std::span<const std::string_view>(names.begin(), names.size()));
}

// Makes sure the named member holds an object: a missing or null member becomes {}.
// False when the member holds anything else (or the value is not an object).
bool Object(Document& object, std::string_view name);

// Canonicalises one "streamSettings" object (and nested download settings) and turns
// off TLS key logging and debug output. False when its shape is not acceptable.
bool PrivateStream(Document& stream);

// Validates and canonicalises a whole configuration and replaces its "log" section.
bool Normalize(Document& document);

// The "port" member of an inbound when it is a JSON integer from 1 to 65535.
std::optional<std::uint16_t> Port(const Document& inbound);

// Port of the SOCKS inbound to probe: the first "socks" inbound tagged "in_proxy",
// "socks-in" or "socks", else the first "socks" inbound with a valid port.
std::optional<std::uint16_t> SocksPort(std::string_view text);

// Adds the statistics sections ("stats", "policy"."system" switches, "api" on the
// loopback address and the given port). False when "policy" or its "system" is not
// an object.
bool AddApi(Document& document, std::uint16_t port);

// Rewrites the configuration for a proxy-only session: taken inbound ports are moved,
// the caller's "api" is replaced by ours. On success the text is replaced; the result
// says whether the rewritten text has a SOCKS inbound port. A refusal leaves the text.
bool PrepareProxy(std::string& text, const PortTest& port_is_free, const PortFinder& find_free_port);

// Binds one outbound's stream settings to the physical interface with IPv4 forced and
// pins the host names of nested download settings into the host map.
bool BootstrapStream(Document& stream, Document& hosts, const std::string& interface_name, const Resolver& resolve);

// The private full-tunnel configuration, or nothing when the configuration cannot be used.
std::optional<std::string> PrepareProtectedVpn(const std::string& text, const std::string& user,
                                               const std::string& password, const std::string& interface_name,
                                               const Resolver& resolve);

// The configuration with a direct route for the given IPv4 subnets (CIDR texts), or
// nothing when a subnet or the configuration is not acceptable.
std::optional<std::string> ApplyBypass(const std::string& text, const std::vector<std::string>& cidrs);

}  // namespace nimbrel::xray_config
