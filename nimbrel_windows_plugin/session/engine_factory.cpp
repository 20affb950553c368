// The engines of this build. The proxy-only and full-tunnel engines are not part of it yet:
// the manager runs without them and answers every start with false.
#include "session/session_engines.h"

namespace nimbrel {

std::unique_ptr<ProxyEngine> MakeProxyService() { return nullptr; }

std::unique_ptr<VpnEngine> MakeVpnService() { return nullptr; }

}  // namespace nimbrel
