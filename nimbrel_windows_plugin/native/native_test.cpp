/*
 * Exercises the native layer from outside: helper programs are started as real processes, and
 * /proc, pid files, pipes and exit codes show what became of them. Fixtures built on RAII set up a
 * temporary folder, environment variables or the host folder for one test and undo them on leaving
 * scope. The host folder is process-wide state: a global test environment points it at the dist
 * folder before the first test, and a test that moves it has to put it back. Process tests compare
 * pid lists before and after closing, killing or timing out, so that a surviving descendant shows
 * up as a failure.
 */
#include "native/native.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/testing/socks_test_server.h"
#include "tests/support/eventually.h"
#include "tests/support/privileged.h"

// Declared at global scope because it names the C library's variable; inside the namespace below
// it would be a different, undefined symbol.
extern char** environ;

namespace nimbrel::native {
namespace {

namespace fs = std::filesystem;
using testing::SocksTestServer;

// Initialised before main, so Wide already has to work during static initialisation.
const std::wstring kChild = Wide(NATIVE_TEST_CHILD);
const std::string kDist = TALVORA_DIST_DIR;

// A uniquely named folder that lives as long as the object and is deleted with everything in it.
// Declared first in a test, it is destroyed last, after the handles and environment overrides that
// refer to it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer rather than a
        // literal.
        std::string pattern = (fs::temp_directory_path() / "native_test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The error_code overload keeps a failed clean-up from throwing, which in a destructor
        // would end the whole test program.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    // Gives a string rather than a path, so that the result goes straight into Wide, ReadFile and
    // ReadPids.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

// A final newline adds no extra entry, while blank lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A file that cannot be opened reads as an empty string, not as an error. IsAlive and ReadPids
// build on that.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Waits (bounded) for an outside event such as a child writing its pid file.
using test_support::Eventually;

// Reads whitespace-separated numbers and stops at the first thing that is not one. A missing file
// gives an empty list, so callers check the count before they trust the pids.
std::vector<pid_t> ReadPids(const std::string& path) {
    std::vector<pid_t> pids;
    std::istringstream in(ReadFile(path));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

// A process counts as alive while it exists and is not a zombie.
bool IsAlive(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the last one is searched for. In "42 (a) b) S 1" that is the one after b, and the state
    // letter S sits two characters further on.
    auto close_paren = stat.rfind(')');
    // A process that has vanished leaves an empty text, finds no parenthesis and so counts as
    // dead.
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) return false;
    char state = stat[close_paren + 2];
    return state != 'Z' && state != 'X';
}

// A snapshot without any waiting. Tests compare it with an empty list, so a failure message names
// the pids that survived.
std::vector<pid_t> Alive(const std::vector<pid_t>& pids) {
    std::vector<pid_t> alive;
    for (pid_t pid : pids) {
        if (IsAlive(pid)) alive.push_back(pid);
    }
    return alive;
}

// The kernel lists children per thread, by the thread that created them, so the lists of all
// threads are merged. The set makes two snapshots comparable whatever their order.
std::set<pid_t> OwnChildren() {
    std::set<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream in(ReadFile((task.path() / "children").string()));
        for (pid_t pid; in >> pid;) children.insert(pid);
    }
    return children;
}

// Sets a variable for this process, and so for what it starts later, and puts the earlier state
// back at the end. The optional tells a variable that was unset from one that was set but empty.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not outlive the change.
        if (const char* old = getenv(name_.c_str())) old_ = old;
        setenv(name_.c_str(), value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Goes back to the dist folder at the end, not to whatever was set before, so two of these must
// not be nested.
class ScopedHostDirectory {
public:
    explicit ScopedHostDirectory(const std::string& directory) { SetHostDirectoryForTesting(Wide(directory)); }
    ~ScopedHostDirectory() { SetHostDirectoryForTesting(Wide(kDist)); }
};

// Every test runs as if the host executable sat in the build's dist folder.
class DistEnvironment : public ::testing::Environment {
public:
    void SetUp() override { SetHostDirectoryForTesting(Wide(kDist)); }
};
// The variable exists for its initialiser: registration has to happen before the tests are run,
// and this makes it happen before main. GoogleTest owns the environment object and deletes it.
const auto* const kDistEnvironment = ::testing::AddGlobalTestEnvironment(new DistEnvironment);

// ---- text helpers --------------------------------------------------------------------------

TEST(NativeQuote, QuotesEveryArgumentTheWindowsWay) {
    // Backslashes matter only in front of a quote, including the closing one that Quote adds. With
    // n of them before an embedded quote the result holds 2n+1: one becomes three, two become
    // five. Before the closing quote it is 2n, otherwise that quote would be read as an ordinary
    // character.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"", L"\"\""},
        {L"abc", L"\"abc\""},
        {L"two words", L"\"two words\""},
        {L"dir\\", L"\"dir\\\\\""},              // one trailing backslash doubled
        {L"dir\\\\", L"\"dir\\\\\\\\\""},        // two trailing backslashes doubled
        {L"a\\b", L"\"a\\b\""},                  // backslash before an ordinary character
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},  // embedded quotes
        {L"a\\\"b", L"\"a\\\\\\\"b\""},          // backslash before a quote: doubled plus one
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},    // two backslashes before a quote
        {L"C:\\Program Files\\x.exe", L"\"C:\\Program Files\\x.exe\""},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(Quote(text), quoted) << Narrow(text);
    }
}

