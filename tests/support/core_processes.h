#pragma once
// Finding the core processes a test started, through /proc (plain C++, Linux).
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace test_support {

inline std::string ProcFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Running, as opposed to gone or dead and waiting to be reaped.
inline bool ProcessRunning(pid_t pid) {
    const std::string text = ProcFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

// Running processes named "xray" whose environment holds the entry `marker` ("NAME=value"), such
// as the cores of one test run, told apart by a variable only that run sets.
inline std::vector<pid_t> CoresOfThisRun(const std::string& marker) {
    std::vector<pid_t> out;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = pid_t(std::stol(name));
        if (ProcFile(entry.path() / "comm") != "xray\n" || !ProcessRunning(pid)) continue;
        const std::string environment = '\0' + ProcFile(entry.path() / "environ");
        if (environment.find('\0' + marker + '\0') != std::string::npos) out.push_back(pid);
    }
    return out;
}

}  // namespace test_support
