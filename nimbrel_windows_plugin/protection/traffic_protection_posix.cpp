// POSIX backend of traffic protection: an nftables table of our own.
//
// The table "nimbrel_protection" (inet family) stands for the provider and the sublayer; its
// "outbound" chain (output hook) plays the connect layers and its "inbound" chain (input hook) the
// accept layers. Each filter of the plan is one rule, tagged with the family it belongs to, so
// the IPv4 and IPv6 layers keep their own order inside the shared chains. A verdict of accept in
// our chains does not override a drop elsewhere, just as a permit in one sublayer does not
// override a block in another.
//
// The core is recognised by the group id of its sockets (see native::ApplicationGroupId). Flows
// it opens are marked in conntrack, so their replies pass the inbound chain; nothing else
// inbound is let in except loopback, the tunnel interface and DHCP offers to the client port.
//
// The instance event is an abstract unix socket bound to a fixed name: the name is unique per
// network namespace (the scope of the table too) and the kernel frees it when its holder dies.
#include <nftables/libnftables.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "native/native.h"
#include "protection/traffic_protection.h"

namespace nimbrel {

namespace protection {

namespace {

constexpr std::string_view kTable = "nimbrel_protection";
constexpr std::string_view kOutbound = "outbound";
constexpr std::string_view kInbound = "inbound";
constexpr std::string_view kInstanceName = "NimbrelProtectedVpn";
// Conntrack mark bits of flows that the core opened; their replies are let in.
constexpr std::uint32_t kCoreFlowMark = 0x4e000000;
// The DHCP client's user when no identity is given: Debian's clients run as root.
constexpr std::uint32_t kDefaultDhcpUid = 0;

std::mutex& FaultMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& Fault() {
    static std::string text;
    return text;
}

std::string TakeFault() {
    std::lock_guard<std::mutex> lock(FaultMutex());
    return std::exchange(Fault(), std::string());
}

bool IsConnect(Layer layer) { return layer == Layer::kConnectV4 || layer == Layer::kConnectV6; }
bool IsV4(Layer layer) { return layer == Layer::kConnectV4 || layer == Layer::kAcceptV4; }

std::string Hex(std::uint32_t value) {
    char text[16];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, 16);
    (void)ec;
    return "0x" + std::string(text, end);
}

std::string RuleText(const FilterEntry& entry, std::uint32_t core_group, std::uint64_t tunnel_index,
                     std::uint32_t dhcp_uid) {
    const bool out = IsConnect(entry.layer);
    std::string rule = "add rule inet ";
    rule += kTable;
    rule += ' ';
    rule += out ? kOutbound : kInbound;
    rule += IsV4(entry.layer) ? " meta nfproto ipv4" : " meta nfproto ipv6";
    switch (entry.filter) {
        case Filter::kLoopback:
            rule += out ? " oif \"lo\"" : " iif \"lo\"";
            break;
        case Filter::kProtectedCore:
            if (out) {
                rule += " meta skgid " + std::to_string(core_group) + " ct mark set ct mark | " + Hex(kCoreFlowMark);
            } else {
                rule += " ct mark & " + Hex(kCoreFlowMark) + " == " + Hex(kCoreFlowMark);
            }
            break;
        case Filter::kTunnel:
            rule += (out ? " oif " : " iif ") + std::to_string(tunnel_index);
            break;
        case Filter::kDhcp:
            // Local port 68, remote port 67 in both directions.
            if (out) {
                rule += " meta skuid " + std::to_string(dhcp_uid) + " udp sport 68 udp dport 67";
            } else {
                rule += " udp sport 67 udp dport 68";
            }
            break;
        case Filter::kBlock:
            break;
    }
    rule += entry.permit ? " accept" : " drop";
    rule += " comment \"";
    rule += kDisplayName;
    rule += "\"\n";
    return rule;
}

// The DHCP client's uid from the identity text; none when it is empty or not a number.
bool DhcpUid(const std::wstring& identity, std::uint32_t& uid) {
    if (identity.empty() || identity.size() > 10) return false;
    std::uint64_t value = 0;
    for (wchar_t c : identity) {
        if (c < L'0' || c > L'9') return false;
        value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    }
    if (value >= 0xFFFFFFFFu) return false;  // (uid_t)-1 names nobody
    uid = static_cast<std::uint32_t>(value);
    return true;
}

std::uint32_t LastErrorOr(std::uint32_t fallback) {
    return errno > 0 && errno < 4096 ? static_cast<std::uint32_t>(errno) : fallback;
}

// The provider and the sublayer: our table and its two chains, kept when they exist.
std::string TableBatch() {
    std::string batch = "add table inet ";
    batch += kTable;
    batch += '\n';
    for (auto [chain, hook] : {std::pair{kOutbound, "output"}, std::pair{kInbound, "input"}}) {
        batch += "add chain inet ";
        batch += kTable;
        batch += ' ';
        batch += chain;
        batch += " { type filter hook ";
        batch += hook;
        batch += " priority filter; policy accept; }\n";
    }
    return batch;
}

}  // namespace

void SetBatchFaultForTesting(std::string text) {
    std::lock_guard<std::mutex> lock(FaultMutex());
    Fault() = std::move(text);
}

}  // namespace protection

