// Windows backend of the process and file helpers.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <sddl.h>

#include <vector>

#include "native/native.h"
#include "native/native_os.h"
#include "shared/win/system_directory.h"
#include "shared/win/unique_handle.h"
#include "shared/win/winsock_scope.h"

#ifndef STATUS_SUCCESS
// FillRandom compares the NTSTATUS from BCryptGenRandom with this; the guard leaves a definition
// that a header already made in place.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#endif

namespace nimbrel::native {

namespace {

// Upper bound of each wait for a killed process: termination is asynchronous, so Close and the
// failure path of Launch wait for it, but not forever.
constexpr DWORD kCloseWaitMs = 3000;
// In characters, not bytes: the longest extended-length path has 32767 of them, and one more holds
// the NUL.
constexpr DWORD kModulePathCapacity = 32768;

// Cuts at the last separator of either kind: "C:\app\x.exe" gives "C:\app", and a bare name gives
// an empty string, which Launch turns into a null working directory. For "C:\x.exe" the cut is at
// 2 and three characters stay, because "C:" alone would mean the current directory of that drive.
std::wstring DirectoryOf(const std::wstring& path) {
    const auto cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return {};
    // Keep the separator of a drive root ("C:\").
    if (cut == 2 && path.size() > 1 && path[1] == L':') return path.substr(0, 3);
    return path.substr(0, cut);
}

// The parent's environment without the variables a child must not see, then PATH set to the
// system directory; a double-terminated Unicode block.
std::vector<wchar_t> ScrubbedEnvironment() {
    std::vector<wchar_t> block;
    if (wchar_t* strings = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = strings; *entry != L'\0';) {
            // The view ends at the entry's NUL, so its size is also the step to the next entry:
            // "A=1" has 3 characters and the pointer moves by 4. An empty entry marks the end of
            // the block.
            const std::wstring_view text(entry);
            if (!detail::IsScrubbedEnvironmentEntry(text)) {
                block.insert(block.end(), text.begin(), text.end());
                block.push_back(L'\0');
            }
            entry += text.size() + 1;
        }
        FreeEnvironmentStringsW(strings);
    }
    // Without a known system directory the child gets no PATH from here; the rest of the block is
    // still used.
    if (auto system_directory = SystemDirectory()) {
        const std::wstring path = L"PATH=" + *system_directory;
        block.insert(block.end(), path.begin(), path.end());
        block.push_back(L'\0');
    }
    // Each entry brought its own NUL and the last push ends the block. With no entries that would
    // leave a single NUL, so a first one is added here to keep the double ending.
    if (block.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// The child's thread-attribute list: the handles it may inherit and, where the system takes it,
// the job it is created in.
class AttributeList {
public:
    // The first call has no buffer and only reports the size needed; the second sets the list up
    // inside storage_, which must not be resized afterwards because the list points into it. Any
    // failure leaves list_ null, which Launch's create step reads as "cannot be used". The handle
    // array is referenced, not copied, so the caller keeps it alive until the process is created.
    AttributeList(HANDLE* handles, std::size_t count, HANDLE job) : job_(job) {
        const DWORD entries = job != nullptr ? 2 : 1;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, entries, 0, &size);
        if (size == 0) return;
        storage_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list, entries, 0, &size)) return;
        // Set before the attributes are added: from here on the list needs deleting even if an
        // update fails and Get() stays null.
        initialised_ = true;
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                       nullptr, nullptr)) {
            return;
        }
        // The system keeps a pointer to the value: it lives in this object.
        if (job != nullptr &&
            !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job_, sizeof(HANDLE), nullptr,
                                       nullptr)) {
            return;
        }
        list_ = list;
    }
    ~AttributeList() { Release(); }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }
    // May run more than once: Launch calls it as soon as the first attempt is over, and the
    // destructor calls it again with nothing left to delete.
    void Release() {
        if (initialised_)
            DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
        initialised_ = false;
        list_ = nullptr;
    }

