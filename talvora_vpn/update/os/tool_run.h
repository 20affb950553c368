#pragma once
// Runs an outside checking program off Windows (osslsigncode, peres): no shell, no PATH search,
// its output read whole up to a bound, and the program ended when it takes longer than its limit.
#include <chrono>
#include <string>
#include <vector>

namespace tool_run {

struct Run {
    int exitCode = -1;
    std::string output;  // standard output, and the errors too when asked for
    std::string error;   // it could not start, took too long or ended by a signal
};

Run run(const std::vector<std::string>& argv, std::chrono::milliseconds limit, bool withErrors = true);

}  // namespace tool_run
