// The process and file helpers on Windows itself (run under Wine in CI). Behaviour that Wine does
// not implement is skipped with the reason, and only when running under Wine.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/native.h"
#include "native/testing/socks_test_server.h"
#include "shared/win/unique_handle.h"
#include "shared/win/test_support.h"
#include "tests/support/eventually.h"

namespace nimbrel::native {
namespace {

namespace fs = std::filesystem;
using testing::SocksTestServer;

// The helper program these tests launch. Its first argument selects what it does ("exit", "print",
// "env", "tree" and so on), and the rest are that action's parameters.
const std::wstring kChild = win::TestsFolder() + L"\\native_test_child.exe";

// A fresh folder for one test. Tests declare it before the child they launch, so the child is
// ended first and no longer holds files when the folder is deleted.
class TempDir {
public:
    TempDir() {
        // 8 random bytes give 16 hex digits, which keeps parallel or aborted runs from sharing a
        // folder.
        path_ = fs::temp_directory_path() / ("native_win_test." + RandomHex(8));
        fs::create_directory(path_);
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed deletion, as a destructor
        // requires; leftovers do not fail the test.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return (path_ / name).wstring(); }

private:
    fs::path path_;
};

// A final newline adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using test_support::Eventually;

// A file that is missing or still empty gives an empty list, so tests can poll this until the
// child has written its ids.
std::vector<DWORD> ReadPids(const std::wstring& path) {
    std::vector<DWORD> pids;
    std::ifstream in{fs::path(path)};
    for (DWORD pid; in >> pid;) pids.push_back(pid);
    return pids;
}

bool IsAlive(DWORD pid) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return false;
    // Opening is not proof of life: an exited process can still be opened while somebody holds a
    // handle to it. Its handle is signalled once it has ended, so a zero wait that times out means
    // it still runs.
    const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return alive;
}

// Keeps the order of its input, so a test can compare the result with the exact ids it expects to
// survive.
std::vector<DWORD> Alive(const std::vector<DWORD>& pids) {
    std::vector<DWORD> alive;
    for (DWORD pid : pids) {
        if (IsAlive(pid)) alive.push_back(pid);
    }
    return alive;
}

// Dead processes take a moment to leave the process table under Wine.
std::vector<DWORD> AliveAfterSettling(const std::vector<DWORD>& pids) {
    // The result of the wait is ignored on purpose: the list taken afterwards names the survivors
    // in the failure message. The wait ends early once all are gone.
    Eventually([&] { return Alive(pids).empty(); }, std::chrono::seconds(5));
    return Alive(pids);
}

// Changes this process's own environment, which Launch copies from. The destructor deletes the
// variable instead of restoring an earlier value, so use it for names the tests do not otherwise
// need.
class ScopedEnv {
public:
    ScopedEnv(std::wstring name, const std::wstring& value) : name_(std::move(name)) {
        SetEnvironmentVariableW(name_.c_str(), value.c_str());
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), nullptr); }

private:
    std::wstring name_;
};

std::string Upper(std::string text) {
    // toupper is undefined for negative values, and bytes of non-ASCII text are negative where
    // char is signed, hence the cast.
    for (auto& ch : text) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    return text;
}

// ---- text ----------------------------------------------------------------------------------

TEST(NativeWin, WideTextIsUtf16WithSurrogatePairs) {
    // Eight UTF-8 bytes become four UTF-16 units, because each code point lies above 0xFFFF and
    // needs two.
    const std::wstring flag = Wide("\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA");
    ASSERT_EQ(flag.size(), 4u);  // two code points, each a surrogate pair
    EXPECT_EQ(flag[0], 0xD83C);
    EXPECT_EQ(Narrow(flag), "\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA");
    EXPECT_EQ(Wide("Привет"), L"Привет");
    // Text that cannot be converted gives an empty string in both directions, not a replacement
    // character.
    EXPECT_EQ(Narrow(std::wstring(1, static_cast<wchar_t>(0xD800))), "");  // a lone surrogate
    EXPECT_EQ(Wide("\xED\xA0\x80"), L"");
}

