// Windows backend of traffic protection: persistent Windows Filtering Platform filters.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>
#include <rpc.h>
#include <aclapi.h>
#include <sddl.h>

#include <mutex>
#include <string>

#include "frame/diagnostics_log.h"
#include "native/native.h"
#include "protection/traffic_protection.h"
#include "shared/win/unique_handle.h"

namespace nimbrel {

namespace {

// Identities that the SDK's fwpmu.h defines but MinGW-w64's headers do not carry.
// clang-format off
constexpr GUID kLayerAleAuthConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerAleAuthConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAleAuthRecvAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAleAuthRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionFlags = {0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
constexpr GUID kConditionAleAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionAleUserId = {0xaf043a0a, 0xb34d, 0x4f86, {0x97, 0x9c, 0xc9, 0x03, 0x71, 0xaf, 0x6e, 0x66}};
constexpr GUID kConditionIpLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
constexpr GUID kConditionIpProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionIpLocalPort = {0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
constexpr GUID kConditionIpRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};

// This system's own provider and sublayer; earlier filters are found by the provider key.
constexpr GUID kProviderKey = {0x258726c7, 0x1b37, 0x4524, {0xb4, 0x53, 0x80, 0x7a, 0xe3, 0x17, 0x39, 0x06}};
constexpr GUID kSublayerKey = {0x8e68fa20, 0x8c47, 0x452d, {0xb5, 0x16, 0x82, 0x25, 0x13, 0x38, 0x80, 0x7d}};
// clang-format on

constexpr UINT32 kProviderFlagPersistent = 0x00000001;  // FWPM_PROVIDER_FLAG_PERSISTENT
constexpr UINT16 kSublayerFlagPersistent = 0x0001;      // FWPM_SUBLAYER_FLAG_PERSISTENT
// A persistent object survives both the session that added it and a reboot. The engine refuses a
// persistent filter that refers to a shorter-lived provider or sublayer, so the three flags belong
// together.
constexpr UINT32 kFilterFlagPersistent = 0x00000001;    // FWPM_FILTER_FLAG_PERSISTENT
// The largest 16-bit weight, so the engine evaluates this sublayer ahead of lighter ones.
constexpr UINT16 kSublayerWeight = 0xFFFF;

constexpr wchar_t kDisplayName[] = L"Nimbrel traffic protection";
// The Global prefix places the event in the machine-wide namespace, so processes in different
// logon sessions meet on the same object.
constexpr wchar_t kInstanceEvent[] = L"Global\\NimbrelProtectedVpn";
// Owned by Administrators; only SYSTEM and Administrators may open it.
constexpr wchar_t kInstanceEventSddl[] = L"O:BAG:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
// CC is access bit 1, which is the right the engine tests when it matches a filter's user
// condition. The descriptor therefore reads as "the user is in Administrators or is SYSTEM".
constexpr wchar_t kCoreUserSddl[] = L"D:(A;;CC;;;BA)(A;;CC;;;SY)";
constexpr wchar_t kDhcpAccount[] = L"NT SERVICE\\Dhcp";

std::uint32_t Code(DWORD code) { return static_cast<std::uint32_t>(code); }

// The last enumerator leaves the switch instead of returning, so the final return serves it and
// every path yields a key.
const GUID& LayerKey(protection::Layer layer) {
    switch (layer) {
        case protection::Layer::kConnectV4:
            return kLayerAleAuthConnectV4;
        case protection::Layer::kAcceptV4:
            return kLayerAleAuthRecvAcceptV4;
        case protection::Layer::kConnectV6:
            return kLayerAleAuthConnectV6;
        case protection::Layer::kAcceptV6:
            break;
    }
    return kLayerAleAuthRecvAcceptV6;
}

// Security descriptor built from SDDL text.
struct Descriptor {
    win::UniqueLocal<PSECURITY_DESCRIPTOR> data;
    ULONG size = 0;
    // The conversion yields one contiguous self-relative block, which is why Install can pass it
    // to the engine as a plain byte blob. On false the reason is still in GetLastError, and Open
    // reads it from there.
    bool Build(const std::wstring& sddl) {
        return ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, data.Out(), &size) !=
               FALSE;
    }
};

// Memory the filtering engine hands out; released with FwpmFreeMemory0.
template <typename T>
struct EngineMemoryTraits {
    using Handle = T*;
    static Handle Empty() { return nullptr; }
    static bool Valid(Handle memory) { return memory != nullptr; }
    // FwpmFreeMemory0 takes the address of the pointer and clears it. Here that is only the
    // parameter's own copy, and since the call reports no failure the result is fixed.
    static bool Close(Handle memory) {
        FwpmFreeMemory0(reinterpret_cast<void**>(&memory));
        return true;
    }
};
template <typename T>
using EngineMemory = win::Unique<EngineMemoryTraits<T>>;

// One filter transaction of the engine: aborted unless committed, so every failed path leaves
// the earlier filters in force.
class Transaction {
public:
    // Beginning can fail, and a constructor cannot return that, so the code is kept. Callers must
    // test Begun before they change anything, or their changes would not be covered by a rollback.
    explicit Transaction(HANDLE engine) : engine_(engine), begun_(FwpmTransactionBegin0(engine, 0)) {}
    ~Transaction() {
        if (Pending()) FwpmTransactionAbort0(engine_);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    // ERROR_SUCCESS once the transaction is open.
    DWORD Begun() const { return begun_; }
    // The flag is set whatever the commit returns, so the destructor no longer aborts after this
    // call and the caller has to act on the result.
    DWORD Commit() {
        finished_ = true;
        return FwpmTransactionCommit0(engine_);
    }

private:
    bool Pending() const { return begun_ == ERROR_SUCCESS && !finished_; }
    HANDLE engine_;
    DWORD begun_;
    bool finished_ = false;
};

// An enumeration of the engine's filters, destroyed with the object.
class FilterEnumeration {
public:
    // The null template selects the filters of all providers, so whoever reads the enumeration has
    // to pick out its own.
    explicit FilterEnumeration(HANDLE engine)
        : engine_(engine), created_(FwpmFilterCreateEnumHandle0(engine, nullptr, &handle_)) {}
    ~FilterEnumeration() {
        if (created_ == ERROR_SUCCESS) FwpmFilterDestroyEnumHandle0(engine_, handle_);
    }
    FilterEnumeration(const FilterEnumeration&) = delete;
    FilterEnumeration& operator=(const FilterEnumeration&) = delete;