private:
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
    // A member rather than the constructor's parameter, since its address goes into the list.
    // This, like the pointer into storage_, is why the class cannot be copied.
    HANDLE job_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

// ---- ProcessHandle -------------------------------------------------------------------------

ProcessHandle::~ProcessHandle() { Close(); }

// Succeeds for a running child too, with kStillActive as the code. It fails once Close has dropped
// the process handle, so a caller that wants the code reads it first; on failure `code` keeps its
// old value.
bool ProcessHandle::ExitCode(std::uint32_t& code) const {
    if (!process_) return false;
    DWORD value = 0;
    if (!GetExitCodeProcess(process_.Get(), &value)) return false;
    code = value;
    return true;
}

bool ProcessHandle::IsRunning() const {
    std::uint32_t code = 0;
    return ExitCode(code) && code == kStillActive;
}

// The job goes first so that descendants end with the child. The process is then terminated
// directly if it still reports as running, and waited for, so that it has normally ended when
// Close returns. A second call finds empty handles and does nothing, which lets the destructor
// follow an explicit Close.
void ProcessHandle::Close() {
    // The kill-on-close limit ends the child and everything it started.
    job_.Close();
    if (process_) {
        if (IsRunning()) TerminateProcess(process_.Get(), 0);
        WaitForSingleObject(process_.Get(), kCloseWaitMs);
    }
    process_.Close();
    thread_.Close();
    output_.Close();
}

// Peeking neither waits nor removes data. No pipe, an empty pipe and a failed peek all give 0, so
// 0 alone does not mean the output has ended.
std::size_t ProcessHandle::OutputAvailable() const {
    if (!output_) return 0;
    DWORD available = 0;
    if (!PeekNamedPipe(output_.Get(), nullptr, 0, nullptr, &available, nullptr)) return 0;
    return available;
}

// Waits while the pipe is empty and a writer still holds it open; asking OutputAvailable first
// avoids that. When the last writer is gone and the data is read, ReadFile fails, so false is also
// how the end of output shows.
bool ProcessHandle::ReadOutput(char* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    if (!output_) return false;
    DWORD read = 0;
    if (!ReadFile(output_.Get(), buffer, static_cast<DWORD>(size), &read, nullptr)) return false;
    got = read;
    return true;
}

std::uint32_t ProcessHandle::ProcessId() const { return process_ ? GetProcessId(process_.Get()) : 0; }

// ---- Launch --------------------------------------------------------------------------------

