/*
 * Builds the PowerShell call that ends leftover "xray" listeners and leaves running it to the
 * caller. The other two functions give fixed answers, nothing ended and nothing listening, so a
 * caller that gets no program has nothing to wait for.
 */
#include "win_vpn/os/free_ports.h"

#include "win_vpn/os/system_folder.h"

namespace talvora::os {

std::optional<ProgramCall> freePortsProgram(const std::vector<std::uint16_t>& ports) {
    const std::string system = systemFolder();
    // An empty port list would leave -LocalPort without a value.
    if (system.empty() || ports.empty()) return std::nullopt;
    std::string list;
    for (std::uint16_t port : ports) {
        // Ports 29808 and 29809 become "29808,29809", with no leading comma.
        if (!list.empty()) list += ',';
        list += std::to_string(port);
    }
    std::string script = "Get-NetTCPConnection -LocalPort " + list +
                         " -State Listen -ErrorAction SilentlyContinue | "
                         "ForEach-Object { $p = Get-Process -Id $_.OwningProcess -ErrorAction SilentlyContinue; "
                         "if ($p -and $p.ProcessName -eq 'xray') { $p.Kill() } }";
    // The system's own PowerShell by full path, never one a search path finds first.
    return ProgramCall{system + "\\WindowsPowerShell\\v1.0\\powershell.exe",
                       {"-NoProfile", "-NonInteractive", "-Command", std::move(script)}};
}

std::vector<long> endXrayListeners(const std::vector<std::uint16_t>&) { return {}; }

bool stillListening(const std::vector<long>&, const std::vector<std::uint16_t>&) { return false; }

}  // namespace talvora::os
