// No GetFileVersionInfo here: Debian's pev reads the version resource (`peres -v`), and its output
// is read strictly.
#include "update/os/file_version.h"

#include "update/os/tool_run.h"

namespace file_version {

Build readBuild(const std::string& pathUtf8, const std::string& tool) {
    const tool_run::Run r = tool_run::run({tool, "-v", pathUtf8}, std::chrono::seconds(30), false);
    Build out;
    if (!r.error.empty()) {
        out.error = r.error;
    } else if (r.exitCode != 0) {
        out.error = tool + " failed (" + std::to_string(r.exitCode) + ")";
    } else {
        out = fromPeresOutput(r.output);
    }
    return out;
}

}  // namespace file_version
