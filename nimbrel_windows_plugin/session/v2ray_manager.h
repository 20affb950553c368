#pragma once
// The one entry point through which the plugin runs the core: owns the proxy-only and the
// full-tunnel engine, remembers which is current, validates a caller's configuration before
// either sees it and routes every query to the current engine.
#include "session/session_engines.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>

namespace nimbrel {

class V2rayManager {
public:
    // The process-wide manager with this build's engines, created on first use.
    static V2rayManager& GetInstance();

    // A manager over the given engines (either may be null).
    V2rayManager(std::unique_ptr<ProxyEngine> proxy, std::unique_ptr<VpnEngine> vpn);
    ~V2rayManager();
    V2rayManager(const V2rayManager&) = delete;
    V2rayManager& operator=(const V2rayManager&) = delete;

    bool Start(const std::string& config, bool proxy_only);
    void Stop();
    // Stops every session whatever the mode; a full tunnel keeps its traffic protection.
    void Shutdown();
    bool IsRunning();
    bool IsProtecting();
    // IsProtecting, after learning whether filters of an earlier run (a process that died) are in
    // force when no session of this process has told yet. Called from the caller's thread.
    bool InspectProtection();
    void GetTrafficStats(int64_t& up, int64_t& down);
    std::string GetCoreVersion();
    std::string GetProviderDebugSnapshot();

    // No delay is measured in this build: these answer -1 (no measurement).
    int32_t GetServerDelay(const std::string& config, const std::string& url);
    int32_t GetConnectedServerDelay(const std::string& url);
    std::future<int32_t> GetServerDelayAsync(const std::string& config, const std::string& url);

    bool ValidateConfig(const std::string& config);
    std::string ModifyConfigForWindows(const std::string& config);
    // Console placeholder kept for the console build; nothing calls it.
    void RunV2ray();

private:
    V2rayManager();

    std::atomic<bool> running_{false};
    std::atomic<bool> proxy_only_{false};
    std::unique_ptr<ProxyEngine> proxy_;
    std::unique_ptr<VpnEngine> vpn_;
};

}  // namespace nimbrel
