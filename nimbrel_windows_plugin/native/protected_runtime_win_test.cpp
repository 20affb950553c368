// The protected runtime on Windows itself (run under Wine in CI): the administrator-only
// directory, its copies and configuration files, the held directory handle, and what a process
// of the same user without elevation can do. Behaviour that Wine does not implement is skipped
// with the reason, and only when running under Wine.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "shared/win/test_support.h"
#include "native/native.h"
#include "native/protected_runtime.h"

namespace nimbrel::native {
namespace {

namespace fs = std::filesystem;

// What the runtime's directory and files must carry.
constexpr const char* kOwnerAndGroup = "O:BAG:BA";
// The access list as Windows prints it back. It is compared with the text from the first
// parenthesis to the end, so an extra or inherited entry fails the check as surely as a missing
// one.
constexpr const char* kEntries = "(A;;FA;;;SY)(A;;FA;;;BA)";

// Used both as the program to start and as the first word of its command line, so the child is
// this same test binary.
std::wstring Self() {
    wchar_t buffer[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return buffer;
}

// ---- the same program without elevation ------------------------------------------------------
//
// Started as `<self> --limited-child <task> <path> [<path>]` by RunLimited; does the one thing
// asked before any test runs and leaves with its answer:
//   create <parent> <core>  0: not elevated, and Create refused without making anything
//   open <file>             0: opening the file for reading is refused (access denied)
//   list <directory>        0: listing the directory is refused (access denied)
// Any other code means the child was not what the test needed, or the answer was wrong.
DWORD LimitedTask(const std::vector<std::wstring>& args) {
    // Comes before any task, because an elevated child would be allowed everything and its answers
    // would say nothing about a limited user.
    if (IsAdministrator()) return 10;
    // The element exists: the caller passes arguments on only when there are at least three words,
    // namely the program, the switch and the task.
    const std::wstring& task = args[0];
    if (task == L"create" && args.size() == 3) {
        // The child is a new process and does not share the override set by the fixture, so the
        // parent folder has to be passed in and set again.
        detail::SetRuntimeParentForTesting(args[1]);
        ProtectedRuntime runtime;
        if (runtime.Create(args[2])) return 1;
        // Create records its root only once the directory has been made, so an empty root proves
        // that it stopped before that. Code 2 means a directory was created and a later step
        // failed.
        return runtime.Root().empty() ? 0 : 2;
    }
    if (task == L"open" && args.size() == 2) {
        // Sharing everything keeps this open from asking for exclusive use, so a refusal points to
        // the access list. An error other than access denied gives 3, which keeps a missing file
        // from looking like protection.
        HANDLE file = CreateFileW(args[1].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return 1;
        }
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3;
    }
    if (task == L"list" && args.size() == 2) {
        WIN32_FIND_DATAW found{};
        // The wildcard makes the call read the directory's contents, for which the right to list
        // it is needed; asking about the directory's own name would test something else.
        HANDLE search = FindFirstFileW((args[1] + L"\\*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            return 1;
        }
        return GetLastError() == ERROR_ACCESS_DENIED ? 0 : 3;
    }
    // An unknown task or a wrong number of arguments ends here, so a mistyped call cannot return
    // 0.
    return 11;
}

// The initializer runs before main, so a limited child does its task and exits before the test
// framework starts. In an ordinary run the lambda returns false and the tests go on. It works
// through this side effect; its value carries nothing else.
const bool kLimitedChild = [] {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) return false;
    std::vector<std::wstring> args(argv, argv + count);
    // The array and its strings are one block from the system, freed once they have been copied
    // into args.
    LocalFree(argv);
    // Four words such as program, --limited-child, open and a file pass this check, and
    // LimitedTask then receives the last two.
    if (args.size() < 3 || args[1] != L"--limited-child") return false;
    // ExitProcess does not return, which is why no value follows. LimitedTask has already
    // returned, so a runtime it created has been destroyed by then.
    ExitProcess(LimitedTask(std::vector<std::wstring>(args.begin() + 2, args.end())));
}();

// Keeps a path with spaces together as one argument. The text must not contain a quote or end in a
// backslash, since a backslash before the closing quote would escape it.
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// Runs this program as a limited child (the linked, non-elevated token of this elevated user)
// with `args`; its exit code, or nothing with `why` when no such process can be started here.
std::optional<DWORD> RunLimited(const std::vector<std::wstring>& args, std::string& why) {
    // From here on the steps are: take the linked token, turn it into a primary one, start the
    // child with it and wait. A step that fails fills why and returns nothing, which callers can
    // tell apart from a child that ran and gave a wrong answer.
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        why = "cannot open the process token: " + std::to_string(GetLastError());
        return std::nullopt;
    }
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    const bool have_linked = GetTokenInformation(token, TokenLinkedToken, &linked, sizeof linked, &size);
    // Saved before CloseHandle, which may overwrite the thread's last error. The same order is
    // kept after the two later calls.
    const DWORD linked_error = GetLastError();
    CloseHandle(token);
    if (!have_linked) {
        why = "this user has no limited token linked to the elevated one: " + std::to_string(linked_error);
        return std::nullopt;
    }
    HANDLE primary = nullptr;
    // CreateProcessAsUserW takes a primary token, so the linked one has to be duplicated into that
    // type first.
    const bool duplicated =
        DuplicateTokenEx(linked.LinkedToken, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &primary);
    const DWORD duplicate_error = GetLastError();
    CloseHandle(linked.LinkedToken);
    if (!duplicated) {
        // Windows hands the linked token out at identification level to callers without the
        // trusted-computing-base privilege.
        why = "the limited token cannot start a process here: " + std::to_string(duplicate_error);
        return std::nullopt;
    }
    std::wstring command = Quoted(Self()) + L" --limited-child";
    // With the arguments open and C:\a b, the line ends in --limited-child "open" "C:\a b", which
    // the child splits back into the same two strings.
    for (const auto& arg : args) command += L" " + Quoted(arg);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The program is named separately as well, so the system does not search for it by parsing the
    // command line. The command is a modifiable string because the call may write into that
    // buffer.
    const bool started = CreateProcessAsUserW(primary, Self().c_str(), command.data(), nullptr, nullptr, FALSE,
                                              CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
    const DWORD start_error = GetLastError();
    CloseHandle(primary);
    if (!started) {
        why = "cannot start a process with the limited token: " + std::to_string(start_error);
        return std::nullopt;
    }
    CloseHandle(process.hThread);
    // Stays in place if the exit code cannot be read, so that case does not look like 0 either.
    DWORD code = 99;
    // A child that hangs is ended after 60 seconds. The code read next is then 98, or the
    // still-active value while the end is under way, and neither counts as success.
    if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 98);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return code;
}

// ---- helpers -----------------------------------------------------------------------------------

std::string ReadAll(const fs::path& path) {
    // Binary mode matters on Windows: text mode would turn line ends into single characters and
    // could stop early, so copies would not be compared byte for byte.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The stream is a temporary that closes with the statement, so the file is complete and no longer
// held open when a runtime copies it.
void WriteFileText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> Names(const fs::path& directory) {
    std::set<std::string> names;
    // With the error code, a directory that cannot be listed gives an empty set and no exception.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) names.insert(entry.path().filename().string());
    return names;
}

// Owner, group and access list of a file or directory as SDDL text.
std::string Sddl(const fs::path& path) {
    // One allocation holds the owner, group and list together. That is why the separate output
    // pointers are null in the call below and a single LocalFree releases everything.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                      DACL_SECURITY_INFORMATION;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr, &descriptor) !=
        ERROR_SUCCESS)
        return "<unreadable>";
    LPWSTR text = nullptr;
    // Both placeholder texts lack the expected owner and entries, so a path that cannot be
    // examined fails the comparisons of its caller.
    std::string out = "<unconvertible>";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, what, &text, nullptr)) {
        out = Narrow(text);
        LocalFree(text);
    }
    LocalFree(descriptor);
    return out;
}

