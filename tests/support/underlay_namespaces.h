#pragma once
// Two network namespaces of a test's own (never the host's), joined as a machine is joined to the
// network it sits in: a "client" whose one link, "uplink" (kClientUnderlay/24), carries its default
// route to a "server" namespace at the link's far end, "downlink" (kServerUnderlay/24), whose
// loopback holds the public-looking addresses the test serves from. The names carry a kind and this
// process's id; what killed runs of the same kind left is removed first, and both namespaces (with
// the client's resolver folder) go with the object.
#include "tests/support/netns_sweep.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace talvora_test {

// What a shell command prints, its errors included.
inline std::string CommandOutput(const std::string& command) {
    std::string text;
    if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
        ::pclose(pipe);
    }
    return text;
}

class UnderlayNamespaces {
public:
    static constexpr const char* kClientUnderlay = "10.20.0.1";
    static constexpr const char* kServerUnderlay = "10.20.0.2";

    // `kind` starts the names (e.g. "vpn-"); `serverAddresses` go on the server's loopback.
    UnderlayNamespaces(const std::string& kind, const std::vector<std::string>& serverAddresses)
        : client_(kind + std::to_string(::getpid()) + "-c"), server_(kind + std::to_string(::getpid()) + "-s") {
        RemoveNamespacesOfEndedRuns(kind);
        const std::string C = "ip -n " + client_ + " ", S = "ip -n " + server_ + " ";
        std::vector<std::string> steps = {
            "ip netns add " + client_,
            "ip netns add " + server_,
            C + "link add uplink type veth peer name downlink netns " + server_,
            C + "link set lo up",
            C + "addr add " + kClientUnderlay + "/24 dev uplink",
            C + "link set uplink up",
            C + "route add default via " + kServerUnderlay + " dev uplink",
            S + "link set lo up",
            S + "addr add " + kServerUnderlay + "/24 dev downlink",
            S + "link set downlink up",
        };
        for (const std::string& address : serverAddresses) steps.push_back(S + "addr add " + address + "/32 dev lo");
        Run(steps);
    }
    ~UnderlayNamespaces() {
        Quiet("ip netns del " + client_);
        Quiet("ip netns del " + server_);
        std::error_code ignored;
        std::filesystem::remove_all("/etc/netns/" + client_, ignored);
    }
    UnderlayNamespaces(const UnderlayNamespaces&) = delete;
    UnderlayNamespaces& operator=(const UnderlayNamespaces&) = delete;

    // Runs further set-up commands in order. At the first that fails (or after an earlier failure)
    // nothing more runs, and error() names the failing command.
    bool Run(const std::vector<std::string>& steps) {
        for (const std::string& step : steps) {
            if (!error_.empty()) return false;
            if (!Quiet(step)) {
                error_ = "cannot build the test network: " + step;
                return false;
            }
            created_ = true;
        }
        return error_.empty();
    }
    // Programs started in the client with "ip netns exec" resolve names through `nameserver`.
    void UseNameserver(const std::string& nameserver) const {
        std::error_code ignored;
        std::filesystem::create_directories("/etc/netns/" + client_, ignored);
        std::ofstream("/etc/netns/" + client_ + "/resolv.conf") << "nameserver " << nameserver << "\n";
    }

    // Nothing could be made at all (a machine without namespaces): callers skip.
    bool cannotCreate() const { return !created_; }
    const std::string& error() const { return error_; }
    const std::string& client() const { return client_; }
    const std::string& server() const { return server_; }

private:
    static bool Quiet(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::string client_, server_, error_;
    bool created_ = false;
};

}  // namespace talvora_test
