// Traffic protection: a persistent filter set that lets nothing leave or reach the machine outside
// the tunnel except loopback traffic, the session's private core, DHCP and (once it exists) the
// tunnel interface. The set outlives this object and the process until Release removes it.
//
// Windows: persistent Windows Filtering Platform filters in a provider and sublayer of our own.
// POSIX: an nftables table of our own in the inet family ("nimbrel_protection"; the table stands
// for the provider and sublayer), whose output chain plays the connect layer and whose input chain
// the accept layer. Rules are installed and removed in one netlink batch each; the table stays in
// the kernel after the process ends. The protected core is matched by its socket's group id: an
// elevated Launch gives every child the group derived from its executable path
// (native::ApplicationGroupId), which an unprivileged process cannot take.
//
// Nothing here throws or logs; failures come back as false with the cause in Error.
//
// Inspect, Install and Release may be called from several threads (a new start inspects and may
// release while the running session's monitor reinstalls): one lock serialises them, so every
// call sees the engine, the owned-rule list and the filter set as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

#include "shared/win/unique_handle.h"
#endif

namespace nimbrel {

#ifdef _WIN32
// NET_LUID_LH of the Windows SDK (MinGW-w64 names it NET_LUID).
using InterfaceLuid = NET_LUID;
// A filtering-engine session, closed with FwpmEngineClose0 (in the Windows backend).
struct FilterEngineTraits : win::KernelHandleTraits {
    static bool Close(HANDLE engine);
};
#else
// Linux names an interface by its index: Value carries the interface index.
union InterfaceLuid {
    std::uint64_t Value;
};
#endif

namespace protection {

// Error code reported when another holder has the protection engine open (ERROR_ALREADY_EXISTS).
inline constexpr std::uint32_t kAlreadyHeld = 183;
// Filters fetched per enumeration call.
inline constexpr std::uint32_t kEnumerationPage = 256;
// Name of the provider, the sublayer and every filter.
inline constexpr const char* kDisplayName = "Nimbrel traffic protection";

enum class Layer { kConnectV4, kAcceptV4, kConnectV6, kAcceptV6 };
enum class Filter { kLoopback = 1, kProtectedCore = 2, kTunnel = 3, kDhcp = 4, kBlock = 5 };

struct FilterEntry {
    Layer layer;
    Filter filter;
    std::uint64_t weight;
    bool permit;
};

// The full filter set in installation order: each IPv4 layer (connect, then accept) gets the
// loopback, core, tunnel (with an interface only), DHCP (with the exception only) and block
// filters; each IPv6 layer only the loopback and block filters.
std::vector<FilterEntry> FilterPlan(bool with_tunnel, bool with_dhcp);

#ifndef _WIN32
// One rule of our table, as the kernel lists it.
struct OwnedRule {
    std::string chain;
    std::uint64_t handle;
};
// Tests append this text to the next Install batch to make the kernel refuse it part-way.
void SetBatchFaultForTesting(std::string text);
#endif

}  // namespace protection

class TrafficProtection {
public:
    // Returns the string form of the DHCP client service's identity; may be empty (then the
    // system is asked). On POSIX the identity is the DHCP client's numeric user id as text; by
    // default root's.
    using SidSource = std::function<std::wstring()>;

    explicit TrafficProtection(SidSource sid_source);
    ~TrafficProtection();
    TrafficProtection(const TrafficProtection&) = delete;
    TrafficProtection& operator=(const TrafficProtection&) = delete;

    // Opens the engine and learns whether filters of this provider are in force.
    bool Inspect();
    // Replaces this provider's filters with the full set for `executable` (and the tunnel
    // interface when `tunnel` is set) in one transaction.
    bool Install(const std::wstring& executable, const InterfaceLuid* tunnel);
    // Removes every filter of this provider in one transaction and closes the engine.
    bool Release();

    bool Active() const { return active_.load(); }
    std::uint32_t Error() const { return error_.load(); }

private:
    bool Open();
    bool OwnedFilterIds(std::vector<std::uint64_t>& ids);
#ifdef _WIN32
    bool DeleteFilters();
#else
    // Appends the deletion of every owned rule to `batch`.
    bool DeleteFilters(std::string& batch);
    // Runs one batch as one transaction; false (code recorded) when the kernel refused it.
    bool RunBatch(const std::string& batch);
#endif
    bool Check(std::uint32_t code);
    void CloseEngine();

    // Held for the whole of every public call that touches the engine.
    std::mutex mutex_;
#ifdef _WIN32
    win::Unique<FilterEngineTraits> engine_;
    win::UniqueHandle instance_event_;
#else
    struct nft_ctx* engine_ = nullptr;
    // The held instance lock (a locked file) and its path.
    int instance_event_ = -1;
    std::string instance_lock_name_;
    // Chains of the rules last returned by OwnedFilterIds, by handle (handles are unique per table).
    std::vector<protection::OwnedRule> owned_;
#endif
    std::atomic<bool> active_{false};
    std::atomic<std::uint32_t> error_{0};
    SidSource sid_source_;
};

}  // namespace nimbrel
