// The private folder is made by mkdtemp (0700, a new random name, never an existing one), opened
// without following links and checked on the open handle; the file is created new (0600) relative
// to that handle. Once written, a read-only descriptor of the same file is kept, and the checker and
// the launcher reach the file through /proc/<pid>/fd/<n>: replacing or deleting the name afterwards
// cannot change what they read. (There is no share mode here that denies writing in place; only the
// user and root can reach the folder, and both could change the installed program anyway.)
#include "update/os/installer_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace installer_file {

struct Held::Os {
    std::string folder, name;
    int dir = -1, writer = -1, reader = -1;
    ~Os() {
        for (int fd : {reader, writer, dir})
            if (fd >= 0) ::close(fd);
    }
};

namespace {

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Held::Held(std::unique_ptr<Os> os) : os_(std::move(os)) {}
Held::~Held() = default;

std::unique_ptr<Held> Held::create(const std::string& parentUtf8, const std::string& name, std::string& error) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        error = "bad file name";
        return {};
    }
    auto os = std::make_unique<Os>();
    std::vector<char> pattern(parentUtf8.begin(), parentUtf8.end());
    const std::string tail = "/Talvora-VPN-Update-XXXXXX";
    pattern.insert(pattern.end(), tail.begin(), tail.end());
    pattern.push_back('\0');
    if (!::mkdtemp(pattern.data())) {
        error = failed("mkdtemp");
        return {};
    }
    os->folder = pattern.data();
    os->name = name;
    os->dir = ::open(os->folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (os->dir < 0 || ::fstat(os->dir, &st) != 0) {
        error = failed("open folder");
        ::rmdir(os->folder.c_str());
        return {};
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        error = "the new folder is not the user's own";
        return {};
    }
    os->writer = ::openat(os->dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (os->writer < 0) {
        error = failed("create file");
        ::rmdir(os->folder.c_str());
        return {};
    }
    return std::unique_ptr<Held>(new Held(std::move(os)));
}

bool Held::write(const char* data, size_t size) {
    if (os_->writer < 0) return false;
    while (size > 0) {
        const ssize_t n = ::write(os_->writer, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

std::string Held::hold() {
    if (os_->writer < 0) return "the file is not being written";
    if (::fsync(os_->writer) != 0) return failed("fsync");
    os_->reader = ::openat(os_->dir, os_->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat written {}, held {};
    if (os_->reader < 0) return failed("open for reading");
    if (::fstat(os_->writer, &written) != 0 || ::fstat(os_->reader, &held) != 0) return failed("fstat");
    // The name must still be the file that was written.
    if (written.st_dev != held.st_dev || written.st_ino != held.st_ino || !S_ISREG(held.st_mode))
        return "the file was replaced while it was written";
    const int writer = os_->writer;
    os_->writer = -1;
    if (::close(writer) != 0) return failed("close");
    return {};
}

std::string Held::usePath() const {
    if (os_->reader < 0) return {};
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(os_->reader);
}

std::string Held::path() const { return os_->folder + "/" + os_->name; }

void Held::discard() {
    for (int* fd : {&os_->reader, &os_->writer})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    if (os_->dir >= 0) ::unlinkat(os_->dir, os_->name.c_str(), 0);
    ::rmdir(os_->folder.c_str());
}

}  // namespace installer_file
