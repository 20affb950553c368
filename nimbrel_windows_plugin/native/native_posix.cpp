// POSIX backend of the process and file helpers.
//
// A launched child runs under a supervisor process forked for it, which plays the part of the
// Windows job object:
//   plugin process --(lifeline pipe, status pipe)--> supervisor --> child --> grandchildren...
// The supervisor makes itself a child subreaper, so every descendant that loses its parent is
// adopted by it, and puts the child in a process group of its own. The plugin holds the only
// write end of the lifeline pipe; when that end closes (ProcessHandle::Close, or the plugin's
// process dying for any reason, SIGKILL included) the supervisor kills the child's group and
// every descendant it has adopted, reaps them all and exits. The child also carries a parent-death
// signal aimed at the supervisor, in case the supervisor itself is killed.
//
// The supervisor is forked from a multi-threaded process and never executes anything, so after
// the fork it restricts itself to async-signal-safe system calls and memory prepared beforehand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "native/native.h"
#include "native/native_os.h"

extern char** environ;

namespace nimbrel::native {

namespace {

constexpr int kCloseWaitMs = 3000;

// Messages from the supervisor on the status pipe.
enum MessageKind : std::int32_t { kStarted = 1, kFailed = 2, kExited = 3 };
struct Message {
    std::int32_t kind;
    std::int32_t value;  // kStarted: child pid; kFailed: errno; kExited: exit code
};
static_assert(sizeof(Message) <= PIPE_BUF, "status messages must be written atomically");

// ---- async-signal-safe helpers (used after fork) -------------------------------------------

bool WriteAll(int fd, const void* data, size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void Report(int fd, MessageKind kind, std::int32_t value) {
    Message m{kind, value};
    WriteAll(fd, &m, sizeof m);
}

void CloseRange(unsigned first, unsigned last) {
    if (first > last) return;
    if (syscall(SYS_close_range, first, last, 0) == 0) return;
    struct rlimit limit {};
    unsigned top = last;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur - 1 < top) {
        top = static_cast<unsigned>(limit.rlim_cur - 1);
    }
    for (unsigned fd = first; fd <= top; ++fd) close(static_cast<int>(fd));
}

// Closes every descriptor from 3 up except those in `keep` (unsorted, -1 entries ignored).
void CloseAllExcept(int* keep, int count) {
    for (int i = 1; i < count; ++i) {  // insertion sort, no allocation
        for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
            int t = keep[j];
            keep[j] = keep[j - 1];
            keep[j - 1] = t;
        }
    }
    unsigned next = 3;
    for (int i = 0; i < count; ++i) {
        if (keep[i] < static_cast<int>(next)) continue;
        CloseRange(next, static_cast<unsigned>(keep[i]) - 1);
        next = static_cast<unsigned>(keep[i]) + 1;
    }
    CloseRange(next, ~0U);
}

// Marks every descriptor from 3 up close-on-exec.
void CloexecFrom3() {
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    struct rlimit limit {};
    int top = 65536;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = static_cast<int>(limit.rlim_cur);
    for (int fd = 3; fd < top; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

char* FormatUnsigned(char* end, unsigned long value) {
    *--end = '\0';
    do {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return end;
}

// Calls `visit(pid)` for every child of the calling (single-threaded) process. False when the
// kernel's list of children cannot be read.
template <typename Visit>
bool ForEachChild(Visit visit) {
    char path[64] = "/proc/self/task/";
    char digits[24];
    const char* pid_text = FormatUnsigned(digits + sizeof digits, static_cast<unsigned long>(getpid()));
    size_t len = strlen(path);
    for (const char* p = pid_text; *p; ++p) path[len++] = *p;
    for (const char* p = "/children"; *p; ++p) path[len++] = *p;
    path[len] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[512];
    long current = -1;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buffer[i];
            if (c >= '0' && c <= '9') {
                current = (current < 0 ? 0 : current * 10) + (c - '0');
            } else if (current >= 0) {
                visit(static_cast<pid_t>(current));
                current = -1;
            }
        }
    }
    if (current >= 0) visit(static_cast<pid_t>(current));
    close(fd);
    return true;
}

std::int32_t ExitCodeOf(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;  // killed or dumped by a signal
}

struct LaunchPlan {
    int exe_fd = -1;
    bool is_script = false;
    const char* exe_path = nullptr;
    dev_t exe_dev = 0;
    ino_t exe_ino = 0;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workdir = nullptr;
    int null_fd = -1;
    int out_fd = -1;       // capture pipe write end, or -1
    int lifeline_fd = -1;  // read end
    int status_fd = -1;    // write end
    gid_t group = 0;       // group to run the child under, or 0 to keep the caller's
};

[[noreturn]] void RunChild(const LaunchPlan& plan, int error_fd, pid_t supervisor) {
    // Die with the supervisor; it is single-threaded, so this cannot fire on a mere thread exit.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != supervisor) _exit(127);
    setpgid(0, 0);
    // The raw call changes this thread's credentials, which is all this single-threaded process
    // has; glibc's wrapper would try to coordinate the threads of the parent it was forked from.
    if (plan.group != 0 && syscall(SYS_setgid, plan.group) != 0) {
        int e = errno;
        WriteAll(error_fd, &e, sizeof e);
        _exit(127);
    }
    int out = plan.out_fd >= 0 ? plan.out_fd : plan.null_fd;
    if (dup2(plan.null_fd, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(plan.null_fd, STDERR_FILENO) < 0) {
        int e = errno;
        WriteAll(error_fd, &e, sizeof e);
        _exit(127);
    }
    // Nothing beyond stdin/stdout/stderr survives exec.
    CloexecFrom3();

    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (chdir(plan.workdir) == 0) {
        // Run exactly the file that was checked, not whatever the path names now.
        syscall(SYS_execveat, plan.exe_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
        if (errno == ENOENT && plan.is_script) {
            // A script's interpreter needs a path; use it only while it still names the checked file.
            struct stat now {};
            if (lstat(plan.exe_path, &now) == 0 && S_ISREG(now.st_mode) && now.st_dev == plan.exe_dev &&
                now.st_ino == plan.exe_ino) {
                execve(plan.exe_path, plan.argv, plan.envp);
            } else {
                errno = ESTALE;
            }
        }
    }
    int e = errno;
    WriteAll(error_fd, &e, sizeof e);
    _exit(127);
}

// Kills the child's group and every descendant adopted by this subreaper until only the child's
// own (dead, unreaped) entry is left, then reaps it. Keeping the child unreaped until the end
// keeps its pid, and so the group id, from being handed to an unrelated process.
void KillEverything(pid_t child) {
    for (int round = 0; round < 5000; ++round) {
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
        bool others = false;
        bool listed = ForEachChild([&](pid_t pid) {
            if (pid == child) return;
            others = true;
            kill(pid, SIGKILL);
            int status;
            waitpid(pid, &status, WNOHANG);
        });
        siginfo_t info{};
        bool child_dead =
            waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == child;
        if (!listed) others = false;
        if (child_dead && !others) break;
        struct timespec pause {
            0, 1000000
        };
        nanosleep(&pause, nullptr);
    }
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Anything still here (only possible when the list of children could not be read).
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

[[noreturn]] void Supervise(const LaunchPlan& plan) {
    // Keep only our own descriptors: in particular other children's lifelines must not be held
    // open here, or their supervisors would never see the plugin go.
    int keep[] = {plan.exe_fd, plan.null_fd, plan.out_fd, plan.lifeline_fd, plan.status_fd};
    CloseAllExcept(keep, 5);
    // Let go of the host's standard streams and terminal.
    dup2(plan.null_fd, STDIN_FILENO);
    dup2(plan.null_fd, STDOUT_FILENO);
    dup2(plan.null_fd, STDERR_FILENO);
    setsid();
    prctl(PR_SET_NAME, "nimbrel-job");

    // The host's signal handlers mean nothing here. A request to terminate takes the whole job
    // down instead of leaving the child's descendants behind; a closed status pipe is no reason
    // to die.
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &action, nullptr);
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&watched, sig);
    sigprocmask(SIG_SETMASK, &watched, nullptr);

    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        Report(plan.status_fd, kFailed, errno);
        _exit(1);
    }
    int sfd = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
    int err[2];
    if (sfd < 0 || pipe2(err, O_CLOEXEC) != 0) {
        Report(plan.status_fd, kFailed, errno);
        _exit(1);
    }

    const pid_t self = getpid();
    const pid_t child = fork();
    if (child < 0) {
        Report(plan.status_fd, kFailed, errno);
        _exit(1);
    }
    if (child == 0) {
        close(err[0]);
        RunChild(plan, err[1], self);
    }
    setpgid(child, child);  // also done by the child; whichever runs first wins the race
    close(err[1]);
    close(plan.exe_fd);
    close(plan.null_fd);
    if (plan.out_fd >= 0) close(plan.out_fd);

    int child_errno = 0;
    ssize_t n;
    do {
        n = read(err[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    close(err[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        Report(plan.status_fd, kFailed, child_errno);
        _exit(0);
    }
    Report(plan.status_fd, kStarted, child);

    bool child_reported = false;
    bool terminate = false;
    while (!terminate) {
        struct pollfd fds[2] = {{plan.lifeline_fd, POLLIN, 0}, {sfd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents != 0) {
            struct signalfd_siginfo si;
            while (read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo != SIGCHLD) terminate = true;
            }
            // Reap adopted descendants; the child itself stays unreaped (see KillEverything).
            ForEachChild([&](pid_t pid) {
                if (pid == child) return;
                int status;
                waitpid(pid, &status, WNOHANG);
            });
            siginfo_t info{};
            if (!child_reported && waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == child) {
                child_reported = true;
                Report(plan.status_fd, kExited, ExitCodeOf(info));
            }
        }
        if (fds[0].revents != 0) {
            char byte;
            ssize_t r = read(plan.lifeline_fd, &byte, 1);
            if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) break;
        }
    }
    KillEverything(child);
    _exit(0);
}

// ---- parent-side helpers -------------------------------------------------------------------

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    int* Out() { return &fd_; }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // Moves the descriptor above the standard streams, so the child's dup2 onto 0-2 cannot clobber it.
    bool Lift() {
        if (fd_ < 0 || fd_ > 2) return true;
        int moved = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) return false;
        close(fd_);
        fd_ = moved;
        return true;
    }

private:
    int fd_ = -1;
};

bool MakePipe(Fd& read_end, Fd& write_end) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    *read_end.Out() = fds[0];
    *write_end.Out() = fds[1];
    return read_end.Lift() && write_end.Lift();
}

bool ReadMessage(int fd, Message& message) {
    for (;;) {
        ssize_t n = read(fd, &message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof message);
    }
}

// Waits up to `timeout_ms` for our child `pid` to end, then kills it if needed, and reaps it.
void ReapWithin(pid_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;  // reaped, or not ours to reap any more
        if (r == 0 && std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Still our unreaped child, so the pid cannot belong to anyone else.
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

// ---- ProcessHandle -------------------------------------------------------------------------

ProcessHandle::~ProcessHandle() { Close(); }

void ProcessHandle::PollStatus() const {
    if (status_ < 0 || exited_) return;
    for (;;) {
        Message message{};
        ssize_t n = read(status_, &message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // nothing new
        if (n == 0) {       // supervisor gone without a word: the child went with it
            exited_ = true;
            return;
        }
        if (n == static_cast<ssize_t>(sizeof message) && message.kind == kExited) {
            exited_ = true;
            code_known_ = true;
            code_ = static_cast<std::uint32_t>(message.value);
            return;
        }
    }
}

bool ProcessHandle::ExitCode(std::uint32_t& code) const {
    if (process_ <= 0) return false;
    PollStatus();
    if (!exited_) {
        code = kStillActive;
        return true;
    }
    if (!code_known_) return false;
    code = code_;
    return true;
}

bool ProcessHandle::IsRunning() const {
    std::uint32_t code = 0;
    return ExitCode(code) && code == kStillActive;
}

void ProcessHandle::Close() {
    if (job_ >= 0) {
        close(job_);  // the supervisor now takes the child and all its descendants down
        job_ = -1;
    }
    if (supervisor_ > 0) {
        ReapWithin(supervisor_, kCloseWaitMs);
        supervisor_ = 0;
    }
    process_ = 0;
    if (status_ >= 0) close(status_);
    status_ = -1;
    if (output_ >= 0) close(output_);
    output_ = -1;
}

std::size_t ProcessHandle::OutputAvailable() const {
    if (output_ < 0) return 0;
    int available = 0;
    if (ioctl(output_, FIONREAD, &available) != 0 || available <= 0) return 0;
    return static_cast<std::size_t>(available);
}

bool ProcessHandle::ReadOutput(char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (output_ < 0) return false;
    for (;;) {
        ssize_t n = read(output_, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        got = static_cast<std::size_t>(n);
        return true;
    }
}

std::uint32_t ProcessHandle::ProcessId() const { return process_ > 0 ? static_cast<std::uint32_t>(process_) : 0; }

// ---- Launch --------------------------------------------------------------------------------

std::unique_ptr<ProcessHandle> Launch(const std::wstring& executable, const std::vector<std::wstring>& arguments,
                                      bool capture_output) {
    if (executable.empty() || !detail::IsAbsolutePath(executable)) return nullptr;
    const std::string path = Narrow(executable);
    if (path.empty() || path.find('\0') != std::string::npos) return nullptr;

    // The checked file is held open and executed through this descriptor; a link is refused.
    Fd exe(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (exe.Get() < 0 || !exe.Lift()) return nullptr;
    struct stat info {};
    if (fstat(exe.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    char magic[2] = {};
    const bool is_script = pread(exe.Get(), magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';

    std::vector<std::string> argv_text;
    argv_text.reserve(arguments.size() + 1);
    argv_text.push_back(path);
    for (const auto& argument : arguments) {
        std::string text = Narrow(argument);
        if ((text.empty() && !argument.empty()) || text.find('\0') != std::string::npos) return nullptr;
        argv_text.push_back(std::move(text));
    }
    const std::string workdir = path.substr(0, std::max<std::size_t>(path.find_last_of('/'), 1));

    std::vector<std::string> env_text;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (!detail::IsScrubbedEnvironmentEntry(std::string_view(*entry))) env_text.emplace_back(*entry);
    }
    if (auto system_directory = SystemDirectory()) {
        std::string narrow = Narrow(*system_directory);
        if (!narrow.empty()) env_text.push_back("PATH=" + narrow);
    }

    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    Fd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_device.Get() < 0 || !null_device.Lift()) return nullptr;
    Fd out_read, out_write;
    if (capture_output && !MakePipe(out_read, out_write)) return nullptr;
    Fd lifeline_read, lifeline_write, status_read, status_write;
    if (!MakePipe(lifeline_read, lifeline_write) || !MakePipe(status_read, status_write)) return nullptr;

    LaunchPlan plan;
    plan.exe_fd = exe.Get();
    plan.is_script = is_script;
    plan.exe_path = path.c_str();
    plan.exe_dev = info.st_dev;
    plan.exe_ino = info.st_ino;
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.workdir = workdir.c_str();
    plan.null_fd = null_device.Get();
    plan.out_fd = out_write.Get();
    plan.lifeline_fd = lifeline_read.Get();
    plan.status_fd = status_write.Get();
    if (IsAdministrator()) plan.group = static_cast<gid_t>(ApplicationGroupId(executable));

    const pid_t supervisor = fork();
    if (supervisor == 0) Supervise(plan);
    lifeline_read.Reset();
    status_write.Reset();
    null_device.Reset();
    out_write.Reset();
    if (supervisor < 0) return nullptr;

    Message first{};
    const bool started = ReadMessage(status_read.Get(), first) && first.kind == kStarted && first.value > 0;
    exe.Reset();
    if (!started) {
        lifeline_write.Reset();
        ReapWithin(supervisor, kCloseWaitMs);
        return nullptr;
    }
    fcntl(status_read.Get(), F_SETFL, fcntl(status_read.Get(), F_GETFL) | O_NONBLOCK);

    auto handle = std::make_unique<ProcessHandle>();
    handle->job_ = lifeline_write.Release();
    handle->supervisor_ = supervisor;
    handle->process_ = first.value;
    handle->status_ = status_read.Release();
    handle->output_ = out_read.Release();
    return handle;
}

// ---- files, system information -------------------------------------------------------------

namespace os {

PathKind Inspect(const std::wstring& path) {
    const std::string narrow = Narrow(path);
    struct stat info {};
    if (narrow.empty() || lstat(narrow.c_str(), &info) != 0) return PathKind::kUnreadable;
    if (S_ISLNK(info.st_mode)) return PathKind::kReparsePoint;
    if (S_ISDIR(info.st_mode)) return PathKind::kDirectory;
    if (S_ISREG(info.st_mode)) return PathKind::kRegularFile;
    return PathKind::kOther;
}

std::optional<std::wstring> ExecutableDirectory() {
    std::string buffer(32768, '\0');
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    auto cut = buffer.find_last_of('/');
    if (cut == std::string::npos) return std::nullopt;
    buffer.resize(cut == 0 ? 1 : cut);
    std::wstring wide = Wide(buffer);
    if (wide.empty()) return std::nullopt;
    return wide;
}

std::wstring ProgramFileName(std::wstring_view name) {
    std::wstring file(name);
    if (file.size() > 4) {
        std::wstring suffix = file.substr(file.size() - 4);
        for (auto& c : suffix) c = static_cast<wchar_t>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c);
        if (suffix == L".exe") file.resize(file.size() - 4);
    }
    return file;
}

bool FillRandom(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = getrandom(data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace os

std::optional<std::wstring> SystemDirectory() {
    auto host = HostDirectory();
    if (!host || host->empty()) return std::nullopt;
    std::wstring directory = *host;
    if (directory.back() != L'/') directory.push_back(L'/');
    directory.append(L"standins");
    return directory;
}

bool IsAdministrator() { return geteuid() == 0; }

std::uint32_t ApplicationGroupId(const std::wstring& executable) {
    // FNV-1a over the UTF-8 path.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : Narrow(executable)) {
        hash ^= c;
        hash *= 16777619u;
    }
    return 0x7E000000u | (hash & 0x00FFFFFFu);
}

bool WritePrivateConfig(const std::string& text, std::wstring& path) {
    std::error_code error;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(error);
    if (error || temp.empty()) return false;
    const std::string random = RandomHex(32);
    if (random.empty()) {
        path.clear();
        return false;
    }
    const std::wstring file = Wide((temp / ("nimbrel-" + random + ".json")).string());
    if (file.empty()) return false;
    return detail::WritePrivateFile(file, text, path);
}

namespace detail {

bool WritePrivateFile(const std::wstring& file, const std::string& text, std::wstring& path) {
    const std::string narrow = Narrow(file);
    if (narrow.empty() || text.size() > kPrivateConfigLimit) {
        path.clear();
        return false;
    }
    // Created new, never through a link, readable and writable by the owner only.
    int fd = open(narrow.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        path.clear();
        return false;
    }
    path = file;
    const char* p = text.data();
    std::size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (ok) return true;
    if (unlink(narrow.c_str()) == 0 || errno == ENOENT) path.clear();
    return false;
}

}  // namespace detail

void RemovePrivateConfig(std::wstring& path) {
    if (path.empty()) return;
    const std::string narrow = Narrow(path);
    if (narrow.empty()) return;
    if (unlink(narrow.c_str()) == 0 || errno == ENOENT) path.clear();
}

// ---- SOCKS readiness -----------------------------------------------------------------------

namespace {

class SocketStream final : public detail::SocksStream {
public:
    explicit SocketStream(int fd) : fd_(fd) {}
    bool SendAll(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool ReceiveExact(std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            ssize_t n = recv(fd_, data, size, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // closed, failed or timed out
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    int fd_;
};

}  // namespace

bool SocksReady(std::uint16_t port, const std::string& user, const std::string& password) {
    Fd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.Get() < 0) return false;
    struct timeval timeout {
        0, 500000
    };
    if (setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
        setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Not retried on EINTR: an interrupted connect goes on in the background.
    if (connect(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    SocketStream stream(sock.Get());
    return detail::SocksHandshake(stream, user, password);
}

}  // namespace nimbrel::native
