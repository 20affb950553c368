// Tells the system's Internet settings library that the per-user proxy settings changed, so
// running programs reload them.
#pragma once

namespace talvora::os {

// Windows: WinINet's settings-changed and refresh options. Elsewhere nothing: the stand-in hive
// is read afresh by every reader.
void notifyProxySettingsChanged();

}  // namespace talvora::os
