// libFuzzer target over the saved proxy record's reader: any text is refused or read without a
// throw, and a record that is read encodes and reads back as the same record.
#include "session/saved_proxy.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerInitialize(int*, char***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = nimbrel::saved_proxy::Decode(text);
    if (record && nimbrel::saved_proxy::Decode(nimbrel::saved_proxy::Encode(*record)) != record) {
        std::fputs("a saved proxy record did not read back as written\n", stderr);
        std::abort();
    }
    return 0;
}
