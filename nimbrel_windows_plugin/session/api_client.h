#pragma once
// The core's own command-line client of its statistics API: runs the stats query against the API
// address of the proxy-only session and turns the printed counters into named values.
#include <cstdint>
#include <map>
#include <string>

namespace nimbrel {

class ProxyService;

using Counters = std::map<std::string, int64_t>;

class ApiClient {
public:
    // `engine` supplies the core executable and the API address; it outlives the client.
    explicit ApiClient(const ProxyService* engine) : engine_(engine) {}

    // Runs "api statsquery -server=<address>" (3000 ms, output captured); true when it exited
    // with code 0 in time, `output` then holds what it printed.
    bool RunXrayApiCommand(std::string& output) const;
    // The counters of one query; false when the query failed.
    bool GetStats(Counters& counters) const;

    // The line reader over the query's output: every counter found (see the .cpp).
    static Counters ReadStats(const std::string& output);

private:
    const ProxyService* engine_;
};

}  // namespace nimbrel
