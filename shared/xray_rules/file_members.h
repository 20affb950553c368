#pragma once
// Members of a core configuration that name a file (one the core would read, or write to) or a TLS
// key log (where the core writes every session's secrets). Text from outside - a share link's
// "extra", a caller's configuration - never gets to set them: the app drops them from a link's
// "extra", the plugin from a caller's configuration, both by this one rule. Plain C++ with
// nlohmann-json, so the plugin uses it without Qt.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xray_rules {

namespace detail {
// Every `from` in the text replaced by `to`, in one pass (linear in the text's length).
inline void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    if (start == 0) return;
    out.append(text, start, std::string::npos);
    text = std::move(out);
}
}  // namespace detail

// Folded spelling of a member name, as the core matches names: U+017F to "s", U+212A to "k", then
// ASCII A-Z to lower case. No other byte changes.
inline std::string Fold(std::string text) {
    detail::ReplaceAll(text, "\xC5\xBF", "s");
    detail::ReplaceAll(text, "\xE2\x84\xAA", "k");
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Whether a member of this name names a file or a key log: "masterKeyLog" and any name ending in
// "keyLog" or "file" ("certificateFile", "keyFile", "keyLogFile"...), in any spelling the core
// folds to them.
inline bool NamesFileOrKeyLog(std::string_view name) {
    const std::string folded = Fold(std::string(name));
    const auto endsWith = [&folded](std::string_view tail) {
        return folded.size() >= tail.size() && folded.compare(folded.size() - tail.size(), tail.size(), tail) == 0;
    };
    return endsWith("keylog") || endsWith("file");
}

// Removes every member that names a file or a key log, at any depth of `value` (objects inside
// arrays included); answers how many went. Iterative: hostile nesting cannot exhaust the stack.
template <class Json>
std::size_t DropFileMembers(Json& value) {
    std::size_t dropped = 0;
    std::vector<Json*> pending{&value};
    while (!pending.empty()) {
        Json* current = pending.back();
        pending.pop_back();
        if (current->is_object()) {
            // Names first, erasure next, children last: erasing may move an object's members.
            std::vector<std::string> gone;
            for (auto it = current->begin(); it != current->end(); ++it)
                if (NamesFileOrKeyLog(it.key())) gone.push_back(it.key());
            for (const std::string& name : gone) dropped += current->erase(name);
            for (auto& member : *current) pending.push_back(&member);
        } else if (current->is_array()) {
            for (auto& element : *current) pending.push_back(&element);
        }
    }
    return dropped;
}

}  // namespace xray_rules