std::unique_ptr<ProcessHandle> Launch(const std::wstring& executable, const std::vector<std::wstring>& arguments,
                                      bool capture_output) {
    // A relative path would depend on the current directory or a search, so it is refused before
    // anything is opened.
    if (executable.empty() || !detail::IsAbsolutePath(executable)) return nullptr;
    // A NUL would cut the path and the command line short: the child would run with fewer
    // arguments than asked for.
    if (executable.find(L'\0') != std::wstring::npos) return nullptr;
    for (const auto& argument : arguments) {
        if (argument.find(L'\0') != std::wstring::npos) return nullptr;
    }

    // Held open (others may only read) until the child exists; a reparse point is opened itself.
    const win::UniqueHandle exe(CreateFileW(executable.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!exe) return nullptr;
    // The attributes come from the open handle, not from a second look at the path, so they
    // describe the very file that is being held. Links and directories are refused.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(exe.Get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return nullptr;
    }

    // The null device and the pipe's write end must be inheritable to reach the child; the
    // attribute list then narrows inheritance down to them.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    win::UniqueHandle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inheritable, OPEN_EXISTING, 0, nullptr));
    win::UniqueHandle out_read;
    win::UniqueHandle out_write;
    bool ok = null_device.Valid();
    if (ok && capture_output) {
        // CreatePipe makes both ends inheritable, and the read end belongs to the parent alone, so
        // its flag is taken off again.
        ok = CreatePipe(out_read.Out(), out_write.Out(), &inheritable, 0) &&
             SetHandleInformation(out_read.Get(), HANDLE_FLAG_INHERIT, 0);
    }

    // The null device serves as several standard streams but is listed once. Without capture the
    // second slot is empty and the count of 1 leaves it out. The array lives until Launch returns,
    // as the attribute lists need.
    HANDLE inherited[2] = {null_device.Get(), out_write.Get()};
    const std::size_t inherited_count = capture_output ? 2 : 1;

    // CreateProcessW gets no application name below, so it takes the program from the start of
    // this line; the executable therefore goes through Quote like the arguments.
    std::wstring command_line = Quote(executable);
    for (const auto& argument : arguments) {
        command_line.push_back(L' ');
        command_line.append(Quote(argument));
    }
    const std::wstring working_directory = DirectoryOf(executable);

    win::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    bool job_ready = false;
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        job_ready =
            SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits)) != FALSE;
    }
    // Without the kill-on-close limit, closing the job would not end the child, so no process is
    // started without it.
    if (!ok || !job_ready) return nullptr;

    std::vector<wchar_t> environment = ScrubbedEnvironment();
    // Created in its job from the first instruction (Windows 10 and later); where the system refuses
    // the job attribute, created suspended and put into the job before it runs. Suspended either
    // way, so that a child the system left outside its job despite the attribute is still caught.
    auto create = [&](AttributeList& attributes, PROCESS_INFORMATION& created) {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof(startup);
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = null_device.Get();
        startup.StartupInfo.hStdOutput = capture_output ? out_write.Get() : null_device.Get();
        startup.StartupInfo.hStdError = null_device.Get();
        startup.lpAttributeList = attributes.Get();
        // A list that could not be built counts as a failed attempt, just like a refused creation.
        // CreateProcessW may write to the command line, hence data() of a non-const string.
        return attributes.Get() != nullptr &&
               CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                              CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                                  EXTENDED_STARTUPINFO_PRESENT,
                              environment.data(), working_directory.empty() ? nullptr : working_directory.c_str(),
                              &startup.StartupInfo, &created) != FALSE;
    };
    PROCESS_INFORMATION created{};
    AttributeList in_job(inherited, inherited_count, job.Get());
    bool created_ok = create(in_job, created);
    in_job.Release();
    if (!created_ok) {
        // The second attempt passes no job, so the list has one entry, the handles; the child is
        // then put into the job further down.
        AttributeList plain(inherited, inherited_count, nullptr);
        created_ok = create(plain, created);
    }
    if (!created_ok) return nullptr;
    // Owned at once, so that each return below closes both handles.
    win::UniqueHandle process(created.hProcess);
    win::UniqueHandle thread(created.hThread);
    BOOL in_its_job = FALSE;
    // A failed query counts as "not in the job", which leads to the explicit assignment.
    if (!IsProcessInJob(process.Get(), job.Get(), &in_its_job)) in_its_job = FALSE;
    if (!in_its_job && !AssignProcessToJobObject(job.Get(), process.Get())) {
        // Never leave a child outside a job.
        TerminateProcess(process.Get(), 1);
        WaitForSingleObject(process.Get(), kCloseWaitMs);
        return nullptr;
    }

    // The child holds its own copies of what it inherited.
    null_device.Close();
    // While the parent kept a write end open, a read after the child's exit would wait for more
    // data instead of reporting the end.
    out_write.Close();

    auto handle = std::make_unique<ProcessHandle>();
    // From here the handle object owns everything, so its Close is the one way to end the child.
    handle->job_ = std::move(job);
    handle->process_ = std::move(process);
    handle->thread_ = std::move(thread);
    handle->output_ = std::move(out_read);
    // The child runs its first instruction here, after its job is settled. ResumeThread returns
    // the earlier suspend count, with -1 for failure.
    if (ResumeThread(handle->thread_.Get()) == static_cast<DWORD>(-1)) {
        handle->Close();  // kills the suspended child through its job
        return nullptr;
    }
    return handle;
}

// ---- files, system information -------------------------------------------------------------

