// Off Windows there is no WinINet to tell: the stand-in hive is read afresh by every reader.
#include "win_vless.h"

void WinVless::_notifyProxyChanged() {}
