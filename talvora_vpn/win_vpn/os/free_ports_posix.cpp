// Linux has no Get-NetTCPConnection: listening sockets are read from /proc/net/tcp{,6} and
// matched to their owners through /proc/<pid>/fd.
#include "win_vpn/os/free_ports.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/types.h>
#include <unistd.h>

namespace talvora::os {

namespace {

// Inodes of sockets listening on one of `ports` (any local address).
std::set<unsigned long long> listeningInodes(const std::vector<std::uint16_t>& ports) {
    std::set<unsigned long long> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Extraction skips runs of spaces, so padded columns need no care; a line with fewer
            // than ten fields is passed over.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                  inode))
                continue;
            if (state != "0A") continue;  // LISTEN
            // The address is hex with the port after the last colon: "0100007F:1F90" gives 1F90,
            // port 8080. The same split serves the longer tcp6 addresses.
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            char* end = nullptr;
            const unsigned long port = std::strtoul(local.c_str() + colon + 1, &end, 16);
            // An end still at the start means no digits were read; anything but the terminator
            // there means trailing characters.
            if (end == local.c_str() + colon + 1 || *end != '\0') continue;
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
            const unsigned long long number = std::strtoull(inode.c_str(), &end, 10);
            if (*end == '\0' && number != 0) inodes.insert(number);
        }
    }
    return inodes;
}

// getline drops the newline that ends comm. A process that has gone meanwhile gives an empty name,
// which never equals "xray".
std::string commOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Processes we may see that hold one of `inodes` open.
std::vector<long> owners(const std::set<unsigned long long>& inodes) {
    std::vector<long> out;
    // With nothing listening, the walk through every process's descriptors is skipped.
    if (inodes.empty()) return out;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const fs::directory_entry& process : fs::directory_iterator("/proc", ec)) {
        const std::string name = process.path().filename().string();
        char* end = nullptr;
        const long pid = std::strtol(name.c_str(), &end, 10);
        // Only all-digit names are processes; for "self" or "net" the parse stops at a letter and
        // the entry is skipped.
        if (name.empty() || *end != '\0') continue;
        std::error_code fd_error;
        // With the error code passed, a descriptor folder that may not be opened, such as another
        // user's, yields an empty loop instead of an exception.
        for (const fs::directory_entry& fd : fs::directory_iterator(process.path() / "fd", fd_error)) {
            char target[64];
            const ssize_t n = ::readlink(fd.path().c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            // readlink writes no terminator, so the length has to come from n.
            const std::string link(target, static_cast<std::size_t>(n));
            static const std::string prefix = "socket:[";
            if (link.rfind(prefix, 0) != 0 || link.back() != ']') continue;
            // For "socket:[48213]" the parse starts after the bracket, gives 48213 and must stop
            // exactly at the closing one.
            const unsigned long long inode = std::strtoull(link.c_str() + prefix.size(), &end, 10);
            if (*end == ']' && inodes.count(inode) != 0) {
                out.push_back(pid);
                // One matching descriptor is enough, and stopping here lists each process once,
                // even when it holds both ports.
                break;
            }
        }
    }
    return out;
}

}  // namespace

std::optional<ProgramCall> freePortsProgram(const std::vector<std::uint16_t>&) { return std::nullopt; }

std::vector<long> endXrayListeners(const std::vector<std::uint16_t>& ports) {
    std::vector<long> ended;
    for (long pid : owners(listeningInodes(ports))) {
        if (commOf(pid) != "xray") continue;
        // Only a signal that was delivered counts as ended, so the caller doesn't wait for a
        // process it could not kill.
        if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ended.push_back(pid);
    }
    return ended;
}

bool stillListening(const std::vector<long>& processes, const std::vector<std::uint16_t>& ports) {
    // Scans /proc afresh on each call, so it can be polled. Matching by process id keeps a
    // listener that was not in the list from prolonging the wait.
    for (long pid : owners(listeningInodes(ports)))
        if (std::find(processes.begin(), processes.end(), pid) != processes.end()) return true;
    return false;
}

}  // namespace talvora::os
