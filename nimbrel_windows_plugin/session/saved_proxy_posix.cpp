// Where the saved proxy record lives on POSIX: the stand-in machine's per-user state, beside its
// hive (the place the per-user proxy itself lives here).
#include "session/saved_proxy.h"

#include "common/standin_root.h"
#include "native/native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace nimbrel::saved_proxy::os {

std::optional<std::wstring> Location() {
    std::error_code error;
    const std::filesystem::path folder = standin::root() / "LocalAppData" / "Nimbrel";
    std::filesystem::create_directories(folder, error);
    if (error) return std::nullopt;
    // create_directories accepts a folder that exists, so the mode is set on each call to bring
    // such a folder down to owner only.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                                 error);
    if (error) return std::nullopt;
    const std::wstring path = native::Wide((folder / "saved-proxy.json").string());
    if (path.empty()) return std::nullopt;
    return path;
}

std::optional<std::string> ReadSmallFile(const std::wstring& path) {
    const std::string narrow = native::Narrow(path);
    if (narrow.empty()) return std::nullopt;
    // O_NOFOLLOW makes the open fail when the last part of the path is a link.
    const int fd = ::open(narrow.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::string> text;
    // Checked on the open descriptor, so the answers are about the file that is read even if the
    // path is changed meanwhile. 65536 bytes pass, 65537 do not.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        static_cast<std::size_t>(status.st_size) <= kLimit) {
        std::string data(static_cast<std::size_t>(status.st_size), '\0');
        std::size_t done = 0;
        // A read may return less than asked, so the next goes on from done. If the file shrank,
        // done stays short and the result is none; an empty file gives an empty string.
        while (done < data.size()) {
            const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == data.size()) text = std::move(data);
    }
    ::close(fd);
    return text;
}

bool RemoveFile(const std::wstring& path) {
    const std::string narrow = native::Narrow(path);
    // ENOENT counts as success, so a second removal also returns true.
    return !narrow.empty() && (::unlink(narrow.c_str()) == 0 || errno == ENOENT);
}

}  // namespace nimbrel::saved_proxy::os
