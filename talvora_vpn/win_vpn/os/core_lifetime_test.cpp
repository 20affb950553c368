// The parent-death signal on Linux: a child that arms it ends with its parent, and a child whose
// parent is already gone when it arms it ends at once.
#include "win_vpn/os/core_lifetime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

bool endsWithin(pid_t pid, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A middle process plays the app: it starts a "core" (sleep) that arms the signal against
// `armedFor` (the middle process itself when 0), reports the core's pid, and is then killed.
pid_t startCoreThroughApp(int report[2], pid_t armedFor, pid_t& app) {
    app = ::fork();
    if (app == 0) {
        const pid_t self = ::getpid();
        const pid_t core = ::fork();
        if (core == 0) {
            talvora::os::endWithParent(armedFor == 0 ? self : armedFor);
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(126);
        }
        (void)!::write(report[1], &core, sizeof core);
        for (;;) ::pause();
    }
    pid_t core = -1;
    if (::read(report[0], &core, sizeof core) != sizeof core) return -1;
    return core;
}

TEST(EndWithParent, CoreEndsWhenItsAppIsKilled) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t app = -1;
    const pid_t core = startCoreThroughApp(report, 0, app);
    ASSERT_GT(core, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(running(core)) << "the core runs while its app does";
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    EXPECT_TRUE(endsWithin(core, std::chrono::seconds(10)));
    if (running(core)) ::kill(core, SIGKILL);
    ::close(report[0]);
    ::close(report[1]);
}

// The app died before the core armed the signal (the core then belongs to another parent): the
// core must not run on.
TEST(EndWithParent, CoreWhoseAppIsAlreadyGoneEndsAtOnce) {
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    pid_t app = -1;
    const pid_t core = startCoreThroughApp(report, /*a parent that is not its parent*/ 1, app);
    ASSERT_GT(core, 0);
    EXPECT_TRUE(endsWithin(core, std::chrono::seconds(10)));
    if (running(core)) ::kill(core, SIGKILL);
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ::close(report[0]);
    ::close(report[1]);
}

}  // namespace
