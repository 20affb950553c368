// Runs one of the session's network operations on harmless input and says whether the system
// carried it: "done", or "unimplemented <dll>.<function>" when Wine reached a function it only
// has as a stub. Wine ends a process that calls such a stub, so the test asks this child first.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "session/vpn_network.h"

namespace {

// The exception Wine raises from a stub, with the DLL and function names as its two parameters.
constexpr DWORD kWineStub = 0x80000100;

LONG CALLBACK ReportStub(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode != kWineStub || record->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    std::printf("unimplemented %s.%s\n", reinterpret_cast<const char*>(record->ExceptionInformation[0]),
                reinterpret_cast<const char*>(record->ExceptionInformation[1]));
    std::fflush(stdout);
    ExitProcess(0);
}

nimbrel::InterfaceLuid AbsentLuid() {
    nimbrel::InterfaceLuid luid{};
    luid.Info.IfType = IF_TYPE_ETHERNET_CSMACD;
    luid.Info.NetLuidIndex = 0xFFFFFF;
    return luid;
}

nimbrel::vpn::RouteRow AbsentRoute() {
    nimbrel::vpn::RouteRow row;
    row.interface_luid = AbsentLuid();
    row.destination = "0.0.0.0";
    row.prefix_length = 1;
    row.next_hop = nimbrel::vpn::kCaptureGateway;
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    namespace os = nimbrel::vpn::os;
    if (argc != 2) return 2;
    AddVectoredExceptionHandler(1, ReportStub);
    const std::string operation = argv[1];
    if (operation == "default-routes") {
        std::vector<nimbrel::vpn::DefaultRoute> routes;
        os::DefaultRoutes(routes);
        for (const auto& route : routes) os::InterfaceUp(route.alias);
    } else if (operation == "interface-up") {
        os::InterfaceUp("no such alias");
    } else if (operation == "address-ready") {
        os::AdapterAddressReady(AbsentLuid());
    } else if (operation == "add-route") {
        os::AddRoute(AbsentRoute());
    } else if (operation == "delete-route") {
        os::DeleteRoute(AbsentRoute());
    } else if (operation == "resolve") {
        os::ResolveIPv4("localhost");
    } else {
        return 2;
    }
    std::printf("done\n");
    return 0;
}
