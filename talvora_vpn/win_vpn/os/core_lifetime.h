#pragma once
// The core the app starts never outlives the app, also when the app itself is killed: on Windows
// the core runs in a job object whose only handle the app holds, with the kill-on-close limit; on
// Linux the core gets a parent-death signal. Plain C++: compiled also in the Windows check.
#include <cstdint>

#ifdef _WIN32
struct _PROCESS_INFORMATION;
#endif

namespace talvora::os {

#ifdef _WIN32
// A job object that ends every process in it when its handle closes: when this object goes, or
// when the process holding it ends in any way.
class KillOnCloseJob {
public:
    KillOnCloseJob();
    ~KillOnCloseJob();
    KillOnCloseJob(const KillOnCloseJob&) = delete;
    KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;

    bool valid() const { return job_ != nullptr; }
    // The last system error code of a failed step.
    std::uint32_t error() const { return error_; }

    // Adds CREATE_SUSPENDED to the creation flags of a CreateProcessW call, so that the new
    // process runs no instruction before `adopt` has put it in the job.
    static void createSuspended(unsigned long* flags);
    // Puts a process created suspended into the job, then lets it run. A process that cannot be
    // put in the job is ended (never left running outside it) and false returned.
    bool adopt(const _PROCESS_INFORMATION& created);

private:
    void* job_ = nullptr;
    std::uint32_t error_ = 0;
};
#else
// Runs in the child between fork and exec (async-signal-safe): SIGKILL arrives when the parent
// `parent` ends. A parent that has already ended before the signal was armed ends the child at
// once.
void endWithParent(int parent) noexcept;
#endif

}  // namespace talvora::os
