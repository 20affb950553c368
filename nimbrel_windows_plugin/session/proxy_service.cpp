#include "session/proxy_service.h"

#include "frame/diagnostics_log.h"
#include "session/saved_proxy.h"
#include "session/wininet_options.h"
#include "xray_config/xray_config.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>

namespace nimbrel {

namespace {

using namespace std::chrono_literals;

constexpr const char* kCategory = "runtime";
constexpr int kReadinessAttempts = 50;
constexpr auto kReadinessInterval = 100ms;
constexpr auto kMonitorInterval = 500ms;
constexpr std::uint32_t kVersionTimeoutMs = 3000;

// Local names, loopback and the private IPv4 ranges go around the proxy.
constexpr const wchar_t* kBypassList =
    L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    L"172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

// The user name and password of the SOCKS inbound on `port`, when it asks for them.
void SocksCredentials(const std::string& config, uint16_t port, std::string& user, std::string& password) {
    user.clear();
    password.clear();
    const auto document = xray_config::Parse(config);
    if (!document.is_object()) return;
    const auto inbounds = document.find("inbounds");
    if (inbounds == document.end() || !inbounds->is_array()) return;
    for (const auto& inbound : *inbounds) {
        if (xray_config::Port(inbound) != port) continue;
        const auto settings = inbound.find("settings");
        if (settings == inbound.end() || !settings->is_object()) return;
        const auto auth = settings->find("auth");
        const auto accounts = settings->find("accounts");
        if (auth == settings->end() || *auth != "password" || accounts == settings->end() || !accounts->is_array() ||
            accounts->empty()) {
            return;
        }
        const auto& first = accounts->front();
        if (!first.is_object()) return;
        const auto name = first.find("user");
        const auto pass = first.find("pass");
        if (name == first.end() || pass == first.end() || !name->is_string() || !pass->is_string()) return;
        user = name->get<std::string>();
        password = pass->get<std::string>();
        return;
    }
}

// The white space of the patterns' \s (the classic locale's).
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    return i;
}

std::size_t SkipDigits(std::string_view text, std::size_t i) {
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i;
}

// The patterns below are matched by hand rather than with std::regex: its backtracking recurses
// once per character, and a long run inside a caller's file would exhaust the stack. Each
// function gives the first match exactly as the pattern in its comment would.

// "<key>"\s*:\s*  -> index after the colon's white space, for the occurrence at `at`.
std::optional<std::size_t> AfterColon(std::string_view text, std::size_t at, std::size_t key_size) {
    std::size_t i = SkipSpace(text, at + key_size);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    return SkipSpace(text, i + 1);
}

// "<key>"\s*:\s*"([^"]+)"
std::optional<std::string> QuotedMember(std::string_view text, std::string_view key) {
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        const auto i = AfterColon(text, at, key.size());
        if (!i || *i >= text.size() || text[*i] != '"') continue;
        const auto close = text.find('"', *i + 1);
        if (close == std::string_view::npos || close == *i + 1) continue;
        return std::string(text.substr(*i + 1, close - *i - 1));
    }
    return std::nullopt;
}

// "port"\s*:\s*(\d+)
std::optional<std::string> PortMember(std::string_view text) {
    constexpr std::string_view key = "\"port\"";
    for (auto at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        const auto i = AfterColon(text, at, key.size());
        if (!i) continue;
        const auto end = SkipDigits(text, *i);
        if (end == *i) continue;
        return std::string(text.substr(*i, end - *i));
    }
    return std::nullopt;
}

// "api"\s*:\s*\{([\s\S]*?)\}  ignoring case
std::optional<std::string_view> ApiSection(std::string_view text) {
    std::string folded(text);
    for (auto& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    constexpr std::string_view key = "\"api\"";
    for (auto at = folded.find(key); at != std::string::npos; at = folded.find(key, at + 1)) {
        const auto i = AfterColon(text, at, key.size());
        if (!i || *i >= text.size() || text[*i] != '{') continue;
        const auto close = text.find('}', *i + 1);
        if (close == std::string_view::npos) continue;
        return text.substr(*i + 1, close - *i - 1);
    }
    return std::nullopt;
}

}  // namespace

ProxyService::ProxyService(std::chrono::milliseconds start_wait) : start_wait_(start_wait) {
    if (auto core = FindXrayExecutable()) core_path_ = *core;
    RestoreProxyOfEarlierRun();
}

