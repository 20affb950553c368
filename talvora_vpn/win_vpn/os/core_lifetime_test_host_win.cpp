// Plays the app for the Windows test of KillOnCloseJob: starts the given program suspended, puts
// it in a kill-on-close job, writes its process id to PIDFILE, then ends itself abruptly (as a
// killed app would end), leaving the job's handle to be closed by the system.
//   core_lifetime_test_host PIDFILE PROGRAM ARG
#include <windows.h>

#include <string>

#include "win_vpn/os/core_lifetime.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    talvora::os::KillOnCloseJob job;
    if (!job.valid()) return 3;
    std::wstring command = L"\"" + std::wstring(argv[2]) + L"\" " + argv[3];
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION created{};
    unsigned long flags = CREATE_NO_WINDOW;
    talvora::os::KillOnCloseJob::createSuspended(&flags);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &startup,
                        &created))
        return 4;
    if (!job.adopt(created)) return 5;
    const std::string pid = std::to_string(created.dwProcessId);
    HANDLE file = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 6;
    DWORD written = 0;
    WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
    CloseHandle(file);
    TerminateProcess(GetCurrentProcess(), 9);
    return 0;
}
