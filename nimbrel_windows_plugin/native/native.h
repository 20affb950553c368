// Process and file helpers: the plugin's only way to start child programs, find files shipped
// beside the host application, write configuration files that only the current user can read,
// and check that a local SOCKS5 listener answers with the expected credentials.
//
// Texts are UTF-8 byte strings; paths, arguments and command lines are wide strings (UTF-16 on
// Windows, UTF-32 on POSIX). Nothing here throws or logs: failures come back as an empty handle,
// false, an empty text or no value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include "shared/win/unique_handle.h"
#endif

namespace nimbrel::native {

// Exit code that a running process reports (Windows' STILL_ACTIVE).
inline constexpr std::uint32_t kStillActive = 259;
// Bounds of Command's output capture.
inline constexpr std::size_t kCommandOutputLimit = 131072;
inline constexpr std::size_t kCommandReadChunk = 4096;
// Private configuration files above this size are refused.
inline constexpr std::size_t kPrivateConfigLimit = 16777216;
// RandomHex refuses larger requests.
inline constexpr std::size_t kRandomHexLimit = 1024;

// Exclusive owner of one launched child: its job (which takes the child and everything it starts
// down when closed), the process, its primary thread and the read end of its output pipe.
//
// On POSIX the job is a small supervisor process forked for this child: it puts the child in its
// own process group, adopts every orphaned descendant (child subreaper) and kills all of them when
// the job handle (the write end of a lifeline pipe held only by the plugin's process) closes,
// which also happens when the plugin's process dies, SIGKILL included.
class ProcessHandle {
public:
    ProcessHandle() = default;
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // True while the process handle is valid and its exit code reads as still active (259).
    bool IsRunning() const;
    // The child's exit code (259 while it runs); false when it cannot be read.
    // On POSIX a child ended by a signal reports 128 + the signal number.
    bool ExitCode(std::uint32_t& code) const;
    // Closes the job first (ending the child and all it started), then makes sure the child is
    // gone (waiting up to 3000 ms) and releases every handle. Safe to call more than once.
    void Close();

    // Output pipe (capture only): bytes that can be read without blocking (0 when none or on
    // error), and a read of at most `size` bytes; false when the read fails.
    std::size_t OutputAvailable() const;
    bool ReadOutput(char* buffer, std::size_t size, std::size_t& got);

