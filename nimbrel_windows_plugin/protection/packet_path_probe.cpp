// Platform-independent part of the packet-path probe: its entries in the core configuration,
// the exchange with one client and the server thread's last line of defence.
#include "protection/packet_path_probe.h"

#include <exception>
#include <string>

#include "frame/diagnostics_log.h"

namespace nimbrel {

namespace probe {

bool Exchange::Take(const char* data, std::size_t size, const std::string& token) {
    received.append(data, size);
    if (received.size() < token.size()) return true;
    // Bytes past the token are never asked for; the first token-length bytes decide.
    if (received != token) return false;
    answer = token + kAnswerSuffix;
    return true;
}

}  // namespace probe

void PacketPathProbe::Serve() {
    // A throw must not end the process; the session's checks then fail and it rebuilds.
    try {
        ServeClients();
    } catch (const std::exception& error) {
        DiagnosticsLog::Instance().Append("vpn", std::string("Packet-path probe stopped: ") + error.what());
    } catch (...) {
        DiagnosticsLog::Instance().Append("vpn", "Packet-path probe stopped by an unknown error");
    }
}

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
