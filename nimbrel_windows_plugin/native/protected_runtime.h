// The protected runtime: a fresh directory, for one VPN session, that only administrators (root)
// can touch, holding a private copy of the core and its geo data and the session's private
// configuration files. The directory and everything in it is deleted when the object goes.
//
// Windows: "nimbrel-protected-<64 hex>" in the Windows directory's Temp folder with an
// administrator-only protected access list, held open without delete sharing, so no other
// process can move or delete it while the object lives.
// POSIX: the same name in the system's temporary root ("/tmp"), owned by root with mode 0700,
// files created new (never through a link) relative to the held directory descriptor with mode
// 0600 (the core 0700). While the object lives the directory is bound onto itself: the kernel
// refuses to rename or remove a mount point (EBUSY) to every process, root included, until the
// object unmounts it.
//
// Runtimes of sessions that were killed are swept by the next Create: one whose directory no
// live object holds any more (POSIX: its flock, held by the directory descriptor, is free;
// Windows: no handle without delete sharing keeps it open) is unmounted and deleted.
//
// Nothing here throws or logs; failures come back as false.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include "shared/win/unique_handle.h"
#endif

namespace nimbrel::native {

// Largest configuration text that WriteConfig accepts.
inline constexpr std::size_t kRuntimeConfigLimit = 16777216;
// Chunk size of the copies into the runtime.
inline constexpr std::size_t kRuntimeCopyBuffer = 65536;

class ProtectedRuntime {
public:
    ProtectedRuntime() = default;
    ~ProtectedRuntime();
    ProtectedRuntime(const ProtectedRuntime&) = delete;
    ProtectedRuntime& operator=(const ProtectedRuntime&) = delete;

    // Makes the directory and copies `source_executable` (as the core) and the "geoip.dat" and
    // "geosite.dat" beside it (when present) into it. Fails when not elevated or already created;
    // a partly made directory stays until destruction.
    bool Create(const std::wstring& source_executable);
    // The core's copy: the root joined with "xray.exe" ("xray" on POSIX).
    std::wstring Executable() const;
    // Copies another elevated program into the directory under its own file name, with those of
    // the `companions` (plain file names, such as a DLL it loads from its own folder) that lie
    // beside it, so that what runs elevated is nothing a user can swap. `path` receives the
    // copy's path. Fails before Create, when the name is taken, or when a copy fails.
    bool AddProgram(const std::wstring& source_executable, const std::vector<std::wstring>& companions,
                    std::wstring& path);
    // Writes `text` into a new "<64 hex>.json" file in the directory; `path` receives its path.
    bool WriteConfig(const std::string& text, std::wstring& path);
    // The directory; empty until Create made it.
    const std::wstring& Root() const { return root_; }

private:
    std::wstring root_;
#ifdef _WIN32
    win::UniqueHandle directory_;
#else
    int directory_ = -1;
    bool bound_ = false;
#endif
};

namespace detail {
// Whether `name` is a runtime directory's name: the prefix and 64 lower-case hex digits.
bool IsRuntimeName(std::wstring_view name);
// Deletes the runtime directories under `parent` that no live object holds.
void SweepLeftovers(const std::wstring& parent);
// Tests make their runtimes under a folder of their own instead of the system's temporary root.
// An empty path restores the system's.
void SetRuntimeParentForTesting(const std::wstring& directory);
std::wstring RuntimeParent();
}  // namespace detail

}  // namespace nimbrel::native
