#pragma once
// Shared frame of the app's fuzz targets. Every target runs its parser on a 1 MiB main-thread stack
// (the default on Windows): LLVMFuzzerInitialize lowers the stack limit and starts the program
// again, so input that recurses once per nesting level fails here as it would there. The targets
// are built with libFuzzer by scripts/fuzz-app, and replayed over their seeds by the test run.
#include <QCoreApplication>
#include <QString>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_support {

inline constexpr rlim_t kStackBytes = 1024 * 1024;

[[noreturn]] inline void fail(const char* what, const QString& detail = {}) {
    std::fprintf(stderr, "invariant broken: %s %s\n", what, detail.left(300).toUtf8().constData());
    std::abort();
}

inline void check(bool condition, const char* what, const QString& detail = {}) {
    if (!condition) fail(what, detail);
}

// Restarts the program with a 1 MiB stack limit unless it already has one, and makes the
// application object that event loops and settings need.
inline void init(int* argc, char*** argv) {
    rlimit limit{};
    getrlimit(RLIMIT_STACK, &limit);
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kStackBytes) {
        if (std::getenv("TALVORA_FUZZ_RESTARTED")) fail("cannot lower the stack limit to 1 MiB");
        limit.rlim_cur = kStackBytes;
        if (setrlimit(RLIMIT_STACK, &limit) != 0) fail("setrlimit(RLIMIT_STACK)");
        setenv("TALVORA_FUZZ_RESTARTED", "1", 1);
        execv("/proc/self/exe", *argv);
        fail("execv(/proc/self/exe)");
    }
    static int qtArgc = 1;
    static char name[] = "talvora_fuzz";
    static char* qtArgv[] = {name, nullptr};
    static QCoreApplication app(qtArgc, qtArgv);
    (void)argc;
}

inline QString text(const uint8_t* data, size_t size) {
    return QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
}

}  // namespace fuzz_support