namespace os {

// The order decides: a junction has both the reparse and the directory bit and must come out as a
// reparse point. A missing path and one that cannot be queried both give kUnreadable.
PathKind Inspect(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::kUnreadable;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::kReparsePoint;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::kDirectory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return PathKind::kOther;
    return PathKind::kRegularFile;
}

std::optional<std::wstring> ExecutableDirectory() {
    std::wstring buffer(kModulePathCapacity, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), kModulePathCapacity);
    // On truncation the call returns the buffer's size rather than an error, so a length equal to
    // the capacity is rejected as a cut path.
    if (length == 0 || length >= kModulePathCapacity) return std::nullopt;
    buffer.resize(length);
    const auto cut = buffer.find_last_of(L"\\/");
    if (cut == std::wstring::npos) return std::nullopt;
    buffer.resize(cut);
    return buffer;
}

std::wstring ProgramFileName(std::wstring_view name) { return std::wstring(name); }

bool FillRandom(std::uint8_t* data, std::size_t size) {
    // The null algorithm handle is allowed only together with the system-preferred flag.
    return BCryptGenRandom(nullptr, data, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == STATUS_SUCCESS;
}

}  // namespace os

std::optional<std::wstring> SystemDirectory() { return win::SystemDirectory(); }

// Asks about the token's elevation, not group membership: an administrator running without
// elevation gets false, as does a failed query.
bool IsAdministrator() {
    win::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return GetTokenInformation(token.Get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
           elevation.TokenIsElevated != 0;
}

namespace {

// "D:P(A;;FA;;;SY)(A;;FA;;;<current user>)": SYSTEM and the current user only, protected from
// inheritance.
std::optional<std::wstring> PrivateDescriptorText() {
    win::UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.Out())) return std::nullopt;
    DWORD size = 0;
    // Asked with no buffer, the call fails but reports the size, which varies with the length of
    // the SID.
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    // The SID lies inside `buffer`, which must stay alive until it has been turned into text.
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    win::UniqueLocal<LPWSTR> sid;
    if (!ConvertSidToStringSidW(user->User.Sid, sid.Out())) return std::nullopt;
    return L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(sid.Get()) + L")";
}

}  // namespace

