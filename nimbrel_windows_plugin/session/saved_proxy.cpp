/*
 * Turns the proxy settings a session replaced into JSON and back, keeps them in one file, and
 * tells whether the current settings are still the session's. Write passes Encode's text to the
 * private file writer; Read runs the file through Decode and drops it when that fails. Each file
 * operation asks os::Location for the path anew, and nothing is held in memory between calls.
 * IsOurs touches no file.
 */
#include "session/saved_proxy.h"

#include "native/native.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace nimbrel::saved_proxy {

namespace {

using Json = nlohmann::json;

// These names are the file format: after renaming one, Decode refuses records already on disk and
// Read deletes them.
constexpr const char* kFlags = "flags";
constexpr const char* kServer = "server";
constexpr const char* kBypass = "bypass";
constexpr const char* kAutoConfigUrl = "auto_config_url";
constexpr const char* kOurs = "ours";

// A text member as wide text; false when it is missing, not a string or not valid UTF-8.
bool Text(const Json& object, const char* name, std::wstring& out) {
    const auto member = object.find(name);
    if (member == object.end() || !member->is_string()) return false;
    const auto& text = member->get_ref<const std::string&>();
    out = native::Wide(text);
    // An empty result from text that is not empty means a failed conversion; empty text is a valid
    // value.
    return text.empty() || !out.empty();
}

}  // namespace

std::string Encode(const Record& record) {
    Json json = Json::object();
    json[kFlags] = record.previous.flags;
    json[kServer] = native::Narrow(record.previous.proxy_server);
    json[kBypass] = native::Narrow(record.previous.proxy_bypass);
    json[kAutoConfigUrl] = native::Narrow(record.previous.auto_config_url);
    json[kOurs] = native::Narrow(record.ours);
    return json.dump();
}

std::optional<Record> Decode(std::string_view text) {
    if (text.size() > kLimit) return std::nullopt;
    // With exceptions off a parse error gives a discarded value, which is_object then refuses.
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto flags = json.find(kFlags);
    // Refuses -1, 1.5 and 4294967296, so the cast to 32 bits loses nothing.
    if (flags == json.end() || !flags->is_number_unsigned() || flags->get<std::uint64_t>() > 0xFFFFFFFFu) {
        return std::nullopt;
    }
    Record record;
    record.previous.flags = static_cast<std::uint32_t>(flags->get<std::uint64_t>());
    if (!Text(json, kServer, record.previous.proxy_server) || !Text(json, kBypass, record.previous.proxy_bypass) ||
        !Text(json, kAutoConfigUrl, record.previous.auto_config_url) || !Text(json, kOurs, record.ours) ||
        record.ours.empty()) {
        return std::nullopt;
    }
    return record;
}

bool IsOurs(const wininet::ConnectionOptions& current, const std::wstring& ours) {
    if ((current.flags & wininet::kProxyTypeProxy) == 0 || current.proxy_server != ours) return false;
    for (const std::wstring_view prefix : {std::wstring_view(L"socks=localhost:"), std::wstring_view(L"socks=127.0.0.1:")}) {
        if (ours.size() <= prefix.size() || ours.compare(0, prefix.size(), prefix) != 0) continue;
        const std::wstring_view digits = std::wstring_view(ours).substr(prefix.size());
        // Five digits keep port at 99999 or below, so it cannot overflow; "70000" gets through the
        // loop and fails the range check.
        if (digits.size() > 5) return false;
        std::uint32_t port = 0;
        for (const wchar_t c : digits) {
            if (c < L'0' || c > L'9') return false;
            port = port * 10 + static_cast<std::uint32_t>(c - L'0');
        }
        return port >= 1 && port <= 65535;
    }
    return false;
}

bool Write(const Record& record) {
    const auto location = os::Location();
    // The old record goes first, so a failed write cannot leave earlier settings to be put back.
    if (!location || !os::RemoveFile(*location)) return false;
    std::wstring written;
    return native::detail::WritePrivateFile(*location, Encode(record), written);
}

std::optional<Record> Read() {
    const auto location = os::Location();
    if (!location) return std::nullopt;
    const auto text = os::ReadSmallFile(*location);
    if (!text) return std::nullopt;
    auto record = Decode(*text);
    if (!record) os::RemoveFile(*location);
    return record;
}

bool Remove() {
    const auto location = os::Location();
    return !location || os::RemoveFile(*location);
}

}  // namespace nimbrel::saved_proxy
