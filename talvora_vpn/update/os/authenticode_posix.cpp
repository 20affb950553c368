// There is no system trust service for Authenticode here: Debian's osslsigncode checks the same
// signature (digest, chain to the given roots, signer certificate's fingerprint). It runs once per
// accepted publisher; the first that passes decides.
#include "update/os/authenticode.h"

#include "update/os/tool_run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

namespace authenticode {

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(60);

bool isFingerprint(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// The most telling line of a failed check: a "failed"/"error"/"mismatch" line when there is one.
std::string reason(const std::string& output) {
    std::string best, last;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        line.erase(0, line.find_first_not_of(" \t\r"));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line == "Failed") continue;
        std::string lowered = line;
        std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (best.empty() && (lowered.find("mismatch") != std::string::npos ||
                             lowered.find("error") != std::string::npos || lowered.find("failed") != std::string::npos ||
                             lowered.find("no signature") != std::string::npos))
            best = line;
        last = line;
    }
    return best.empty() ? last : best;
}

}  // namespace

std::string verify(const std::string& pathUtf8, const Policy& policy) {
    if (policy.publishers.empty()) return "no publisher is accepted by this build";
    if (policy.caFile.empty()) return "no trusted roots are configured";
    std::string why;
    for (const std::string& publisher : policy.publishers) {
        if (!isFingerprint(publisher)) {
            why = "accepted publisher is not a SHA-256 fingerprint";
            continue;
        }
        const tool_run::Run r = tool_run::run({policy.tool, "verify", "-CAfile", policy.caFile, "-require-leaf-hash", "sha256:" + publisher,
                           "-in", pathUtf8}, kCheckLimit);
        if (r.error.empty() && r.exitCode == 0) return {};
        why = r.error.empty() ? reason(r.output) : r.error;
        if (why.empty()) why = "signature check failed";
    }
    return why;
}

}  // namespace authenticode