// Checks that Wine 8 does not pass: on Windows a failure like any other; under Wine a gap noted
// with its reason, and the test is skipped with every gap once its other checks have run.
class WineGaps {
public:
    // On Windows a check that does not hold is recorded as a failure and the test goes on; under
    // Wine it only adds to the text that the test later skips with. The caller has to look at
    // empty() at its end, or the gaps would go unreported.
    void Expect(bool holds, const std::string& what, const std::string& wine_reason) {
        if (holds) return;
        if (!win::UnderWine()) {
            ADD_FAILURE() << what;
            return;
        }
        // Each reason once, with its first example.
        if (std::find(reasons_.begin(), reasons_.end(), wine_reason) != reasons_.end()) return;
        // If the owner check fails for five paths with the same reason, the text holds that reason
        // once, with the first path as its example.
        reasons_.push_back(wine_reason);
        if (!text_.empty()) text_ += "; ";
        text_ += wine_reason + " (" + what + ")";
    }
    bool empty() const { return text_.empty(); }
    const std::string& text() const { return text_; }

private:
    std::vector<std::string> reasons_;
    std::string text_;
};

// Sets up the same kind of tree for Windows: base/temp as the runtime's parent and base/app with
// the core and geoip.dat, while geosite.dat is written by the tests that need it.
class ProtectedRuntimeWin : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(IsAdministrator()) << "the tests run elevated (Wine's default token is)";
        // Eight random bytes give sixteen hex digits, which keeps the trees of separate tests and
        // of overlapping runs apart.
        base_ = fs::temp_directory_path() / ("protected_runtime_win_test." + RandomHex(8));
        parent_ = base_ / "temp";
        source_ = base_ / "app";
        fs::create_directories(parent_);
        fs::create_directories(source_);
        // Longer than a token file and different at its end, so a copy that stops early does not
        // compare equal.
        WriteFileText(source_ / "xray.exe", std::string(200000, 'x') + "core");
        WriteFileText(source_ / "geoip.dat", "geoip");
        detail::SetRuntimeParentForTesting(parent_.wstring());
    }
    void TearDown() override {
        // The override belongs to the process, not to the fixture object, so it has to be taken
        // back before the folder it names is removed.
        detail::SetRuntimeParentForTesting(L"");
        std::error_code ignored;
        fs::remove_all(base_, ignored);
    }

    std::wstring Core() const { return (source_ / "xray.exe").wstring(); }

    fs::path base_, parent_, source_;
};