    // ERROR_SUCCESS once the enumeration exists.
    DWORD Created() const { return created_; }
    HANDLE Get() const { return handle_; }

private:
    HANDLE engine_;
    // Must stay declared before created_. Members are initialised in declaration order, so in the
    // reverse order this nullptr would overwrite the handle that the create call had just stored.
    HANDLE handle_ = nullptr;
    DWORD created_;
};

// The SID string of the DHCP client service, or empty.
std::wstring LookUpDhcpSid() {
    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    // This call is expected to fail: with null buffers it only reports the sizes needed. A SID
    // size still at zero means the account could not be resolved.
    LookupAccountNameW(nullptr, kDhcpAccount, nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) return {};
    std::wstring domain(domain_size + 1, L'\0');
    std::string sid(sid_size, '\0');
    if (!LookupAccountNameW(nullptr, kDhcpAccount, sid.data(), &sid_size, domain.data(), &domain_size, &use)) return {};
    win::UniqueLocal<wchar_t*> text;
    if (!ConvertSidToStringSidW(sid.data(), text.Out())) return {};
    return std::wstring(text.Get());
}

// Whether `object` is owned by SYSTEM or the Administrators group, as our instance event is.
bool OwnedByAdministrators(HANDLE object) {
    // Points into the memory held by descriptor and is not freed by itself, so the descriptor has
    // to live until the SID checks below are done.
    PSID owner = nullptr;
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        descriptor.Out()) != ERROR_SUCCESS) {
        return false;
    }
    return owner != nullptr &&
           (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

}  // namespace

bool FilterEngineTraits::Close(HANDLE engine) { return FwpmEngineClose0(engine) == ERROR_SUCCESS; }

// The engine session goes first and the event second, so the name is not given up while this
// object still has the engine open.
void TrafficProtection::CloseEngine() {
    engine_.Close();
    instance_event_.Close();
}

// Inspect, Install and Release each start here with mutex_ held. A set engine_ means an earlier
// call got all the way through, so repeated calls cost nothing. Otherwise the instance event is
// claimed first and the engine is opened second.
bool TrafficProtection::Open() {
    if (engine_) return true;
    Descriptor descriptor;
    if (!descriptor.Build(kInstanceEventSddl)) return Check(Code(GetLastError()));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.data.Get(), FALSE};
    // If the name exists already, this opens that object and ignores our descriptor. READ_CONTROL
    // is requested because OwnedByAdministrators has to read the owner through this handle.
    win::UniqueHandle event(CreateEventExW(&attributes, kInstanceEvent, CREATE_EVENT_MANUAL_RESET,
                                           READ_CONTROL | SYNCHRONIZE | EVENT_MODIFY_STATE));
    // Read at once, before another call can replace it. It matters on success too, since
    // ERROR_ALREADY_EXISTS comes along with a valid handle.
    const DWORD created = GetLastError();
    // An event of that name that administrators neither own nor may open was made by someone
    // else to keep us out: an elevated caller goes on without it, so nobody can stop protection
    // from being installed or released.
    bool squatted = false;
    if (!event) {
        // Access denied means the object's own access list turned us away. Other codes say nothing
        // about a holder and are reported as they are.
        if (created != ERROR_ACCESS_DENIED) return Check(Code(created));
        squatted = true;
    } else if (created == ERROR_ALREADY_EXISTS) {
        if (OwnedByAdministrators(event.Get())) return Check(protection::kAlreadyHeld);
        squatted = true;
        // Drops the handle to the foreign object so that it does not end up in instance_event_.
        event.Close();
    }
    if (squatted) {
        // Without elevation, a refusal may just as well come from a genuine holder, whose event
        // admits only SYSTEM and Administrators. Such a caller is therefore told that protection
        // is already held.
        if (!native::IsAdministrator()) return Check(protection::kAlreadyHeld);
        DiagnosticsLog::Instance().Append(
            "vpn", "Traffic protection's instance event is held by a non-administrator; going on without it");
    }
    // Kept in a local until the open has succeeded, so a failure leaves engine_ empty and the next
    // call starts over.
    win::Unique<FilterEngineTraits> engine;
    // No session: the session is not dynamic, so what it adds outlives it.
    const DWORD code = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, nullptr, engine.Out());
    if (code != ERROR_SUCCESS) return Check(Code(code));
    engine_ = std::move(engine);
    // Empty when the name was squatted. Otherwise the handle is kept until CloseEngine, and by
    // existing it makes Open in other processes report a holder.
    instance_event_ = std::move(event);
    return true;
}

