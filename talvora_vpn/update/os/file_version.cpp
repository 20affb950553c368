/*
 * Turns the printed output of peres into a build number, or into an error that says why not. The
 * text is split into lines, debug lines are dropped, and the two left must be the file and product
 * lines in that order. Both go through fourFields; the first must then equal the known signature
 * before the last field of the second is taken as the build.
 */
#include "update/os/file_version.h"

#include <string_view>
#include <vector>

namespace file_version {

namespace {

// "<spaces>a.b.c.d": four decimal fields of 0..65535 (no sign, at most five digits each).
bool fourFields(std::string_view text, long long (&fields)[4]) {
    // Position 0 means no space after the colon, which is refused as well.
    size_t at = text.find_first_not_of(' ');
    if (at == 0 || at == std::string_view::npos) return false;
    text.remove_prefix(at);
    for (int i = 0; i < 4; ++i) {
        size_t digits = 0;
        long long value = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
            // Refuses a sixth digit even when the value is small, as in 000099, and keeps value
            // far from overflow.
            if (digits == 5) return false;
            value = value * 10 + (text[digits] - '0');
            ++digits;
        }
        // Catches an empty field, as in 1..0.99, and five digits that are too large, such as
        // 65536.
        if (digits == 0 || value > 65535) return false;
        fields[i] = value;
        text.remove_prefix(digits);
        if (i < 3) {
            if (text.empty() || text.front() != '.') return false;
            text.remove_prefix(1);
        }
    }
    return text.empty();
}

}  // namespace

Build fromPeresOutput(const std::string& output) {
    Build out;
    constexpr std::string_view kFile = "File Version:", kProduct = "Product Version:", kDebug = "DEBUG: ";
    std::vector<std::string_view> lines;
    std::string_view rest = output;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        // Without a final line feed, end is npos and substr takes all that remains.
        lines.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    std::vector<std::string_view> versions;
    for (std::string_view line : lines) {
        if (line.substr(0, kDebug.size()) == kDebug) continue;
        versions.push_back(line);
    }
    if (versions.empty()) {
        out.error = "no version resource";
        return out;
    }
    if (versions.size() != 2 || versions[0].substr(0, kFile.size()) != kFile ||
        versions[1].substr(0, kProduct.size()) != kProduct) {
        out.error = "unexpected peres output";
        return out;
    }
    long long signature[4], file[4];
    if (!fourFields(versions[0].substr(kFile.size()), signature) ||
        !fourFields(versions[1].substr(kProduct.size()), file)) {
        out.error = "unreadable version in peres output";
        return out;
    }
    // 0xFEEF.0x04BD is 65263.1213 in decimal, followed by structure version 1.0.
    if (signature[0] != 0xFEEF || signature[1] != 0x04BD || signature[2] != 1 || signature[3] != 0) {
        out.error = "not a genuine version resource, or a peres that reads it differently";
        return out;
    }
    out.build = file[3];
    return out;
}

}  // namespace file_version