void TrafficProtection::CloseEngine() {
    if (engine_ != nullptr) nft_ctx_free(engine_);
    engine_ = nullptr;
    if (instance_event_ >= 0) close(instance_event_);
    instance_event_ = -1;
}

bool TrafficProtection::Open() {
    if (engine_ != nullptr) return true;
    int lock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lock < 0) return Check(protection::LastErrorOr(EIO));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, protection::kInstanceName.data(), protection::kInstanceName.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + protection::kInstanceName.size());
    if (bind(lock, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        const std::uint32_t code = errno == EADDRINUSE ? protection::kAlreadyHeld : protection::LastErrorOr(EIO);
        close(lock);
        return Check(code);
    }
    nft_ctx* engine = nft_ctx_new(NFT_CTX_DEFAULT);
    if (engine == nullptr || nft_ctx_buffer_output(engine) != 0 || nft_ctx_buffer_error(engine) != 0) {
        if (engine != nullptr) nft_ctx_free(engine);
        close(lock);
        return Check(ENOMEM);
    }
    engine_ = engine;
    instance_event_ = lock;
    return true;
}

bool TrafficProtection::RunBatch(const std::string& batch) {
    errno = 0;
    const int rc = nft_run_cmd_from_buffer(engine_, batch.c_str());
    const std::uint32_t code = protection::LastErrorOr(EIO);
    nft_ctx_get_output_buffer(engine_);  // drop whatever was buffered
    nft_ctx_get_error_buffer(engine_);
    if (rc != 0) return Check(code);
    return true;
}

bool TrafficProtection::OwnedFilterIds(std::vector<std::uint64_t>& ids) {
    ids.clear();
    owned_.clear();
    const unsigned flags = nft_ctx_output_get_flags(engine_);
    nft_ctx_output_set_flags(engine_, flags | NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
    errno = 0;
    const int rc = nft_run_cmd_from_buffer(engine_, "list ruleset inet");
    const std::uint32_t code = protection::LastErrorOr(EIO);
    nft_ctx_output_set_flags(engine_, flags);
    const std::string listing = nft_ctx_get_output_buffer(engine_);
    nft_ctx_get_error_buffer(engine_);
    if (rc != 0) return Check(code);

    auto document = nlohmann::json::parse(listing, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("nftables") ||
        !document["nftables"].is_array()) {
        return Check(EPROTO);
    }
    for (const auto& item : document["nftables"]) {
        if (!item.is_object() || !item.contains("rule")) continue;
        const auto& rule = item["rule"];
        if (!rule.is_object() || rule.value("family", "") != "inet" || rule.value("table", "") != protection::kTable)
            continue;
        const auto handle = rule.find("handle");
        const auto chain = rule.find("chain");
        if (handle == rule.end() || !handle->is_number_unsigned() || chain == rule.end() || !chain->is_string()) {
            return Check(EPROTO);
        }
        ids.push_back(handle->get<std::uint64_t>());
        owned_.push_back({chain->get<std::string>(), handle->get<std::uint64_t>()});
    }
    return true;
}

bool TrafficProtection::DeleteFilters(std::string& batch) {
    std::vector<std::uint64_t> ids;
    if (!OwnedFilterIds(ids)) return false;
    for (const auto& rule : owned_) {
        batch += "delete rule inet ";
        batch += protection::kTable;
        batch += ' ' + rule.chain + " handle " + std::to_string(rule.handle) + '\n';
    }
    return true;
}

bool TrafficProtection::Inspect() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    std::vector<std::uint64_t> ids;
    if (!OwnedFilterIds(ids)) return false;
    active_.exchange(!ids.empty());
    return true;
}

bool TrafficProtection::Install(const std::wstring& executable, const InterfaceLuid* tunnel) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;

    // The old rules go in the same batch as the new ones arrive.
    std::string batch = protection::TableBatch();
    if (!DeleteFilters(batch)) return false;

    // The executable must exist, as its application identity is read from the file system.
    const std::string path = native::Narrow(executable);
    struct stat info {};
    if (path.empty() || stat(path.c_str(), &info) != 0) return Check(protection::LastErrorOr(ENOENT));
    const std::uint32_t core_group = native::ApplicationGroupId(executable);

    // The DHCP exception is left out when the client's identity is unknown.
    std::uint32_t dhcp_uid = protection::kDefaultDhcpUid;
    bool with_dhcp = true;
    if (sid_source_) with_dhcp = protection::DhcpUid(sid_source_(), dhcp_uid);

    for (const auto& entry : protection::FilterPlan(tunnel != nullptr, with_dhcp))
        batch += protection::RuleText(entry, core_group, tunnel != nullptr ? tunnel->Value : 0, dhcp_uid);
    batch += protection::TakeFault();
    if (!RunBatch(batch)) return false;  // the kernel applied none of it
    active_.exchange(true);
    return true;
}

bool TrafficProtection::Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    std::string batch;
    if (!DeleteFilters(batch)) return false;
    if (!batch.empty() && !RunBatch(batch)) return false;
    active_.exchange(false);
    CloseEngine();
    return true;
}

}  // namespace nimbrel
