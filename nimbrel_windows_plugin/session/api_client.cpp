#include "session/api_client.h"

#include "native/native.h"
#include "session/proxy_service.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace nimbrel {

namespace {

constexpr std::uint32_t kApiTimeoutMs = 3000;

// The rest of the line after the colon, up to its first comma, as a signed decimal; 0 when it
// holds no number or one out of range (a quoted value, for instance).
int64_t ReadValue(std::string_view rest) {
    if (const auto comma = rest.find(','); comma != std::string_view::npos) rest = rest.substr(0, comma);
    const std::string text(rest);
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE) return 0;
    return static_cast<int64_t>(value);
}

}  // namespace

bool ApiClient::RunXrayApiCommand(std::string& output) const {
    if (engine_ == nullptr) return false;
    return native::Command(engine_->CoreExecutablePath(),
                           {L"api", L"statsquery", L"-server=" + native::Wide(engine_->ApiAddress())}, output,
                           kApiTimeoutMs);
}

bool ApiClient::GetStats(Counters& counters) const {
    std::string output;
    if (!RunXrayApiCommand(output)) return false;
    counters = ReadStats(output);
    return true;
}

// Line by line, with a pending name and value: a line holding "name" starts a counter, one
// holding "value" gives its value, one holding a closing brace stores it. The three are tried in
// this order on every line, so one line may hold a whole counter; a value before its name in one
// object is lost. Nothing else is checked: the core's layout is the contract.
Counters ApiClient::ReadStats(const std::string& output) {
    Counters counters;
    std::string name;
    int64_t value = 0;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string_view line(output.data() + start, end - start);
        start = end + 1;

        if (const auto key = line.find("\"name\""); key != std::string_view::npos) {
            const auto colon = line.find(':', key + 6);
            const auto open = colon == std::string_view::npos ? colon : line.find('"', colon + 1);
            const auto close = open == std::string_view::npos ? open : line.find('"', open + 1);
            if (close != std::string_view::npos) {
                name = std::string(line.substr(open + 1, close - open - 1));
                value = 0;
            }
        }
        if (const auto key = line.find("\"value\""); key != std::string_view::npos) {
            if (const auto colon = line.find(':', key + 7); colon != std::string_view::npos)
                value = ReadValue(line.substr(colon + 1));
        }
        if (line.find('}') != std::string_view::npos && !name.empty()) {
            counters[name] = value;
            name.clear();
            value = 0;
        }
    }
    return counters;
}

}  // namespace nimbrel