TEST_F(ProtectedRuntimeWin, CopiesTheCoreAndItsDataIntoAFreshDirectoryRemovedAtTheEnd) {
    WriteFileText(source_ / "geosite.dat", "geosite");
    // Declared outside the scope, because the path is needed after the runtime is destroyed.
    fs::path root;
    {
        ProtectedRuntime runtime;
        ASSERT_TRUE(runtime.Create(Core()));
        root = runtime.Root();
        EXPECT_EQ(root.parent_path(), parent_);
        // The suffix is 32 random bytes written as two lowercase hex digits each, which makes 64.
        EXPECT_TRUE(std::regex_match(root.filename().string(), std::regex("nimbrel-protected-[0-9a-f]{64}")));
        EXPECT_EQ(fs::path(runtime.Executable()), root / "xray.exe");
        EXPECT_EQ(Names(root), (std::set<std::string>{"xray.exe", "geoip.dat", "geosite.dat"}));
        EXPECT_EQ(ReadAll(root / "xray.exe"), ReadAll(source_ / "xray.exe"));
        EXPECT_EQ(ReadAll(root / "geoip.dat"), "geoip");
        EXPECT_EQ(ReadAll(root / "geosite.dat"), "geosite");

        // Refused because the object already has a root; replacing it would lose track of the
        // first directory, which the destructor has to remove.
        EXPECT_FALSE(runtime.Create(Core())) << "a second Create";
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(Names(parent_).empty());
}

TEST_F(ProtectedRuntimeWin, TheDirectoryAndEveryFileInItAreAdministratorOnlyAndNotIndexed) {
    WriteFileText(source_ / "geosite.dat", "geosite");
    ProtectedRuntime runtime;
    ASSERT_TRUE(runtime.Create(Core()));
    std::wstring config;
    // Written before the loop so that the configuration file is examined together with the
    // directory and the copies.
    ASSERT_TRUE(runtime.WriteConfig("{}", config));
    const fs::path root = runtime.Root();
    WineGaps gaps;
    const std::string no_descriptors =
        "Wine 8 keeps no security descriptor on a file: it maps the access list onto Unix mode bits and "
        "reports the current user as owner";
    for (const fs::path& path : {root, root / "xray.exe", root / "geoip.dat", root / "geosite.dat", fs::path(config)}) {
        const std::string sddl = Sddl(path);
        const auto entries = sddl.find('(');
        // For the text O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA), the first eight characters are the
        // owner and group, and the part from the first parenthesis on is the access list. What
        // lies between, D:P, is looked at separately.
        gaps.Expect(sddl.rfind(kOwnerAndGroup, 0) == 0, path.filename().string() + ": " + sddl, no_descriptors);
        gaps.Expect(entries != std::string::npos && sddl.substr(entries) == kEntries,
                    path.filename().string() + ": " + sddl, no_descriptors);
        // P marks the list as protected, so the parent folder's entries are not inherited. The
        // parenthesis right after it means that no other flag is set.
        gaps.Expect(sddl.find("D:P(") != std::string::npos, path.filename().string() + " protected: " + sddl,
                    no_descriptors);
        // The attribute is set when a file is created; CreateDirectoryW takes no attributes, so
        // the directory itself is left out of this check.
        if (path == root) continue;
        const DWORD attributes = GetFileAttributesW(path.c_str());
        gaps.Expect(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_NOT_CONTENT_INDEXED) != 0,
                    path.filename().string() + " not indexed",
                    "Wine 8 does not keep the not-content-indexed attribute of a file");
    }
    RemovePrivateConfig(config);
    // Comes last because the skip leaves the test: the remaining checks have run by now, and on
    // Windows the list of gaps is empty.
    if (!gaps.empty()) GTEST_SKIP() << gaps.text();
}

