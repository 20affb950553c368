// Windows backend of the protected runtime.
#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "native/native.h"
#include "native/protected_runtime.h"

namespace nimbrel::native {

namespace {

// Owner and group Administrators; a protected list granting SYSTEM and Administrators alone.
constexpr wchar_t kRuntimeSddl[] = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr DWORD kWindowsDirectoryCapacity = 32768;
constexpr wchar_t kDirectoryPrefix[] = L"nimbrel-protected-";
constexpr wchar_t kCoreName[] = L"xray.exe";
constexpr const wchar_t* kDataFiles[] = {L"geoip.dat", L"geosite.dat"};

bool IsValidHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// The runtime's security descriptor; released with LocalFree.
class Descriptor {
public:
    Descriptor() {
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kRuntimeSddl, SDDL_REVISION_1, &data_, nullptr))
            data_ = nullptr;
    }
    ~Descriptor() {
        if (data_ != nullptr) LocalFree(data_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    PSECURITY_DESCRIPTOR Get() const { return data_; }

private:
    PSECURITY_DESCRIPTOR data_ = nullptr;
};

class File {
public:
    explicit File(HANDLE handle) : handle_(handle) {}
    ~File() {
        if (IsValidHandle(handle_)) CloseHandle(handle_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    HANDLE Get() const { return handle_; }
    bool Valid() const { return IsValidHandle(handle_); }
    bool Close() {
        const bool ok = !Valid() || CloseHandle(handle_) != FALSE;
        handle_ = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE handle_;
};

// A new file, write access only, no sharing, administrator-only, not indexed, not through a
// reparse point.
HANDLE CreateNew(const std::wstring& path, const Descriptor& descriptor) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.Get(), FALSE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool WriteAll(HANDLE file, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(size < kRuntimeCopyBuffer ? size : kRuntimeCopyBuffer);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written != chunk) return false;
        data += chunk;
        size -= chunk;
    }
    return true;
}

// Copies `source` (refused when it is a reparse point) to `destination`; a partial destination
// stays for the destructor.
bool CopyInto(const std::wstring& source, const std::wstring& destination, const Descriptor& descriptor) {
    File in(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!in.Valid()) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(in.Get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    File out(CreateNew(destination, descriptor));
    if (!out.Valid()) return false;
    std::vector<char> buffer(kRuntimeCopyBuffer);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(in.Get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) return false;
        if (read == 0) break;
        DWORD written = 0;
        if (!WriteFile(out.Get(), buffer.data(), read, &written, nullptr) || written != read) return false;
    }
    if (!FlushFileBuffers(out.Get())) return false;
    return out.Close();
}

}  // namespace

ProtectedRuntime::~ProtectedRuntime() {
    if (IsValidHandle(directory_)) CloseHandle(directory_);
    directory_ = INVALID_HANDLE_VALUE;
    if (root_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(root_), ignored);
}

bool ProtectedRuntime::Create(const std::wstring& source_executable) {
    if (!root_.empty() || !IsAdministrator()) return false;
    std::wstring parent = detail::RuntimeParent();
    if (parent.empty()) {
        std::vector<wchar_t> windows(kWindowsDirectoryCapacity);
        const UINT length = GetWindowsDirectoryW(windows.data(), kWindowsDirectoryCapacity);
        if (length == 0 || length >= kWindowsDirectoryCapacity) return false;
        parent.assign(windows.data(), length);
        if (parent.back() != L'\\') parent.push_back(L'\\');
        parent += L"Temp";
    }
    const std::string digits = RandomHex(32);
    Descriptor descriptor;
    if (digits.empty() || descriptor.Get() == nullptr) return false;
    const std::wstring root = parent + L"\\" + kDirectoryPrefix + Wide(digits);

    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.Get(), FALSE};
    if (!CreateDirectoryW(root.c_str(), &attributes)) return false;  // an existing one is not ours
    root_ = root;

    // Held without delete sharing: nobody can move or delete the directory while we live.
    directory_ = CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (!IsValidHandle(directory_)) return false;

    if (!CopyInto(source_executable, root + L"\\" + kCoreName, descriptor)) return false;
    const auto cut = source_executable.find_last_of(L"\\/");
    const std::wstring beside = cut == std::wstring::npos ? std::wstring(L".") : source_executable.substr(0, cut);
    for (const wchar_t* name : kDataFiles) {
        const std::wstring candidate = beside + L"\\" + name;
        if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) continue;  // absent: skipped
        if (!CopyInto(candidate, root + L"\\" + name, descriptor)) return false;
    }
    return true;
}

bool ProtectedRuntime::WriteConfig(const std::string& text, std::wstring& path) {
    if (root_.empty() || text.size() > kRuntimeConfigLimit) return false;
    const std::string digits = RandomHex(32);
    if (digits.empty()) return false;
    path = root_ + L"\\" + Wide(digits) + L".json";
    Descriptor descriptor;
    File file(descriptor.Get() != nullptr ? CreateNew(path, descriptor) : INVALID_HANDLE_VALUE);
    if (!file.Valid()) {
        path.clear();
        return false;
    }
    bool ok = WriteAll(file.Get(), text.data(), text.size()) && FlushFileBuffers(file.Get());
    if (!file.Close()) ok = false;
    if (ok) return true;
    RemovePrivateConfig(path);
    return false;
}

}  // namespace nimbrel::native
