#pragma once
// How every test program ends (plain C++: the Windows test programs use it too).
//
// A program whose every case skipped (or that ran none) checked nothing, so it must not look like
// a pass: it exits with kSkippedExitCode, which ctest reports as "Skipped" (SKIP_RETURN_CODE). Every
// skipped case is named with its reason at the end of the output and, when TALVORA_SKIP_LOG names
// a file, added to that file so the whole run can list what it did not check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace talvora_test {

inline constexpr int kSkippedExitCode = 77;

class SkipReport : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const ::testing::TestResult* result = info.result();
        if (result == nullptr || !result->Skipped()) return;
        std::string why;
        for (int i = 0; i < result->total_part_count(); ++i) {
            const ::testing::TestPartResult& part = result->GetTestPartResult(i);
            if (part.skipped() && part.message() != nullptr) why = part.message();
        }
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        if (why.empty()) why = "no reason given";
        skipped_.push_back(std::string(info.test_suite_name()) + "." + info.name() + ": " + why);
    }

    const std::vector<std::string>& skipped() const { return skipped_; }

private:
    std::vector<std::string> skipped_;
};

inline std::string ProgramName(const char* argv0) {
    std::string name = argv0 != nullptr ? argv0 : "test";
    const std::size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Runs every test (InitGoogleTest already called) and returns the program's exit code.
inline int RunAllTests(const char* argv0) {
    auto* report = new SkipReport;  // owned by gtest's listener list
    ::testing::UnitTest::GetInstance()->listeners().Append(report);
    const int result = RUN_ALL_TESTS();
    // A listing of the tests is not a run: nothing to report.
    if (GTEST_FLAG_GET(list_tests)) return result;
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();

    const std::string program = ProgramName(argv0);
    std::FILE* log = nullptr;
    if (const char* path = std::getenv("TALVORA_SKIP_LOG"); path != nullptr && *path != '\0')
        log = std::fopen(path, "a");
    for (const std::string& line : report->skipped()) {
        std::printf("SKIPPED %s\n", line.c_str());
        if (log != nullptr) std::fprintf(log, "%s: %s\n", program.c_str(), line.c_str());
    }
    const bool checkedNothing = result == 0 && unit.successful_test_count() == 0;
    if (checkedNothing && unit.skipped_test_count() == 0) {
        std::printf("%s ran no test\n", program.c_str());
        if (log != nullptr) std::fprintf(log, "%s: ran no test\n", program.c_str());
    }
    if (log != nullptr) std::fclose(log);
    std::fflush(stdout);
    return checkedNothing ? kSkippedExitCode : result;
}

}  // namespace talvora_test