// A proxy-only session of an earlier run that ended without its Stop (killed, crashed) left the
// user's proxy on its dead core and its record on disk. The user's values go back, unless the
// proxy no longer is the one that session set: then someone else has set it since, and it stays.
// A record whose restore cannot be done now is kept for the next load.
void ProxyService::RestoreProxyOfEarlierRun() {
    const auto record = saved_proxy::Read();
    if (!record) return;
    wininet::ConnectionOptions current;
    if (!wininet::QueryDefaultConnection(current)) return;
    if (saved_proxy::IsOurs(current, record->ours)) {
        if (!wininet::SetDefaultConnection(record->previous, true)) return;
        wininet::NotifySettingsChanged();
        DiagnosticsLog::Instance().Append(kCategory, "Proxy settings of an earlier proxy-only session put back");
    } else {
        DiagnosticsLog::Instance().Append(kCategory,
                                          "Proxy settings were changed after an earlier proxy-only session; left as they are");
    }
    saved_proxy::Remove();
}

ProxyService::~ProxyService() {
    Stop();
    native::RemovePrivateConfig(private_config_path_);
    api_client_.reset();
}

bool ProxyService::Start(const std::string& config) {
    std::string prepared = config;
    if (!xray_config::PrepareProxy(prepared, IsPortFree, FindFreePort)) return false;
    auto core = FindXrayExecutable();
    if (!core) return false;
    Stop();

    core_path_ = *core;
    prepared_config_ = std::move(prepared);
    api_address_ = kDefaultApiAddress;
    const auto document = xray_config::Parse(prepared_config_);
    if (document.is_object()) {
        const auto api = document.find("api");
        if (api != document.end() && api->is_object()) {
            const auto listen = api->find("listen");
            if (listen != api->end() && listen->is_string()) api_address_ = listen->get<std::string>();
        }
    }

    ready_.exchange(false);
    run_requested_.exchange(true);
    {
        std::lock_guard lock(start_mutex_);
        start_finished_ = false;
    }
    try {
        worker_ = std::thread([this] { RunV2ray(); });
    } catch (...) {
        run_requested_.exchange(false);
        throw;
    }
    bool finished = false;
    {
        std::unique_lock lock(start_mutex_);
        finished = start_signal_.wait_for(lock, start_wait_, [this] { return start_finished_; });
    }
    if (finished) return ready_.load();
    // The caller hears that the start failed: a worker that is still on its way must not set the
    // proxy afterwards. Stop ends it and undoes whatever it did.
    DiagnosticsLog::Instance().Append(kCategory, "Proxy start did not finish in time; it is called off");
    Stop();
    return false;
}

void ProxyService::FinishStart(bool ready) {
    if (!ready) run_requested_.exchange(false);
    ready_.exchange(ready);
    std::lock_guard lock(start_mutex_);
    start_finished_ = true;
    start_signal_.notify_all();
}

// The worker finishes its own clean-up (core closed, private file gone) before it hands the
// result to Start, so a Start that has returned leaves nothing half-done behind it.
void ProxyService::RunV2ray() {
    try {
        if (!native::WritePrivateConfig(prepared_config_, private_config_path_) ||
            !StartXrayProcess(private_config_path_)) {
            run_requested_.exchange(false);
            ready_.exchange(false);
            StopXrayProcess();
            native::RemovePrivateConfig(private_config_path_);
            FinishStart(false);
            return;
        }

        const auto port = xray_config::SocksPort(prepared_config_);
        std::string user, password;
        if (port) SocksCredentials(prepared_config_, *port, user, password);

        bool proxied = false;
        for (int attempt = 0; attempt < kReadinessAttempts && run_requested_.load(); ++attempt) {
            if (!CoreRunning()) break;
            if (port && native::SocksReady(*port, user, password)) {
                proxied = SetSystemProxy("localhost", *port);
                break;
            }
            std::this_thread::sleep_for(kReadinessInterval);
        }
        if (!proxied) {
            run_requested_.exchange(false);
            ready_.exchange(false);
            StopXrayProcess();
            native::RemovePrivateConfig(private_config_path_);
            FinishStart(false);
            return;
        }

        InitializeApiClient();
        native::RemovePrivateConfig(private_config_path_);  // the core has read it
        FinishStart(true);

        while (run_requested_.load() && CoreRunning()) {
            UpdateTrafficStats();
            std::this_thread::sleep_for(kMonitorInterval);
        }
        ready_.exchange(false);
        run_requested_.exchange(false);
        DiagnosticsLog::Instance().Append(kCategory, "Proxy forwarding stopped");
        StopXrayProcess();
    } catch (...) {
        ready_.exchange(false);
        run_requested_.exchange(false);
        try {
            StopXrayProcess();
            native::RemovePrivateConfig(private_config_path_);
            DiagnosticsLog::Instance().Append(kCategory, "Native proxy operation failed");
        } catch (...) {
        }
        FinishStart(false);
    }
}

