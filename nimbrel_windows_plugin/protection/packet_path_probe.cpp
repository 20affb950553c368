// Platform-independent part of the packet-path probe: its entries in the core configuration.
#include "protection/packet_path_probe.h"

#include <string>

namespace nimbrel {

bool PacketPathProbe::Configure(xray_config::Document& document) const {
    if (!running_.load()) return false;
    if (!document.is_object()) return false;
    auto outbounds = document.find("outbounds");
    if (outbounds == document.end() || !outbounds->is_array()) return false;
    auto routing = document.find("routing");
    if (routing == document.end() || !routing->is_object()) return false;
    auto rules = routing->find("rules");
    if (rules == routing->end() || !rules->is_array()) return false;

    const std::string port = std::to_string(port_);
    xray_config::Document outbound = xray_config::Document::object();
    outbound["tag"] = probe::kTag;
    outbound["protocol"] = "freedom";
    outbound["settings"] = xray_config::Document::object();
    outbound["settings"]["redirect"] = std::string(probe::kListenAddress) + ":" + port;
    outbound["settings"]["domainStrategy"] = "ForceIPv4";

    xray_config::Document rule = xray_config::Document::object();
    rule["type"] = "field";
    rule["ip"] = xray_config::Document::array({std::string(probe::kTarget) + "/32"});
    rule["port"] = port;
    rule["network"] = "tcp";
    rule["outboundTag"] = probe::kTag;

    outbounds->push_back(std::move(outbound));
    rules->insert(rules->begin(), std::move(rule));
    return true;
}

}  // namespace nimbrel