TEST(NativeWin, RandomHexFromTheSystemGenerator) {
    const std::string a = RandomHex(32);
    // Two digits for each of the 32 bytes.
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    // Two equal draws of 32 bytes are too unlikely to make this check flaky.
    EXPECT_NE(a, RandomHex(32));
    // Too large a request gives an empty string, the same answer WritePrivateConfig treats as a
    // failure.
    EXPECT_EQ(RandomHex(1025), "");
}

// ---- Launch --------------------------------------------------------------------------------

TEST(NativeWinLaunch, RefusesWithoutCreatingAProcess) {
    TempDir dir;
    // The cases fail at different steps of Launch: the empty and the relative paths at the first
    // check, the missing file when it is opened, and the folder at the attribute check at the
    // latest. The last one names a real program before its NUL, so without the NUL check the cut
    // path would start it.
    const std::wstring cases[] = {
        L"",
        L"native_test_child.exe",
        L".\\native_test_child.exe",
        dir / L"missing.exe",
        dir.path().wstring(),
        kChild + std::wstring(1, L'\0') + L"x",
    };
    for (const auto& path : cases) {
        EXPECT_EQ(Launch(path, {L"exit", L"0"}, false), nullptr) << Narrow(path);
    }
    // The executable is valid here, so the refusal can only come from the argument.
    EXPECT_EQ(Launch(kChild, {L"print", L"a" + std::wstring(1, L'\0') + L"b"}, false), nullptr);
}

TEST(NativeWinLaunch, ArgumentsSurviveQuotingExactly) {
    // Windows passes one string, which the child splits again, and backslashes are special only in
    // front of a quote. The hard cases are therefore backslashes before a quote or at the end:
    // "dir with space" followed by two backslashes needs quotes for its spaces, so four
    // backslashes must stand before the closing quote. The empty argument would vanish without
    // quotes, and %PATH% must arrive unexpanded.
    const std::vector<std::wstring> arguments = {
        L"two words",         L"",       L"Привет",    L"a\"b\\", L"dir\\", L"dir with space\\\\", L"x\\\\\"y",
        L"\\\\server\\share", L"%PATH%", L"tab\there",
    };
    std::vector<std::wstring> call = {L"print"};
    call.insert(call.end(), arguments.begin(), arguments.end());
    std::string output;
    ASSERT_TRUE(Command(kChild, call, output, 20000));
    // The child prints one argument per line, so a split, merged or dropped argument changes the
    // line count as well as the text.
    std::string expected;
    for (const auto& argument : arguments) expected += Narrow(argument) + "\n";
    EXPECT_EQ(output, expected);
}

TEST(NativeWinLaunch, ChildSeesScrubbedEnvironmentWithSystemDirectoryAsPath) {
    // Lower-case and upper-case names are mixed because Windows ignores the case of variable
    // names, and the scrubbing has to as well.
    ScopedEnv a(L"xray_location_asset", L"C:\\somewhere");
    ScopedEnv b(L"XRAY_VMESS_AEAD_FORCED", L"false");
    ScopedEnv c(L"https_proxy", L"http://127.0.0.1:1");
    ScopedEnv d(L"GODEBUG", L"x509ignoreCN=0");
    ScopedEnv e(L"SSLKEYLOGFILE", L"C:\\keys");
    // The control: an unrelated variable must come through with its non-ASCII value intact, which
    // proves the environment is filtered and not simply emptied.
    ScopedEnv f(L"NATIVE_TEST_KEEP", L"kept=да");

    std::string output;
    ASSERT_TRUE(Command(kChild, {L"env"}, output, 20000));
    std::vector<std::string> paths;
    bool kept = false;
    for (const auto& line : Lines(output)) {
        // The search starts at index 1 because Windows keeps hidden entries whose names begin with
        // "=", such as "=C:=C:\dir"; from index 0 their name would come out empty.
        const std::string upper = Upper(line.substr(0, line.find('=', 1)));
        EXPECT_NE(upper.rfind("XRAY", 0), 0u) << line;
        EXPECT_NE(upper, "HTTPS_PROXY") << line;
        EXPECT_NE(upper, "GODEBUG") << line;
        EXPECT_NE(upper, "SSLKEYLOGFILE") << line;
        // Collected in a list, so that a parent PATH left beside the new one shows up as a second
        // entry.
        if (upper == "PATH") paths.push_back(line);
        if (line == "NATIVE_TEST_KEEP=kept=да") kept = true;
    }
    EXPECT_TRUE(kept) << output;
    ASSERT_TRUE(SystemDirectory().has_value());
    EXPECT_EQ(paths, std::vector<std::string>{"PATH=" + Narrow(*SystemDirectory())});
}

