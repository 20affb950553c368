#pragma once
// The value type carried by the channels: the same shapes the toolkit's standard codec knows.
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace plugin_host {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

using EncodableVariant =
    std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, std::vector<uint8_t>,
                 std::vector<int32_t>, std::vector<int64_t>, std::vector<double>, EncodableList, EncodableMap>;

// Holds its variant rather than deriving from it: a recursive type that derives from
// std::variant trips C++20's three-way comparison constraints.
class EncodableValue {
public:
    EncodableValue() = default;
    template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, EncodableValue> &&
                                                      !std::is_same_v<std::decay_t<T>, const char*> &&
                                                      std::is_constructible_v<EncodableVariant, T&&>>>
    EncodableValue(T&& value) : v_(std::forward<T>(value)) {}
    // A string literal must become a string, never a bool.
    EncodableValue(const char* text) : v_(std::string(text)) {}

    bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
    template <typename T>
    bool Is() const {
        return std::holds_alternative<T>(v_);
    }
    template <typename T>
    const T* GetIf() const {
        return std::get_if<T>(&v_);
    }
    template <typename T>
    const T& Get() const {
        return std::get<T>(v_);
    }
    size_t index() const { return v_.index(); }

    // The integer of an int32 or int64 value; 0 for anything else.
    int64_t LongValue() const {
        if (const auto* v = std::get_if<int32_t>(&v_)) return *v;
        if (const auto* v = std::get_if<int64_t>(&v_)) return *v;
        return 0;
    }

    const EncodableVariant& variant() const { return v_; }
    EncodableVariant& variant() { return v_; }

    friend bool operator==(const EncodableValue& a, const EncodableValue& b) { return a.v_ == b.v_; }
    friend bool operator!=(const EncodableValue& a, const EncodableValue& b) { return !(a.v_ == b.v_); }
    friend bool operator<(const EncodableValue& a, const EncodableValue& b) { return a.v_ < b.v_; }

private:
    EncodableVariant v_;
};

// Looks up a string-keyed member of a map value; nullptr when the value is no map or lacks it.
inline const EncodableValue* FindMember(const EncodableValue* value, const char* key) {
    if (value == nullptr) return nullptr;
    const auto* map = value->GetIf<EncodableMap>();
    if (map == nullptr) return nullptr;
    auto it = map->find(EncodableValue(std::string(key)));
    return it == map->end() ? nullptr : &it->second;
}

}  // namespace plugin_host
