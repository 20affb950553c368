#pragma once
// Tests that need root or network namespaces. Where the machine cannot give them, they skip and
// say why; but a run that can give them (scripts/test sets TALVORA_REQUIRE_PRIVILEGED=1 when it
// runs as root and can create a network namespace) must not skip one quietly: there the same
// condition is a failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace talvora_test {

inline bool PrivilegedTestsRequired() {
    const char* value = std::getenv("TALVORA_REQUIRE_PRIVILEGED");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

// A skip where the machine cannot run the test; a failure where the run requires it to.
inline ::testing::TestPartResult::Type UnprivilegedOutcome() {
    return PrivilegedTestsRequired() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* UnprivilegedPrefix() {
    return PrivilegedTestsRequired() ? "this run requires root and network namespaces, but: " : "";
}

}  // namespace talvora_test

// Ends the current test like GTEST_SKIP (or, where the run requires these tests, like GTEST_FAIL)
// because the machine cannot give it root or a namespace; `why` may chain stream operands:
//   if (geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("network namespaces need root");
//   TALVORA_SKIP_UNPRIVILEGED("cannot create a namespace: " << output);
#define TALVORA_SKIP_UNPRIVILEGED(why)                                                                  \
    return ::testing::internal::AssertHelper(::talvora_test::UnprivilegedOutcome(), __FILE__, __LINE__, \
                                             ::talvora_test::UnprivilegedPrefix()) = ::testing::Message() << why
