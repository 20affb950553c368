// The full-tunnel session's network pieces on Windows itself (run under Wine in CI): only what
// can be read or refused without changing the machine's addresses or routes. Behaviour that Wine
// does not implement is skipped with the reason, and only when running under Wine.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/native.h"
#include "session/vpn_network.h"
#include "shared/win/unique_handle.h"
#include "shared/win/test_support.h"

namespace nimbrel::vpn {
namespace {

// Under Wine: the system function that Wine has only as a stub and `operation` reaches, found
// by running the operation in a child (a stub ends the process that calls it). None elsewhere.
std::optional<std::string> WineLacks(const char* operation) {
    if (!win::UnderWine()) return std::nullopt;
    std::string output;
    EXPECT_TRUE(native::Command(win::TestsFolder() + L"\\vpn_network_win_test_child.exe", {native::Wide(operation)},
                                output, 30000))
        << output;
    // The child's text-mode output ends its line with a carriage return and a line feed.
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    const std::string prefix = "unimplemented ";
    if (output.rfind(prefix, 0) == 0) return output.substr(prefix.size());
    EXPECT_EQ(output, "done");
    return std::nullopt;
}

#define SKIP_WHERE_WINE_LACKS(operation)                                                  \
    if (const std::optional<std::string> lacking = WineLacks(operation); lacking.has_value()) \
    GTEST_SKIP() << "Wine does not implement " << *lacking << ", which this reaches"

// An Ethernet interface LUID with the largest per-type index: no machine has that many.
InterfaceLuid AbsentLuid() {
    InterfaceLuid luid{};
    luid.Info.IfType = IF_TYPE_ETHERNET_CSMACD;
    luid.Info.NetLuidIndex = 0xFFFFFF;
    return luid;
}

bool LuidExists(const InterfaceLuid& luid) {
    NET_IFINDEX index = 0;
    return ConvertInterfaceLuidToIndex(&luid, &index) == NO_ERROR;
}

// The capture routes' rows on `adapter`.
std::vector<RouteRow> CaptureRows(InterfaceLuid adapter) {
    std::vector<RouteRow> rows;
    for (const auto& [destination, length] :
         {std::pair<const char*, std::uint8_t>{"0.0.0.0", 1}, {"128.0.0.0", 1}, {kVirtualDns, 32}}) {
        RouteRow row;
        row.interface_luid = adapter;
        row.destination = destination;
        row.prefix_length = length;
        row.next_hop = kCaptureGateway;
        row.metric = kCaptureMetric;
        row.protocol = kCaptureRouteProtocol;
        rows.push_back(row);
    }
    return rows;
}

struct InterfaceTableTraits {
    using Handle = PMIB_IF_TABLE2;
    static Handle Empty() { return nullptr; }
    static bool Valid(Handle table) { return table != nullptr; }
    static bool Close(Handle table) {
        FreeMibTable(table);
        return true;
    }
};

// Every interface of the machine.
win::Unique<InterfaceTableTraits> Interfaces() {
    win::Unique<InterfaceTableTraits> table;
    EXPECT_EQ(GetIfTable2(table.Out()), static_cast<DWORD>(NO_ERROR));
    return table;
}

bool ValidUtf8(const std::string& text) {
    return !text.empty() && native::Narrow(native::Wide(text)) == text;
}

TEST(VpnNetworkWin, DefaultRoutesNameEachInterfaceAndAgreeWithItsState) {
    SKIP_WHERE_WINE_LACKS("default-routes");
    // What the caller held is replaced, not added to.
    std::vector<DefaultRoute> routes(2);
    routes[0].alias = "stale";
    ASSERT_TRUE(os::DefaultRoutes(routes));
    if (routes.empty()) GTEST_SKIP() << "the machine has no IPv4 default route to compare against";
    for (const DefaultRoute& route : routes) {
        SCOPED_TRACE(route.alias);
        EXPECT_NE(route.alias, "stale");
        EXPECT_TRUE(ValidUtf8(route.alias));
        // The alias names the very interface the route is on: the core is bound by that name.
        NET_LUID by_alias{};
        ASSERT_EQ(ConvertInterfaceAliasToLuid(native::Wide(route.alias).c_str(), &by_alias),
                  static_cast<DWORD>(NO_ERROR));
        EXPECT_EQ(by_alias.Value, route.interface_luid.Value);
        const std::optional<InterfaceLuid> up = os::InterfaceUp(route.alias);
        EXPECT_EQ(up.has_value(), route.up);
        if (up) {
            EXPECT_EQ(up->Value, route.interface_luid.Value);
        }
    }
}

TEST(VpnNetworkWin, InterfaceUpIsEmptyForNamesOfNoInterface) {
    SKIP_WHERE_WINE_LACKS("interface-up");
    for (const std::string& alias : {std::string("no such alias"), std::string(), std::string("\xff\xfe"),
                                    std::string("nimbrel_tun\0x", 13)}) {
        SCOPED_TRACE(alias);
        EXPECT_FALSE(os::InterfaceUp(alias).has_value());
    }
}

TEST(VpnNetworkWin, InterfaceUpFindsEveryInterfaceThatIsUpByItsAlias) {
    SKIP_WHERE_WINE_LACKS("interface-up");
    const auto interfaces = Interfaces();
    ASSERT_TRUE(interfaces.Valid());
    const MIB_IF_TABLE2* table = interfaces.Get();
    bool any_up = false;
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        const MIB_IF_ROW2& row = table->Table[i];
        const std::string alias = native::Narrow(row.Alias);
        SCOPED_TRACE(alias);
        if (alias.empty()) continue;
        const std::optional<InterfaceLuid> up = os::InterfaceUp(alias);
        EXPECT_EQ(up.has_value(), row.OperStatus == IfOperStatusUp);
        if (up) {
            any_up = true;
            EXPECT_EQ(up->Value, row.InterfaceLuid.Value);
        }
    }
    // Loopback at least is always up: without a hit the positive side went unchecked.
    EXPECT_TRUE(any_up);
}

TEST(VpnNetworkWin, AdapterAddressIsNotReadyWhereItIsNotHeld) {
    SKIP_WHERE_WINE_LACKS("address-ready");
    const InterfaceLuid absent = AbsentLuid();
    ASSERT_FALSE(LuidExists(absent));
    EXPECT_FALSE(os::AdapterAddressReady(absent));
    // Interfaces that exist (loopback among them) but do not hold the adapter's address.
    const auto interfaces = Interfaces();
    ASSERT_TRUE(interfaces.Valid());
    const MIB_IF_TABLE2* table = interfaces.Get();
    EXPECT_GT(table->NumEntries, 0u);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
        SCOPED_TRACE(native::Narrow(table->Table[i].Alias));
        EXPECT_FALSE(os::AdapterAddressReady(table->Table[i].InterfaceLuid));
    }
}