    // The child's process id (0 when empty); for diagnostics and tests.
    std::uint32_t ProcessId() const;

private:
    friend std::unique_ptr<ProcessHandle> Launch(const std::wstring&, const std::vector<std::wstring>&, bool);
#ifdef _WIN32
    win::UniqueHandle job_;
    win::UniqueHandle process_;
    win::UniqueHandle thread_;
    win::UniqueHandle output_;
#else
    int job_ = -1;        // lifeline pipe, write end
    int supervisor_ = 0;  // pid of the supervisor (our direct child)
    int process_ = 0;     // pid of the child itself
    int status_ = -1;     // status pipe from the supervisor, read end (non-blocking)
    int output_ = -1;     // capture pipe, read end
    mutable bool exited_ = false;
    mutable bool code_known_ = false;
    mutable std::uint32_t code_ = 0;
    void PollStatus() const;
#endif
};

// Starts `executable` (an absolute path to a regular file that is not a link or reparse point)
// with `arguments`: stdin and stderr on the null device, stdout on the null device or on a
// capture pipe, no other inherited handle, a scrubbed environment whose PATH is the system
// directory, the executable's folder as working directory, and a job that kills it on close.
// On POSIX an elevated caller's child runs under ApplicationGroupId(executable).
std::unique_ptr<ProcessHandle> Launch(const std::wstring& executable, const std::vector<std::wstring>& arguments,
                                      bool capture_output);

// Runs a child with output capture. True when it exited with code 0 within `timeout_ms` and wrote
// at most kCommandOutputLimit bytes; the child is ended on every path.
bool Command(const std::wstring& executable, const std::vector<std::wstring>& arguments, std::string& output,
             std::uint32_t timeout_ms);

// Runs `program` (a plain file name such as "netsh.exe") from the system directory through
// Command with a 15000 ms timeout, discarding its output; true on exit code 0.
bool SystemCommand(const std::wstring& program, const std::vector<std::wstring>& arguments);

// One command-line argument in double quotes with the standard Windows escaping.
std::wstring Quote(std::wstring_view text);

// UTF-8 to wide text; empty when the input is empty or not valid UTF-8.
std::wstring Wide(std::string_view utf8);
// Wide text to UTF-8; empty when the input is empty or holds no valid code points.
std::string Narrow(std::wstring_view wide);

// A regular file named `name` (a plain file name) beside the host application or in its xray
// folders, reached without passing a link or reparse point below the application's folder.
// On POSIX a trailing ".exe" is dropped: executables there carry no suffix.
std::optional<std::wstring> FindBundledFile(const std::wstring& name);

// Folder of the host process's executable.
std::optional<std::wstring> HostDirectory();
// The Windows system directory; on POSIX its stand-in, the "standins" folder beside the host
// executable.
std::optional<std::wstring> SystemDirectory();
// Tests run from their own build folder: this points HostDirectory at the folder the product
// would run from. An empty path restores the real one.
void SetHostDirectoryForTesting(const std::wstring& directory);

// True when the process runs elevated (POSIX: effective uid 0).
bool IsAdministrator();

#ifndef _WIN32
// The application identity of `executable` on POSIX: a group id derived from its path, in the
// range 0x7E000000-0x7EFFFFFF that no account database hands out. An elevated Launch runs every
// child under the group of its executable path, so traffic protection can permit exactly the
// core that an elevated process started from a given path; an unprivileged process cannot take
// the group (that needs CAP_SETGID), and a child launched without elevation keeps its own.
std::uint32_t ApplicationGroupId(const std::wstring& executable);
#endif

// `bytes` random bytes from the system's cryptographic generator as lower-case hex; empty when
// more than kRandomHexLimit bytes are asked for or the generator fails.
std::string RandomHex(std::size_t bytes);

// Writes `text` to a new file in the user's temporary folder that only the current user (and
// SYSTEM) can access. On success `path` holds its path; on failure no file is left and `path` is
// empty.
bool WritePrivateConfig(const std::string& text, std::wstring& path);
// Deletes the file at `path` and empties `path` when the file is gone; an error other than "not
// found" keeps `path` so a later call can retry.
void RemovePrivateConfig(std::wstring& path);

// True when a SOCKS5 listener on 127.0.0.1:`port` completes the greeting and, when `user` is not
// empty, the RFC 1929 user name/password exchange. Every socket operation is bounded by 500 ms.
bool SocksReady(std::uint16_t port, const std::string& user, const std::string& password);

namespace detail {

// True when an environment entry ("NAME=value") must not reach a child.
bool IsScrubbedEnvironmentEntry(std::wstring_view entry);
bool IsScrubbedEnvironmentEntry(std::string_view entry);

// The SOCKS5 greeting and RFC 1929 exchange over a connected stream.
class SocksStream {
public:
    virtual ~SocksStream() = default;
    virtual bool SendAll(const std::uint8_t* data, std::size_t size) = 0;
    virtual bool ReceiveExact(std::uint8_t* data, std::size_t size) = 0;
};
bool SocksHandshake(SocksStream& stream, const std::string& user, const std::string& password);

// The creating half of WritePrivateConfig: `file` is created new (never over an existing file,
// never through a link) for the current user only, `text` written and flushed. `path` receives
// `file` once it exists and is emptied again when a failed file could be removed.
bool WritePrivateFile(const std::wstring& file, const std::string& text, std::wstring& path);

// Plain file name: not empty, not "." or "..", no path separator, no NUL, no drive colon.
bool IsPlainFileName(std::wstring_view name);
// Absolute path as this platform understands it.
bool IsAbsolutePath(std::wstring_view path);

}  // namespace detail

}  // namespace nimbrel::native
