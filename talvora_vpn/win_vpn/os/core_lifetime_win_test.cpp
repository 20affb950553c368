// KillOnCloseJob on Windows itself (run under Wine in CI): a core put in the job runs, and ends
// when the job's handle closes, also when the process holding it is ended abruptly.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "shared/win/test_support.h"
#include "win_vpn/os/core_lifetime.h"

namespace {

namespace fs = std::filesystem;
using talvora::os::KillOnCloseJob;

// The plugin's test child: "sleep" sleeps until it is ended.
const std::wstring kSleeper = win::TestsFolder() + L"\\native_test_child.exe";

struct Created {
    PROCESS_INFORMATION info{};
    ~Created() {
        if (info.hProcess != nullptr) {
            TerminateProcess(info.hProcess, 1);
            CloseHandle(info.hProcess);
        }
        if (info.hThread != nullptr) CloseHandle(info.hThread);
    }
};

bool StartSuspendedSleeper(Created& out) {
    std::wstring command = L"\"" + kSleeper + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    unsigned long flags = CREATE_NO_WINDOW;
    KillOnCloseJob::createSuspended(&flags);
    return CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                          &out.info) != FALSE;
}

TEST(KillOnCloseJob, AdoptedProcessRunsAndEndsWithTheJob) {
    auto job = std::make_unique<KillOnCloseJob>();
    ASSERT_TRUE(job->valid()) << job->error();
    Created core;
    ASSERT_TRUE(StartSuspendedSleeper(core)) << GetLastError();
    ASSERT_TRUE(job->adopt(core.info)) << job->error();
    BOOL inJob = FALSE;
    ASSERT_TRUE(IsProcessInJob(core.info.hProcess, nullptr, &inJob));
    EXPECT_TRUE(inJob);
    EXPECT_EQ(WaitForSingleObject(core.info.hProcess, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "it runs";
    job.reset();
    EXPECT_EQ(WaitForSingleObject(core.info.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// A process that cannot be put in the job is ended, never left suspended or running outside it.
TEST(KillOnCloseJob, ProcessThatCannotBeAdoptedIsEnded) {
    KillOnCloseJob job;
    ASSERT_TRUE(job.valid());
    Created core;
    ASSERT_TRUE(StartSuspendedSleeper(core));
    PROCESS_INFORMATION withoutThread = core.info;
    withoutThread.hThread = nullptr;
    EXPECT_FALSE(job.adopt(withoutThread));
    EXPECT_EQ(WaitForSingleObject(core.info.hProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
}

// The app killed: the system closes the job's handle with the process, and the core ends.
TEST(KillOnCloseJob, CoreEndsWhenItsHolderIsKilled) {
    const fs::path pidFile = fs::temp_directory_path() / ("core_lifetime." + std::to_string(GetCurrentProcessId()));
    std::wstring command = L"\"" + win::TestsFolder() + L"\\core_lifetime_test_host.exe\" \"" + pidFile.wstring() +
                           L"\" \"" + kSleeper + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    Created host;
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &startup, &host.info));
    ASSERT_EQ(WaitForSingleObject(host.info.hProcess, 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    GetExitCodeProcess(host.info.hProcess, &code);
    ASSERT_EQ(code, 9u) << "the host ends itself once the core runs in its job";
    DWORD pid = 0;
    std::ifstream(pidFile) >> pid;
    std::error_code ignored;
    fs::remove(pidFile, ignored);
    ASSERT_NE(pid, 0u);
    HANDLE core = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (core == nullptr) return;  // already gone
    const DWORD waited = WaitForSingleObject(core, 20000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(core, 1);
    CloseHandle(core);
    EXPECT_EQ(waited, static_cast<DWORD>(WAIT_OBJECT_0)) << "the core outlived its holder";
}

}  // namespace
