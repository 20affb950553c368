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
// The instance event is a file under a root-owned directory in /run, held with flock: only root
// can create or open it, so no unprivileged process can take it first, and the kernel lets go of
// it when its holder dies. There is one per network namespace (named after the namespace's
// inode), the scope of the table too.
#include <nftables/libnftables.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
// Root's directory of instance locks, one file per network namespace.
constexpr char kLockDirectory[] = "/run/nimbrel";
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

// The path of this network namespace's instance lock; empty when the namespace cannot be read.
std::string InstanceLockPath() {
    struct stat ns {};
    if (stat("/proc/thread-self/ns/net", &ns) != 0) return {};
    return std::string(kLockDirectory) + "/protection-" + std::to_string(ns.st_dev) + "-" +
           std::to_string(ns.st_ino) + ".lock";
}

// Takes this namespace's instance lock: the locked descriptor, or minus the error code
// (kAlreadyHeld while another holder has it). `path` receives the lock's path.
int TakeInstanceLock(std::string& path) {
    path = InstanceLockPath();
    if (path.empty()) return -static_cast<int>(LastErrorOr(EIO));
    // The directory: root's, not a link, writable by root alone.
    if (mkdir(kLockDirectory, 0755) != 0 && errno != EEXIST) return -static_cast<int>(LastErrorOr(EACCES));
    struct stat directory {};
    if (lstat(kLockDirectory, &directory) != 0 || !S_ISDIR(directory.st_mode) || directory.st_uid != 0 ||
        (directory.st_mode & 022) != 0) {
        return -EPERM;
    }
    // A holder that lets go unlinks the file while it still holds it: a lock taken on a file that
    // no longer carries the name is worthless, so take the name's current file again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -static_cast<int>(LastErrorOr(EACCES));
        struct stat held {};
        if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != 0) {
            close(fd);
            return -EPERM;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int code = errno == EWOULDBLOCK ? static_cast<int>(kAlreadyHeld) : static_cast<int>(LastErrorOr(EIO));
            close(fd);
            return -code;
        }
        struct stat named {};
        if (stat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) return fd;
        close(fd);
    }
    return -EAGAIN;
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
    if (instance_event_ >= 0) {
        // Still holding the lock: whoever opened this file meanwhile finds it unlinked and retries.
        if (!instance_lock_name_.empty()) unlink(instance_lock_name_.c_str());
        close(instance_event_);
    }
    instance_event_ = -1;
    instance_lock_name_.clear();
}

bool TrafficProtection::Open() {
    if (engine_ != nullptr) return true;
    std::string name;
    const int lock = protection::TakeInstanceLock(name);
    if (lock < 0) return Check(static_cast<std::uint32_t>(-lock));
    nft_ctx* engine = nft_ctx_new(NFT_CTX_DEFAULT);
    if (engine == nullptr || nft_ctx_buffer_output(engine) != 0 || nft_ctx_buffer_error(engine) != 0) {
        if (engine != nullptr) nft_ctx_free(engine);
        unlink(name.c_str());
        close(lock);
        return Check(ENOMEM);
    }
    engine_ = engine;
    instance_event_ = lock;
    instance_lock_name_ = std::move(name);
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