TEST(NativeWinLaunch, WorkingDirectoryAndStandardStreams) {
    std::string output;
    ASSERT_TRUE(Command(kChild, {L"cwd"}, output, 20000));
    // The working directory is the executable's folder. Both sides are upper-cased because the
    // system may report a path in a different case.
    EXPECT_EQ(Upper(output), Upper(Narrow(win::TestsFolder()) + "\n"));

    // The null device reports end of file at once, so the child counts 0 bytes instead of waiting
    // for input.
    ASSERT_TRUE(Command(kChild, {L"stdin"}, output, 20000));
    EXPECT_EQ(output, "0\n");  // the null device
}

TEST(NativeWinLaunch, InheritableHandleOutsideTheListStaysHere) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // Inheritable on purpose: only the handle list given to CreateProcessW can keep it out of the
    // child.
    HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::string output;
    const bool ran =
        Command(kChild, {L"handle", std::to_wstring(reinterpret_cast<std::uintptr_t>(event))}, output, 20000);
    // Closed before the assertion, which would leave the test early and leak the event.
    CloseHandle(event);
    ASSERT_TRUE(ran);
    // The skip covers exactly the known Wine result. Any other output, or "open" on Windows, still
    // reaches the check below.
    if (output == "open\n" && win::UnderWine()) {
        GTEST_SKIP() << "Wine 8 ignores PROC_THREAD_ATTRIBUTE_HANDLE_LIST and passes every inheritable handle";
    }
    EXPECT_EQ(output, "closed\n");
}

// ---- exit codes and the job ----------------------------------------------------------------

TEST(NativeWinProcessHandle, ReportsExitCodes) {
    // 260 is one past 259, the STILL_ACTIVE code that GetExitCodeProcess gives for a running
    // process, so a neighbouring value must still read as finished.
    for (const std::uint32_t expected : {0u, 7u, 259u + 1u}) {
        auto child = Launch(kChild, {L"exit", std::to_wstring(expected)}, false);
        ASSERT_NE(child, nullptr);
        EXPECT_GT(child->ProcessId(), 0u);
        ASSERT_TRUE(Eventually([&] { return !child->IsRunning(); }));
        // Starts as "still running", so a call that succeeds without storing a code would be
        // noticed.
        std::uint32_t code = kStillActive;
        ASSERT_TRUE(child->ExitCode(code));
        EXPECT_EQ(code, expected);
        // Closed twice to show that the second call is harmless; afterwards the exit code can no
        // longer be read.
        child->Close();
        child->Close();
        EXPECT_FALSE(child->IsRunning());
        EXPECT_FALSE(child->ExitCode(code));
    }
}

TEST(NativeWinProcessHandle, ClosingTheJobEndsAChildThatOutlivedItsParent) {
    TempDir dir;
    const std::wstring pidfile = dir / L"pids";
    // In this mode the child starts a second process, writes both ids and exits with code 5 while
    // the second one stays.
    auto child = Launch(kChild, {L"tree-exit", pidfile}, false);
    ASSERT_NE(child, nullptr);
    // Waits for both ids, since the file can be seen while only partly written.
    ASSERT_TRUE(Eventually([&] { return ReadPids(pidfile).size() == 2; }));
    const auto pids = ReadPids(pidfile);
    ASSERT_EQ(pids.size(), 2u);
    // The child's own id comes first and that of the process it started second; the check on the
    // survivor below relies on this order.
    EXPECT_EQ(pids[0], child->ProcessId());
    ASSERT_TRUE(Eventually([&] { return !child->IsRunning(); }));
    std::uint32_t code = 0;
    ASSERT_TRUE(child->ExitCode(code));
    EXPECT_EQ(code, 5u);
    // The parent is gone; what it started lives on inside the job until the job closes.
    EXPECT_EQ(Alive(pids), std::vector<DWORD>{pids[1]});
    // The direct child has already exited, so terminating it would reach nobody: the survivor can
    // only end through the job's kill-on-close limit.
    child->Close();
    EXPECT_EQ(AliveAfterSettling(pids), std::vector<DWORD>{});
}

