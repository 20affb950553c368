// Windows backend of the protected runtime.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "native/native.h"
#include "native/protected_runtime.h"
#include "shared/win/unique_handle.h"

namespace nimbrel::native {

namespace {

// Owner and group Administrators; a protected list granting SYSTEM and Administrators alone.
constexpr wchar_t kRuntimeSddl[] = L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr DWORD kWindowsDirectoryCapacity = 32768;
constexpr wchar_t kDirectoryPrefix[] = L"nimbrel-protected-";
constexpr wchar_t kCoreName[] = L"xray.exe";
constexpr const wchar_t* kDataFiles[] = {L"geoip.dat", L"geosite.dat"};

// The runtime's security descriptor; null when it cannot be built.
win::UniqueLocal<PSECURITY_DESCRIPTOR> RuntimeDescriptor() {
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kRuntimeSddl, SDDL_REVISION_1, descriptor.Out(),
                                                              nullptr))
        descriptor.Release();
    return descriptor;
}

// A new file, write access only, no sharing, administrator-only, not indexed, not through a
// reparse point.
win::UniqueHandle CreateNew(const std::wstring& path, PSECURITY_DESCRIPTOR descriptor) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    return win::UniqueHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
bool CopyInto(const std::wstring& source, const std::wstring& destination, PSECURITY_DESCRIPTOR descriptor) {
    const win::UniqueHandle in(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!in) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(in.Get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return false;
    win::UniqueHandle out = CreateNew(destination, descriptor);
    if (!out) return false;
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

// Copies each of `names` that lies beside `source` into `root`; an absent one is skipped.
bool CopyPresentBeside(const std::wstring& source, const std::wstring& root, const std::vector<std::wstring>& names,
                       PSECURITY_DESCRIPTOR descriptor) {
    const auto cut = source.find_last_of(L"\\/");
    const std::wstring beside = cut == std::wstring::npos ? std::wstring(L".") : source.substr(0, cut);
    for (const std::wstring& name : names) {
        const std::wstring candidate = beside + L"\\" + name;
        if (GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES) continue;  // absent: skipped
        if (!CopyInto(candidate, root + L"\\" + name, descriptor)) return false;
    }
    return true;
}

}  // namespace

namespace detail {

void SweepLeftovers(const std::wstring& parent) {
    std::wstring pattern = parent;
    if (!pattern.empty() && pattern.back() != L'\\') pattern.push_back(L'\\');
    const std::wstring base = pattern;
    pattern += kDirectoryPrefix;
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::wstring> candidates;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && IsRuntimeName(found.cFileName)) {
            candidates.push_back(base + found.cFileName);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
    for (const std::wstring& root : candidates) {
        // A live object holds its runtime open without delete sharing: asking for delete access
        // then fails with a sharing violation. One that opens has no holder left.
        win::UniqueHandle probe(CreateFileW(root.c_str(), DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                            nullptr));
        if (!probe) continue;
        // Only a plain directory that Administrators own is ours (a user can make a folder of
        // that name in the Temp folder, but cannot give it that owner).
        BY_HANDLE_FILE_INFORMATION info{};
        PSID owner = nullptr;
        win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
        const bool ours = GetFileInformationByHandle(probe.Get(), &info) &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                          GetSecurityInfo(probe.Get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                          nullptr, nullptr, descriptor.Out()) == ERROR_SUCCESS &&
                          owner != nullptr && IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
        probe.Close();
        if (!ours) continue;
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(root), ignored);
    }
}

}  // namespace detail

ProtectedRuntime::~ProtectedRuntime() {
    directory_.Close();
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
    const auto descriptor = RuntimeDescriptor();
    if (digits.empty() || !descriptor) return false;
    const std::wstring root = parent + L"\\" + kDirectoryPrefix + Wide(digits);
    detail::SweepLeftovers(parent);

    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.Get(), FALSE};
    if (!CreateDirectoryW(root.c_str(), &attributes)) return false;  // an existing one is not ours
    root_ = root;

    // Held without delete sharing: nobody can move or delete the directory while we live. The
    // sharing of a handle counts only when it has data access (listing, for a directory): one
    // with attribute access alone would leave others free to move or delete it.
    directory_.Reset(CreateFileW(root.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!directory_) return false;

    if (!CopyInto(source_executable, root + L"\\" + kCoreName, descriptor.Get())) return false;
    return CopyPresentBeside(source_executable, root,
                             std::vector<std::wstring>(std::begin(kDataFiles), std::end(kDataFiles)),
                             descriptor.Get());
}

bool ProtectedRuntime::AddProgram(const std::wstring& source_executable, const std::vector<std::wstring>& companions,
                                  std::wstring& path) {
    path.clear();
    if (root_.empty() || !directory_) return false;
    const auto descriptor = RuntimeDescriptor();
    if (!descriptor) return false;
    const auto cut = source_executable.find_last_of(L"\\/");
    const std::wstring name = cut == std::wstring::npos ? source_executable : source_executable.substr(cut + 1);
    auto plain = [](const std::wstring& file) {
        return !file.empty() && file != L"." && file != L".." && file.find_first_of(L"\\/:") == std::wstring::npos;
    };
    for (const std::wstring& companion : companions) {
        if (!plain(companion)) return false;
    }
    if (!plain(name) || !CopyInto(source_executable, root_ + L"\\" + name, descriptor.Get())) return false;
    if (!CopyPresentBeside(source_executable, root_, companions, descriptor.Get())) return false;
    path = root_ + L"\\" + name;
    return true;
}

bool ProtectedRuntime::WriteConfig(const std::string& text, std::wstring& path) {
    if (root_.empty() || text.size() > kRuntimeConfigLimit) return false;
    const std::string digits = RandomHex(32);
    if (digits.empty()) return false;
    path = root_ + L"\\" + Wide(digits) + L".json";
    const auto descriptor = RuntimeDescriptor();
    win::UniqueHandle file = descriptor ? CreateNew(path, descriptor.Get()) : win::UniqueHandle();
    if (!file) {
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