// Walks all the filters page by page and collects the ids of those carrying our provider key.
// After a failure, ids may hold a partial list and must not be used.
bool TrafficProtection::OwnedFilterIds(std::vector<std::uint64_t>& ids) {
    ids.clear();
    const FilterEnumeration enumeration(engine_.Get());
    if (enumeration.Created() != ERROR_SUCCESS) return Check(Code(enumeration.Created()));
    for (;;) {
        // Declared inside the loop so that each page has its own owner; the engine allocates a new
        // array on every call.
        EngineMemory<FWPM_FILTER0*> filters;
        UINT32 count = 0;
        const DWORD code =
            FwpmFilterEnum0(engine_.Get(), enumeration.Get(), protection::kEnumerationPage, filters.Out(), &count);
        if (code != ERROR_SUCCESS) return Check(Code(code));
        for (UINT32 i = 0; i < count; ++i) {
            const FWPM_FILTER0* filter = filters.Get()[i];
            // The provider key is optional in a filter, so null has to be ruled out before the
            // comparison.
            if (filter->providerKey != nullptr && IsEqualGUID(*filter->providerKey, kProviderKey))
                ids.push_back(filter->filterId);
        }
        // Only an empty page ends the walk. A page that is merely short leads to one more call,
        // which then returns zero entries.
        if (count == 0) break;
    }
    return true;
}

