#pragma once
// Network namespaces that an earlier run of a test made and could not remove (the run was killed)
// carry that run's process id in their names. Before a test makes its own, it removes those of
// its kind whose process is gone, so killed runs do not pile namespaces up on the machine. A
// namespace of a run that is still going is never touched.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace talvora_test {

// Removes every namespace named `prefix` + <process id> + anything, whose process has ended;
// also the per-namespace configuration folder /etc/netns/<name> that "ip netns exec" reads.
inline void RemoveNamespacesOfEndedRuns(std::string_view prefix) {
    namespace fs = std::filesystem;
    std::error_code error;
    std::vector<std::string> stale;
    for (const auto& entry : fs::directory_iterator("/run/netns", error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool plain = true;
        for (const char c : name) plain &= std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        if (!plain) continue;
        size_t end = prefix.size();
        while (end < name.size() && std::isdigit(static_cast<unsigned char>(name[end]))) ++end;
        if (end == prefix.size() || end - prefix.size() > 9) continue;
        struct stat alive {};
        if (::stat(("/proc/" + name.substr(prefix.size(), end - prefix.size())).c_str(), &alive) == 0) continue;
        stale.push_back(name);
    }
    for (const std::string& name : stale) {
        // Only letters, digits, '-', '_' and '.' reach the command (checked above).
        const std::string command = "ip netns del '" + name + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) continue;
        fs::remove_all(fs::path("/etc/netns") / name, error);
    }
}

}  // namespace talvora_test
