// libFuzzer target over the rule that drops members naming files or key logs: the input is read as
// JSON (nesting bounded as for all outside JSON); after the rule no such member is left anywhere,
// everything else is exactly as a plain recursive copy that skips them would have it, the count of
// members dropped is that copy's, and a second run drops nothing.
#include "../../tests/support/fuzz_support.h"
#include "file_members.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

namespace {

using Json = nlohmann::ordered_json;

using fuzz_support::check;

// The expected result, written the obvious way (recursion is fine: the nesting is bounded).
Json filtered(const Json& value, std::size_t& dropped) {
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (xray_rules::NamesFileOrKeyLog(it.key())) {
                ++dropped;
                continue;
            }
            out[it.key()] = filtered(it.value(), dropped);
        }
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const Json& element : value) out.push_back(filtered(element, dropped));
        return out;
    }
    return value;
}

bool anyLeft(const Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (xray_rules::NamesFileOrKeyLog(it.key()) || anyLeft(it.value())) return true;
    } else if (value.is_array()) {
        for (const Json& element : value)
            if (anyLeft(element)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The name rule alone: folding first changes nothing.
    check(xray_rules::NamesFileOrKeyLog(text) == xray_rules::NamesFileOrKeyLog(xray_rules::Fold(std::string(text))),
          "the rule sees folded and unfolded names alike");
    check(xray_rules::Fold(xray_rules::Fold(std::string(text))) == xray_rules::Fold(std::string(text)),
          "folding twice is folding once");

    // Values nested deeper than outside JSON may be are left out while parsing.
    Json doc = Json::parse(
        text, [](int depth, Json::parse_event_t, Json&) { return depth <= 128; }, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return 0;
    std::size_t expectedDropped = 0;
    const Json expected = filtered(doc, expectedDropped);
    const std::size_t dropped = xray_rules::DropFileMembers(doc);
    check(!anyLeft(doc), "no member naming a file or a key log is left");
    check(doc == expected, "everything else stays as it was, in order");
    check(doc.dump() == expected.dump(), "the same text");
    check(dropped == expectedDropped, "the count of members dropped");
    check(xray_rules::DropFileMembers(doc) == 0, "a second run drops nothing");
    return 0;
}
