// POSIX backend of the protected runtime.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "native/native.h"
#include "native/protected_runtime.h"

namespace nimbrel::native {

namespace {

// The system's temporary root; the user's TMPDIR has no say over where root keeps its files.
constexpr char kSystemTemporaryRoot[] = "/tmp";
constexpr char kDirectoryPrefix[] = "nimbrel-protected-";
constexpr char kCoreName[] = "xray";
constexpr const char* kDataFiles[] = {"geoip.dat", "geosite.dat"};

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A new file in the directory, never through a link, readable by root alone.
int CreateNew(int directory, const std::string& name, mode_t mode) {
    int fd = openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 && fchmod(fd, mode) != 0) {  // the umask must not widen or narrow it
        close(fd);
        unlinkat(directory, name.c_str(), 0);
        return -1;
    }
    return fd;
}

// Copies the regular file `source` (refused when it is a link) into the directory as `name`.
// A partial destination stays for the destructor.
bool CopyInto(const std::string& source, int directory, const std::string& name, mode_t mode) {
    int in = open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (in < 0) return false;
    struct stat info {};
    if (fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(in);
        return false;
    }
    int out = CreateNew(directory, name, mode);
    if (out < 0) {
        close(in);
        return false;
    }
    std::vector<char> buffer(kRuntimeCopyBuffer);
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        if (!WriteAll(out, buffer.data(), static_cast<std::size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (ok && fsync(out) != 0) ok = false;
    if (close(out) != 0) ok = false;
    close(in);
    return ok;
}

// Copies each of `names` that lies beside `source` into the directory (mode 0600); an absent one
// is skipped.
bool CopyPresentBeside(const std::string& source, int directory, const std::vector<std::string>& names) {
    const auto cut = source.find_last_of('/');
    const std::string beside = cut == std::string::npos ? std::string(".") : source.substr(0, cut == 0 ? 1 : cut);
    for (const std::string& name : names) {
        const std::string candidate = beside + "/" + name;
        struct stat data {};
        if (lstat(candidate.c_str(), &data) != 0) continue;  // absent: skipped
        if (!CopyInto(candidate, directory, name, 0600)) return false;
    }
    return true;
}

}  // namespace

namespace detail {

void SweepLeftovers(const std::wstring& parent_path) {
    const std::string parent = Narrow(parent_path);
    DIR* listing = opendir(parent.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> candidates;
    while (const dirent* entry = readdir(listing)) {
        if (IsRuntimeName(Wide(entry->d_name))) candidates.push_back(parent + "/" + entry->d_name);
    }
    closedir(listing);
    for (const std::string& root : candidates) {
        const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        // Only root's directories are ours; a free lock means no live object holds the runtime.
        // The lock is kept while the directory goes, so a second sweeper passes it by.
        if (fstat(fd, &info) == 0 && info.st_uid == 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // It was bound onto itself; a bind left by a killed holder comes off first.
            while (umount2(root.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) {
            }
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
        close(fd);
    }
}

}  // namespace detail

ProtectedRuntime::~ProtectedRuntime() {
    if (directory_ >= 0) close(directory_);
    directory_ = -1;
    if (root_.empty()) return;
    const std::string root = Narrow(root_);
    if (bound_) umount2(root.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

bool ProtectedRuntime::Create(const std::wstring& source_executable) {
    if (!root_.empty() || !IsAdministrator()) return false;
    std::string parent = Narrow(detail::RuntimeParent());
    if (parent.empty()) parent = kSystemTemporaryRoot;
    const std::string source = Narrow(source_executable);
    const std::string digits = RandomHex(32);
    if (source.empty() || digits.empty()) return false;
    const std::string root = parent + "/" + kDirectoryPrefix + digits;
    detail::SweepLeftovers(Wide(parent));

    if (mkdir(root.c_str(), 0700) != 0) return false;  // an existing one is not ours
    root_ = Wide(root);

    // From here on the destructor removes the directory, whatever fails.
    directory_ = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory_ < 0) return false;
    // Held as long as the object lives (the kernel lets go when the process dies): the mark by
    // which a later sweep tells a live runtime from a leftover.
    if (flock(directory_, LOCK_EX | LOCK_NB) != 0) return false;
    struct stat info {};
    if (fchown(directory_, 0, 0) != 0 || fchmod(directory_, 0700) != 0 || fstat(directory_, &info) != 0 ||
        info.st_uid != 0 || (info.st_mode & 07777) != 0700) {
        return false;
    }
    // Bind the directory onto itself through the held descriptor, so it is exactly this directory
    // that becomes a mount point, which nobody can rename or remove.
    const std::string held = "/proc/self/fd/" + std::to_string(directory_);
    if (mount(held.c_str(), held.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    bound_ = true;

    if (!CopyInto(source, directory_, kCoreName, 0700)) return false;
    return CopyPresentBeside(source, directory_, std::vector<std::string>(std::begin(kDataFiles), std::end(kDataFiles)));
}

bool ProtectedRuntime::AddProgram(const std::wstring& source_executable, const std::vector<std::wstring>& companions,
                                  std::wstring& path) {
    path.clear();
    if (root_.empty() || directory_ < 0) return false;
    const std::string source = Narrow(source_executable);
    const auto cut = source.find_last_of('/');
    const std::string name = cut == std::string::npos ? source : source.substr(cut + 1);
    auto plain = [](const std::string& file) {
        return !file.empty() && file != "." && file != ".." && file.find('/') == std::string::npos;
    };
    std::vector<std::string> names;
    for (const std::wstring& companion : companions) {
        names.push_back(Narrow(companion));
        if (!plain(names.back())) return false;
    }
    if (!plain(name) || !CopyInto(source, directory_, name, 0700)) return false;
    if (!CopyPresentBeside(source, directory_, names)) return false;
    path = root_ + L"/" + Wide(name);
    return true;
}

bool ProtectedRuntime::WriteConfig(const std::string& text, std::wstring& path) {
    if (root_.empty() || directory_ < 0 || text.size() > kRuntimeConfigLimit) return false;
    const std::string digits = RandomHex(32);
    if (digits.empty()) return false;
    const std::string name = digits + ".json";
    path = root_ + L"/" + Wide(name);
    int fd = CreateNew(directory_, name, 0600);
    if (fd < 0) {
        path.clear();
        return false;
    }
    bool ok = WriteAll(fd, text.data(), text.size());
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok) return true;
    RemovePrivateConfig(path);
    return false;
}

}  // namespace nimbrel::native