// All ids are gathered and the enumeration is closed before the first deletion. Call it inside a
// Transaction: it stops at the first error with some filters already deleted, and only the
// rollback brings those back.
bool TrafficProtection::DeleteFilters() {
    std::vector<std::uint64_t> ids;
    if (!OwnedFilterIds(ids)) return false;
    for (std::uint64_t id : ids) {
        const DWORD code = FwpmFilterDeleteById0(engine_.Get(), id);
        if (code != ERROR_SUCCESS) return Check(Code(code));
    }
    return true;
}

// Changes no filters. It sets active_ from what the engine holds, so filters left by an earlier
// process count as well. On failure active_ keeps its value, and after success the engine and the
// instance event stay open.
bool TrafficProtection::Inspect() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    std::vector<std::uint64_t> ids;
    if (!OwnedFilterIds(ids)) return false;
    active_.exchange(!ids.empty());
    return true;
}

// Replaces the whole set of filters in one transaction. Errors after the start are collected in
// failed, and later steps are skipped or their results discarded; the early return then lets the
// Transaction destructor roll everything back. A null tunnel asks the plan for a set without a
// tunnel.
bool TrafficProtection::Install(const std::wstring& executable, const InterfaceLuid* tunnel) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    // Declared after the lock, so it is destroyed first and an abort still runs under mutex_.
    Transaction transaction(engine_.Get());
    if (transaction.Begun() != ERROR_SUCCESS) return Check(Code(transaction.Begun()));

    // A writable copy, because the engine's structures take the key through a non-const pointer.
    GUID provider_key = kProviderKey;
    bool failed = false;
    // The provider and the sublayer survive Release, so a later Install finds them in place. That
    // result counts as success and does not spoil the transaction.
    auto tolerate_existing = [&](DWORD result) {
        if (result == ERROR_SUCCESS || result == static_cast<DWORD>(FWP_E_ALREADY_EXISTS)) return;
        Check(Code(result));
        failed = true;
    };

    FWPM_PROVIDER0 provider{};
    provider.providerKey = kProviderKey;
    provider.displayData.name = const_cast<wchar_t*>(kDisplayName);
    provider.flags = kProviderFlagPersistent;
    tolerate_existing(FwpmProviderAdd0(engine_.Get(), &provider, nullptr));

    if (!failed) {
        FWPM_SUBLAYER0 sublayer{};
        sublayer.subLayerKey = kSublayerKey;
        sublayer.displayData.name = const_cast<wchar_t*>(kDisplayName);
        sublayer.flags = kSublayerFlagPersistent;
        sublayer.providerKey = &provider_key;
        sublayer.weight = kSublayerWeight;
        tolerate_existing(FwpmSubLayerAdd0(engine_.Get(), &sublayer, nullptr));
    }

    // The old set goes in the same transaction as the new one arrives.
    if (!failed && !DeleteFilters()) failed = true;

    // Owns the application id that the core filter points to, so it has to outlive the loop that
    // adds the filters.
    EngineMemory<FWP_BYTE_BLOB> core_app;
    if (!failed) {
        const DWORD code = FwpmGetAppIdFromFileName0(executable.c_str(), core_app.Out());
        if (code != ERROR_SUCCESS) {
            Check(Code(code));
            failed = true;
        }
    }
    Descriptor core_user;
    if (!failed && !core_user.Build(kCoreUserSddl)) failed = true;  // no new code, by design

    // The DHCP exception: any failure only leaves it out.
    Descriptor dhcp_user;
    EngineMemory<FWP_BYTE_BLOB> dhcp_app;
    bool with_dhcp = false;
    {
        // A source supplied by the owner replaces the system lookup; an empty answer from either
        // one drops the exception.
        std::wstring sid = sid_source_ ? sid_source_() : LookUpDhcpSid();
        std::optional<std::wstring> svchost = native::SystemDirectory();
        if (!sid.empty() && svchost) {
            if (svchost->back() != L'\\') svchost->push_back(L'\\');
            *svchost += L"svchost.exe";
            // Many services share svchost.exe, so its application id alone would match them all.
            // The descriptor grants the match right to the DHCP service's SID only, which narrows
            // the exception to that service.
            with_dhcp = dhcp_user.Build(L"D:(A;;CC;;;" + sid + L")") &&
                        FwpmGetAppIdFromFileName0(svchost->c_str(), dhcp_app.Out()) == ERROR_SUCCESS;
        }
    }

    // The blobs only borrow the descriptors' bytes. Both descriptors are declared outside the loop
    // and so stay valid for each FwpmFilterAdd0 call.
    FWP_BYTE_BLOB core_user_blob{};
    if (core_user.data) {
        core_user_blob.size = GetSecurityDescriptorLength(core_user.data.Get());
        core_user_blob.data = static_cast<UINT8*>(core_user.data.Get());
    }
    FWP_BYTE_BLOB dhcp_user_blob{};
    if (with_dhcp) {
        dhcp_user_blob.size = GetSecurityDescriptorLength(dhcp_user.data.Get());
        dhcp_user_blob.data = static_cast<UINT8*>(dhcp_user.data.Get());
    }
    // A 64-bit condition value is passed by pointer, so the identifier needs a variable that lives
    // through the loop.
    UINT64 luid = tunnel != nullptr ? tunnel->Value : 0;

    for (const auto& entry : protection::FilterPlan(tunnel != nullptr, with_dhcp)) {
        if (failed) break;
        // Cleared for every entry, so nothing carries over from the previous filter. Five is the
        // size of the longest case, DHCP.
        FWPM_FILTER_CONDITION0 conditions[5] = {};
        UINT32 count = 0;
        switch (entry.filter) {
            case protection::Filter::kLoopback:
                conditions[0].fieldKey = kConditionFlags;
                conditions[0].matchType = FWP_MATCH_FLAGS_ALL_SET;
                conditions[0].conditionValue.type = FWP_UINT32;
                conditions[0].conditionValue.uint32 = FWP_CONDITION_FLAG_IS_LOOPBACK;
                count = 1;
                break;
            // Conditions on different fields must all hold. The core's executable started by an
            // ordinary user therefore does not match; it has to run as SYSTEM or with the
            // Administrators group as well.
            case protection::Filter::kProtectedCore:
                conditions[0].fieldKey = kConditionAleAppId;
                conditions[0].matchType = FWP_MATCH_EQUAL;
                conditions[0].conditionValue.type = FWP_BYTE_BLOB_TYPE;
                conditions[0].conditionValue.byteBlob = core_app.Get();
                conditions[1].fieldKey = kConditionAleUserId;
                conditions[1].matchType = FWP_MATCH_EQUAL;
                conditions[1].conditionValue.type = FWP_SECURITY_DESCRIPTOR_TYPE;
                conditions[1].conditionValue.sd = &core_user_blob;
                count = 2;
                break;
            case protection::Filter::kTunnel:
                conditions[0].fieldKey = kConditionIpLocalInterface;
                conditions[0].matchType = FWP_MATCH_EQUAL;
                conditions[0].conditionValue.type = FWP_UINT64;
                conditions[0].conditionValue.uint64 = &luid;
                count = 1;
                break;
            // Matches only UDP from local port 68, the DHCP client, to remote port 67, the server,
            // and only for the service itself. The engine takes ports in host byte order, so the
            // numbers are not swapped.
            case protection::Filter::kDhcp:
                conditions[0].fieldKey = kConditionIpProtocol;
                conditions[0].matchType = FWP_MATCH_EQUAL;
                conditions[0].conditionValue.type = FWP_UINT8;
                conditions[0].conditionValue.uint8 = IPPROTO_UDP;
                conditions[1].fieldKey = kConditionIpLocalPort;
                conditions[1].matchType = FWP_MATCH_EQUAL;
                conditions[1].conditionValue.type = FWP_UINT16;
                conditions[1].conditionValue.uint16 = 68;
                conditions[2].fieldKey = kConditionIpRemotePort;
                conditions[2].matchType = FWP_MATCH_EQUAL;
                conditions[2].conditionValue.type = FWP_UINT16;
                conditions[2].conditionValue.uint16 = 67;
                conditions[3].fieldKey = kConditionAleAppId;
                conditions[3].matchType = FWP_MATCH_EQUAL;
                conditions[3].conditionValue.type = FWP_BYTE_BLOB_TYPE;
                conditions[3].conditionValue.byteBlob = dhcp_app.Get();
                conditions[4].fieldKey = kConditionAleUserId;
                conditions[4].matchType = FWP_MATCH_EQUAL;
                conditions[4].conditionValue.type = FWP_SECURITY_DESCRIPTOR_TYPE;
                conditions[4].conditionValue.sd = &dhcp_user_blob;
                count = 5;
                break;
            // With no conditions the filter matches everything in its layer. The permits can
            // prevail only through the weights the plan assigns, since the heaviest matching
            // filter in a sublayer decides.
            case protection::Filter::kBlock:
                break;
        }
        UINT64 weight = entry.weight;
        FWPM_FILTER0 filter{};
        filter.displayData.name = const_cast<wchar_t*>(kDisplayName);
        filter.flags = kFilterFlagPersistent;
        filter.providerKey = &provider_key;
        filter.layerKey = LayerKey(entry.layer);
        filter.subLayerKey = kSublayerKey;
        filter.weight.type = FWP_UINT64;
        filter.weight.uint64 = &weight;
        filter.numFilterConditions = count;
        filter.filterCondition = count > 0 ? conditions : nullptr;
        filter.action.type = entry.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
        UINT64 id = 0;
        // The engine reads the conditions and the values behind their pointers during this call,
        // so locals of the loop body are enough. After an error the next pass leaves the loop.
        const DWORD code = FwpmFilterAdd0(engine_.Get(), &filter, nullptr, &id);
        if (code != ERROR_SUCCESS) {
            Check(Code(code));
            failed = true;
        }
    }

    // On failure the deletion is rolled back with the rest: the earlier set stays in force.
    if (failed) return false;
    // Deletions and additions take effect together here, so there is no moment with neither the
    // old nor the new set in force.
    const DWORD code = transaction.Commit();
    if (code != ERROR_SUCCESS) return Check(Code(code));
    // Set only after the commit, so a failed Install leaves the earlier state showing.
    active_.exchange(true);
    return true;
}

// Works on an object that never called Install, because the filters are found in the engine by
// provider key. On failure the deletions are rolled back, active_ is unchanged and whatever Open
// acquired is kept for another try.
bool TrafficProtection::Release() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!Open()) return false;
    {
        // The inner block ends the transaction before CloseEngine runs, because its destructor
        // still uses the engine handle.
        Transaction transaction(engine_.Get());
        if (transaction.Begun() != ERROR_SUCCESS) return Check(Code(transaction.Begun()));
        if (!DeleteFilters()) return false;
        const DWORD code = transaction.Commit();
        if (code != ERROR_SUCCESS) return Check(Code(code));
    }
    active_.exchange(false);
    CloseEngine();  // the provider and the sublayer stay
    return true;
}

}  // namespace nimbrel