namespace detail {

// After the creation attempt, `path` says whether a file may be on disk: it is set once the file
// exists and cleared when creation fails or the file is deleted again. If that deletion fails it
// stays set, so that RemovePrivateConfig can try later.
bool WritePrivateFile(const std::wstring& file, const std::string& text, std::wstring& path) {
    auto descriptor_text = PrivateDescriptorText();
    if (!descriptor_text) return false;
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor_text->c_str(), SDDL_REVISION_1,
                                                              descriptor.Out(), nullptr)) {
        return false;
    }
    // Given at creation, so the file never exists with the wider rights its folder would pass on.
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.Get(), FALSE};
    win::UniqueHandle handle;
    // Text over the limit skips creation and takes the same exit as a failed CreateFileW.
    if (text.size() <= kPrivateConfigLimit) {
        // CREATE_NEW fails on an existing name instead of overwriting it, and share mode 0 keeps
        // other opens out while the text is written.
        handle.Reset(CreateFileW(
            file.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    }
    descriptor.Close();
    if (!handle) {
        path.clear();
        return false;
    }
    path = file;
    DWORD written = 0;
    const bool ok = WriteFile(handle.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && FlushFileBuffers(handle.Get());
    // Closed before any deletion, since the handle shares nothing and would block DeleteFileW. A
    // failed close counts as a failed write.
    const bool closed = handle.Close();
    if (ok && closed) return true;
    if (DeleteFileW(file.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) path.clear();
    return false;
}

}  // namespace detail

bool WritePrivateConfig(const std::string& text, std::wstring& path) {
    wchar_t temp[MAX_PATH + 2] = {};
    const DWORD length = GetTempPathW(MAX_PATH + 2, temp);
    // A result above the buffer's usable size is the size needed, not a length, and `temp` then
    // holds no path.
    if (length == 0 || length > MAX_PATH + 1) return false;
    const std::string random = RandomHex(32);
    if (random.empty()) {
        path.clear();
        return false;
    }
    std::wstring file(temp, length);
    if (file.back() != L'\\') file.push_back(L'\\');
    // 32 random bytes become 64 hex digits, so the name has 8 + 64 + 5 = 77 characters. A
    // collision would make CREATE_NEW fail rather than touch the other file.
    file += L"nimbrel-" + Wide(random) + L".json";
    return detail::WritePrivateFile(file, text, path);
}

void RemovePrivateConfig(std::wstring& path) {
    if (path.empty()) return;
    if (DeleteFileW(path.c_str())) {
        path.clear();
        return;
    }
    // A file or folder already gone counts as removed. After any other error, such as a file still
    // in use, the path is kept for another try.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) path.clear();
}

// ---- SOCKS readiness -----------------------------------------------------------------------

namespace {

// Borrows the socket, which SocksReady owns and closes. The timeouts set there apply to each send
// and recv call, not to a whole transfer.
class SocketStream final : public detail::SocksStream {
public:
    explicit SocketStream(SOCKET socket) : socket_(socket) {}
    bool SendAll(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            // send may take only part of the data: if 3 of 10 bytes go, the next pass sends the
            // remaining 7.
            const int n = send(socket_, reinterpret_cast<const char*>(data), static_cast<int>(size), 0);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool ReceiveExact(std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            const int n = recv(socket_, reinterpret_cast<char*>(data), static_cast<int>(size), 0);
            if (n <= 0) return false;  // closed, failed or timed out
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

private:
    SOCKET socket_;
};

// connect bounded by `timeout_ms`: a blocking connect to a refused loopback port only fails after
// Windows' SYN retries (one to two seconds), and to a listener whose backlog is full it waits for
// much longer. The socket is blocking again afterwards.
bool ConnectWithin(SOCKET sock, const sockaddr_in& address, long timeout_ms) {
    u_long nonblocking = 1;
    if (ioctlsocket(sock, FIONBIO, &nonblocking) != 0) return false;
    bool connected = connect(sock, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    // "Would block" is the normal answer of a non-blocking connect still under way; any other
    // error is final.
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock, &writable);
        FD_SET(sock, &failed);
        // Split into seconds and microseconds: 500 ms gives {0, 500000}.
        timeval wait{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        // A failed connect shows in the exception set on Windows, a finished one in the write set.
        if (select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(sock, &writable) &&
            !FD_ISSET(sock, &failed)) {
            // Being writable is not taken as proof: the socket's pending error must be 0 too.
            int error = 0;
            int length = sizeof(error);
            connected =
                getsockopt(sock, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 && error == 0;
        }
    }
    nonblocking = 0;
    // Blocking mode returns only after a successful connect, because the handshake relies on
    // blocking calls with timeouts; after a failure SocksReady just closes the socket.
    return connected && ioctlsocket(sock, FIONBIO, &nonblocking) == 0;
}

}  // namespace

bool SocksReady(std::uint16_t port, const std::string& user, const std::string& password) {
    // Declared before the socket, so it is destroyed after it and Winsock is still up when the
    // socket closes.
    const win::WinsockScope winsock;
    if (!winsock.Started()) return false;
    bool ready = false;
    if (const win::UniqueSocket sock(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); sock) {
        // In milliseconds, used for the connect and for each send and receive. A silent server
        // thus costs about half a second per wait.
        const DWORD timeout = 500;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (setsockopt(sock.Get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout),
                       sizeof(timeout)) == 0 &&
            setsockopt(sock.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout),
                       sizeof(timeout)) == 0 &&
            ConnectWithin(sock.Get(), address, static_cast<long>(timeout))) {
            SocketStream stream(sock.Get());
            // The stream lives only for the handshake; the connection is closed afterwards
            // whatever the answer was.
            ready = detail::SocksHandshake(stream, user, password);
        }
    }
    return ready;
}

}  // namespace nimbrel::native
