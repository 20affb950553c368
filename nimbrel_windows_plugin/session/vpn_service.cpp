#include "session/vpn_service.h"

#include "frame/diagnostics_log.h"
#include "xray_config/xray_config.h"

#include <chrono>
#include <limits>
#include <string_view>

namespace nimbrel {

namespace {

using namespace std::chrono_literals;

constexpr const char* kCategory = "vpn";
constexpr int kSocksAttempts = 60;
constexpr int kAdapterSteps = 100;
constexpr int kAddressSteps = 150;
constexpr int kProbeAttempts = 10;
constexpr int kRecoverySteps = 30;
constexpr auto kPollInterval = 100ms;
constexpr auto kHealthInterval = 500ms;
constexpr std::uint32_t kStatsTimeoutMs = 3000;
constexpr const wchar_t* kStatsServer = L"-server=127.0.0.1:10086";

void Log(std::string_view message) { DiagnosticsLog::Instance().Append(kCategory, message); }

// Error codes of the filtering engine read as signed 32-bit numbers (HRESULT-style codes show
// as negative).
std::string SignedCode(std::uint32_t code) { return std::to_string(static_cast<std::int32_t>(code)); }

// Points every "sockopt" of an outbound (in the outbound itself or nested in its transport
// settings) at the underlay, so a rebuild binds the core to the interface of the moment.
void BindSockopts(xray_config::Document& node, const std::string& alias) {
    if (!node.is_object()) return;
    if (const auto sockopt = node.find("sockopt"); sockopt != node.end() && sockopt->is_object()) {
        (*sockopt)["interface"] = alias;
    }
    for (const char* nested : {"streamSettings", "xhttpSettings", "splithttpSettings", "extra", "downloadSettings"}) {
        if (const auto child = node.find(nested); child != node.end()) BindSockopts(*child, alias);
    }
}

bool SameInterface(InterfaceLuid a, InterfaceLuid b) { return a.Value == b.Value; }

}  // namespace

VpnService::VpnService(std::chrono::milliseconds start_wait)
    : start_wait_(start_wait), protection_(TrafficProtection::SidSource{}) {}

VpnService::~VpnService() { StopSession(false); }

bool VpnService::Start(const std::string& config) {
    // 1. Elevation and the bundled programs.
    const auto core = native::FindBundledFile(L"xray.exe");
    const auto tun2socks = native::FindBundledFile(L"tun2socks.exe");
    if (!native::IsAdministrator() || !core || !tun2socks || !vpn::TunnelDriverReady(*tun2socks)) {
        Log("VPN requires administrator rights and bundled native executables");
        return false;
    }

    // 2. Whether filters of an earlier run or of this session are in force.
    if (!protection_.Inspect()) {
        Log("Windows traffic protection is unavailable, code=" + SignedCode(protection_.Error()));
        return false;
    }

    protection_known_ = true;

    // What a start that has to be called off goes back to: filters in force or not.
    const bool protected_before = protection_.Active() || run_requested_.load();

    // 3. Underlay, fresh credentials, a working copy of the endpoint cache.
    const auto underlay = vpn::FindUnderlay();
    std::string user = native::RandomHex(16);
    std::string password = native::RandomHex(32);
    working_cache_ = endpoint_cache_;

    // 4. The private configuration; a refusal leaves a running session alone.
    std::optional<std::string> prepared;
    if (underlay) {
        prepared = xray_config::PrepareProtectedVpn(config, user, password, underlay->alias,
                                                    [this](const std::string& host) { return ResolveEndpoint(host); });
    }
    // A refused start lets go of the filtering engine only when no filter is in force and no
    // session of ours runs or recovers: that session's filters are what keeps it from leaking.
    const bool session_alive = run_requested_.load();
    if (!prepared) {
        Log("VPN configuration rejected or endpoint bootstrap unavailable");
        if (!session_alive && !protection_.Active()) protection_.Release();
        return false;
    }

    // 5. The private runtime with its own copies of the core and of tun2socks with the Wintun
    // driver library it loads from its own folder: nothing elevated runs from the app's folder,
    // which a user might be able to write.
    auto runtime = std::make_unique<native::ProtectedRuntime>();
    std::wstring tun2socks_copy;
    if (!runtime->Create(*core) || !runtime->AddProgram(*tun2socks, {L"wintun.dll"}, tun2socks_copy)) {
        runtime.reset();
        Log("Cannot create private administrator-owned VPN runtime");
        if (!session_alive && !protection_.Active()) protection_.Release();
        return false;
    }

    // 6. A running session hands over without releasing its filters.
    if (run_requested_.load()) StopSession(false);

    // 7. Adopt the new session's pieces.
    endpoint_cache_ = std::move(working_cache_);
    working_cache_.clear();
    {
        std::unique_ptr<native::ProtectedRuntime> previous;
        {
            std::lock_guard lock(handles_mutex_);
            previous = std::move(runtime_);
            runtime_ = std::move(runtime);
        }
        previous.reset();
    }
    core_path_ = runtime_->Executable();
    tun2socks_path_ = tun2socks_copy;
    prepared_config_ = std::move(*prepared);
    socks_user_ = std::move(user);
    socks_password_ = std::move(password);
    socks_port_ = xray_config::SocksPort(prepared_config_).value_or(0);

    // 8. Everything blocked but loopback and the private core before anything starts.
    if (!protection_.Install(core_path_, nullptr)) {
        Log("Could not install mandatory Windows traffic protection, code=" + SignedCode(protection_.Error()));
        return false;
    }

    // 9. The monitor builds the path.
    Log("Mandatory Windows traffic protection installed");
    run_requested_.exchange(true);
    forwarding_.exchange(false);
    {
        std::lock_guard lock(start_mutex_);
        start_finished_ = false;
    }
    try {
        monitor_ = std::thread([this] { RunVpn(); });
    } catch (...) {
        run_requested_.exchange(false);
        throw;
    }

    // 10. The first build's result. A build still running when the wait ends is called off: the
    // caller hears that the start failed, so nothing of it may come up afterwards. The filters
    // stay only when they were in force before this start.
    bool finished = false;
    {
        std::unique_lock lock(start_mutex_);
        finished = start_signal_.wait_for(lock, start_wait_, [this] { return start_finished_; });
    }
    if (finished) return forwarding_.load();
    Log("VPN start did not finish in time; it is called off");
    StopSession(!protected_before);
    return false;
}

std::string VpnService::ResolveEndpoint(const std::string& host) {
    const std::string folded = xray_config::Fold(host);
    if (const auto cached = working_cache_.find(folded); cached != working_cache_.end()) return cached->second;
    // With the filters in force a lookup outside the tunnel would be blocked, or worse, leak.
    if (protection_.Active()) {
        Log("Endpoint is not cached while traffic protection is active; explicitly stop before bootstrapping a new "
            "endpoint");
        return {};
    }
    std::string address = vpn::os::ResolveIPv4(host);
    if (!address.empty()) working_cache_[folded] = address;
    return address;
}

bool VpnService::CoreRunning() const { return core_ && core_->IsRunning(); }

bool VpnService::Tun2socksRunning() const { return tun2socks_ && tun2socks_->IsRunning(); }

bool VpnService::StartWorkers() {
    auto fail = [](std::string_view message) {
        Log(message);
        return false;
    };

    // 1. The underlay of this attempt.
    const auto underlay = vpn::FindUnderlay();
    if (!underlay) return fail("No usable underlay for native recovery");
    underlay_alias_ = underlay->alias;
    underlay_luid_ = underlay->interface_luid;

    // 2. The core's own sockets leave by the underlay.
    xray_config::Document document = xray_config::Parse(prepared_config_);
    if (!document.is_object()) return fail("Cannot prepare the local packet-path probe");
    if (const auto outbounds = document.find("outbounds"); outbounds != document.end() && outbounds->is_array()) {
        for (auto& outbound : *outbounds) BindSockopts(outbound, underlay_alias_);
    }

    // 3. The probe's challenge service and its redirect.
    probe_ = std::make_unique<PacketPathProbe>();
    if (!probe_->Start() || !probe_->Configure(document)) return fail("Cannot prepare the local packet-path probe");

    // 4. The core's private configuration.
    if (!runtime_ || !runtime_->WriteConfig(document.dump(), core_config_path_)) {
        return fail("Cannot write the private Xray configuration");
    }

    // 5. The core.
    {
        auto core = native::Launch(core_path_, {L"run", L"-config", core_config_path_}, false);
        std::lock_guard lock(handles_mutex_);
        core_ = std::move(core);
    }
    if (!core_) return fail("Cannot launch the protected Xray process");
    // Only the core reaches the probe through the tunnel; other local clients are not served.
    probe_->AcceptOnlyFrom(core_->ProcessId());

    // 6. Its authenticated SOCKS inbound.
    bool listening = false;
    for (int attempt = 0; attempt < kSocksAttempts && run_requested_.load() && CoreRunning(); ++attempt) {
        if (native::SocksReady(socks_port_, socks_user_, socks_password_)) {
            listening = true;
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (!listening) {
        std::uint32_t code = 0;
        if (!core_->ExitCode(code)) code = 0;
        return fail("Authenticated Xray listener unavailable, process code=" + std::to_string(code));
    }
    Log("Authenticated Xray listener ready");

    // 7. tun2socks' private configuration.
    const std::string tun2socks_config = std::string("device: tun://") + vpn::kAdapterName + "\n" +
                                         "proxy: socks5://" + socks_user_ + ":" + socks_password_ +
                                         "@127.0.0.1:" + std::to_string(socks_port_) + "\n" + "loglevel: silent\n" +
                                         "mtu: 1500\n";
    if (!runtime_->WriteConfig(tun2socks_config, tun2socks_config_path_)) {
        return fail("Cannot write the private tun2socks configuration");
    }

    // 8. tun2socks, which creates the adapter.
    {
        auto tun2socks = native::Launch(tun2socks_path_, {L"-config", tun2socks_config_path_}, false);
        std::lock_guard lock(handles_mutex_);
        tun2socks_ = std::move(tun2socks);
    }
    if (!tun2socks_) return fail("Cannot launch tun2socks");

    // 9. The adapter, up.
    std::optional<InterfaceLuid> adapter;
    for (int step = 0; step < kAdapterSteps; ++step) {
        if (!run_requested_.load()) return fail("Wintun adapter unavailable or startup cancelled");
        if (!Tun2socksRunning()) return fail("tun2socks exited before creating its adapter");
        adapter = vpn::os::InterfaceUp(vpn::kAdapterName);
        if (adapter) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    if (!adapter) return fail("Wintun adapter unavailable or startup cancelled");

    // 10. Its address.
    if (!run_requested_.load()) return fail("Wintun adapter unavailable or startup cancelled");
    const bool assigned = vpn::os::AssignAdapterAddress();
    bool ready = false;
    for (int step = 0; step < kAddressSteps && run_requested_.load(); ++step) {
        if (vpn::os::AdapterAddressReady(*adapter)) {
            ready = true;
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (!ready) return fail("Wintun IPv4 address did not become ready");
    if (!assigned) Log("Reusing the existing ready Wintun IPv4 address");

    // 11. The virtual DNS server.
    if (!vpn::os::AssignVirtualDns()) return fail("Wintun address or virtual DNS did not become ready");

    // 12. The capture routes, each remembered for exact removal.
    for (const vpn::RouteRow& route : vpn::CaptureRoutes(*adapter)) {
        const std::uint32_t code = vpn::os::AddRoute(route);
        if (code != 0) return fail("Cannot install an owned capture route, code=" + std::to_string(code));
        capture_routes_.push_back(route);
    }

    // 13. Traffic on the tunnel is permitted too.
    if (!protection_.Install(core_path_, &*adapter)) {
        return fail("Cannot authorize the Wintun interface, code=" + SignedCode(protection_.Error()));
    }

    // 14. Both programs have read their configurations.
    Log("Wintun capture and virtual DNS ready; checking packet forwarding");
    native::RemovePrivateConfig(core_config_path_);
    native::RemovePrivateConfig(tun2socks_config_path_);

    // 15. Proof that packets travel the whole path.
    for (int attempt = 0; attempt < kProbeAttempts && run_requested_.load() && CoreRunning() && Tun2socksRunning();
         ++attempt) {
        if (probe_->Check(vpn::kProbeAddress)) return true;
        std::this_thread::sleep_for(kPollInterval);
    }
    return fail("Private packet-path challenge did not complete");
}

void VpnService::FinishBuild(bool built) {
    forwarding_.exchange(built && run_requested_.load());
    {
        std::lock_guard lock(start_mutex_);
        start_finished_ = true;
    }
    start_signal_.notify_all();
}

void VpnService::BuildAndWatch() {
    bool built = false;
    try {
        built = StartWorkers();
    } catch (...) {
        Log("Native VPN setup failed");
        built = false;
    }
    FinishBuild(built);
    if (built) Log("Protected VPN forwarding ready");

    int healthy = 0;
    while (forwarding_.load()) {
        if (!run_requested_.load()) break;
        const auto underlay = vpn::FindUnderlay();
        if (!underlay || underlay->alias != underlay_alias_ || !SameInterface(underlay->interface_luid, underlay_luid_)) {
            Log("Outbound interface changed; rebuilding the protected VPN path");
            break;
        }
        if (!CoreRunning() || !Tun2socksRunning() || !probe_ || !probe_->Check(vpn::kProbeAddress)) break;
        if (++healthy % 2 == 0) UpdateTrafficStats();
        std::this_thread::sleep_for(kHealthInterval);
    }
    forwarding_.exchange(false);
    StopWorkers();
}

// The monitor thread. Nothing may escape it (that would end the process with the path half
// built): a failure anywhere in an attempt is logged, the attempt's pieces are taken down, and
// the path is rebuilt after the pause with the filters in force all along.
void VpnService::RunVpn() {
    while (run_requested_.load()) {
        try {
            BuildAndWatch();
        } catch (...) {
            forwarding_.exchange(false);
            try {
                FinishBuild(false);
                Log("VPN monitor failed; traffic remains blocked during recovery");
                StopWorkers();
            } catch (...) {
            }
        }
        if (!run_requested_.load()) break;
        try {
            Log("VPN forwarding unavailable; traffic remains blocked during recovery");
        } catch (...) {
        }
        for (int step = 0; step < kRecoverySteps && run_requested_.load(); ++step) {
            std::this_thread::sleep_for(kPollInterval);
        }
    }
}

bool VpnService::SumTrafficStats(const std::string& output, int64_t& up, int64_t& down) {
    const auto document = xray_config::Parse(output);
    if (!document.is_object()) return false;
    const auto stat = document.find("stat");
    if (stat == document.end() || !stat->is_array()) return false;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t uplink = 0, downlink = 0;
    for (const auto& element : *stat) {
        if (!element.is_object()) continue;
        const auto name = element.find("name");
        const auto value = element.find("value");
        if (name == element.end() || !name->is_string() || value == element.end()) continue;
        const std::string& text = name->get_ref<const std::string&>();
        if (text.rfind("inbound>>>", 0) != 0) continue;
        int64_t amount = 0;
        if (value->is_number_unsigned()) {
            const auto raw = value->get<std::uint64_t>();
            if (raw > static_cast<std::uint64_t>(kMax)) continue;
            amount = static_cast<int64_t>(raw);
        } else if (value->is_number_integer()) {
            amount = value->get<int64_t>();
            if (amount < 0) continue;
        } else {
            continue;
        }
        if (text.find(">>>traffic>>>uplink") != std::string::npos && uplink <= kMax - amount) uplink += amount;
        if (text.find(">>>traffic>>>downlink") != std::string::npos && downlink <= kMax - amount) downlink += amount;
    }
    up = uplink;
    down = downlink;
    return true;
}

void VpnService::UpdateTrafficStats() {
    std::string output;
    if (!native::Command(core_path_, {L"api", L"statsquery", kStatsServer}, output, kStatsTimeoutMs)) return;
    int64_t up = 0, down = 0;
    if (!SumTrafficStats(output, up, down)) return;
    std::lock_guard lock(stats_mutex_);
    uplink_total_ = up;
    downlink_total_ = down;
}

void VpnService::StopWorkers() {
    for (const vpn::RouteRow& route : capture_routes_) vpn::os::DeleteRoute(route);
    capture_routes_.clear();
    std::unique_ptr<native::ProcessHandle> tun2socks, core;
    {
        std::lock_guard lock(handles_mutex_);
        tun2socks = std::move(tun2socks_);
        core = std::move(core_);
    }
    if (tun2socks) tun2socks->Close();
    if (core) core->Close();
    probe_.reset();
    native::RemovePrivateConfig(core_config_path_);
    native::RemovePrivateConfig(tun2socks_config_path_);
}

void VpnService::StopSession(bool release) {
    run_requested_.exchange(false);
    forwarding_.exchange(false);
    if (monitor_.joinable()) monitor_.join();
    StopWorkers();
    {
        std::unique_ptr<native::ProtectedRuntime> runtime;
        {
            std::lock_guard lock(handles_mutex_);
            runtime = std::move(runtime_);
        }
        runtime.reset();  // its directory and files go with it
    }
    if (release && !protection_.Release()) {
        Log("Traffic protection cleanup failed; restart as administrator and stop again");
    }
    socks_user_.clear();
    socks_password_.clear();
    prepared_config_.clear();
    if (release) endpoint_cache_.clear();
    std::lock_guard lock(stats_mutex_);
    uplink_total_ = 0;
    downlink_total_ = 0;
}

void VpnService::Stop() {
    StopSession(true);
    protection_known_ = true;
}

// Filters outlive the process that installed them. A new process learns of them here, before it
// reports a state, starts a proxy-only session or stops: only an elevated process can ask (and
// remove them). When none are in force the engine is let go again at once, so this process holds
// nothing a session of another process might need.
void VpnService::LearnProtection() {
    if (protection_known_ || run_requested_.load() || protection_.Active()) return;
    if (!native::IsAdministrator() || !protection_.Inspect()) return;  // asked again next time
    protection_known_ = true;
    if (protection_.Active()) {
        Log("Traffic protection of an earlier run is in force");
    } else {
        protection_.Release();
    }
}

void VpnService::Shutdown() { StopSession(false); }

bool VpnService::IsRunning() { return forwarding_.load(); }

bool VpnService::IsProtecting() { return protection_.Active(); }

void VpnService::GetTrafficStats(int64_t& up, int64_t& down) {
    std::lock_guard lock(stats_mutex_);
    up = uplink_total_;
    down = downlink_total_;
}

std::uint32_t VpnService::CoreProcessId() const {
    std::lock_guard lock(handles_mutex_);
    return core_ ? core_->ProcessId() : 0;
}

std::uint32_t VpnService::Tun2socksProcessId() const {
    std::lock_guard lock(handles_mutex_);
    return tun2socks_ ? tun2socks_->ProcessId() : 0;
}

std::wstring VpnService::RuntimeDirectory() const {
    std::lock_guard lock(handles_mutex_);
    return runtime_ ? runtime_->Root() : std::wstring();
}

}  // namespace nimbrel
