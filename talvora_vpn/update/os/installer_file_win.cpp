// The private folder gets its own access list (the user, SYSTEM and Administrators; nothing
// inherited) and a random name from the system's generator; creating it fails when the name exists,
// so it is never someone else's folder. The file is created new in it. Once written, the file is
// opened again for reading with only reading shared: nobody can write, rename or delete it while
// that handle is open, and CreateProcess (which shares reading) can still start it. The reopened
// file must be the one written (same volume and file index). The folder is held open without
// delete sharing, so it cannot be renamed or removed meanwhile either.
#include "update/os/installer_file.h"

#include "shared/win/unique_handle.h"
#include "shared/win/utf8.h"

#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

namespace installer_file {

struct Held::Os {
    std::wstring folder, file;
    win::UniqueHandle dir, writer, reader;
};

namespace {

std::string failed(const char* what) { return std::string(what) + " failed, code=" + std::to_string(::GetLastError()); }

// "D:P(A;OICI;FA;;;<user>)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", or empty.
std::wstring privateDescriptorText() {
    win::UniqueHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.Out())) return {};
    DWORD size = 0;
    ::GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.Get(), TokenUser, buffer.data(), size, &size)) return {};
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    win::UniqueLocal<LPWSTR> sid;
    if (!::ConvertSidToStringSidW(user->User.Sid, sid.Out())) return {};
    return L"D:P(A;OICI;FA;;;" + std::wstring(sid.Get()) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
}

std::wstring randomName() {
    unsigned char bytes[12];
    if (::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return {};
    std::wstring out = L"Talvora-VPN-Update-";
    wchar_t two[3];
    for (unsigned char b : bytes) {
        std::swprintf(two, 3, L"%02x", b);
        out += two;
    }
    return out;
}

}  // namespace

Held::Held(std::unique_ptr<Os> os) : os_(std::move(os)) {}
Held::~Held() = default;

std::unique_ptr<Held> Held::create(const std::string& parentUtf8, const std::string& name, std::string& error) {
    const std::wstring parent = win::Wide(parentUtf8), leaf = win::Wide(name);
    if (parent.empty() || leaf.empty() || leaf.find_first_of(L"\\/:") != std::wstring::npos || leaf == L"." ||
        leaf == L"..") {
        error = "bad folder or file name";
        return {};
    }
    const std::wstring text = privateDescriptorText();
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    if (text.empty() ||
        !::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, descriptor.Out(), nullptr)) {
        error = failed("access list");
        return {};
    }
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.Get(), FALSE};
    auto os = std::make_unique<Os>();
    const bool slash = parent.back() == L'\\' || parent.back() == L'/';
    for (int attempt = 0; attempt < 8 && os->folder.empty(); ++attempt) {
        const std::wstring random = randomName();
        if (random.empty()) {
            error = "no random name";
            return {};
        }
        const std::wstring folder = parent + (slash ? L"" : L"\\") + random;
        if (::CreateDirectoryW(folder.c_str(), &security)) {
            os->folder = folder;
        } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            error = failed("CreateDirectoryW");
            return {};
        }
    }
    if (os->folder.empty()) {
        error = "no new folder";
        return {};
    }
    os->dir.Reset(::CreateFileW(os->folder.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!os->dir) {
        error = failed("open folder");
        ::RemoveDirectoryW(os->folder.c_str());
        return {};
    }
    os->file = os->folder + L"\\" + leaf;
    os->writer.Reset(::CreateFileW(os->file.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!os->writer) {
        error = failed("create file");
        os->dir.Close();
        ::RemoveDirectoryW(os->folder.c_str());
        return {};
    }
    return std::unique_ptr<Held>(new Held(std::move(os)));
}

bool Held::write(const char* data, size_t size) {
    if (!os_->writer) return false;
    while (size > 0) {
        const DWORD chunk = size > 1u << 30 ? 1u << 30 : DWORD(size);
        DWORD written = 0;
        if (!::WriteFile(os_->writer.Get(), data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

std::string Held::hold() {
    if (!os_->writer) return "the file is not being written";
    if (!::FlushFileBuffers(os_->writer.Get())) return failed("FlushFileBuffers");
    // While the writer is open nobody else can open the file at all (it shares nothing); the
    // reader can only be opened once it is closed. The folder lets in only the user, SYSTEM and
    // Administrators, and the file index proves the reopened file is the one written.
    BY_HANDLE_FILE_INFORMATION written{};
    if (!::GetFileInformationByHandle(os_->writer.Get(), &written)) return failed("GetFileInformationByHandle");
    win::UniqueHandle writer = std::move(os_->writer);
    if (!writer.Close()) return failed("close");
    os_->reader.Reset(::CreateFileW(os_->file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!os_->reader) return failed("open for reading");
    BY_HANDLE_FILE_INFORMATION held{};
    if (!::GetFileInformationByHandle(os_->reader.Get(), &held)) return failed("GetFileInformationByHandle");
    if (written.dwVolumeSerialNumber != held.dwVolumeSerialNumber || written.nFileIndexHigh != held.nFileIndexHigh ||
        written.nFileIndexLow != held.nFileIndexLow || (held.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        os_->reader.Close();
        return "the file was replaced while it was written";
    }
    return {};
}

std::string Held::usePath() const { return os_->reader ? win::Utf8(os_->file) : std::string(); }

std::string Held::path() const { return win::Utf8(os_->file); }

void Held::discard() {
    os_->reader.Close();
    os_->writer.Close();
    os_->dir.Close();
    ::DeleteFileW(os_->file.c_str());
    ::RemoveDirectoryW(os_->folder.c_str());
}

}  // namespace installer_file
