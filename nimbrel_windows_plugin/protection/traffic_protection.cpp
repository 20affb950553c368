// Platform-independent parts of traffic protection: the filter table and failure recording.
#include "protection/traffic_protection.h"

#include <utility>

namespace nimbrel {

namespace protection {

// Builds the ordered list of permit and block filters that a backend turns into rules, and holds
// the object's error record and teardown. Block comes last in each layer, because a backend that
// appends rules in list order lets the first match decide.
std::vector<FilterEntry> FilterPlan(bool with_tunnel, bool with_dhcp) {
    std::vector<FilterEntry> plan;
    for (Layer layer : {Layer::kConnectV4, Layer::kAcceptV4}) {
        plan.push_back({layer, Filter::kLoopback, 100, true});
        plan.push_back({layer, Filter::kProtectedCore, 90, true});
        if (with_tunnel) plan.push_back({layer, Filter::kTunnel, 80, true});
        if (with_dhcp) plan.push_back({layer, Filter::kDhcp, 70, true});
        plan.push_back({layer, Filter::kBlock, 1, false});
    }
    for (Layer layer : {Layer::kConnectV6, Layer::kAcceptV6}) {
        plan.push_back({layer, Filter::kLoopback, 100, true});
        plan.push_back({layer, Filter::kBlock, 1, false});
    }
    return plan;
}

}  // namespace protection

TrafficProtection::TrafficProtection(SidSource sid_source) : sid_source_(std::move(sid_source)) {}

TrafficProtection::~TrafficProtection() { CloseEngine(); }

// Zero leaves the stored code alone, so Error keeps the latest failure even after later calls
// succeed.
bool TrafficProtection::Check(std::uint32_t code) {
    if (code != 0) error_.exchange(code);
    return code == 0;
}

}  // namespace nimbrel
