// There is no system trust service for Authenticode here: Debian's osslsigncode checks the same
// signature (digest, chain to the given roots, signer certificate's fingerprint). It runs once per
// accepted publisher; the first that passes decides.
#include "update/os/authenticode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <string>

extern char** environ;

namespace authenticode {

namespace {

constexpr auto kCheckLimit = std::chrono::seconds(60);
constexpr size_t kMaxOutput = 64 * 1024;

bool isFingerprint(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

struct Run {
    int exitCode = -1;
    std::string output;
    std::string error;
};

// Runs the program with the arguments (no shell, no PATH search), output and errors together,
// ending it when it takes longer than the limit.
Run run(const std::vector<std::string>& argv) {
    Run r;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        r.error = "pipe failed";
        return r;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (spawned != 0) {
        ::close(pipeFds[0]);
        r.error = "cannot start " + argv[0];
        return r;
    }
    const auto deadline = std::chrono::steady_clock::now() + kCheckLimit;
    char buffer[4096];
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (r.output.size() < kMaxOutput) r.output.append(buffer, size_t(n));
    }
    ::close(pipeFds[0]);
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut)
        r.error = argv[0] + " took too long";
    else if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    else
        r.error = argv[0] + " ended by a signal";
    return r;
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
        const Run r = run({policy.tool, "verify", "-CAfile", policy.caFile, "-require-leaf-hash", "sha256:" + publisher,
                           "-in", pathUtf8});
        if (r.error.empty() && r.exitCode == 0) return {};
        why = r.error.empty() ? reason(r.output) : r.error;
        if (why.empty()) why = "signature check failed";
    }
    return why;
}

}  // namespace authenticode
