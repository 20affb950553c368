#pragma once
// Where the stand-ins keep what Windows would keep machine- or user-wide (the registry hive, ...),
// and the file lock that makes every process that touches it see one consistent state.
#include <filesystem>
#include <string>

namespace standin {

// STANDIN_ROOT when set and not empty, else a per-user state folder
// ($XDG_STATE_HOME/talvora-standins, or ~/.local/state/talvora-standins). Created on demand with
// owner-only access.
std::filesystem::path root();

// Exclusive advisory lock on a lock file, held for the object's lifetime. Blocks until granted.
// `ok()` is false when the lock file could not be opened or locked.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& lockFile);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Replaces `file` with `content` atomically (temporary file beside it, then rename); owner-only.
bool writeFileAtomically(const std::filesystem::path& file, const std::string& content);

// The whole file, or nullopt-like empty + false when it cannot be read.
bool readFile(const std::filesystem::path& file, std::string& out);

}  // namespace standin