TEST_F(ProtectedRuntimeWin, Tun2socksAndWintunAreCopiedInBesideEachOther) {
    const fs::path tools = base_ / "tools";
    fs::create_directories(tools);
    WriteFileText(tools / "tun2socks.exe", "tun2socks program");
    WriteFileText(tools / "wintun.dll", "driver library");
    WriteFileText(tools / "other.exe", "another program");
    std::wstring path;
    ProtectedRuntime runtime;
    // The same object is used afterwards, so this also shows that a call made too early does no
    // harm to a later Create.
    EXPECT_FALSE(runtime.AddProgram((tools / "tun2socks.exe").wstring(), {}, path)) << "before Create";
    ASSERT_TRUE(runtime.Create(Core()));
    const fs::path root = runtime.Root();
    // wintun.dll lies beside the program and is copied; absent.dll does not exist there and is
    // passed over without failing the call.
    ASSERT_TRUE(runtime.AddProgram((tools / "tun2socks.exe").wstring(), {L"wintun.dll", L"absent.dll"}, path));
    EXPECT_EQ(fs::path(path), root / "tun2socks.exe");
    EXPECT_EQ(ReadAll(root / "tun2socks.exe"), "tun2socks program");
    EXPECT_EQ(ReadAll(root / "wintun.dll"), "driver library");
    // The first entry spells out the tuple type and the others take it from the list. Two cases
    // fail because a new file may not replace an existing one, one because the source is missing,
    // and the last because a companion must be a bare name.
    for (const auto& [what, source, companions] :
         {std::tuple<const char*, fs::path, std::vector<std::wstring>>{"a name already taken", source_ / "xray.exe", {}},
          {"the same program twice", tools / "tun2socks.exe", {}},
          {"a missing program", tools / "missing.exe", {}},
          {"a companion with a path", tools / "other.exe", {L"..\\tools\\wintun.dll"}}}) {
        std::wstring refused = L"unchanged";
        EXPECT_FALSE(runtime.AddProgram(source.wstring(), companions, refused)) << what;
        EXPECT_TRUE(refused.empty()) << what;
    }
    // other.exe is missing from the listing although it could have been copied: companion names
    // are checked before the first copy starts.
    EXPECT_EQ(Names(root), (std::set<std::string>{"xray.exe", "geoip.dat", "tun2socks.exe", "wintun.dll"}));
}