void ProxyService::Stop() {
    run_requested_.exchange(false);
    ready_.exchange(false);
    if (worker_.joinable()) worker_.join();
    RestoreSystemProxy();
    StopXrayProcess();
    native::RemovePrivateConfig(private_config_path_);
    std::lock_guard lock(stats_mutex_);
    uplink_total_ = 0;
    downlink_total_ = 0;
}

// The ready flag, and a core that is still alive: a core that died reads as not running at once,
// even while the monitor still waits on a stats query (which a dead core lets run into its
// timeout) before it notices.
bool ProxyService::IsRunning() { return ready_.load() && CoreRunning(); }

void ProxyService::GetTrafficStats(int64_t& up, int64_t& down) {
    std::lock_guard lock(stats_mutex_);
    up = uplink_total_;
    down = downlink_total_;
}

std::string ProxyService::GetCoreVersion() {
    const auto core = native::FindBundledFile(L"xray.exe");
    if (!core) return "Unknown";
    std::string output;
    if (!native::Command(*core, {L"version"}, output, kVersionTimeoutMs)) return "Unknown";
    return CoreVersionFromOutput(output);
}

// Xray\s+(\d+\.\d+\.\d+)
std::string ProxyService::CoreVersionFromOutput(const std::string& output) {
    const std::string_view text = output;
    for (auto at = text.find("Xray"); at != std::string_view::npos; at = text.find("Xray", at + 1)) {
        std::size_t i = at + 4;
        const std::size_t space = SkipSpace(text, i);
        if (space == i) continue;
        i = space;
        const std::size_t begin = i;
        bool matched = true;
        for (int part = 0; part < 3 && matched; ++part) {
            if (part > 0) {
                if (i >= text.size() || text[i] != '.') {
                    matched = false;
                    break;
                }
                ++i;
            }
            const std::size_t end = SkipDigits(text, i);
            matched = end > i;
            i = end;
        }
        if (matched) return std::string(text.substr(begin, i - begin));
    }
    return "Unknown";
}

bool ProxyService::ValidateConfig(const std::string& config) { return xray_config::Parse(config).is_object(); }

int32_t ProxyService::GetServerDelay(const std::string&, const std::string&) { return -1; }

int32_t ProxyService::MeasureDelayStateless(const std::string&, const std::string&) { return -1; }

std::optional<std::wstring> ProxyService::FindXrayExecutable() { return native::FindBundledFile(L"xray.exe"); }

std::optional<std::wstring> ProxyService::FindXrayAssets(const std::wstring& core_path) {
    const std::filesystem::path folder = std::filesystem::path(core_path).parent_path();
    // Throws "status" for any failure but absence.
    const auto status = std::filesystem::status(folder / "geoip.dat");
    if (!std::filesystem::is_regular_file(status)) return std::nullopt;
    return folder.wstring();
}

bool ProxyService::WriteConfigToFile(const std::string& text, std::wstring& path) {
    return native::WritePrivateConfig(text, path);
}

bool ProxyService::ReplacePortsInConfigFile(const std::wstring& path) {
    std::string text;
    {
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        if (!in) return false;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return false;
    }
    if (!xray_config::PrepareProxy(text, IsPortFree, FindFreePort)) return false;
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    return static_cast<bool>(out);
}

void ProxyService::CleanupTempFiles() { native::RemovePrivateConfig(private_config_path_); }

bool ProxyService::SetSystemProxy(const std::string& host, uint16_t port) {
    if (!proxy_saved_) {
        wininet::ConnectionOptions current;
        if (!wininet::QueryDefaultConnection(current)) return false;
        saved_flags_ = current.flags;
        saved_proxy_server_ = std::move(current.proxy_server);
        saved_bypass_ = std::move(current.proxy_bypass);
        saved_auto_config_url_ = std::move(current.auto_config_url);
        proxy_saved_ = true;
    }
    proxy_server_text_ = L"socks=" + native::Wide(host) + L":" + std::to_wstring(port);
    bypass_text_ = kBypassList;
    // On disk before the proxy changes: a session that never reaches its Stop still gives the
    // user's settings back at the next load.
    saved_proxy::Record record;
    record.previous.flags = saved_flags_;
    record.previous.proxy_server = saved_proxy_server_;
    record.previous.proxy_bypass = saved_bypass_;
    record.previous.auto_config_url = saved_auto_config_url_;
    record.ours = proxy_server_text_;
    if (!saved_proxy::Write(record)) {
        DiagnosticsLog::Instance().Append(kCategory, "Cannot keep the user's proxy settings on disk; proxy not changed");
        return false;
    }
    wininet::ConnectionOptions options;
    options.flags = wininet::kProxyTypeProxy;  // alone: no auto-detection, no configuration script
    options.proxy_server = proxy_server_text_;
    options.proxy_bypass = bypass_text_;
    if (!wininet::SetDefaultConnection(options, false)) return false;
    wininet::NotifySettingsChanged();
    return true;
}

