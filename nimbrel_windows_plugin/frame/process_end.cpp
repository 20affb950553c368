/*
 * Keeps one process-wide atomic flag that marks the process as ending, which nothing here clears
 * again, and writes error text straight through the system's call.
 */
#include "frame/process_end.h"

#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace nimbrel::process_end {
namespace {
std::atomic<bool> g_ending{false};
}

bool Ending() { return g_ending.load(); }

void NoteEnding() { g_ending.store(true); }

void WriteError(std::string_view text) {
#ifdef _WIN32
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(error, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
#else
    while (!text.empty()) {
        // One write may take only part of the text, so the loop goes on with the remainder.
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
#endif
}

}  // namespace nimbrel::process_end