TEST(NativeWinProcessHandle, DestructorClosesTheJobOfARunningTree) {
    TempDir dir;
    const std::wstring pidfile = dir / L"pids";
    std::vector<DWORD> pids;
    {
        // Nothing calls Close here. Leaving the inner scope destroys the handle while both
        // processes run, and the ids are copied out so they can be checked afterwards.
        auto child = Launch(kChild, {L"tree", pidfile}, false);
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(Eventually([&] { return ReadPids(pidfile).size() == 2; }));
        pids = ReadPids(pidfile);
        ASSERT_EQ(pids.size(), 2u);
        EXPECT_EQ(Alive(pids).size(), 2u);
    }
    EXPECT_EQ(AliveAfterSettling(pids), std::vector<DWORD>{});
}

// Whether this system creates a process straight into a job named by the job-list attribute.
bool SystemTakesTheJobAttribute() {
    // Finds out by trying rather than from a version number: it starts a suspended child with only
    // the job attribute and looks where it ended up. This job has no kill-on-close limit, so the
    // probe has to end the child itself.
    win::UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> storage(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!job || size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    // The attribute list refers to this variable, so it must live until CreateProcessW has run.
    HANDLE value = job.Get();
    bool taken = false;
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &value, sizeof value, nullptr, nullptr)) {
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = list;
        std::wstring command = L"\"" + kChild + L"\" exit 0";
        PROCESS_INFORMATION created{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                           CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                           &startup.StartupInfo, &created)) {
            BOOL in_job = FALSE;
            // A successful creation is not enough, since a system may accept the attribute and
            // ignore it; only membership in this very job counts.
            taken = IsProcessInJob(created.hProcess, job.Get(), &in_job) && in_job;
            // The child is still suspended, so it ends without having run any of its code.
            TerminateProcess(created.hProcess, 1);
            CloseHandle(created.hThread);
            CloseHandle(created.hProcess);
        }
    }
    DeleteProcThreadAttributeList(list);
    return taken;
}

// The child is inside a job when it first runs: a job of its own, whichever way the system made
// that happen (created in it, or assigned while still suspended).
TEST(NativeWinProcessHandle, TheChildRunsInsideAJobFromItsStart) {
    // The "sleep" mode keeps the child running while its job is examined.
    auto child = Launch(kChild, {L"sleep"}, false);
    ASSERT_NE(child, nullptr);
    win::UniqueHandle process(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, child->ProcessId()));
    ASSERT_TRUE(process);
    // With a null job handle the question is whether the process is in any job at all; the job
    // Launch made is not reachable from here.
    BOOL in_job = FALSE;
    ASSERT_TRUE(IsProcessInJob(process.Get(), nullptr, &in_job)) << GetLastError();
    EXPECT_TRUE(in_job);
    child->Close();
    // Asked after the real checks, so these have run on every system. The skip merely records that
    // the created-in-its-job route was not the one exercised.
    if (!SystemTakesTheJobAttribute()) {
        GTEST_SKIP() << (win::UnderWine() ? "Wine 8" : "This Windows (before 10)")
                     << " does not create a process in the job of PROC_THREAD_ATTRIBUTE_JOB_LIST; Launch took the "
                        "path that assigns the suspended child";
    }
}

// ---- Command -------------------------------------------------------------------------------

TEST(NativeWinCommand, CapturesOutputAndExitCode) {
    // Starts with old text to show that Command replaces the output and does not append to it.
    std::string output = "stale";
    EXPECT_TRUE(Command(kChild, {L"print", L"hello"}, output, 20000));
    EXPECT_EQ(output, "hello\n");
    // A non-zero exit code counts as failure even though the program ran, and the output is
    // emptied too.
    EXPECT_FALSE(Command(kChild, {L"exit", L"3"}, output, 20000));
    EXPECT_EQ(output, "");
}

