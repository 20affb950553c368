/*
 * Exercises ProtectedRuntime on a real file system: the fixture builds a throwaway tree with a
 * source folder and a parent folder, points the runtime's parent at it, and the tests inspect what
 * appears on disk. Checks that need another user or another process fork a child that answers
 * through its exit code or a pipe. Removal happens in the runtime's destructor, so tests of
 * cleanup put the object in an inner scope and look once that scope has ended. Create has to
 * succeed before AddProgram or WriteConfig can, and the parent override is shared process state
 * that TearDown clears.
 */
#include "native/protected_runtime.h"

#include "tests/support/privileged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "native/native.h"

namespace nimbrel::native {
namespace {

namespace fs = std::filesystem;

// Serves as user id and group id alike, for the unprivileged child and for the directory that must
// not belong to root.
constexpr uid_t kNobody = 65534;

// A file that cannot be opened reads as an empty string, so a comparison needs a name check or
// literal text beside it to prove that the file is there. Reading to the end of the stream,
// without asking for a size, also suits files under /proc, which report a size of zero.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk when the
// function returns. An existing file is truncated and rewritten in place.
void WriteFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The error code overload turns a missing directory into an empty set where the other would throw.
// A set makes the comparison independent of the order in which the directory lists its entries.
std::set<std::string> Names(const fs::path& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) names.insert(entry.path().filename().string());
    return names;
}

// Runs `body` in a forked child, as the unprivileged user when asked; its exit code.
int InChild(bool unprivileged, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // group. Code 100 keeps a failed switch apart from the body's own answers.
        if (unprivileged && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(100);
        // The body has returned by then, so its local objects, a ProtectedRuntime included, are
        // already destroyed. _exit then skips the exit handlers and stream flushing that belong to
        // the parent's test run.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 101, so a crash cannot pass for the expected 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Gives a test its own tree: base/temp is the runtime's parent and base/app holds the core and
// geoip.dat. geosite.dat is left out on purpose; a test that wants it writes it before Create.
class ProtectedRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("the runtime is for elevated processes");
        std::string pattern = (fs::temp_directory_path() / "runtime_test.XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so the pattern holds the
        // real path afterwards. base_ is set only after success, which TearDown relies on.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        parent_ = base_ / "temp";
        source_ = base_ / "app";
        fs::create_directories(parent_);
        fs::create_directories(source_);
        // The unprivileged user must be able to reach the parent, as with the system's root.
        fs::permissions(base_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
        // Anyone may create entries here, but the sticky bit stops a user from removing those of
        // others. A refused Create in the unprivileged test therefore cannot be put down to the
        // mode of this folder.
        fs::permissions(parent_, fs::perms::all | fs::perms::sticky_bit);
        // The core is 200,004 bytes long and its last four differ from the rest, so a copy cut
        // short would not compare equal.
        WriteFile(source_ / "xray", std::string(200000, 'x') + "core");
        WriteFile(source_ / "geoip.dat", "geoip");
        detail::SetRuntimeParentForTesting(parent_.wstring());
    }
    void TearDown() override {
        detail::SetRuntimeParentForTesting(L"");
        std::error_code ignored;
        // TearDown also runs when SetUp stopped early; base_ is then still empty and there is
        // nothing to remove.
        if (!base_.empty()) fs::remove_all(base_, ignored);
    }

    std::wstring Core() const { return (source_ / "xray").wstring(); }

    fs::path base_, parent_, source_;
};

TEST_F(ProtectedRuntimeTest, CopiesTheCoreAndItsDataIntoARootOnlyDirectoryRemovedAtTheEnd) {
    WriteFile(source_ / "geosite.dat", "geosite");
    fs::path root;
    {
        ProtectedRuntime runtime;
        ASSERT_TRUE(runtime.Create(Core()));
        root = runtime.Root();
        EXPECT_EQ(root.parent_path(), parent_);
        EXPECT_TRUE(std::regex_match(root.filename().string(), std::regex("nimbrel-protected-[0-9a-f]{64}")));
        EXPECT_EQ(fs::path(runtime.Executable()), root / "xray");
        EXPECT_EQ(Names(root), (std::set<std::string>{"xray", "geoip.dat", "geosite.dat"}));
        EXPECT_EQ(ReadFile(root / "xray"), ReadFile(source_ / "xray"));
        EXPECT_EQ(ReadFile(root / "geosite.dat"), "geosite");

        struct stat info {};
        ASSERT_EQ(stat(root.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits, so equality
        // with 0700 also proves that those are clear. The core needs the same mode to be
        // executable, while data files get 0600.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(stat((root / "xray").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        ASSERT_EQ(stat((root / "geoip.dat").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);

        EXPECT_FALSE(runtime.Create(Core())) << "a second Create";
    }
    EXPECT_FALSE(fs::exists(root));
    // Looking at the whole parent, not just at root, would also reveal a directory made by the
    // refused second Create.
    EXPECT_TRUE(Names(parent_).empty());
}

// Covers AddProgram: the program and its companions land in the runtime under their own names, and
// a refused call clears the output path and adds no file.
TEST_F(ProtectedRuntimeTest, OtherElevatedProgramsAreCopiedInWithTheLibrariesBesideThem) {
    const fs::path tools = base_ / "tools";
    fs::create_directories(tools);
    WriteFile(tools / "tun2socks", "tun2socks program");
    WriteFile(tools / "wintun.dll", "driver library");
    WriteFile(tools / "other", "another program");
    // The link has a name of its own that is still free in the runtime, so its refusal below comes
    // from being a link and not from a name clash.
    fs::create_symlink(tools / "tun2socks", tools / "linked");
    std::wstring path;
    {
        ProtectedRuntime idle;
        EXPECT_FALSE(idle.AddProgram((tools / "tun2socks").wstring(), {}, path)) << "before Create";
    }
    ProtectedRuntime runtime;
    ASSERT_TRUE(runtime.Create(Core()));
    const fs::path root = runtime.Root();
    // A companion that is not beside the program is skipped without failing the call: absent.dll
    // is asked for here and is simply not in the listing below.
    ASSERT_TRUE(runtime.AddProgram((tools / "tun2socks").wstring(), {L"wintun.dll", L"absent.dll"}, path));
    EXPECT_EQ(fs::path(path), root / "tun2socks");
    EXPECT_EQ(Names(root), (std::set<std::string>{"xray", "geoip.dat", "tun2socks", "wintun.dll"}));
    EXPECT_EQ(ReadFile(root / "tun2socks"), "tun2socks program");
    EXPECT_EQ(ReadFile(root / "wintun.dll"), "driver library");
    struct stat info {};
    ASSERT_EQ(stat((root / "tun2socks").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // What the copy runs is the copy: changing the original afterwards changes nothing.
    WriteFile(tools / "tun2socks", "swapped");
    // The rewrite keeps the original's inode, so a hard link in the runtime would show the new
    // text here; only a separate copy keeps the old.
    EXPECT_EQ(ReadFile(root / "tun2socks"), "tun2socks program");

    struct Case {
        const char* what;
        fs::path source;
        std::vector<std::wstring> companions;
    };
    // Each case breaks a single rule. The last one names a program that could be copied, so the
    // companion's path is the sole reason to refuse it.
    for (const Case& c : {Case{"a name already taken", source_ / "xray", {}},
                          Case{"the same program twice", tools / "tun2socks", {}},
                          Case{"a linked program", tools / "linked", {}},
                          Case{"a missing program", tools / "missing", {}},
                          Case{"a companion with a path", tools / "other", {L"../tools/wintun.dll"}}}) {
        // A non-empty start value shows that failure clears the path, so a caller cannot go on to
        // run a stale one.
        std::wstring refused = L"unchanged";
        EXPECT_FALSE(runtime.AddProgram(c.source.wstring(), c.companions, refused)) << c.what;
        EXPECT_TRUE(refused.empty()) << c.what;
    }
    // The same four names as before: in particular "other" is absent, so the bad companion was
    // refused without leaving its program behind.
    EXPECT_EQ(Names(root), (std::set<std::string>{"xray", "geoip.dat", "tun2socks", "wintun.dll"}));
}

TEST_F(ProtectedRuntimeTest, WithoutGeositeOnlyTheCoreAndGeoipAreCopied) {
    ProtectedRuntime runtime;
    ASSERT_TRUE(runtime.Create(Core()));
    EXPECT_EQ(Names(runtime.Root()), (std::set<std::string>{"xray", "geoip.dat"}));
}

TEST_F(ProtectedRuntimeTest, NothingIsCreatedWithoutElevation) {
    // The forked child inherits the parent override, so it aims at the same folder. Expecting
    // exactly 0 also rules out 100 and 101, where the body gave no answer.
    EXPECT_EQ(InChild(true,
                      [&] {
                          ProtectedRuntime runtime;
                          return runtime.Create(Core()) ? 1 : 0;
                      }),
              0);
    EXPECT_TRUE(Names(parent_).empty());
}

TEST_F(ProtectedRuntimeTest, LinkedSourcesAreRefusedAndThePartialDirectoryGoes) {
    fs::create_symlink(source_ / "xray", source_ / "linked-core");
    // The first round links the core and leaves geoip.dat a plain file; the second uses the real
    // core with a linked geoip.dat. The order matters, because the second round alters the source
    // folder.
    for (const auto& [core, data_link] :
         {std::pair{source_ / "linked-core", false}, std::pair{source_ / "xray", true}}) {
        if (data_link) {
            // The link points at the moved original, so its target exists with valid content and
            // the link itself is what must be refused.
            fs::rename(source_ / "geoip.dat", base_ / "geoip.dat");
            fs::create_symlink(base_ / "geoip.dat", source_ / "geoip.dat");
        }
        {
            ProtectedRuntime runtime;
            EXPECT_FALSE(runtime.Create(core.wstring())) << core;
            // A failed Create still reports its directory: it stays until the destructor runs, so
            // the listing after this scope is what proves the cleanup.
            ASSERT_FALSE(runtime.Root().empty());
            EXPECT_TRUE(fs::is_directory(runtime.Root()));
        }
        EXPECT_TRUE(Names(parent_).empty()) << "partial directory left behind";
    }
}

TEST_F(ProtectedRuntimeTest, WriteConfigTakesUpToSixteenMebibytesIntoRootOnlyFiles) {
    ProtectedRuntime runtime;
    std::wstring path = L"unchanged";
    EXPECT_FALSE(runtime.WriteConfig("{}", path)) << "no directory yet";
    ASSERT_TRUE(runtime.Create(Core()));
    const auto before = Names(runtime.Root());

    // The two sides of the limit: one byte more is refused here, and a text of exactly the limit
    // is accepted below.
    EXPECT_FALSE(runtime.WriteConfig(std::string(kRuntimeConfigLimit + 1, 'a'), path));
    EXPECT_EQ(Names(runtime.Root()), before) << "a refused text left a file";

    const std::string text(kRuntimeConfigLimit, 'b');
    ASSERT_TRUE(runtime.WriteConfig(text, path));
    const fs::path file(path);
    EXPECT_EQ(file.parent_path(), fs::path(runtime.Root()));
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex("[0-9a-f]{64}\\.json")));
    EXPECT_EQ(fs::file_size(file), kRuntimeConfigLimit);
    EXPECT_EQ(ReadFile(file), text);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Another user can neither read the file nor list the directory.
    EXPECT_EQ(InChild(true,
                      [&] {
                          int fd = open(file.c_str(), O_RDONLY);
                          if (fd >= 0) return 1;
                          // Code 2 separates other errors, such as a wrong path, from the refusal
                          // by permissions that is wanted here.
                          return errno == EACCES ? 0 : 2;
                      }),
              0);
    // access judges by the real user id, which setuid changes too when root calls it, so the
    // answer is the unprivileged user's.
    EXPECT_EQ(InChild(true, [&] { return access(fs::path(runtime.Root()).c_str(), R_OK) == 0 ? 1 : 0; }), 0);

    // The session removes its configuration once read.
    RemovePrivateConfig(path);
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(ProtectedRuntimeTest, NoProcessCanMoveOrRemoveTheDirectoryWhileTheObjectLives) {
    fs::path root;
    {
        ProtectedRuntime runtime;
        ASSERT_TRUE(runtime.Create(Core()));
        root = runtime.Root();
        const std::string moved = (parent_ / "moved").string();
        // Another process, with root's rights at that.
        EXPECT_EQ(InChild(false,
                          [&] {
                              // Permission bits do not stop root, but a mount point cannot be
                              // renamed or removed and gives EBUSY. The child shares the parent's
                              // view of mounts. Codes 1 to 4 tell which step went wrong, and a
                              // rename that succeeds ends the child at once because root is then
                              // no longer at its path.
                              if (rename(root.c_str(), moved.c_str()) == 0) return 1;
                              if (errno != EBUSY) return 2;
                              if (rmdir(root.c_str()) == 0) return 3;
                              return errno == EBUSY ? 0 : 4;
                          }),
                  0);
        EXPECT_TRUE(fs::is_directory(root));
        EXPECT_FALSE(fs::exists(moved));
        // The files inside are the object's to manage as usual.
        std::wstring path;
        ASSERT_TRUE(runtime.WriteConfig("{}", path));
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_TRUE(Names(parent_).empty());
}

// Whether `path` is a mount point in this process's view.
bool Mounted(const fs::path& path) {
    std::istringstream table(ReadFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        // The fifth field is the mount point. From a line starting "52 30 8:1 /srv/a /srv/b", root
        // becomes /srv/a and point /srv/b, and only the latter is compared. Spaces inside a path
        // are escaped in this table, so the comparison suits paths without them.
        fields >> id >> parent >> device >> root >> point;
        if (point == path.string()) return true;
    }
    return false;
}

// A process holding a runtime of its own until it is killed; reports the runtime's directory.
class RuntimeHolder {
public:
    // The constructor returns only when the child has reported, so Create has finished in the
    // child by the time a test reads Root. A failed Create sends the word "failed", which is no
    // directory and shows up in the test's assertion message.
    explicit RuntimeHolder(const std::wstring& core) {
        int answer[2];
        if (pipe2(answer, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(answer[0]);
            ProtectedRuntime runtime;
            const std::string root = runtime.Create(core) ? Narrow(runtime.Root()) : std::string("failed");
            if (write(answer[1], root.data(), root.size()) < 0) _exit(1);
            close(answer[1]);
            // The child never leaves this loop, so the runtime's destructor does not run and a
            // kill leaves everything in place.
            for (;;) pause();
        }
        // The parent has to give up its own write end: read reports the end of the data only when
        // no writer is left, and the loop below would otherwise wait forever.
        close(answer[1]);
        std::string root;
        char buffer[512];
        ssize_t n;
        while ((n = read(answer[0], buffer, sizeof buffer)) > 0) root.append(buffer, static_cast<std::size_t>(n));
        close(answer[0]);
        root_ = root;
    }
    ~RuntimeHolder() { Kill(); }
    void Kill() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // Waiting makes sure the process is really gone, and with it whatever it held open, before
        // a later Create judges its directory.
        waitpid(pid_, nullptr, 0);
        // Makes a second Kill, such as the destructor's, do nothing, so a process id that has been
        // reused is not signalled.
        pid_ = -1;
    }
    const fs::path& Root() const { return root_; }

private:
    pid_t pid_ = -1;
    fs::path root_;
};

TEST_F(ProtectedRuntimeTest, TheNextCreateSweepsRuntimesOfKilledSessionsAndKeepsLiveOnes) {
    RuntimeHolder killed(Core());
    RuntimeHolder living(Core());
    ASSERT_TRUE(fs::is_directory(killed.Root())) << killed.Root();
    ASSERT_TRUE(fs::is_directory(living.Root())) << living.Root();
    killed.Kill();
    // The kill left the directory, its copies and its bind mount behind.
    ASSERT_TRUE(fs::exists(killed.Root() / "xray"));
    ASSERT_TRUE(Mounted(killed.Root()));
    // A directory of that shape that root does not own is not ours.
    const fs::path foreign = parent_ / ("nimbrel-protected-" + std::string(64, 'a'));
    fs::create_directory(foreign);
    // The name fits the pattern, with 64 hex digits after the prefix, so ownership is what sets
    // this directory apart.
    ASSERT_EQ(chown(foreign.c_str(), kNobody, kNobody), 0);

    {
        ProtectedRuntime next;
        ASSERT_TRUE(next.Create(Core()));
        EXPECT_FALSE(fs::exists(killed.Root()));
        EXPECT_FALSE(Mounted(killed.Root()));
        EXPECT_TRUE(fs::exists(living.Root() / "xray"));
        EXPECT_TRUE(Mounted(living.Root()));
        EXPECT_TRUE(fs::is_directory(foreign));
        // An exact listing: the new runtime, the live one and the foreign directory remain, and
        // the killed one is gone.
        EXPECT_EQ(Names(parent_),
                  (std::set<std::string>{fs::path(next.Root()).filename().string(), living.Root().filename().string(),
                                         foreign.filename().string()}));
    }
    // Once its holder is gone too, the next start sweeps that one as well.
    living.Kill();
    ProtectedRuntime last;
    ASSERT_TRUE(last.Create(Core()));
    EXPECT_FALSE(fs::exists(living.Root()));
    EXPECT_FALSE(Mounted(living.Root()));
    EXPECT_EQ(Names(parent_), (std::set<std::string>{fs::path(last.Root()).filename().string(),
                                                     foreign.filename().string()}));
}

}  // namespace
}  // namespace nimbrel::native