TEST(NativeWide, ConvertsValidUtf8AndRefusesInvalid) {
    // Checked in both directions, so Narrow has to undo Wide exactly. The last pair consists of
    // characters beyond U+FFFF, four bytes each in UTF-8.
    const std::pair<std::string, std::wstring> valid[] = {
        {"", L""},
        {"plain", L"plain"},
        {"Привет", L"Привет"},
        {"\xF0\x9F\x87\xB7\xF0\x9F\x87\xBA", L"\U0001F1F7\U0001F1FA"},
    };
    for (const auto& [utf8, wide] : valid) {
        EXPECT_EQ(Wide(utf8), wide);
        EXPECT_EQ(Narrow(wide), utf8);
    }
    const std::string invalid[] = {
        "\x80",              // stray continuation byte
        "ab\xC3",            // truncated sequence
        "\xC0\xAF",          // overlong "/"
        "\xE0\x80\xAF",      // overlong "/"
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // beyond U+10FFFF
        "ok\xFFok",          // never valid
    };
    for (const auto& utf8 : invalid) {
        // Invalid input gives the same empty result as empty input, so a caller cannot tell the
        // two apart from the result alone. PrintToString escapes the broken bytes to keep the
        // failure message readable.
        EXPECT_EQ(Wide(utf8), L"") << ::testing::PrintToString(utf8);
    }
}

TEST(NativeEnvironment, ScrubRuleMatchesNamesCaseInsensitively) {
    // The XRAY names match by prefix, anchored at the start, so MY_XRAY stays. The others match as
    // whole names, so PATHEXT and HTTP_PROXY_USER stay although they begin with a scrubbed name.
    // An entry without an equals sign is judged as a bare name, and one that begins with the sign
    // is kept.
    const std::pair<std::string, bool> cases[] = {
        {"XRAY_LOCATION_ASSET=/x", true},
        {"xray_location_asset=/x", true},
        {"XrAy=1", true},
        {"XRAY=1", true},
        {"https_proxy=http://h", true},
        {"HTTPS_PROXY=http://h", true},
        {"Http_Proxy=x", true},
        {"all_proxy=x", true},
        {"No_Proxy=x", true},
        {"Path=/bin", true},
        {"PATH=/bin", true},
        {"SSLKEYLOGFILE=/k", true},
        {"godebug=x", true},
        {"GOTRACEBACK=all", true},
        {"PATH", true},
        {"PATHEXT=.EXE", false},
        {"MY_XRAY=1", false},
        {"HOME=/root", false},
        {"HTTP_PROXY_USER=x", false},
        {"=C:=C:\\", false},
        {"LANG=ru_RU.UTF-8", false},
    };
    for (const auto& [entry, scrubbed] : cases) {
        EXPECT_EQ(detail::IsScrubbedEnvironmentEntry(std::string_view(entry)), scrubbed) << entry;
        // The narrow and wide overloads have to agree on each entry.
        EXPECT_EQ(detail::IsScrubbedEnvironmentEntry(std::wstring_view(Wide(entry))), scrubbed) << entry;
    }
}

TEST(NativeRandomHex, LengthBoundsAndAlphabet) {
    // The argument counts bytes and each byte gives two digits, so 32 becomes 64 characters. Zero
    // and anything above 1024 are refused with an empty string, which callers have to check for.
    EXPECT_EQ(RandomHex(0), "");
    EXPECT_EQ(RandomHex(1025), "");
    EXPECT_EQ(RandomHex(1024).size(), 2048u);
    const std::string a = RandomHex(32);
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    // Two draws of 32 bytes do not coincide by chance in practice, so equal strings would mean a
    // generator that repeats itself.
    EXPECT_NE(a, RandomHex(32));
}