TEST(NativeWinCommand, OutputLimitIsInclusive) {
    // 131072 is 128 * 1024: exactly that many bytes pass, and one more fails.
    const std::pair<long, bool> cases[] = {{131072, true}, {131073, false}};
    for (const auto& [bytes, expected] : cases) {
        // A new folder per case, so that no pid file is left over from the case before.
        TempDir dir;
        std::string output;
        EXPECT_EQ(Command(kChild, {L"flood", std::to_wstring(bytes), dir / L"pid"}, output, 20000), expected) << bytes;
        if (expected) {
            EXPECT_EQ(output.size(), static_cast<std::size_t>(bytes));
        }
    }
}

TEST(NativeWinCommand, OverlongOutputOrTimeoutFailsAndLeavesNoChild) {
    TempDir dir;
    std::string output;
    // The child writes more than the limit and then stays alive, so Command has to end it instead
    // of waiting for it to exit.
    EXPECT_FALSE(Command(kChild, {L"flood-stay", L"200000", dir / L"flood"}, output, 20000));
    EXPECT_LE(output.size(), kCommandOutputLimit);
    const auto flooder = ReadPids(dir / L"flood");
    // Checked first, because an empty list of ids would make the next check pass without showing
    // anything.
    ASSERT_EQ(flooder.size(), 1u);
    EXPECT_EQ(AliveAfterSettling(flooder), std::vector<DWORD>{});

    // The tree writes its pid file before it goes to sleep; the timeout leaves it ample time.
    EXPECT_FALSE(Command(kChild, {L"tree", dir / L"tree"}, output, 4000));
    const auto tree = ReadPids(dir / L"tree");
    ASSERT_EQ(tree.size(), 2u) << "the child did not get to write its pids";
    // Both the child and the process it started must be gone, so the timeout has to end the whole
    // tree.
    EXPECT_EQ(AliveAfterSettling(tree), std::vector<DWORD>{});
}

TEST(NativeWinSystemCommand, RunsOnlyPlainNamesFromTheSystemDirectory) {
    EXPECT_FALSE(SystemCommand(L"no-such-program.exe", {}));
    // Both spellings aim at a command that would exit with 0 if it ran, so false here points to
    // the refusal of the path and not to a failing program.
    EXPECT_FALSE(SystemCommand(L"..\\system32\\cmd.exe", {L"/c", L"exit"}));
    EXPECT_FALSE(SystemCommand(L"C:\\windows\\system32\\cmd.exe", {L"/c", L"exit"}));
}

// ---- private files -------------------------------------------------------------------------

std::string ReadAll(const std::wstring& path) {
    // Binary mode, so that line endings are compared as they are on disk.
    std::ifstream in{fs::path(path), std::ios::binary};
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Reads the SID with direct system calls instead of the code under test, so the expected access
// list is worked out independently. On failure it is empty and cannot match a real entry.
std::string CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    std::string sid;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
            sid = Narrow(text);
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return sid;
}

