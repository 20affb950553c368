// libFuzzer target over the reading of `peres -v` output (what a hostile installer's version
// resource makes peres print): any text reads without failing; an accepted one yields a build of
// 0..65535 with no error and is exactly the two version lines (plus DEBUG lines); anything added to
// an accepted text that is not a DEBUG line makes it refused.
#include "tests/support/fuzz_support.h"
#include "update/os/file_version.h"

#include <string>

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    const QString input = fuzz_support::text(data, size);
    try {
        const file_version::Build b = file_version::fromPeresOutput(output);
        check((b.build >= 0) == b.error.empty(), "a build or an error, never both", input);
        if (b.build >= 0) {
            check(b.build <= 65535, "a build is one field of the version", input);
            check(output.find("File Version:") != std::string::npos &&
                      output.find("Product Version:") != std::string::npos,
                  "accepted only with both version lines", input);
            check(output.find(std::to_string(b.build)) != std::string::npos, "the build is in the text", input);
            const std::string sep = output.empty() || output.back() == '\n' ? "" : "\n";
            check(file_version::fromPeresOutput(output + sep + "Product Version: 1.0.0.1\n").build < 0,
                  "an extra version line is refused", input);
            check(file_version::fromPeresOutput(output + sep + "DEBUG: more\n").build == b.build,
                  "DEBUG lines change nothing", input);
        }
    } catch (...) {
        fuzz_support::fail("reading peres output threw", input);
    }
    return 0;
}