TEST(VpnNetworkWin, ResolveIPv4GivesTheFirstAddressOrNothing) {
    SKIP_WHERE_WINE_LACKS("resolve");
    struct Case {
        std::string host;
        std::string address;
    };
    // A label longer than 63 characters cannot be put into a query, so the failing name is
    // refused on this machine and never sent to a name server.
    const std::string unencodable = std::string(64, 'a') + ".invalid";
    const std::vector<Case> cases = {
        {"127.0.0.1", "127.0.0.1"},
        {"localhost", "127.0.0.1"},
        {unencodable, ""},
        {"", ""},
        {std::string("localhost\0evil", 14), ""},
        {"\xff", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(os::ResolveIPv4(c.host), c.address);
    }
}

TEST(VpnNetworkWin, RowsThatAreNotIPv4RoutesNeverReachTheSystem) {
    const InterfaceLuid absent = AbsentLuid();
    RouteRow bad_destination = CaptureRows(absent).front();
    bad_destination.destination = "not an address";
    RouteRow bad_next_hop = CaptureRows(absent).front();
    bad_next_hop.next_hop = "10.0.85.256";
    RouteRow bad_length = CaptureRows(absent).front();
    bad_length.prefix_length = 33;
    for (const RouteRow& bad : {bad_destination, bad_next_hop, bad_length}) {
        SCOPED_TRACE(bad.destination + "/" + std::to_string(bad.prefix_length) + " via " + bad.next_hop);
        EXPECT_EQ(os::AddRoute(bad), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
        EXPECT_FALSE(os::DeleteRoute(bad));
    }
}

TEST(VpnNetworkWin, AddRouteOnAnAbsentInterfaceGivesTheSystemError) {
    SKIP_WHERE_WINE_LACKS("add-route");
    const InterfaceLuid absent = AbsentLuid();
    ASSERT_FALSE(LuidExists(absent));
    for (const RouteRow& route : CaptureRows(absent)) {
        SCOPED_TRACE(route.destination);
        EXPECT_NE(os::AddRoute(route), 0u);
    }
}

TEST(VpnNetworkWin, DeleteRouteCountsARouteOfAGoneInterfaceAsGone) {
    SKIP_WHERE_WINE_LACKS("delete-route");
    const InterfaceLuid absent = AbsentLuid();
    ASSERT_FALSE(LuidExists(absent));
    for (const RouteRow& route : CaptureRows(absent)) {
        SCOPED_TRACE(route.destination);
        EXPECT_TRUE(os::DeleteRoute(route));
    }
}

}  // namespace
}  // namespace nimbrel::vpn
