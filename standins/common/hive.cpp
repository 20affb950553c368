#include "hive.h"

#include "standin_root.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace standin::hive {

namespace {

using Json = nlohmann::ordered_json;

std::string lower(std::string s) {
    // Goes through unsigned char because tolower is undefined for negative values, which bytes
    // above 127 would be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == lower(prefix);
}

std::filesystem::path lockFile() { return hiveFile().parent_path() / "HKCU.lock"; }

// {"keys": {"<canonical key>": {"<name>": {"type": ..., "data": ...}, ...}, ...}}
Json load() {
    std::string text;
    if (!readFile(hiveFile(), text) || text.empty()) return Json{{"keys", Json::object()}};
    // Parsing without exceptions yields a discarded value for broken text. That is not an object,
    // so a damaged file reads as an empty hive.
    Json j = Json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("keys") || !j["keys"].is_object()) return Json{{"keys", Json::object()}};
    return j;
}

// Names come from command lines and may be any bytes: what is not UTF-8 is stored replaced.
bool save(const Json& j) {
    return writeFileAtomically(hiveFile(), j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
}

// A linear scan, since the object keeps names in their stored spelling and its own lookup is
// case-sensitive. The first match in file order wins.
Json::iterator findNoCase(Json& obj, const std::string& name) {
    const std::string want = lower(name);
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (lower(it.key()) == want) return it;
    return obj.end();
}

std::optional<Value> fromJson(const Json& v) {
    if (!v.is_object() || !v.contains("type") || !v["type"].is_string()) return std::nullopt;
    Value out;
    out.type = v["type"].get<std::string>();
    // Absent data becomes null, which both branches below refuse.
    const Json& data = v.contains("data") ? v["data"] : Json();
    if (out.isNumber()) {
        if (!data.is_number_unsigned() && !data.is_number_integer()) return std::nullopt;
        out.number = data.get<uint64_t>();
    } else {
        if (!data.is_string()) return std::nullopt;
        out.text = data.get<std::string>();
    }
    return out;
}

Json toJson(const Value& v) {
    if (v.isNumber()) return Json{{"type", v.type}, {"data", v.number}};
    return Json{{"type", v.type}, {"data", v.text}};
}

}  // namespace

std::string Value::display() const {
    if (!isNumber()) return text;
    char buf[32];
    // The longest result, "0x" with 16 digits and the final zero, takes 19 of the 32 bytes; 26
    // shows as 0x1a.
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(number));
    return buf;
}

std::filesystem::path hiveFile() { return root() / "registry" / "HKCU.json"; }

// Accepts either spelling of the root in any case and drops trailing backslashes:
// "hkcu\Software\App\" becomes "HKEY_CURRENT_USER\Software\App". The case of the rest is kept.
// "HKCUX" is refused, as the root must end the text or be followed by a backslash.
std::optional<std::string> canonicalKey(const std::string& key) {
    std::string rest;
    for (const char* prefix : {"HKEY_CURRENT_USER", "HKCU"}) {
        const std::string p = prefix;
        if (startsWithNoCase(key, p) && (key.size() == p.size() || key[p.size()] == '\\')) {
            rest = key.substr(p.size());
            while (!rest.empty() && rest.back() == '\\') rest.pop_back();
            return "HKEY_CURRENT_USER" + rest;
        }
    }
    return std::nullopt;
}

// Answers with the spelling stored in the file, which may differ in case from the one asked for.
std::optional<std::string> existingKey(const std::string& key) {
    const auto canon = canonicalKey(key);
    if (!canon) return std::nullopt;
    FileLock lock(lockFile());
    Json j = load();
    auto it = findNoCase(j["keys"], *canon);
    if (it == j["keys"].end()) return std::nullopt;
    return it.key();
}

std::optional<Value> get(const std::string& key, const std::string& name) {
    const auto canon = canonicalKey(key);
    if (!canon) return std::nullopt;
    FileLock lock(lockFile());
    Json j = load();
    auto k = findNoCase(j["keys"], *canon);
    if (k == j["keys"].end() || !k->is_object()) return std::nullopt;
    auto v = findNoCase(*k, name);
    if (v == k->end()) return std::nullopt;
    return fromJson(*v);
}

// Null means the key is absent or outside the root, while an empty list means it has no readable
// values. Entries fromJson refuses are left out.
std::optional<std::vector<std::pair<std::string, Value>>> list(const std::string& key) {
    const auto canon = canonicalKey(key);
    if (!canon) return std::nullopt;
    FileLock lock(lockFile());
    Json j = load();
    auto k = findNoCase(j["keys"], *canon);
    if (k == j["keys"].end() || !k->is_object()) return std::nullopt;
    std::vector<std::pair<std::string, Value>> out;
    for (auto it = k->begin(); it != k->end(); ++it)
        if (auto v = fromJson(it.value())) out.emplace_back(it.key(), *v);
    return out;
}

bool set(const std::string& key, const std::string& name, const Value& value) { return apply(key, {{name, value}}); }

// False also when there was nothing to remove. The key itself stays, even without values.
bool remove(const std::string& key, const std::string& name) {
    const auto canon = canonicalKey(key);
    if (!canon) return false;
    FileLock lock(lockFile());
    if (!lock.ok()) return false;
    Json j = load();
    auto k = findNoCase(j["keys"], *canon);
    if (k == j["keys"].end() || !k->is_object()) return false;
    auto v = findNoCase(*k, name);
    if (v == k->end()) return false;
    k->erase(v.key());
    return save(j);
}

// Makes all changes under one lock and with one save, so others that take the lock do not see half
// of them. A missing key is created even if the changes only remove values.
bool apply(const std::string& key, const std::vector<std::pair<std::string, std::optional<Value>>>& changes) {
    const auto canon = canonicalKey(key);
    if (!canon) return false;
    FileLock lock(lockFile());
    if (!lock.ok()) return false;
    Json j = load();
    auto k = findNoCase(j["keys"], *canon);
    if (k == j["keys"].end()) {
        j["keys"][*canon] = Json::object();
        // Looked up again because the earlier iterator was the end, and inserting may move the
        // object's members.
        k = findNoCase(j["keys"], *canon);
    }
    if (!k->is_object()) *k = Json::object();  // a broken key holds nothing readable
    // No value means removal, and removing an absent name is no error. An existing value is
    // replaced under its stored name: writing "mode" over "Mode" leaves "Mode".
    for (const auto& [name, value] : changes) {
        auto v = findNoCase(*k, name);
        if (!value) {
            if (v != k->end()) k->erase(std::string(v.key()));
        } else if (v != k->end()) {
            *v = toJson(*value);
        } else {
            (*k)[name] = toJson(*value);
        }
    }
    return save(j);
}

}  // namespace standin::hive
