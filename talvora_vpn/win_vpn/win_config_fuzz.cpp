// libFuzzer target over WinVless.parse (share link -> core configuration): fails only with
// AppError, and what it returns is compact JSON of the fixed shape with the local inbounds on
// loopback.
#include "base/app_error.h"
#include "tests/support/fuzz_support.h"
#include "win_vpn/win_vless.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = fuzz_support::text(data, size);
    WinParsed p;
    try {
        p = WinVless::parse(input);
    } catch (const AppError&) {
        // A refused link is an expected outcome and ends the run.
        return 0;
    } catch (...) {
        fuzz_support::fail("WinVless.parse threw something other than AppError", input);
    }
    const std::string config = p.config.toStdString();
    // Parsed with exceptions off: bad text gives a discarded value, which the is_object check
    // reports.
    const auto doc = nlohmann::ordered_json::parse(config, nullptr, false);
    check(doc.is_object(), "the configuration is a JSON object", input);
    check(doc.dump() == config, "the configuration is compact and canonical", input);
    std::vector<std::string> members;
    for (const auto& [name, value] : doc.items()) members.push_back(name);
    // Compared as a list, so order counts as well as presence. It comes before the lookups below,
    // which on a const object need the member to exist.
    check(members == std::vector<std::string>{"log", "inbounds", "outbounds", "routing"}, "top-level members", input);
    const auto& inbounds = doc["inbounds"];
    // The ports are written out as numbers, so a change to those that parse uses has to be made
    // here too.
    check(inbounds.size() == 2 && inbounds[0]["listen"] == "127.0.0.1" && inbounds[1]["listen"] == "127.0.0.1" &&
              inbounds[0]["port"] == 29808 && inbounds[1]["port"] == 29809,
          "local inbounds on loopback", input);
    const auto& outbounds = doc["outbounds"];
    // The order matters: the first outbound is the core's default.
    check(outbounds.size() == 2 && outbounds[0]["tag"] == "proxy" && outbounds[1]["tag"] == "direct",
          "proxy and direct outbounds", input);
    return 0;
}