TEST(NativeWinPrivateConfig, WritesANewFileForTheUserAndSystemOnly) {
    std::wstring path = L"previous";
    ASSERT_TRUE(WritePrivateConfig("{\"log\":{}}", path));
    // Kept separately, because RemovePrivateConfig clears `path` and the file's absence is checked
    // after that.
    const fs::path file = path;
    const std::string name = Narrow(file.filename().wstring());
    // The fixed parts have 13 characters and 32 random bytes give 64 digits, 77 in all.
    EXPECT_EQ(name.size(), std::string("nimbrel-.json").size() + 64) << name;
    EXPECT_EQ(name.rfind("nimbrel-", 0), 0u);
    EXPECT_EQ(ReadAll(path), "{\"log\":{}}");

    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    // `dacl` points into the descriptor, so freeing the descriptor below releases both.
    ASSERT_EQ(GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::string sddl = Narrow(text);
    LocalFree(text);
    LocalFree(descriptor);
    // Full access for SYSTEM and the current user, nobody else, nothing inherited.
    EXPECT_EQ(sddl.substr(sddl.find('(')), "(A;;FA;;;SY)(A;;FA;;;" + CurrentUserSid() + ")") << sddl;
    // Only the prefix is compared, because further control flags may follow the P. The result is
    // stored now and judged at the end, so that the file is already removed if the test is
    // skipped.
    const bool protected_dacl = sddl.rfind("D:P", 0) == 0;
    RemovePrivateConfig(path);
    EXPECT_EQ(path, L"");
    EXPECT_FALSE(fs::exists(file));
    if (!protected_dacl && win::UnderWine()) {
        GTEST_SKIP() << "Wine 8 does not keep the protected flag (SE_DACL_PROTECTED) of a file's access list: " << sddl;
    }
    EXPECT_TRUE(protected_dacl) << sddl;
}

TEST(NativeWinPrivateConfig, NeverOverwritesAnExistingFile) {
    TempDir dir;
    const std::wstring existing = dir / L"existing.json";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // and no longer open when the write is tried.
    std::ofstream{fs::path(existing)} << "original";
    std::wstring path = L"previous";
    // Creation fails because the name is taken. The path is cleared, so a later clean-up cannot
    // delete a file this call did not create.
    EXPECT_FALSE(detail::WritePrivateFile(existing, "replacement", path));
    EXPECT_EQ(path, L"");
    EXPECT_EQ(ReadAll(existing), "original");

    // A file that is already gone counts as removed, so clean-up can be repeated.
    std::wstring gone = dir / L"already-deleted.json";
    RemovePrivateConfig(gone);
    EXPECT_EQ(gone, L"");
}

// ---- SOCKS readiness -----------------------------------------------------------------------

TEST(NativeWinSocksReady, GreetingAndCredentials) {
    using B = SocksTestServer::Behavior;
    // Each row pairs a server behaviour with the credentials the client offers. The rejected rows
    // cover a wrong answer, a closed connection and no answer at all; the last of these returns
    // only through the receive timeout.
    struct Case {
        const char* what;
        B behavior;
        std::string server_user, server_password, user, password;
        bool ready;
    } const cases[] = {
        {"no authentication", B::kNoAuth, "", "", "", "", true},
        {"credentials accepted", B::kUserPass, "user", "secret", "user", "secret", true},
        {"wrong password", B::kUserPass, "user", "secret", "user", "nope", false},
        {"wrong version", B::kBadVersion, "", "", "", "", false},
        {"closed at once", B::kCloseAtOnce, "", "", "", "", false},
        {"never answers", B::kSilent, "", "", "", "", false},
    };
    for (const auto& c : cases) {
        // A new server for each row, so that no connection or state carries over.
        SocksTestServer server(c.behavior, c.server_user, c.server_password);
        EXPECT_EQ(SocksReady(server.port(), c.user, c.password), c.ready) << c.what;
    }
}

TEST(NativeWinSocksReady, NothingListening) {
    // The port comes from a server that has just shut down, which makes it a real number that very
    // likely nobody listens on.
    std::uint16_t port;
    {
        SocksTestServer server(SocksTestServer::Behavior::kNoAuth);
        port = server.port();
    }
    EXPECT_FALSE(SocksReady(port, "", ""));
}

// A listener whose backlog is full never completes a connect: SocksReady must give up on its own
// (500 ms) instead of waiting out the system's SYN retries. The watchdog only catches a hang.
TEST(NativeWinSocksReady, ConnectToAFullBacklogIsBounded) {
    WSADATA data{};
    // The test needs Winsock for its own sockets. Startups are counted, so one made and released
    // inside SocksReady does not end this one.
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    // The port was left at 0 for the system to choose; this reads the chosen one back for the
    // fillers and for SocksReady.
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Fill the backlog with connections nobody accepts.
    std::vector<SOCKET> fillers;
    for (int i = 0; i < 8; ++i) {
        SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // Non-blocking, so that the connects which find the backlog full return at once instead of
        // holding up the test.
        u_long nonblocking = 1;
        ioctlsocket(filler, FIONBIO, &nonblocking);
        connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
        fillers.push_back(filler);
    }
    // Gives the loopback connections time to fill the queue before the measured attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // Shared with the thread, which is detached and may outlive this function's locals if an
    // assertion or a hang gets in the way.
    auto done = std::make_shared<std::promise<bool>>();
    auto answer = done->get_future();
    std::thread([done, port = ntohs(address.sin_port)] { done->set_value(SocksReady(port, "", "")); }).detach();
    // Far above the 500 ms limit, so a slow machine does not fail the test while a connect without
    // a limit is still caught.
    const bool returned = answer.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "SocksReady still waits in connect";
    if (returned) {
        EXPECT_FALSE(answer.get());
    }
    // The order matters: the sockets close first so that a stuck connect ends, then the thread is
    // awaited, and Winsock is released last because the thread may still be using it.
    for (SOCKET filler : fillers) closesocket(filler);
    closesocket(listener);
    if (!returned) answer.wait();  // the closed listener ends the connect
    WSACleanup();
}

// ---- owned handles -------------------------------------------------------------------------

bool HandleOpen(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != FALSE;
}

// ---- handles -------------------------------------------------------------------------------

// Handles open in this process. Wine 8 answers GetProcessHandleCount with 0, so where it does,
// every possible handle value of a small process is asked about instead.
DWORD OpenHandleCount() {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) return count;
    // Handle values are multiples of 4, so the loop asks about 16383 candidates, from 4 to 65532.
    for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

// Every helper gives back each handle it opened (processes, threads, jobs, pipes, files, sockets,
// tokens): the process holds as many handles after a round of them as before.
TEST(NativeWinHandles, EveryHelperLeavesTheHandleCountAsItFoundIt) {
    // Lives outside the rounds, so that its own handles are in the count before and after alike.
    SocksTestServer socks(SocksTestServer::Behavior::kNoAuth);
    // One use of each helper. An ASSERT in here leaves only the lambda, not the test, and the test
    // goes on with the next step.
    const auto round = [&] {
        std::string output;
        EXPECT_TRUE(Command(kChild, {L"print", L"counted"}, output, 20000));
        auto child = Launch(kChild, {L"exit", L"0"}, false);
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(Eventually([&] { return !child->IsRunning(); }));
        // Destroying the handle closes the job, process and thread; the exited child alone would
        // not release them.
        child.reset();
        EXPECT_TRUE(SocksReady(socks.port(), "", ""));
        std::wstring path;
        ASSERT_TRUE(WritePrivateConfig("{}", path));
        RemovePrivateConfig(path);
        static_cast<void>(IsAdministrator());
        static_cast<void>(RandomHex(32));
    };
    round();  // the first round loads libraries and makes process-wide objects that stay
    const DWORD before = OpenHandleCount();
    ASSERT_GT(before, 0u);
    // Five rounds, so that even a single handle lost per round shows as a difference of five.
    for (int i = 0; i < 5; ++i) round();
    EXPECT_EQ(OpenHandleCount(), before) << "handles left open by five rounds";
}

TEST(WinUniqueHandle, ClosesWhatItHoldsOnceAndHandsItOverOnMove) {
    HANDLE raw = nullptr;
    {
        win::UniqueHandle first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_TRUE(first.Valid());
        raw = first.Get();
        // Ownership moves twice, by construction and then by assignment. The raw value stays the
        // same throughout, and the event must remain open until `third`, the last owner, goes out
        // of scope.
        win::UniqueHandle second(std::move(first));
        EXPECT_FALSE(first.Valid());
        EXPECT_EQ(second.Get(), raw);
        win::UniqueHandle third;
        third = std::move(second);
        EXPECT_TRUE(HandleOpen(raw));
    }
    EXPECT_FALSE(HandleOpen(raw));

    win::UniqueHandle kept(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Release gives up ownership without closing, so the test has to close the handle itself; the
    // successful CloseHandle shows that it was still open.
    HANDLE released = kept.Release();
    EXPECT_FALSE(kept.Valid());
    EXPECT_TRUE(HandleOpen(released));
    EXPECT_TRUE(CloseHandle(released));

    // The two failure values of creation calls are never closed.
    for (HANDLE empty : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
        win::UniqueHandle failed(empty);
        EXPECT_FALSE(failed.Valid());
        // Closing an empty handle reports success, so callers that check the result, as
        // WritePrivateFile does, see an error only when a real close fails.
        EXPECT_TRUE(failed.Close());
    }
}

}  // namespace
}  // namespace nimbrel::native
