// Windows: a job object with the kill-on-close limit.
#include "win_vpn/os/core_lifetime.h"

#include "shared/win/unique_handle.h"

namespace talvora::os {

// The limit is set before job_ is stored, so a non-null job_ means a job that really kills on
// close. After a failed step job_ stays null and error_ holds that step's code.
KillOnCloseJob::KillOnCloseJob() {
    win::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        error_ = GetLastError();
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
        error_ = GetLastError();
        return;
    }
    // Kept as a plain pointer in the header, which the Qt-facing code includes without windows.h.
    job_ = job.Release();
}

KillOnCloseJob::~KillOnCloseJob() {
    if (job_ != nullptr) CloseHandle(static_cast<HANDLE>(job_));
}

// OR-ed in, so flags the caller has already set, such as CREATE_NO_WINDOW, stay.
void KillOnCloseJob::createSuspended(unsigned long* flags) { *flags |= CREATE_SUSPENDED; }

bool KillOnCloseJob::adopt(const PROCESS_INFORMATION& created) {
    // Without its thread handle the process could never be resumed, so it is ended here; error_ is
    // left unchanged.
    if (job_ == nullptr || created.hProcess == nullptr || created.hThread == nullptr) {
        if (created.hProcess != nullptr) TerminateProcess(created.hProcess, 1);
        return false;
    }
    // Must come before the resume: a process already running could start children outside the job.
    if (!AssignProcessToJobObject(static_cast<HANDLE>(job_), created.hProcess)) {
        error_ = GetLastError();
        TerminateProcess(created.hProcess, 1);
        return false;
    }
    // On success this is the previous suspend count, so only the value -1 means failure.
    if (ResumeThread(created.hThread) == static_cast<DWORD>(-1)) {
        error_ = GetLastError();
        TerminateProcess(created.hProcess, 1);
        return false;
    }
    return true;
}

}  // namespace talvora::os
