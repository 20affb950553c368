// Where the saved proxy record lives on Windows: the current user's local application data
// ("%LOCALAPPDATA%\Nimbrel"). The file itself is created with an access list that admits the
// user and SYSTEM only (native::detail::WritePrivateFile).
#include "shared/win/unique_handle.h"  // first: it brings winsock2.h before windows.h

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "session/saved_proxy.h"

namespace nimbrel::saved_proxy::os {

std::optional<std::wstring> Location() {
    PWSTR known = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known)) || known == nullptr) {
        CoTaskMemFree(known);
        return std::nullopt;
    }
    std::wstring folder(known);
    CoTaskMemFree(known);
    if (folder.empty()) return std::nullopt;
    if (folder.back() != L'\\') folder.push_back(L'\\');
    folder += L"Nimbrel";
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
    // A link planted in the user's own folder is not followed: the folder must be a directory.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return std::nullopt;
    }
    return folder + L"\\saved-proxy.json";
}

std::optional<std::string> ReadSmallFile(const std::wstring& path) {
    win::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        info.nFileSizeHigh != 0 || info.nFileSizeLow > kLimit) {
        return std::nullopt;
    }
    std::string text(info.nFileSizeLow, '\0');
    DWORD done = 0;
    while (done < text.size()) {
        DWORD got = 0;
        if (!::ReadFile(file.Get(), text.data() + done, static_cast<DWORD>(text.size() - done), &got, nullptr) ||
            got == 0) {
            return std::nullopt;
        }
        done += got;
    }
    return text;
}

bool RemoveFile(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return true;
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace nimbrel::saved_proxy::os