TEST_F(ProtectedRuntimeWin, WithoutGeositeOnlyTheCoreAndGeoipAreCopied) {
    ProtectedRuntime runtime;
    ASSERT_TRUE(runtime.Create(Core()));
    EXPECT_EQ(Names(runtime.Root()), (std::set<std::string>{"xray.exe", "geoip.dat"}));
}

TEST_F(ProtectedRuntimeWin, TheWindowsTempFolderIsTheDefaultParent) {
    // Undoes the fixture's override so that Create works out the parent folder by itself.
    detail::SetRuntimeParentForTesting(L"");
    wchar_t windows[MAX_PATH] = {};
    ASSERT_NE(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    fs::path root;
    {
        // This one lives in the real system folder, outside the tree that TearDown deletes. The
        // end of the scope has to remove it, and Create also sweeps leftovers there.
        ProtectedRuntime runtime;
        ASSERT_TRUE(runtime.Create(Core()));
        root = runtime.Root();
        // Compares the identity of the two folders, not their spelling, so a difference in letter
        // case or a short name does not matter.
        EXPECT_TRUE(fs::equivalent(root.parent_path(), fs::path(windows) / "Temp")) << root;
    }
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(ProtectedRuntimeWin, ALimitedProcessCreatesNothing) {
    std::string why;
    const auto code = RunLimited({L"create", parent_.wstring(), Core()}, why);
    // No value means that the child could not be started, which says nothing about the runtime.
    // That is a skip, while a wrong code is a failure.
    if (!code) GTEST_SKIP() << why;
    EXPECT_EQ(*code, 0u) << "see LimitedTask for the codes";
    // The child's own answer covers its Root; this confirms from outside that the folder stayed
    // empty.
    EXPECT_TRUE(Names(parent_).empty());
}

TEST_F(ProtectedRuntimeWin, ALinkedSourceIsRefusedAndThePartialDirectoryGoes) {
    const fs::path link = source_ / "linked-core.exe";
    // The flag lets a user without the link privilege create one where developer mode allows it.
    if (!CreateSymbolicLinkW(link.c_str(), Core().c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        const DWORD error = GetLastError();
        if (win::UnderWine()) GTEST_SKIP() << "Wine 8 cannot create a symbolic link to a file (error " << error << ")";
        FAIL() << "CreateSymbolicLinkW: " << error;
    }
    {
        ProtectedRuntime runtime;
        EXPECT_FALSE(runtime.Create(link.wstring()));
        // The link is opened as itself, without following it, and refused while copying. By then
        // the directory exists and its path is recorded, so a failed Create leaves a root that the
        // destructor removes.
        ASSERT_FALSE(runtime.Root().empty());
        EXPECT_TRUE(fs::is_directory(runtime.Root()));
    }
    EXPECT_TRUE(Names(parent_).empty()) << "partial directory left behind";
}

TEST_F(ProtectedRuntimeWin, WriteConfigTakesUpToSixteenMebibytesIntoAdministratorOnlyFiles) {
    ProtectedRuntime runtime;
    std::wstring path = L"unchanged";
    EXPECT_FALSE(runtime.WriteConfig("{}", path)) << "no directory yet";
    ASSERT_TRUE(runtime.Create(Core()));
    const auto before = Names(runtime.Root());

    // The size is checked before a file name is drawn, so the refused text leaves no trace in the
    // directory.
    EXPECT_FALSE(runtime.WriteConfig(std::string(kRuntimeConfigLimit + 1, 'a'), path));
    EXPECT_EQ(Names(runtime.Root()), before) << "a refused text left a file";

    // Exactly the limit is still accepted, as only a larger size is refused. A text this long is
    // also written in several pieces, and the comparison below shows that they join up in order.
    const std::string text(kRuntimeConfigLimit, 'b');
    ASSERT_TRUE(runtime.WriteConfig(text, path));
    const fs::path file(path);
    EXPECT_EQ(file.parent_path(), fs::path(runtime.Root()));
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("[0-9a-f]{64}\\.json")));
    EXPECT_EQ(fs::file_size(file), kRuntimeConfigLimit);
    EXPECT_EQ(ReadAll(file), text);

    // The session removes its configuration once read.
    RemovePrivateConfig(path);
    // The path is cleared along with the file, so the caller does not keep a name that no longer
    // leads anywhere.
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProtectedRuntimeWin, TheSameUserWithoutElevationCanNeitherReadAConfigurationNorListTheRuntime) {
    ProtectedRuntime runtime;
    ASSERT_TRUE(runtime.Create(Core()));
    std::wstring path;
    // Checked from a second process, because the limited token belongs to the same user: being
    // that user must not be enough to read the file.
    ASSERT_TRUE(runtime.WriteConfig("{\"secret\":1}", path));
    std::string why;
    const auto open = RunLimited({L"open", path}, why);
    if (!open) GTEST_SKIP() << why;
    const auto list = RunLimited({L"list", runtime.Root()}, why);
    // An assertion, not a skip: the first child could be started, so failing to start the second
    // is an error.
    ASSERT_TRUE(list) << why;
    // Only code 1, access that was granted, counts as the gap in Wine. Codes such as 3, 10 or 11
    // go on to the checks below and fail there.
    if ((*open == 1 || *list == 1) && win::UnderWine()) {
        GTEST_SKIP() << "Wine 8 keeps no access list on a file (only Unix mode bits, and the limited process runs as "
                        "the same Unix user): nothing refuses it (open "
                     << *open << ", list " << *list << "; see LimitedTask for the codes)";
    }
    EXPECT_EQ(*open, 0u) << "reading the configuration";
    EXPECT_EQ(*list, 0u) << "listing the runtime";
    RemovePrivateConfig(path);
}

TEST_F(ProtectedRuntimeWin, NobodyCanMoveOrRemoveTheDirectoryWhileTheObjectLives) {
    fs::path root;
    {
        ProtectedRuntime runtime;
        ASSERT_TRUE(runtime.Create(Core()));
        root = runtime.Root();
        // Held without delete sharing: every open for moving or deleting fails, this process's
        // included, administrator rights or not.
        HANDLE for_delete = CreateFileW(root.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        // Read at once, since closing a handle or a later call could change it.
        const DWORD open_error = GetLastError();
        if (for_delete != INVALID_HANDLE_VALUE) CloseHandle(for_delete);
        EXPECT_EQ(for_delete, INVALID_HANDLE_VALUE);
        // The exact error matters: a sharing violation shows that the held handle blocks the open,
        // whereas access denied would point to the access list.
        EXPECT_EQ(open_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        const fs::path moved = parent_ / "moved";
        const bool renamed = MoveFileExW(root.c_str(), moved.c_str(), 0);
        // Taken before the directory is put back, because that second move would overwrite the
        // error of the first.
        const DWORD move_error = GetLastError();
        if (renamed) {
            // If the move went through, the directory has to return to its path, or the checks
            // after it and the runtime's cleanup would work on a path that is gone.
            ASSERT_TRUE(MoveFileExW(moved.c_str(), root.c_str(), 0)) << "putting the directory back";
        }
        EXPECT_FALSE(renamed);
        EXPECT_EQ(move_error, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_TRUE(fs::is_directory(root));
        // The files inside are the object's to manage as usual.
        std::wstring path;
        ASSERT_TRUE(runtime.WriteConfig("{}", path));
        const fs::path file = path;
        RemovePrivateConfig(path);
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(Names(parent_).empty());
}

// A directory named like a runtime, made with the descriptor `sddl`, holding a core copy.
fs::path MakeRuntimeLike(const fs::path& parent, char digit, const std::wstring& sddl) {
    // The digit is repeated 64 times after the prefix, so the name has the shape of a real runtime
    // while staying predictable and distinct between calls.
    const fs::path root = parent / ("nimbrel-protected-" + std::string(64, digit));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        return {};
    // The owner and list are given at creation, so the directory does not exist with other rights
    // even briefly. The descriptor is freed only after that call, because attributes merely points
    // to it.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const bool made = CreateDirectoryW(root.c_str(), &attributes);
    LocalFree(descriptor);
    // An empty path reports failure; the caller asserts that it has a directory before relying on
    // it.
    if (!made) return {};
    WriteFileText(root / "xray.exe", "core");
    return root;
}

TEST_F(ProtectedRuntimeWin, TheNextCreateSweepsRuntimesNoLiveObjectHolds) {
    // Held by this very process: what marks a runtime as live is the open handle, not which
    // process owns it.
    ProtectedRuntime living;
    ASSERT_TRUE(living.Create(Core()));
    // What a killed session leaves: administrators' directory that nobody holds open.
    const fs::path left = MakeRuntimeLike(parent_, 'a', L"O:BAG:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
    // A folder of that shape that a user made (owned by the everyone group here) is not ours.
    const fs::path foreign = MakeRuntimeLike(parent_, 'b', L"O:WDG:WDD:(A;;FA;;;WD)");
    ASSERT_FALSE(left.empty());
    // The foreign folder grants everyone full access and nobody holds it, so the sweep can open
    // it. The owner is the one thing that keeps it from being removed.
    ASSERT_FALSE(foreign.empty());
    // Found out before the next Create, since afterwards the leftover is expected to be gone and
    // could not be read.
    const bool owners_kept = Sddl(left).rfind("O:BA", 0) == 0 && Sddl(foreign).rfind("O:WD", 0) == 0;

    ProtectedRuntime next;
    ASSERT_TRUE(next.Create(Core()));
    // The sweep asks for delete access, which the live runtime's handle does not share, so that
    // open fails and the directory is passed over.
    EXPECT_TRUE(fs::exists(fs::path(living.Root()) / "xray.exe"));
    EXPECT_TRUE(fs::exists(foreign / "xray.exe"));
    if (!owners_kept && win::UnderWine()) {
        // Without owners nothing is provably ours: nothing may have gone.
        EXPECT_TRUE(fs::exists(left / "xray.exe"));
        GTEST_SKIP() << "Wine 8 keeps no owner on a directory (it reports the current user), so no leftover "
                        "reads as administrators' and none is swept: "
                     << Sddl(left);
    }
    EXPECT_FALSE(fs::exists(left));
    // The exact listing shows that the sweep took the leftover alone: both runtimes and the
    // foreign folder are still there.
    EXPECT_EQ(Names(parent_),
              (std::set<std::string>{fs::path(living.Root()).filename().string(),
                                     fs::path(next.Root()).filename().string(), foreign.filename().string()}));
}

}  // namespace
}  // namespace nimbrel::native
