#pragma once
// The full-tunnel session. tun2socks creates and serves the tunnel adapter and hands every
// connection to the core's password-protected SOCKS inbound on 127.0.0.1; the core sends it on
// through the proxy server with its own sockets bound to the physical (underlay) interface.
// Traffic protection blocks everything else before the first packet can leak, keeps blocking
// while a monitor thread rebuilds a broken path, and stays in force after the process ends until
// the user explicitly stops the VPN.
#include "native/native.h"
#include "native/protected_runtime.h"
#include "protection/packet_path_probe.h"
#include "protection/traffic_protection.h"
#include "session/session_engines.h"
#include "session/vpn_network.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

class VpnService final : public VpnEngine {
public:
    // How long Start waits for the first build attempt.
    static constexpr std::chrono::milliseconds kStartWait{40000};

    explicit VpnService(std::chrono::milliseconds start_wait = kStartWait);
    ~VpnService() override;
    VpnService(const VpnService&) = delete;
    VpnService& operator=(const VpnService&) = delete;

    // True once the protected path forwards traffic. A first build that fails leaves the monitor
    // rebuilding (traffic blocked) until a build succeeds or Stop runs. A first build still
    // running when the wait ends is called off and undone: the caller was told it failed.
    bool Start(const std::string& config) override;
    // Stops the session, removes traffic protection and forgets the endpoint cache.
    void Stop() override;
    // Stops the session; traffic protection and the endpoint cache stay.
    void Shutdown() override;
    bool IsRunning() override;
    bool IsProtecting() override;
    void GetTrafficStats(int64_t& up, int64_t& down) override;
    void LearnProtection() override;

    // For diagnostics and tests: process ids of the running core and tun2socks (0 when none), and
    // the private runtime's directory (empty when none).
    std::uint32_t CoreProcessId() const;
    std::uint32_t Tun2socksProcessId() const;
    std::wstring RuntimeDirectory() const;

    // The byte totals of the core's statistics output: the sums of the non-negative integer
    // "inbound>>>...>>>traffic>>>uplink" and "...>>>downlink" counters (an addition that would
    // overflow is skipped). False when the output is not an object with an array "stat".
    static bool SumTrafficStats(const std::string& output, int64_t& up, int64_t& down);

private:
    bool StartWorkers();
    void StopWorkers();
    void StopSession(bool release);
    void RunVpn();
    // One build attempt and, when it succeeds, the health watch until the path is lost.
    void BuildAndWatch();
    // Hands the end of a build attempt to a waiting Start.
    void FinishBuild(bool built);
    void UpdateTrafficStats();
    std::string ResolveEndpoint(const std::string& host);
    bool CoreRunning() const;
    bool Tun2socksRunning() const;

    const std::chrono::milliseconds start_wait_;
    std::atomic<bool> run_requested_{false};
    // Whether filters are in force is known to this process (asked, installed or released);
    // used on the caller's thread only.
    bool protection_known_ = false;
    std::atomic<bool> forwarding_{false};
    std::thread monitor_;
    std::mutex start_mutex_;
    std::condition_variable start_signal_;
    bool start_finished_ = false;
    std::unique_ptr<native::ProcessHandle> core_;
    std::unique_ptr<native::ProcessHandle> tun2socks_;
    std::wstring core_path_;
    std::wstring tun2socks_path_;
    std::wstring core_config_path_;
    std::wstring tun2socks_config_path_;
    std::string prepared_config_;
    // Folded host name -> IPv4 text; survives restarts of the session, emptied by Stop.
    std::map<std::string, std::string> endpoint_cache_;
    std::string socks_user_;
    std::string socks_password_;
    std::string underlay_alias_;
    InterfaceLuid underlay_luid_{};
    std::uint16_t socks_port_ = 0;
    TrafficProtection protection_;
    std::unique_ptr<native::ProtectedRuntime> runtime_;
    std::unique_ptr<PacketPathProbe> probe_;
    std::vector<vpn::RouteRow> capture_routes_;
    std::mutex stats_mutex_;
    int64_t uplink_total_ = 0;
    int64_t downlink_total_ = 0;

    // The endpoint cache as Start's preparation grows it; adopted only when the start goes ahead.
    std::map<std::string, std::string> working_cache_;
    // Guards the process handles and the runtime between their owner thread and diagnostics.
    mutable std::mutex handles_mutex_;
};

}  // namespace nimbrel
