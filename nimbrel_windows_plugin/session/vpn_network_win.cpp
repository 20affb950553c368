// Windows backend of the full-tunnel session's network pieces: IP Helper for routes, interfaces
// and unicast addresses; netsh.exe (through native::SystemCommand) for the adapter's static
// address and its DNS server.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <string>
#include <utility>

#include "native/native.h"
#include "session/vpn_network.h"
#include "shared/win/unique_handle.h"
#include "shared/win/winsock_scope.h"

namespace nimbrel::vpn {

namespace {

// The tables and lists IP Helper and Winsock allocate for the caller, each freed by its own call.
struct ForwardTableTraits {
    using Handle = PMIB_IPFORWARD_TABLE2;
    static Handle Empty() { return nullptr; }
    static bool Valid(Handle table) { return table != nullptr; }
    static bool Close(Handle table) {
        FreeMibTable(table);
        return true;
    }
};

struct AddressListTraits {
    using Handle = PADDRINFOW;
    static Handle Empty() { return nullptr; }
    static bool Valid(Handle list) { return list != nullptr; }
    static bool Close(Handle list) {
        FreeAddrInfoW(list);
        return true;
    }
};

bool ParseIPv4(const std::string& text, IN_ADDR& address) {
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool OperationallyUp(const NET_LUID& luid) {
    MIB_IF_ROW2 row{};
    row.InterfaceLuid = luid;
    return GetIfEntry2(&row) == NO_ERROR && row.OperStatus == IfOperStatusUp;
}

// The route row IP Helper works on; false when a text is not an IPv4 address or the prefix
// length does not fit one, so such a row never reaches the system.
bool ForwardRow(const RouteRow& route, MIB_IPFORWARD_ROW2& row) {
    IN_ADDR destination{};
    IN_ADDR next_hop{};
    if (route.prefix_length > 32 || !ParseIPv4(route.destination, destination) ||
        !ParseIPv4(route.next_hop, next_hop)) {
        return false;
    }
    InitializeIpForwardEntry(&row);
    row.InterfaceLuid = route.interface_luid;
    row.DestinationPrefix.Prefix.si_family = AF_INET;
    row.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
    row.DestinationPrefix.Prefix.Ipv4.sin_addr = destination;
    row.DestinationPrefix.PrefixLength = route.prefix_length;
    row.NextHop.si_family = AF_INET;
    row.NextHop.Ipv4.sin_family = AF_INET;
    row.NextHop.Ipv4.sin_addr = next_hop;
    row.Metric = route.metric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(route.protocol);
    return true;
}

}  // namespace

namespace os {

bool DefaultRoutes(std::vector<DefaultRoute>& routes) {
    win::Unique<ForwardTableTraits> table;
    if (GetIpForwardTable2(AF_INET, table.Out()) != NO_ERROR || table.Get() == nullptr) return false;
    std::vector<DefaultRoute> found;
    for (ULONG i = 0; i < table.Get()->NumEntries; ++i) {
        const MIB_IPFORWARD_ROW2& row = table.Get()->Table[i];
        if (row.DestinationPrefix.PrefixLength != 0 || row.DestinationPrefix.Prefix.si_family != AF_INET) continue;
        // A route whose interface cannot be named or weighed cannot carry the core's traffic:
        // the core is bound by alias, and the choice needs the interface metric.
        wchar_t alias[IF_MAX_STRING_SIZE + 1] = {};
        if (ConvertInterfaceLuidToAlias(&row.InterfaceLuid, alias, IF_MAX_STRING_SIZE + 1) != NO_ERROR) continue;
        // A lookup needs only the family and the interface: the row starts zeroed, as the
        // initializer's defaults matter only for a row that is written back.
        MIB_IPINTERFACE_ROW interface_row{};
        interface_row.Family = AF_INET;
        interface_row.InterfaceLuid = row.InterfaceLuid;
        if (GetIpInterfaceEntry(&interface_row) != NO_ERROR) continue;
        DefaultRoute route;
        route.alias = native::Narrow(alias);
        if (route.alias.empty()) continue;
        route.interface_luid = row.InterfaceLuid;
        route.route_metric = row.Metric;
        route.interface_metric = interface_row.Metric;
        route.up = OperationallyUp(row.InterfaceLuid);
        found.push_back(std::move(route));
    }
    routes = std::move(found);
    return true;
}

std::optional<InterfaceLuid> InterfaceUp(const std::string& alias) {
    const std::wstring wide = native::Wide(alias);
    if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return std::nullopt;
    NET_LUID luid{};
    if (ConvertInterfaceAliasToLuid(wide.c_str(), &luid) != NO_ERROR) return std::nullopt;
    if (!OperationallyUp(luid)) return std::nullopt;
    return luid;
}

bool AssignAdapterAddress() {
    return native::SystemCommand(L"netsh.exe", {L"interface", L"ipv4", L"set", L"address", L"name=nimbrel_tun",
                                                L"source=static", L"address=10.0.85.2", L"mask=255.255.255.0",
                                                L"gateway=none"});
}

bool AdapterAddressReady(InterfaceLuid adapter) {
    // A lookup reads only the address and the interface from the row.
    MIB_UNICASTIPADDRESS_ROW row{};
    row.InterfaceLuid = adapter;
    row.Address.si_family = AF_INET;
    row.Address.Ipv4.sin_family = AF_INET;
    if (!ParseIPv4(kAdapterAddress, row.Address.Ipv4.sin_addr)) return false;
    return GetUnicastIpAddressEntry(&row) == NO_ERROR && row.DadState == IpDadStatePreferred &&
           row.OnLinkPrefixLength == kAdapterPrefixLength;
}

bool AssignVirtualDns() {
    return native::SystemCommand(L"netsh.exe", {L"interface", L"ipv4", L"set", L"dnsservers", L"name=nimbrel_tun",
                                                L"source=static", L"address=198.18.0.2", L"validate=no"});
}

std::uint32_t AddRoute(const RouteRow& route) {
    MIB_IPFORWARD_ROW2 row{};
    if (!ForwardRow(route, row)) return ERROR_INVALID_PARAMETER;
    return static_cast<std::uint32_t>(CreateIpForwardEntry2(&row));
}

bool DeleteRoute(const RouteRow& route) {
    MIB_IPFORWARD_ROW2 row{};
    if (!ForwardRow(route, row)) return false;
    const DWORD result = DeleteIpForwardEntry2(&row);
    // A route that no longer exists, or whose interface has gone (the adapter takes its routes
    // with it when tun2socks ends), is gone as asked.
    return result == NO_ERROR || result == ERROR_NOT_FOUND || result == ERROR_FILE_NOT_FOUND;
}

std::string ResolveIPv4(const std::string& host) {
    // The wide resolver takes the name as the user wrote it, international names included.
    const std::wstring wide = native::Wide(host);
    if (wide.empty() || wide.find(L'\0') != std::wstring::npos) return {};
    win::WinsockScope winsock;
    if (!winsock.Started()) return {};
    ADDRINFOW hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    win::Unique<AddressListTraits> list;
    if (GetAddrInfoW(wide.c_str(), nullptr, &hints, list.Out()) != 0) return {};
    for (const ADDRINFOW* entry = list.Get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addr == nullptr ||
            entry->ai_addrlen < static_cast<size_t>(sizeof(sockaddr_in))) {
            continue;
        }
        // MinGW's inet_ntop takes a non-const address.
        IN_ADDR address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
        return text;
    }
    return {};
}

}  // namespace os

}  // namespace nimbrel::vpn
