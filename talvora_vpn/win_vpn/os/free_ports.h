// Freeing the core's local ports from a core left running by an earlier session: every process
// named "xray" that listens on one of the ports is ended; processes of any other name are left
// alone. Windows does it with a system program (PowerShell's Get-NetTCPConnection); elsewhere the
// app finds and ends the listeners itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvora::os {

// A program to run, by full path, with its arguments (UTF-8).
struct ProgramCall {
    std::string program;
    std::vector<std::string> arguments;
};

// The system program that ends the "xray" listeners on `ports`; none where endXrayListeners does
// the work.
std::optional<ProgramCall> freePortsProgram(const std::vector<std::uint16_t>& ports);

// Ends the "xray" processes listening on one of `ports`; the ids of those it ended. (Windows:
// none, the program above does it.)
std::vector<long> endXrayListeners(const std::vector<std::uint16_t>& ports);

// Whether one of `processes` still listens on one of `ports`.
bool stillListening(const std::vector<long>& processes, const std::vector<std::uint16_t>& ports);

}  // namespace talvora::os
