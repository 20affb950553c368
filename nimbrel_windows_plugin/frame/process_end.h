#pragma once
// The end of the host process as the library sees it.
//
// On Windows a process that leaves without tearing the plugin down (exit() with the plugin still
// registered) detaches the library after ExitProcess has ended every other thread, wherever each
// one was: inside the heap, holding a stream's lock, half-way through a session's bookkeeping.
// The library's static teardown then runs on the one thread left. Taking a lock or touching the
// heap there can wait for ever on a thread that no longer exists, so at that point the
// process-wide objects give their resources up to the system instead of cleaning up. Elsewhere
// (an unload while the process goes on, or exit() on POSIX, where the other threads still run)
// they clean up as usual.
#include <string_view>

namespace nimbrel::process_end {

// True once the library is being detached because the process is ending (never on POSIX).
bool Ending();
// Called by the library's entry point at that detach.
void NoteEnding();
// Writes `text` to standard error with the system's own call: no C runtime lock, no allocation.
void WriteError(std::string_view text);

}  // namespace nimbrel::process_end
