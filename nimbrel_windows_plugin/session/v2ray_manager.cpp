#include "session/v2ray_manager.h"

#include "frame/diagnostics_log.h"
#include "frame/process_end.h"
#include "xray_config/xray_config.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

namespace nimbrel {
namespace {
constexpr const char* kCategory = "runtime";
}

V2rayManager& V2rayManager::GetInstance() {
    static V2rayManager manager;
    return manager;
}

// Proxy engine first, then the VPN engine (members are initialised in declaration order).
// The log is created before the process-wide manager is complete, so it is destroyed after it
// at exit: the engines still write to it while the manager stops them.
V2rayManager::V2rayManager()
    : proxy_((static_cast<void>(DiagnosticsLog::Instance()), MakeProxyService())), vpn_(MakeVpnService()) {}

V2rayManager::V2rayManager(std::unique_ptr<ProxyEngine> proxy, std::unique_ptr<VpnEngine> vpn)
    : proxy_(std::move(proxy)), vpn_(std::move(vpn)) {}

V2rayManager::~V2rayManager() {
    // The host's teardown (the plugin's destruction) shuts every session down on the UI thread.
    // A session still marked here was never shut down that way, and for the process-wide manager
    // this is the library's own teardown: on Windows under the loader lock, where joining a
    // thread or taking a lock can hang the exit. Say so, then stop it all the same, unless the
    // process is ending: its other threads were ended wherever they stood, so stopping could wait
    // on a lock that nobody will release. The engines are then left to the system as a killed
    // process leaves them: the cores end with their job, and the user's proxy settings, kept on
    // disk, are put back at the library's next load.
    constexpr std::string_view kLeftRunning = "[Nimbrel] Warning: session manager destroyed with a session still running\n";
    if (process_end::Ending()) {
        if (running_.exchange(false)) process_end::WriteError(kLeftRunning);
        static_cast<void>(proxy_.release());
        static_cast<void>(vpn_.release());
        return;
    }
    if (running_.exchange(false)) std::fwrite(kLeftRunning.data(), 1, kLeftRunning.size(), stderr);
    if (proxy_) proxy_->Stop();
    if (vpn_) vpn_->Shutdown();
    vpn_.reset();
    proxy_.reset();
}

bool V2rayManager::Start(const std::string& config, bool proxy_only) {
    // A proxy-only session on either side of the switch is stopped here; a VPN session that
    // follows a VPN session is handed over inside the VPN engine.
    if (running_.load() && (proxy_only || proxy_only_.load())) {
        running_.exchange(false);
        if (proxy_only_.load()) {
            if (proxy_) proxy_->Stop();
        } else if (vpn_) {
            vpn_->Stop();
        }
    }
    auto& log = DiagnosticsLog::Instance();
    try {
        log.Reset();
        log.Append(kCategory, proxy_only ? "Starting Windows proxy-only session" : "Starting Windows VPN session");

        if (!xray_config::Parse(config).is_object()) {
            std::cerr << "Invalid Xray configuration JSON" << std::endl;
            log.Append(kCategory, "Invalid Xray configuration JSON");
            return false;
        }
        // Filters in force (an earlier run's, learned now, or this process's guarded idle) would
        // block everything the proxy-only session carries: they go first, or the start is refused.
        if (proxy_only && vpn_) {
            vpn_->LearnProtection();
            if (vpn_->IsProtecting()) {
                log.Append(kCategory, "Removing the traffic protection of an earlier VPN session");
                vpn_->Stop();
                if (vpn_->IsProtecting()) {
                    log.Append(kCategory, "Traffic protection could not be removed; proxy-only session not started");
                    return false;
                }
            }
        }
        proxy_only_.exchange(proxy_only);
        if (proxy_only) {
            if (!proxy_) return false;
            running_.exchange(true);
            return proxy_->Start(config);
        }
        std::cerr << "Starting VPN mode with Tun2Socks..." << std::endl;
        if (!vpn_) return false;
        running_.exchange(true);
        return vpn_->Start(config);
    } catch (...) {
        log.Append(kCategory, "Native configuration or startup rejected");
        return false;
    }
}

void V2rayManager::Stop() {
    running_.exchange(false);
    if (proxy_only_.load()) {
        if (proxy_) proxy_->Stop();
    } else if (vpn_) {
        vpn_->Stop();
    }
}

void V2rayManager::Shutdown() {
    running_.exchange(false);
    if (proxy_) proxy_->Stop();
    if (vpn_) vpn_->Shutdown();
}

bool V2rayManager::IsRunning() {
    if (!running_.load()) return false;
    if (proxy_only_.load()) return proxy_ && proxy_->IsRunning();
    return vpn_ && vpn_->IsRunning();
}

bool V2rayManager::IsProtecting() {
    if (proxy_only_.load()) return false;
    return vpn_ && vpn_->IsProtecting();
}

bool V2rayManager::InspectProtection() {
    if (vpn_) vpn_->LearnProtection();
    return IsProtecting();
}

void V2rayManager::GetTrafficStats(int64_t& up, int64_t& down) {
    up = 0;
    down = 0;
    if (proxy_only_.load()) {
        if (proxy_) proxy_->GetTrafficStats(up, down);
    } else if (vpn_) {
        vpn_->GetTrafficStats(up, down);
    }
}

std::string V2rayManager::GetCoreVersion() { return proxy_ ? proxy_->GetCoreVersion() : "Unknown"; }

std::string V2rayManager::GetProviderDebugSnapshot() { return DiagnosticsLog::Instance().Snapshot(); }

int32_t V2rayManager::GetServerDelay(const std::string&, const std::string&) {
    // Stateless measurements are not offered by the proxy engine either.
    return -1;
}

int32_t V2rayManager::GetConnectedServerDelay(const std::string&) { return -1; }

std::future<int32_t> V2rayManager::GetServerDelayAsync(const std::string& config, const std::string& url) {
    return std::async(std::launch::async, [this, config, url] { return GetServerDelay(config, url); });
}

bool V2rayManager::ValidateConfig(const std::string& config) { return xray_config::Parse(config).is_object(); }

std::string V2rayManager::ModifyConfigForWindows(const std::string& config) { return config; }

void V2rayManager::RunV2ray() {
    std::cerr << "VPN functionality is currently disabled. Printing to console only." << std::endl;
    while (running_.load()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace nimbrel