bool ProxyService::ClearSystemProxy() { return RestoreSystemProxy(); }

bool ProxyService::RestoreSystemProxy() {
    if (!proxy_saved_) return true;
    // Only a proxy that is still ours is replaced: one someone else set meanwhile stays.
    wininet::ConnectionOptions current;
    if (!wininet::QueryDefaultConnection(current)) return false;  // kept for a later attempt
    if (saved_proxy::IsOurs(current, proxy_server_text_)) {
        wininet::ConnectionOptions options;
        options.flags = saved_flags_;
        options.proxy_server = saved_proxy_server_;
        options.proxy_bypass = saved_bypass_;
        options.auto_config_url = saved_auto_config_url_;
        if (!wininet::SetDefaultConnection(options, true)) return false;  // kept for a later attempt
        wininet::NotifySettingsChanged();
    } else {
        DiagnosticsLog::Instance().Append(kCategory, "Proxy settings were changed during the session; left as they are");
    }
    saved_proxy::Remove();
    proxy_saved_ = false;
    saved_flags_ = 0;
    saved_proxy_server_.clear();
    saved_bypass_.clear();
    saved_auto_config_url_.clear();
    proxy_server_text_.clear();
    bypass_text_.clear();
    return true;
}

bool ProxyService::StartXrayProcess(const std::wstring& config_path) {
    auto process = native::Launch(core_path_, {L"run", L"-config", config_path}, false);
    std::unique_ptr<native::ProcessHandle> previous;
    {
        std::lock_guard lock(core_mutex_);
        previous = std::move(core_);
        core_ = std::move(process);
    }
    previous.reset();  // closes the earlier core outside the lock
    std::lock_guard lock(core_mutex_);
    return core_ != nullptr;
}

void ProxyService::StopXrayProcess() {
    std::unique_ptr<native::ProcessHandle> core;
    {
        std::lock_guard lock(core_mutex_);
        core = std::move(core_);
    }
    if (core) core->Close();  // the job takes the core down
    api_client_.reset();
}

bool ProxyService::CoreRunning() const {
    std::lock_guard lock(core_mutex_);
    return core_ && core_->IsRunning();
}

uint32_t ProxyService::CoreProcessId() const {
    std::lock_guard lock(core_mutex_);
    return core_ ? core_->ProcessId() : 0;
}

bool ProxyService::InitializeApiClient() {
    if (!api_client_) api_client_ = std::make_unique<ApiClient>(this);
    return true;
}

void ProxyService::UpdateTrafficStats() {
    if (!api_client_) return;
    Counters counters;
    if (!api_client_->GetStats(counters)) return;
    // Wrapping sums: the totals are the core's, whatever it reports.
    uint64_t up = 0, down = 0;
    for (const auto& [name, value] : counters) {
        if (name.find("uplink") != std::string::npos) {
            up += static_cast<uint64_t>(value);
        } else if (name.find("downlink") != std::string::npos) {
            down += static_cast<uint64_t>(value);
        }
    }
    std::lock_guard lock(stats_mutex_);
    uplink_total_ = static_cast<int64_t>(up);
    downlink_total_ = static_cast<int64_t>(down);
}

std::optional<std::string> ProxyService::DetectApiAddressInConfig(const std::wstring& path) {
    std::string text;
    {
        std::ifstream in(std::filesystem::path(path), std::ios::binary);
        if (!in) return std::nullopt;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::nullopt;
    }
    const auto section = ApiSection(text);
    if (!section) return std::nullopt;
    if (auto listen = QuotedMember(*section, "\"listen\"")) return listen;
    const auto address = QuotedMember(*section, "\"address\"");
    const auto port = PortMember(*section);
    if (address && port) return address->find(':') != std::string::npos ? *address : *address + ":" + *port;
    if (port) return "127.0.0.1:" + *port;
    return std::nullopt;
}

}  // namespace nimbrel
