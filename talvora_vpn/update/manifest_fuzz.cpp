// libFuzzer target over the update manifest reader: any answer body reads without failing, and a
// body that reads as a manifest is an object whose "notes" (when text) come back whole.
#include "tests/support/fuzz_support.h"
#include "update/manifest.h"

using fuzz_support::check;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    const QString input = fuzz_support::text(data, size);
    try {
        const auto m = update::readManifest(body);
        if (m) {
            check(body.contains('{'), "a manifest is an object", input);
            check(m->notes.isEmpty() || body.contains("notes"), "notes come from \"notes\"", input);
            check(m->build == 0 || body.contains("build"), "a build comes from \"build\"", input);
        }
    } catch (...) {
        fuzz_support::fail("manifest reading threw", input);
    }
    return 0;
}
