#include "xray_config/xray_config.h"

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace nimbrel::xray_config {

namespace {

// Thrown from the parse callback to stop at the first refused key or level; caught in
// Parse, never leaves this file.
struct ParseRefused {};

}  // namespace

Document Parse(std::string_view text) {
  // One key set per open object; arrays push nothing, so objects inside arrays of
  // objects still get their own set.
  std::vector<std::unordered_set<std::string>> keys;
  std::size_t depth = 0;
  const Document::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event,
                                                Document& parsed) -> bool {
    using Event = nlohmann::json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (++depth > kMaxDepth) throw ParseRefused{};
        if (event == Event::object_start) keys.emplace_back();
        break;
      case Event::object_end:
      case Event::array_end:
        --depth;
        if (event == Event::object_end) keys.pop_back();
        break;
      case Event::key:
        if (!keys.back().insert(parsed.get_ref<const std::string&>()).second) throw ParseRefused{};
        break;
      case Event::value:
        break;
    }
    return true;
  };
  try {
    return Document::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false,
                           /*ignore_comments=*/true);
  } catch (const ParseRefused&) {
    return Document(Document::value_t::discarded);
  }
}

}  // namespace nimbrel::xray_config