// Elevated means running as root: root is, and the same program after it gave root up is not.
TEST(NativeElevation, RootIsAdministratorAndAnOrdinaryUserIsNot) {
    // Without root only the negative half can be confirmed, since the process has nothing to give
    // up.
    if (geteuid() != 0) {
        EXPECT_FALSE(IsAdministrator());
        TALVORA_SKIP_UNPRIVILEGED("only a process started as root shows both sides");
    }
    EXPECT_TRUE(IsAdministrator());
    // Gives up root in a forked child, because the test process could not get it back after a full
    // drop. The child's answer travels through its exit code.
    const auto answerAs = [](bool effectiveOnly) {
        const pid_t pid = fork();
        if (pid == 0) {
            constexpr uid_t kNobody = 65534;
            const int dropped = effectiveOnly ? seteuid(kNobody) : (setgid(kNobody) | setuid(kNobody));
            // _exit skips the exit handlers and the buffered output that the child inherited,
            // which would otherwise run or be printed twice.
            _exit(dropped != 0 ? 3 : IsAdministrator() ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1, which cannot be mistaken for one of its own codes.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(answerAs(false), 0) << "0: not elevated, 1: elevated, 3: could not give root up";
    // Changing only the effective user is enough to lose the elevated answer, so IsAdministrator
    // must not go by the real user.
    EXPECT_EQ(answerAs(true), 0) << "only the real user is still root";
}

// ---- Launch refusals -----------------------------------------------------------------------

TEST(NativeLaunch, RefusesWithoutCreatingAProcess) {
    // The marker is the proof: its path is handed to each refused launch, and a child that ran
    // after all would have created it.
    TempDir dir;
    const std::string marker = dir / "started";
    fs::create_symlink(NATIVE_TEST_CHILD, dir / "link");
    // The child itself without its execute bits: started anyway, it would leave the marker.
    fs::copy_file(NATIVE_TEST_CHILD, dir / "not-executable");
    // The copy takes over the execute bits of the original, so they have to be removed explicitly.
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);

    // Apart from the empty and missing ones, the absolute entries name something that exists. The
    // link even leads to a working program, so its refusal is due to the link itself.
    const std::pair<const char*, std::wstring> cases[] = {
        {"empty", L""},
        {"relative", L"tests_bin/native_test_child"},
        {"relative with dot", L"./native_test_child"},
        {"missing", Wide(dir / "missing")},
        {"symbolic link", Wide(dir / "link")},
        {"directory", Wide(dir.path().string())},
        // No execute bit at all: not even root may execute it.
        {"not executable", Wide(dir / "not-executable")},
    };
    const auto before = OwnChildren();
    for (const auto& [what, path] : cases) {
        EXPECT_EQ(Launch(path, {L"mark", Wide(marker)}, false), nullptr) << what;
    }
    // An embedded NUL would silently shorten the argument list.
    EXPECT_EQ(Launch(kChild, {L"mark", Wide(marker) + std::wstring(1, L'\0') + L".tail"}, false), nullptr);
    // Cut off at the NUL, this path would name the real child and start it, so the whole string
    // has to be checked before it is converted.
    EXPECT_EQ(Launch(kChild + std::wstring(1, L'\0') + L"x", {L"mark", Wide(marker)}, false), nullptr);
    // Catches a helper process that was started for a refused launch and left behind, which the
    // marker alone would not show.
    EXPECT_EQ(OwnChildren(), before);
    EXPECT_FALSE(fs::exists(marker));
}

// ---- what a child gets ---------------------------------------------------------------------

TEST(NativeLaunch, ChildSeesScrubbedEnvironmentWithSystemDirectoryAsPath) {
    ScopedEnv a("xray_location_asset", "/somewhere");
    ScopedEnv b("XRAY_VMESS_AEAD_FORCED", "false");
    ScopedEnv c("https_proxy", "http://127.0.0.1:1");
    // On Linux this is a second variable beside the real PATH. Both have to disappear in favour of
    // one entry set by the launcher.
    ScopedEnv d("Path", "/usr/bin");
    ScopedEnv e("GODEBUG", "x509ignoreCN=0");
    ScopedEnv f("SSLKEYLOGFILE", "/tmp/keys");
    // The value contains an equals sign itself, which shows that an entry is split at the first
    // one and passed on whole.
    ScopedEnv g("NATIVE_TEST_KEEP", "kept=yes");

    std::string output;
    ASSERT_TRUE(Command(kChild, {L"env"}, output, 10000));
    std::vector<std::string> paths;
    bool kept = false;
    for (const auto& line : Lines(output)) {
        // Cutting at the first equals sign matches how names are told apart from values in the
        // environment.
        const std::string name = line.substr(0, line.find('='));
        std::string upper = name;
        // toupper is undefined for negative values, which a plain char can hold for bytes outside
        // ASCII, hence the cast.
        for (auto& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        EXPECT_NE(upper.rfind("XRAY", 0), 0u) << line;
        EXPECT_NE(upper, "HTTPS_PROXY") << line;
        EXPECT_NE(upper, "GODEBUG") << line;
        EXPECT_NE(upper, "SSLKEYLOGFILE") << line;
        if (upper == "PATH") paths.push_back(line);
        if (line == "NATIVE_TEST_KEEP=kept=yes") kept = true;
    }
    EXPECT_TRUE(kept);
    ASSERT_TRUE(SystemDirectory().has_value());
    EXPECT_EQ(*SystemDirectory(), Wide(kDist + "/standins"));
    // The list collects each spelling of the name, so the comparison also fails if a second entry
    // such as Path slipped through.
    EXPECT_EQ(paths, std::vector<std::string>{"PATH=" + kDist + "/standins"});
}

TEST(NativeLaunch, ChildGetsArgumentsWorkingDirectoryAndOnlyStandardStreams) {
    std::string output;
    // The empty argument has to arrive as an argument of its own, seen as a blank line in the
    // output. The quote and the final backslash would be damaged by careless joining or splitting.
    ASSERT_TRUE(Command(kChild, {L"print", L"two words", L"", L"Привет", L"a\"b\\"}, output, 10000));
    EXPECT_EQ(output, "two words\n\nПривет\na\"b\\\n");

    // The child starts in its program's own folder, not in the folder the tests were started from.
    ASSERT_TRUE(Command(kChild, {L"cwd"}, output, 10000));
    EXPECT_EQ(output, fs::path(NATIVE_TEST_CHILD).parent_path().string() + "\n");

    ASSERT_TRUE(Command(kChild, {L"stdin"}, output, 10000));
    EXPECT_EQ(output, "0\n");  // the null device

    // A descriptor this process leaves inheritable must still not reach the child.
    const int leaked = open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_TRUE(Command(kChild, {L"fds"}, output, 10000));
    auto lines = Lines(output);
    // The leaked descriptor would appear as a fourth line.
    ASSERT_EQ(lines.size(), 3u) << output;
    EXPECT_EQ(lines[0], "0 -> /dev/null");
    // Only the beginning is compared, because the number after it differs from pipe to pipe.
    EXPECT_EQ(lines[1].rfind("1 -> pipe:", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2], "2 -> /dev/null");

    // Without capture standard output is the null device too.
    TempDir dir;
    // With its standard output going nowhere, the child has to report through a file instead.
    auto child = Launch(kChild, {L"fds-to", Wide(dir / "fds")}, false);
    ASSERT_NE(child, nullptr);
    // Reading waits for the child's exit, so that the file is complete.
    ASSERT_TRUE(Eventually([&] { return !child->IsRunning(); }));
    EXPECT_EQ(ReadFile(dir / "fds"), "0 -> /dev/null\n1 -> /dev/null\n2 -> /dev/null\n");
    // Closed only here so that the launch without capture also ran while the descriptor was open.
    close(leaked);
}

TEST(NativeLaunch, RunsScriptsThroughTheirInterpreter) {
    TempDir dir;
    const std::string script = dir / "hello.sh";
    // The temporary stream is closed at the end of the statement. That writes the text out, and it
    // matters because Linux refuses to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\necho \"script $1\"\n";
    fs::permissions(script, fs::perms::owner_all);
    std::string output;
    ASSERT_TRUE(Command(Wide(script), {L"ok"}, output, 10000));
    EXPECT_EQ(output, "script ok\n");
}

// ---- exit codes and the job ----------------------------------------------------------------

TEST(NativeProcessHandle, ReportsExitCodes) {
    // Death by a signal is reported as 128 plus its number, so SIGTERM, which is 15, gives 143.
    const std::pair<std::vector<std::wstring>, std::uint32_t> cases[] = {
        {{L"exit", L"0"}, 0u},
        {{L"exit", L"7"}, 7u},
        {{L"signal"}, 128u + SIGTERM},
    };
    for (const auto& [arguments, expected] : cases) {
        auto child = Launch(kChild, arguments, false);
        ASSERT_NE(child, nullptr);
        EXPECT_GT(child->ProcessId(), 0u);
        ASSERT_TRUE(Eventually([&] { return !child->IsRunning(); }));
        // Starts as the value for a running process, so an ExitCode that returned true without
        // storing anything would be noticed.
        std::uint32_t code = kStillActive;
        ASSERT_TRUE(child->ExitCode(code));
        EXPECT_EQ(code, expected);
        child->Close();
        // Closing twice is allowed. Afterwards the handle reports neither a running process nor an
        // exit code, so a caller has to fetch the code before it closes.
        child->Close();
        EXPECT_FALSE(child->IsRunning());
        EXPECT_FALSE(child->ExitCode(code));
    }
}

TEST(NativeProcessHandle, CloseEndsTheChildAndEverythingItStarted) {
    // In the first mode the child stays with its descendants. In the second it exits with code 5
    // and leaves them behind, which shows that the job does not depend on the child being alive.
    for (const char* mode : {"tree", "tree-exit"}) {
        TempDir dir;
        const std::string pidfile = dir / "pids";
        auto child = Launch(kChild, {Wide(mode), Wide(pidfile)}, false);
        ASSERT_NE(child, nullptr);
        // Only the existence of the file is polled and the pids are read once, so the child has to
        // make the file appear with its four pids already in it.
        ASSERT_TRUE(Eventually([&] { return fs::exists(pidfile); })) << mode;
        const auto pids = ReadPids(pidfile);
        ASSERT_EQ(pids.size(), 4u);
        // The first pid in the file is the child's own, so the handle reports the launched program
        // and not a process that looks after it.
        EXPECT_EQ(static_cast<std::uint32_t>(pids[0]), child->ProcessId());
        if (std::string(mode) == "tree-exit") {
            // The child is gone, what it started lives on inside the job until it closes.
            ASSERT_TRUE(Eventually([&] { return !child->IsRunning(); }));
            std::uint32_t code = 0;
            ASSERT_TRUE(child->ExitCode(code));
            EXPECT_EQ(code, 5u);
            // Four pids were written and the child itself has ended, which leaves three.
            EXPECT_EQ(Alive(pids).size(), 3u);
        } else {
            EXPECT_TRUE(child->IsRunning());
            EXPECT_EQ(Alive(pids).size(), 4u);
        }
        child->Close();
        // There is deliberately no waiting here: Close may return only once the last descendant is
        // gone.
        EXPECT_EQ(Alive(pids), std::vector<pid_t>{}) << mode;
    }
}

TEST(NativeProcessHandle, DestructorClosesTheJob) {
    TempDir dir;
    const std::string pidfile = dir / "pids";
    // Declared outside the block so that the pids outlive the handle, whose destructor runs at the
    // closing brace.
    std::vector<pid_t> pids;
    {
        auto child = Launch(kChild, {L"tree", Wide(pidfile)}, false);
        ASSERT_NE(child, nullptr);
        ASSERT_TRUE(Eventually([&] { return fs::exists(pidfile); }));
        pids = ReadPids(pidfile);
    }
    EXPECT_EQ(Alive(pids), std::vector<pid_t>{});
}

TEST(NativeProcessHandle, TerminatingTheJobProcessTakesTheTreeDown) {
    TempDir dir;
    const std::string pidfile = dir / "pids";
    // The job process is found as the one direct child that was not there before the launch, so
    // this snapshot has to come first.
    const auto before = OwnChildren();
    auto child = Launch(kChild, {L"tree", Wide(pidfile)}, false);
    ASSERT_NE(child, nullptr);
    std::vector<pid_t> job;
    for (pid_t pid : OwnChildren()) {
        if (!before.count(pid)) job.push_back(pid);
    }
    ASSERT_EQ(job.size(), 1u);
    ASSERT_TRUE(Eventually([&] { return fs::exists(pidfile); }));
    const auto pids = ReadPids(pidfile);
    ASSERT_EQ(pids.size(), 4u);

    ASSERT_EQ(kill(job[0], SIGTERM), 0);
    // The job process reports nothing more once it has ended everything and itself.
    EXPECT_TRUE(Eventually([&] { return !child->IsRunning(); }));
    // Checked without a wait, so IsRunning may turn false only after the whole tree has ended.
    EXPECT_EQ(Alive(pids), std::vector<pid_t>{});
    child->Close();
}

TEST(NativeProcessHandle, ChildTreeDiesWithAKilledHost) {
    // Adopt the host's orphans (its supervisor) so they can be reaped here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    TempDir dir;
    const std::string pidfile = dir / "pids";
    // The host writes its ready line into this pipe. Both ends close on exec, and the copy made by
    // dup2 stays open, so the host keeps just its standard output.
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // argv needs writable character pointers, so the constants are copied into strings that live
    // until the spawn.
    std::string host = NATIVE_TEST_HOST, child = NATIVE_TEST_CHILD, pidfile_arg = pidfile;
    char* argv[] = {host.data(), child.data(), pidfile_arg.data(), nullptr};
    pid_t host_pid = 0;
    ASSERT_EQ(posix_spawn(&host_pid, host.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With this end still open here, a host that died before reporting would leave the read below
    // waiting forever instead of seeing the end of the pipe.
    close(out[1]);

    // One byte less than the buffer is read, so the zeroed last byte always ends the string.
    char ready[64] = {};
    ASSERT_GT(read(out[0], ready, sizeof ready - 1), 0);
    close(out[0]);
    EXPECT_EQ(std::string(ready).rfind("ready ", 0), 0u) << ready;
    ASSERT_TRUE(Eventually([&] { return fs::exists(pidfile); }));
    const auto pids = ReadPids(pidfile);
    ASSERT_EQ(pids.size(), 4u);
    EXPECT_EQ(Alive(pids).size(), 4u);

    // SIGKILL gives the host no chance to run a destructor or call Close, so the tree has to be
    // ended by something outside the host.
    ASSERT_EQ(kill(host_pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(host_pid, nullptr, 0), host_pid);
    // Reaps the adopted orphans while it waits. waitpid with -1 takes any child of this process,
    // so no handle from Launch may be open here. The result is ignored because the comparison
    // below names the survivors.
    Eventually([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return Alive(pids).empty();
    });
    EXPECT_EQ(Alive(pids), std::vector<pid_t>{});
    // The setting belongs to the whole process, so it is undone before later tests run.
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---- Command -------------------------------------------------------------------------------

TEST(NativeCommand, CapturesOutputAndExitCode) {
    // Starts with old text to show that Command replaces the content rather than appending to it.
    std::string output = "stale";
    EXPECT_TRUE(Command(kChild, {L"print", L"hello"}, output, 10000));
    EXPECT_EQ(output, "hello\n");
    EXPECT_FALSE(Command(kChild, {L"exit", L"3"}, output, 10000));
    // The failed run printed nothing, and the greeting from the call before must not be left in
    // the string.
    EXPECT_EQ(output, "");
    EXPECT_FALSE(Command(L"relative", {}, output, 10000));
}

TEST(NativeCommand, OutputLimitIsInclusive) {
    // 131072 bytes is 128 KiB and still passes; one byte more makes the whole command fail.
    const std::pair<long, bool> cases[] = {{131072, true}, {131073, false}};
    for (const auto& [bytes, expected] : cases) {
        TempDir dir;
        std::string output;
        EXPECT_EQ(Command(kChild, {L"flood", Wide(std::to_string(bytes)), Wide(dir / "pid")}, output, 10000), expected)
            << bytes;
        if (expected) {
            EXPECT_EQ(output.size(), static_cast<size_t>(bytes));
        }
    }
}

TEST(NativeCommand, OverlongOutputOrTimeoutFailsAndLeavesNoChild) {
    TempDir dir;
    std::string output;
    EXPECT_FALSE(Command(kChild, {L"flood-stay", L"200000", Wide(dir / "flood")}, output, 10000));
    // A failed command may leave part of the output in the string, but not more than the limit.
    EXPECT_LE(output.size(), kCommandOutputLimit);
    const auto flooder = ReadPids(dir / "flood");
    ASSERT_EQ(flooder.size(), 1u);
    // The process has to be gone by the time Command returns, so there is no waiting here either.
    EXPECT_FALSE(IsAlive(flooder[0]));

    // The tree writes its pid file before it goes to sleep; the timeout leaves it ample time.
    EXPECT_FALSE(Command(kChild, {L"tree", Wide(dir / "tree")}, output, 2000));
    const auto tree = ReadPids(dir / "tree");
    // Without this count the next check would prove nothing, since a missing pid file also gives
    // an empty list.
    ASSERT_EQ(tree.size(), 4u) << "the child did not get to write its pids";
    EXPECT_EQ(Alive(tree), std::vector<pid_t>{});
}

TEST(NativeSystemCommand, RunsProgramsFromTheSystemDirectoryOnly) {
    TempDir dir;
    // The system directory is the standins folder below the host folder, so moving the host folder
    // moves it too.
    fs::create_directory(dir.path() / "standins");
    fs::copy_file(NATIVE_TEST_CHILD, dir / "standins/netsh");
    ScopedHostDirectory host(dir.path().string());
    // The copied program has no extension, so asking for netsh.exe and for netsh has to lead to
    // the same file.
    EXPECT_TRUE(SystemCommand(L"netsh.exe", {L"exit", L"0"}));
    EXPECT_TRUE(SystemCommand(L"netsh", {L"exit", L"0"}));
    EXPECT_FALSE(SystemCommand(L"netsh.exe", {L"exit", L"1"}));
    // No such program was put into the folder, and the lookup must not go on to search elsewhere.
    EXPECT_FALSE(SystemCommand(L"route.exe", {L"exit", L"0"}));
    // Followed as a path this would reach the existing copy, so the refusal comes from the form of
    // the name and not from a missing file.
    EXPECT_FALSE(SystemCommand(L"../standins/netsh", {L"exit", L"0"}));
}

// ---- bundled files -------------------------------------------------------------------------

TEST(NativeFindBundledFile, CandidatesInOrderSkippingLinks) {
    TempDir dir;
    const fs::path base = dir.path();
    auto touch = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    };
    const fs::path assets = base / "data" / "app_assets";
    touch(base / "xray" / "xray");
    touch(assets / "xray" / "geoip.dat");
    touch(assets / "windows" / "xray" / "geosite.dat");
    touch(base / "tun2socks");
    touch(base / "elsewhere" / "wintun.dll");
    // The link sits directly in the host folder and leads to a real file. The lookup has to pass
    // over it and go on to the regular file placed in the asset folder.
    fs::create_symlink(base / "elsewhere" / "wintun.dll", base / "wintun.dll");
    touch(assets / "windows" / "xray" / "wintun.dll");
    // Has a plain file's name but is a folder, which does not count as found.
    fs::create_directory(base / "dir.dat");

    ScopedHostDirectory host(base.string());
    // The .exe ending is dropped here, so xray.exe and xray give the same file. For these, the
    // host folder holds a folder called xray, which has to be passed over before the file inside
    // it is reached. Names that are empty, are two dots or contain a separator are refused, even
    // xray/xray, which does exist below the host folder.
    const std::pair<std::wstring, std::optional<fs::path>> cases[] = {
        {L"xray.exe", base / "xray" / "xray"},
        {L"xray", base / "xray" / "xray"},
        {L"geoip.dat", assets / "xray" / "geoip.dat"},
        {L"geosite.dat", assets / "windows" / "xray" / "geosite.dat"},
        {L"tun2socks.exe", base / "tun2socks"},
        {L"wintun.dll", assets / "windows" / "xray" / "wintun.dll"},
        {L"dir.dat", std::nullopt},
        {L"missing.exe", std::nullopt},
        {L"", std::nullopt},
        {L"..", std::nullopt},
        {L"xray/xray", std::nullopt},
        {L"..\\xray", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        auto found = FindBundledFile(name);
        if (expected) {
            // Stops the test at an empty result, because the next line dereferences it.
            ASSERT_TRUE(found.has_value()) << Narrow(name);
            EXPECT_EQ(*found, Wide(expected->string())) << Narrow(name);
        } else {
            EXPECT_FALSE(found.has_value()) << Narrow(name);
        }
    }
}

TEST(NativeFindBundledFile, SkipsCandidateBehindALinkedFolder) {
    TempDir dir;
    const fs::path base = dir.path();
    auto touch = [](const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    };
    // base/xray is a link to a real folder holding the file: the link must not be followed, and
    // the lookup goes on to the toolkit's asset folder.
    touch(base / "outside" / "xray.dat");
    fs::create_directory_symlink(base / "outside", base / "xray");
    const fs::path fallback = base / "data" / "app_assets" / "xray" / "xray.dat";
    // Also creates data/app_assets, which has to exist before the windows link can be placed in it
    // further down.
    touch(fallback);
    // A link deeper down: data/app_assets/windows is a link.
    touch(base / "outside2" / "xray" / "deep.dat");
    fs::create_directory_symlink(base / "outside2", base / "data" / "app_assets" / "windows");

    ScopedHostDirectory host(base.string());
    EXPECT_EQ(FindBundledFile(L"xray.dat"), Wide(fallback.string()));
    // The file can be reached only through the linked folder, so the right answer is nothing at
    // all. It also shows that parent folders are checked, not just the last part of the path.
    EXPECT_EQ(FindBundledFile(L"deep.dat"), std::nullopt);
}

TEST(NativeFindBundledFile, DefaultsToTheExecutablesFolder) {
    // An empty folder switches the override off, and the lookup falls back to where the running
    // program lies.
    SetHostDirectoryForTesting(L"");
    EXPECT_EQ(HostDirectory(), Wide(fs::path(fs::read_symlink("/proc/self/exe")).parent_path().string()));
    // Needs the build to place the helper program beside the test program.
    EXPECT_TRUE(FindBundledFile(L"native_test_child").has_value());
    // The checks above are of the kind that continues after a failure, so this line is reached and
    // later tests find the dist folder again.
    SetHostDirectoryForTesting(Wide(kDist));
}

// ---- private files -------------------------------------------------------------------------

TEST(NativePrivateConfig, WritesANewOwnerOnlyFileAndRemovesIt) {
    TempDir dir;
    // Redirects the temporary folder, so that the new file is the only one in a folder the test
    // controls.
    ScopedEnv tmp("TMPDIR", dir.path().string());
    std::wstring path = L"previous";
    ASSERT_TRUE(WritePrivateConfig("{\"log\":{}}", path));
    const fs::path file = Narrow(path);
    EXPECT_EQ(file.parent_path(), dir.path());
    const std::string name = file.filename().string();
    // The fixed parts take 13 characters and the random part 64, which makes 77 in all. The random
    // part is 32 bytes written as hex digits.
    ASSERT_EQ(name.size(), std::string("nimbrel-.json").size() + 64) << name;
    EXPECT_EQ(name.rfind("nimbrel-", 0), 0u);
    EXPECT_EQ(name.substr(8, 64).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ReadFile(file.string()), "{\"log\":{}}");
    struct stat info {};
    // lstat looks at the entry itself, so a link would not pass for the file it points to.
    ASSERT_EQ(lstat(file.c_str(), &info), 0);
    // The mask drops the file type but keeps the special bits, so nothing beyond reading and
    // writing by the owner may be set.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, geteuid());

    RemovePrivateConfig(path);
    // An emptied path tells the caller that there is nothing left to remove.
    EXPECT_EQ(path, L"");
    EXPECT_FALSE(fs::exists(file));
}

TEST(NativePrivateConfig, NeverOverwritesOrFollowsALink) {
    TempDir dir;
    const std::string existing = dir / "existing.json";
    std::ofstream(existing) << "original";
    const std::string target = dir / "target";
    std::ofstream(target) << "target";
    fs::create_symlink(target, dir / "link.json");
    // The target does not exist, so an open that follows links would create it. The check at the
    // end of the test looks for exactly that.
    fs::create_symlink(dir / "nowhere", dir / "dangling.json");

    for (const std::string& file : {existing, dir / "link.json", dir / "dangling.json"}) {
        std::wstring path = L"previous";
        EXPECT_FALSE(detail::WritePrivateFile(Wide(file), "replacement", path)) << file;
        // The old path is cleared on failure, so a caller cannot go on to use or delete a file
        // that this call did not write.
        EXPECT_EQ(path, L"") << file;
    }
    EXPECT_EQ(ReadFile(existing), "original");
    EXPECT_EQ(ReadFile(target), "target");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(NativePrivateConfig, FailedWriteLeavesNothingBehind) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().string());
    std::wstring path = L"previous";
    // One byte over the limit is refused, and the empty folder shows that no file was left for it.
    EXPECT_FALSE(WritePrivateConfig(std::string(kPrivateConfigLimit + 1, ' '), path));
    EXPECT_EQ(path, L"");
    EXPECT_TRUE(fs::is_empty(dir.path()));

    // A write the file system refuses: a file size limit, in a child so the limit stays there.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process when the size limit is hit. Ignored, it lets the
        // write fail with an error that WritePrivateConfig has to handle.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {
            16, 16
        };
        setrlimit(RLIMIT_FSIZE, &limit);
        std::wstring child_path = L"previous";
        // Only 16 of the 4096 bytes fit, so the file already exists when writing fails and has to
        // be deleted again.
        const bool written = WritePrivateConfig(std::string(4096, 'x'), child_path);
        // Zero means that the failure was reported and the path cleared. The parent then checks
        // the folder itself.
        _exit(!written && child_path.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(NativePrivateConfig, RemoveKeepsThePathOnlyWhileTheFileMayStillExist) {
    TempDir dir;
    std::wstring empty;
    RemovePrivateConfig(empty);
    EXPECT_EQ(empty, L"");

    std::wstring gone = Wide(dir / "already-deleted.json");
    RemovePrivateConfig(gone);
    // A file that is already gone counts as removed, so the path is cleared as after a real
    // deletion.
    EXPECT_EQ(gone, L"");

    // A removal the system refuses (here: a folder in its place) keeps the path for a retry.
    fs::create_directory(dir / "busy.json");
    std::wstring busy = Wide(dir / "busy.json");
    RemovePrivateConfig(busy);
    EXPECT_EQ(busy, Wide(dir / "busy.json"));
}

// ---- SOCKS readiness -----------------------------------------------------------------------

TEST(NativeSocksReady, GreetingAndCredentials) {
    using B = SocksTestServer::Behavior;
    // 255 is the longest name or password the protocol can carry, since each length is sent in a
    // single byte.
    const std::string long_name(255, 'u'), long_secret(255, 'p');
    struct Case {
        const char* what;
        B behavior;
        std::string server_user, server_password, user, password;
        bool ready;
    } const cases[] = {
        {"no authentication", B::kNoAuth, "", "", "", "", true},
        {"password ignored without a user", B::kNoAuth, "", "", "", "secret", true},
        {"credentials accepted", B::kUserPass, "user", "secret", "user", "secret", true},
        {"255-byte credentials", B::kUserPass, long_name, long_secret, long_name, long_secret, true},
        {"wrong password", B::kUserPass, "user", "secret", "user", "nope", false},
        {"server wants credentials", B::kUserPass, "user", "secret", "", "", false},
        {"server refuses credentials", B::kNoAuth, "", "", "user", "secret", false},
        {"wrong version", B::kBadVersion, "", "", "", "", false},
        {"closed at once", B::kCloseAtOnce, "", "", "", "", false},
        {"never answers", B::kSilent, "", "", "", "", false},
    };
    // Each case gets its own server. The silent one also shows that SocksReady gives up by itself,
    // as the server never ends the wait for it.
    for (const auto& c : cases) {
        SocksTestServer server(c.behavior, c.server_user, c.server_password);
        EXPECT_EQ(SocksReady(server.port(), c.user, c.password), c.ready) << c.what;
    }
}

TEST(NativeSocksReady, SendsExactlyTheRfc1929Exchange) {
    SocksTestServer plain(SocksTestServer::Behavior::kNoAuth);
    ASSERT_TRUE(SocksReady(plain.port(), "", ""));
    // The recorded greeting holds the offered methods. Without a user only 0x00, no
    // authentication, is offered; with one only 0x02, user name and password. That is why a server
    // that wants no credentials fails a client that has them.
    EXPECT_EQ(plain.seen().greeting, std::vector<std::uint8_t>{0x00});
    EXPECT_FALSE(plain.seen().auth_request);

    // The name has 12 letters but 24 bytes in UTF-8, so lengths have to be counted in bytes. The
    // password is empty and still has to be sent.
    SocksTestServer authed(SocksTestServer::Behavior::kUserPass, "пользователь", "");
    ASSERT_TRUE(SocksReady(authed.port(), "пользователь", ""));
    EXPECT_EQ(authed.seen().greeting, std::vector<std::uint8_t>{0x02});
    EXPECT_TRUE(authed.seen().auth_request);
    EXPECT_EQ(authed.seen().user, "пользователь");
    EXPECT_EQ(authed.seen().password, "");
}

TEST(NativeSocksReady, OverlongUserNameFailsAfterTheGreeting) {
    // A length of 256 does not fit into the one-byte field. The greeting still goes out, but the
    // attempt ends before any credentials are sent, instead of sending a length that has wrapped
    // around to 0.
    for (const auto& [user, password] :
         {std::pair{std::string(256, 'u'), std::string("p")}, std::pair{std::string("u"), std::string(256, 'p')}}) {
        SocksTestServer server(SocksTestServer::Behavior::kUserPass, user, password);
        EXPECT_FALSE(SocksReady(server.port(), user, password));
        EXPECT_EQ(server.seen().greeting, std::vector<std::uint8_t>{0x02});
        EXPECT_FALSE(server.seen().auth_request);
    }
}

TEST(NativeSocksReady, NothingListening) {
    // The port comes from a server that is destroyed at the end of the block, so it is a valid
    // number with no listener behind it.
    std::uint16_t port;
    {
        SocksTestServer server(SocksTestServer::Behavior::kNoAuth);
        port = server.port();
    }
    EXPECT_FALSE(SocksReady(port, "", ""));
}

}  // namespace
}  // namespace nimbrel::native
