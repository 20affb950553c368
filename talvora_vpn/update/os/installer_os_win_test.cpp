// The installer's Windows pieces under Wine: the private download folder's access list, the held
// file that nobody can write, replace or delete until it is let go, and the file version read
// through GetFileVersionInfo (this test program carries a version resource of its own).
#include "shared/win/unique_handle.h"
#include "shared/win/utf8.h"
#include "update/os/file_version.h"
#include "update/os/installer_file.h"
#include "update/os/installer_launch.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string tempFolder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    return win::Utf8(std::wstring(buffer, n));
}

std::string readAll(const std::string& path) {
    win::UniqueHandle f(::CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return {};
    std::string out;
    char chunk[65536];
    DWORD got = 0;
    while (::ReadFile(f.Get(), chunk, sizeof chunk, &got, nullptr) && got > 0) out.append(chunk, got);
    return out;
}

std::wstring folderOf(const std::string& path) {
    const std::wstring w = win::Wide(path);
    return w.substr(0, w.find_last_of(L'\\'));
}

// The access list of a file or folder as text, or empty.
std::wstring daclText(const std::wstring& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    win::UniqueLocal<PSECURITY_DESCRIPTOR> owned(descriptor);
    win::UniqueLocal<LPWSTR> text;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                text.Out(), nullptr))
        return {};
    return text.Get();
}

// Whether a folder made with a protected access list of its own reads it back.
bool keepsAccessLists() {
    win::UniqueLocal<PSECURITY_DESCRIPTOR> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1,
                                                                descriptor.Out(), nullptr))
        return false;
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor.Get(), FALSE};
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, buffer);
    const std::wstring probe = std::wstring(buffer, n) + L"talvora-acl-probe";
    ::RemoveDirectoryW(probe.c_str());
    if (!::CreateDirectoryW(probe.c_str(), &security)) return false;
    const std::wstring back = daclText(probe);
    ::RemoveDirectoryW(probe.c_str());
    return back.rfind(L"D:P", 0) == 0 && back.find(L";;;BA)") != std::wstring::npos;
}

TEST(InstallerFileWin, APrivateFolderAndAFileNobodyCanChangeWhileHeld) {
    std::string error;
    auto held = installer_file::Held::create(tempFolder(), "Talvora-VPN-Update.exe", error);
    ASSERT_TRUE(held) << error;
    const std::wstring path = win::Wide(held->path());
    const std::wstring folder = folderOf(held->path());

    // The folder's own access list: protected (nothing inherited), SYSTEM, Administrators and the
    // user, nobody else. Wine keeps access lists only where its file system can store them; where
    // it cannot, it makes one up from the owner-only mode, and there is nothing to compare.
    const std::wstring sddl = daclText(folder);
    if (keepsAccessLists()) {
        EXPECT_EQ(sddl.rfind(L"D:P", 0), 0u) << win::Utf8(sddl);
        EXPECT_NE(sddl.find(L";;;SY)"), std::wstring::npos) << win::Utf8(sddl);
        EXPECT_NE(sddl.find(L";;;BA)"), std::wstring::npos) << win::Utf8(sddl);
    } else {
        std::printf("This file system keeps no access lists under Wine; the folder reads back as %s\n",
                    win::Utf8(sddl).c_str());
    }
    EXPECT_EQ(sddl.find(L";;;WD)"), std::wstring::npos) << win::Utf8(sddl);  // not everyone
    EXPECT_EQ(sddl.find(L";;;BU)"), std::wstring::npos) << win::Utf8(sddl);  // not all users

    const std::string body(300000, 'i');
    ASSERT_TRUE(held->write(body.data(), body.size()));
    // While written, nobody else opens it at all.
    EXPECT_FALSE(win::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    ASSERT_EQ(held->hold(), "");
    EXPECT_EQ(win::Wide(held->usePath()), path);
    EXPECT_TRUE(readAll(held->usePath()) == body);  // reading is shared

    // Held: no writing, no delete, no file moved over it, no rename of the folder.
    EXPECT_FALSE(win::UniqueHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
    EXPECT_FALSE(::DeleteFileW(path.c_str()));
    const std::wstring other = folder + L"\\other.exe";
    {
        win::UniqueHandle o(::CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(o);
        DWORD written = 0;
        ::WriteFile(o.Get(), "swapped", 7, &written, nullptr);
    }
    EXPECT_FALSE(::MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(::MoveFileExW(folder.c_str(), (folder + L"-moved").c_str(), 0));
    EXPECT_TRUE(readAll(held->usePath()) == body);
    ::DeleteFileW(other.c_str());

    held->discard();
    EXPECT_EQ(::GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(InstallerFileWin, EachDownloadGetsANewFolder) {
    std::string error;
    auto one = installer_file::Held::create(tempFolder(), "Talvora-VPN-Update.exe", error);
    auto two = installer_file::Held::create(tempFolder(), "Talvora-VPN-Update.exe", error);
    ASSERT_TRUE(one && two) << error;
    EXPECT_NE(folderOf(one->path()), folderOf(two->path()));
    one->discard();
    two->discard();
    EXPECT_FALSE(installer_file::Held::create(tempFolder(), "a\\b", error));
    EXPECT_FALSE(installer_file::Held::create("C:\\no\\such\\folder", "Talvora-VPN-Update.exe", error));
}

TEST(FileVersionWin, TheBuildComesFromTheVersionResource) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    ASSERT_GT(n, 0u);
    const file_version::Build mine = file_version::readBuild(win::Utf8(std::wstring(self, n)));
    EXPECT_EQ(mine.build, 4321) << mine.error;
    // A file without a version resource, and one that is not there.
    const std::string plain = tempFolder() + "talvora-no-version.txt";
    {
        win::UniqueHandle f(::CreateFileW(win::Wide(plain).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        ::WriteFile(f.Get(), "MZ not really", 13, &written, nullptr);
    }
    const file_version::Build none = file_version::readBuild(plain);
    EXPECT_EQ(none.build, -1);
    EXPECT_NE(none.error, "");
    ::DeleteFileW(win::Wide(plain).c_str());
    EXPECT_NE(file_version::readBuild("C:\\no\\such\\file.exe").error, "");
}

// What the update does with the held file on Windows: read its version and start it, while nobody
// else may write or delete it. The program held here is this test program itself.
TEST(InstallerFileWin, TheHeldFileIsReadForItsVersionAndStarted) {
    wchar_t self[MAX_PATH + 1];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
    const std::string program = readAll(win::Utf8(std::wstring(self, n)));
    ASSERT_FALSE(program.empty());
    std::string error;
    auto held = installer_file::Held::create(tempFolder(), "Talvora-VPN-Update.exe", error);
    ASSERT_TRUE(held) << error;
    ASSERT_TRUE(held->write(program.data(), program.size()));
    ASSERT_EQ(held->hold(), "");
    const file_version::Build b = file_version::readBuild(held->usePath());
    EXPECT_EQ(b.build, 4321) << b.error;
    EXPECT_EQ(installer_launch::startDetached(held->usePath(), {"--gtest_list_tests"}), "");
    EXPECT_FALSE(::DeleteFileW(win::Wide(held->path()).c_str()));  // still held
    const std::wstring path = win::Wide(held->path()), folder = folderOf(held->path());
    held.reset();
    // The started copy ends by itself; its file can go once it has.
    for (int i = 0; i < 200 && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; ++i) {
        ::DeleteFileW(path.c_str());
        ::Sleep(50);
    }
    ::RemoveDirectoryW(folder.c_str());
}

}  // namespace
