#pragma once
// The stand-in registry: the current user's hive as one JSON file under the stand-in root,
// read and written under a file lock. Key paths and value names compare without regard to ASCII
// case, as the Windows registry does; "HKCU\" and "HKEY_CURRENT_USER\" name the same hive.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin::hive {

struct Value {
    std::string type;     // "REG_SZ", "REG_EXPAND_SZ", "REG_DWORD" or "REG_QWORD"
    std::string text;     // REG_SZ / REG_EXPAND_SZ data
    uint64_t number = 0;  // REG_DWORD / REG_QWORD data

    static Value sz(std::string s) { return Value{"REG_SZ", std::move(s), 0}; }
    static Value dword(uint32_t n) { return Value{"REG_DWORD", {}, n}; }
    bool isNumber() const { return type == "REG_DWORD" || type == "REG_QWORD"; }
    // The data as "reg query" prints it: text as is, numbers as lower-case hex with "0x".
    std::string display() const;
    bool operator==(const Value&) const = default;
};

// The hive file (root()/registry/HKCU.json) and its lock file.
std::filesystem::path hiveFile();

// The canonical form of a key path ("HKEY_CURRENT_USER\..."), or nullopt for another hive.
std::optional<std::string> canonicalKey(const std::string& key);

// The key's canonical spelling as first written, or nullopt when the key does not exist.
std::optional<std::string> existingKey(const std::string& key);

std::optional<Value> get(const std::string& key, const std::string& name);
// All values of a key in the order they were first written; nullopt when the key does not exist.
std::optional<std::vector<std::pair<std::string, Value>>> list(const std::string& key);
// Creates the key when missing. False on an unknown hive or an unwritable hive file.
bool set(const std::string& key, const std::string& name, const Value& value);
// False when the value did not exist (or the hive file cannot be written).
bool remove(const std::string& key, const std::string& name);
// Sets (a value) or removes (nullopt) several values of one key as one change under one lock, so
// no reader sees half of it. Creates the key when missing. False on an unknown hive or an
// unwritable hive file.
bool apply(const std::string& key, const std::vector<std::pair<std::string, std::optional<Value>>>& changes);

}  // namespace standin::hive
