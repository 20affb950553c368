// The engines of this build: the proxy-only session runs the core; the full-tunnel engine is not
// part of it yet, so the manager answers every VPN start with false.
#include "session/proxy_service.h"
#include "session/session_engines.h"

namespace nimbrel {

std::unique_ptr<ProxyEngine> MakeProxyService() { return std::make_unique<ProxyService>(); }

std::unique_ptr<VpnEngine> MakeVpnService() { return nullptr; }

}  // namespace nimbrel
