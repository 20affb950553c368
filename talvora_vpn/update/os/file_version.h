#pragma once
// An installer's own file version, from its version resource: the update refuses a file whose
// build (the last of the four fields) is not newer than the running one. Plain C++, so the Windows
// backend builds without Qt.
#include <string>

namespace file_version {

struct Build {
    long long build = -1;  // 0..65535 when read
    std::string error;     // why not, when not
};

// Windows: GetFileVersionInfo and the fixed file information. Elsewhere: Debian's `peres -v`
// (`tool`), its output read by fromPeresOutput.
Build readBuild(const std::string& pathUtf8, const std::string& tool = "/usr/bin/peres");

// What `peres -v` printed on standard output, read strictly: anything but the two version lines
// (and its DEBUG lines) is refused. pev 0.81 reads the fixed file information two fields early:
// its "File Version" line is the block's signature and structure version (always
// 65263.1213.1.0 for a genuine block), and its "Product Version" line is the file version. Any
// other shape (a fixed pev included) is refused rather than guessed at.
Build fromPeresOutput(const std::string& output);

}  // namespace file_version
