// The engines of this build: the proxy-only session and the full-tunnel session, both running the
// core bundled beside the application.
#include "session/proxy_service.h"
#include "session/session_engines.h"
#include "session/vpn_service.h"

namespace nimbrel {

std::unique_ptr<ProxyEngine> MakeProxyService() { return std::make_unique<ProxyService>(); }

std::unique_ptr<VpnEngine> MakeVpnService() { return std::make_unique<VpnService>(); }

}  // namespace nimbrel
