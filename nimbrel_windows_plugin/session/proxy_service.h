#pragma once
// The proxy-only session: runs the core as a local proxy and points the user's per-connection
// proxy (WinINet) at its SOCKS inbound, without adapter, routes or filters. A worker thread
// starts the core from a private copy of the prepared configuration, proves the SOCKS listener,
// sets the system proxy, then watches the core and samples its traffic counters until it is
// stopped or the core exits. Only Stop puts the user's proxy settings back.
#include "native/native.h"
#include "session/api_client.h"
#include "session/session_engines.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace nimbrel {

class ProxyService final : public ProxyEngine {
public:
    static constexpr const char* kDefaultApiAddress = "127.0.0.1:10085";

    // How long Start waits for the worker to hand over.
    static constexpr std::chrono::milliseconds kStartWait{10000};

    explicit ProxyService(std::chrono::milliseconds start_wait = kStartWait);
    ~ProxyService() override;
    ProxyService(const ProxyService&) = delete;
    ProxyService& operator=(const ProxyService&) = delete;

    // What the rest of the plugin uses.
    bool Start(const std::string& config) override;
    void Stop() override;
    bool IsRunning() override;
    void GetTrafficStats(int64_t& up, int64_t& down) override;
    std::string GetCoreVersion() override;

    bool ValidateConfig(const std::string& config);
    // No delay is measured by this engine: -1.
    int32_t GetServerDelay(const std::string& config, const std::string& url);
    int32_t MeasureDelayStateless(const std::string& config, const std::string& url);

    std::optional<std::wstring> FindXrayExecutable();
    // The core's folder when it holds a regular "geoip.dat"; throws std::filesystem::filesystem_error
    // ("status") when the file's status cannot be read for another reason than absence.
    std::optional<std::wstring> FindXrayAssets(const std::wstring& core_path);
    // A TCP port on 127.0.0.1 that the system just gave out; 0 on failure.
    static uint16_t FindFreePort();
    // True when a TCP socket can be bound to 127.0.0.1:port right now.
    static bool IsPortFree(uint16_t port);
    bool WriteConfigToFile(const std::string& text, std::wstring& path);
    bool ReplacePortsInConfigFile(const std::wstring& path);
    void CleanupTempFiles();
    bool SetSystemProxy(const std::string& host, uint16_t port);
    bool ClearSystemProxy();
    bool StartXrayProcess(const std::wstring& config_path);
    void StopXrayProcess();

    // Statistics (the core's API client).
    bool InitializeApiClient();
    void UpdateTrafficStats();
    // The API address ("host:port") of a configuration file's "api" section, when it has one.
    static std::optional<std::string> DetectApiAddressInConfig(const std::wstring& path);
    // The three-part version in the core's "version" output, or "Unknown".
    static std::string CoreVersionFromOutput(const std::string& output);

    // Read by the API client.
    std::wstring CoreExecutablePath() const { return core_path_; }
    std::string ApiAddress() const { return api_address_; }
    // Process id of the running core, 0 when none; for diagnostics and tests.
    uint32_t CoreProcessId() const;

private:
    void RunV2ray();
    void FinishStart(bool ready);
    bool RestoreSystemProxy();
    void RestoreProxyOfEarlierRun();
    bool CoreRunning() const;

    const std::chrono::milliseconds start_wait_;
    std::atomic<bool> run_requested_{false};
    std::atomic<bool> ready_{false};
    std::mutex start_mutex_;
    std::condition_variable start_signal_;
    bool start_finished_ = false;
    bool proxy_saved_ = false;
    uint32_t saved_flags_ = 0;
    std::wstring saved_proxy_server_;
    std::wstring saved_bypass_;
    std::wstring saved_auto_config_url_;
    std::thread worker_;
    std::string prepared_config_;
    std::mutex stats_mutex_;
    int64_t uplink_total_ = 0;
    int64_t downlink_total_ = 0;
    mutable std::mutex core_mutex_;  // the core handle, between the worker and diagnostics readers
    std::unique_ptr<native::ProcessHandle> core_;
    std::unique_ptr<ApiClient> api_client_;
    std::wstring private_config_path_;
    std::wstring core_path_;
    std::string api_address_ = kDefaultApiAddress;
    std::wstring proxy_server_text_;
    std::wstring bypass_text_;
};

}  // namespace nimbrel
