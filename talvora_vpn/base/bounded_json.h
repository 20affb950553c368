#pragma once
// JSON that reaches the app from outside (share links, their "extra" parameter, stored values and
// metadata, requests from a phone) is refused past a fixed nesting depth. Real configurations stay
// far below it, while writing out, copying or comparing a value recurses once per level: a link
// nested a few thousand levels deep would otherwise overflow a 1 MiB stack.
#include <nlohmann/json.hpp>
#include <string_view>

namespace bounded_json {

// The same bound as the plugin's configuration parser.
inline constexpr int kMaxDepth = 128;

// True when no array or object in the text lies deeper than kMaxDepth (the outermost is level 1).
// Brackets inside strings do not count; for valid JSON the count is exact, and any other text fails
// to parse anyway. Iterative, so hostile input cannot exhaust the stack here either.
bool withinDepth(std::string_view text);

// Like Json::parse(text, nullptr, false): the discarded value for text that is not JSON or that
// nests deeper than kMaxDepth.
template <class Json>
Json parse(std::string_view text) {
    if (!withinDepth(text)) return Json(nlohmann::json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

}  // namespace bounded_json
