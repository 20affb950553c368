#pragma once
// The user's proxy settings that a proxy-only session replaced, kept on disk for the current user
// until they are put back. A session that ends without its Stop (the process killed or crashed)
// would otherwise leave the user's proxy pointing at a core that no longer runs: the next load of
// the plugin finds the record and puts the user's settings back, unless someone else has set the
// proxy meanwhile.
//
// The record is one small JSON file that only the current user (and SYSTEM) can open, written new
// before the proxy is changed and removed once the user's settings are back.
// Windows: "%LOCALAPPDATA%\Nimbrel\saved-proxy.json". POSIX: the same place under the stand-in
// root (the stand-in machine's per-user state, beside its hive).
#include "session/wininet_options.h"

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::saved_proxy {

struct Record {
    // The user's four values before the session changed them.
    wininet::ConnectionOptions previous;
    // The proxy server text the session set ("socks=localhost:<port>").
    std::wstring ours;
    bool operator==(const Record&) const = default;
};

// Largest record file read back.
inline constexpr std::size_t kLimit = 64 * 1024;

std::string Encode(const Record& record);
// None for text that is not a record of this shape (never throws).
std::optional<Record> Decode(std::string_view text);

// True while `current` is still what a session of ours set: the proxy flag on and the server
// text `ours`, which names a SOCKS port on loopback.
bool IsOurs(const wininet::ConnectionOptions& current, const std::wstring& ours);

// Replaces the record on disk; false when it could not be written (then none is left).
bool Write(const Record& record);
// The record on disk; none when there is none. A file that is not a record is removed.
std::optional<Record> Read();
// Removes the record; true when none is left.
bool Remove();

namespace os {
// The record's path for the current user, its folder created; none when there is no such folder.
std::optional<std::wstring> Location();
// The whole file when it is a regular file of at most kLimit bytes (not followed through a link).
std::optional<std::string> ReadSmallFile(const std::wstring& path);
// Deletes the file; true when it is gone (also when there was none).
bool RemoveFile(const std::wstring& path);
}  // namespace os

}  // namespace nimbrel::saved_proxy
