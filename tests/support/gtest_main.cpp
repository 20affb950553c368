// GoogleTest entry point of the plain test programs: a program whose every case skipped reports
// itself as skipped, not passed (see gtest_run.h).
#include "tests/support/gtest_run.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return talvora_test::RunAllTests(argv[0]);
}
