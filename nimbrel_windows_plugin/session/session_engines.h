#pragma once
// What the session manager needs of its two engines. The proxy-only engine (ProxyService) and
// the full-tunnel engine (VpnService) implement these; the manager owns one of each for the
// life of the process.
#include <cstdint>
#include <memory>
#include <string>

namespace nimbrel {

class ProxyEngine {
public:
    virtual ~ProxyEngine() = default;
    virtual bool Start(const std::string& config) = 0;
    virtual void Stop() = 0;
    virtual bool IsRunning() = 0;
    virtual void GetTrafficStats(int64_t& up, int64_t& down) = 0;
    virtual std::string GetCoreVersion() = 0;
};

class VpnEngine {
public:
    virtual ~VpnEngine() = default;
    virtual bool Start(const std::string& config) = 0;
    // Stops the session and releases traffic protection.
    virtual void Stop() = 0;
    // Stops the session but leaves traffic protection in force (plugin teardown).
    virtual void Shutdown() = 0;
    virtual bool IsRunning() = 0;
    virtual bool IsProtecting() = 0;
    virtual void GetTrafficStats(int64_t& up, int64_t& down) = 0;
    // When no session of this process has told yet, asks the filtering engine whether filters
    // of an earlier run (a process that died) are in force; IsProtecting answers from it after.
    virtual void LearnProtection() = 0;
};

// The engines of this build; either may be absent, and the manager then reports that mode as
// never running.
std::unique_ptr<ProxyEngine> MakeProxyService();
std::unique_ptr<VpnEngine> MakeVpnService();

}  // namespace nimbrel
