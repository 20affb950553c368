// The self-update against two loopback update servers: which server decides, what is offered,
// the dialog, and the installer hand-off with the real trust check of this platform.
#include "update/updater.h"

#include "base/app_version.h"
#include "tests/support/controller_harness.h"
#include "tests/support/signed_pe.h"
#include "tests/support/test_http_server.h"
#include "ui/navigator.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using update::UpdateInfo;
using update::Updater;
using update::UpdaterOptions;

namespace {

// Matched whole against the recorded request URL in requestsFor, so a path that differs in one
// character would count as no request at all.
const QByteArray kManifestPath = "/static/version.json";
const QByteArray kInstallerPath = "/static/Talvora-VPN-Setup.exe";

// Answers are built in the order status, headers, body, delay in milliseconds, so json(body, 400)
// is a valid 200 that comes 400 ms late.
TestHttpServer::Answer json(const QByteArray& body, int delayMs = 0) {
    return {200, {{"Content-Type", "application/json"}}, body, delayMs};
}

// The base URL (no path) of a server.
QString base(const TestHttpServer& s) { return QStringLiteral("http://127.0.0.1:%1").arg(s.port()); }

// A base where nothing listens.
QString deadBase() {
    // Port 0 lets the system pick a free port. The listener closes when s goes out of scope, so a
    // later connection to that port finds nobody; the port has to be read while s still listens.
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("http://127.0.0.1:%1").arg(s.serverPort());
}

int requestsFor(const TestHttpServer& s, const QByteArray& path) {
    int n = 0;
    // The comparison yields 0 or 1, so the sum is the number of requests whose URL equals the
    // path.
    for (const auto& r : s.requests) n += r.url == path;
    return n;
}

// What the navigator was asked to show while a test ran; it stands for a shown screen.
struct Screen {
    struct Dialog {
        // Handed back to Navigator::answer, so the press reaches the question that asked for it.
        int id;
        QString title, text;
        QStringList buttons;
        int filled;
    };
    QList<Dialog> dialogs;
    QStringList toasts;
    QStringList progress;  // progress dialogs opened
    QList<std::pair<qint64, qint64>> received;
    // Counts closeTop requests. A failed update is expected to leave exactly 1 here: its progress
    // dialog was taken down once, before or after the message bar.
    int closed = 0;
    // Left empty, no press is posted, and a dialog that did open would stay unanswered. Tests that
    // open one must set this before the check runs.
    std::function<int(const Dialog&)> answer;  // the button pressed; -1 dismisses
    QList<QMetaObject::Connection> links;

    // With shown false the navigator is not attached, so the updater sees no screen, yet the
    // signals are still recorded. That lets a test prove that nothing was requested.
    explicit Screen(bool shown = true) {
        Navigator& nav = appNavigator();
        if (shown) nav.attach();
        attached = shown;
        // Screen is no QObject, so the navigator is the context of these connections and Qt will
        // not drop them when a Screen dies. They are kept in links for the destructor to cut.
        links << QObject::connect(&nav, &Navigator::dialogRequested, &nav,
                                  [this](int id, const QString& title, const QString& text, const QStringList& buttons,
                                         int filled) {
                                      dialogs << Dialog{id, title, text, buttons, filled};
                                      if (answer) {
                                          const int button = answer(dialogs.last());
                                          // The press is posted to the event loop instead of made
                                          // inside the signal, so the code that emitted
                                          // dialogRequested has returned before its answer
                                          // arrives. The id and button are copied because the
                                          // dialog list may change by then.
                                          QTimer::singleShot(0, &appNavigator(), [id, button] { appNavigator().answer(id, button); });
                                      }
                                  });
        links << QObject::connect(&nav, &Navigator::toastRequested, &nav, [this](const QString& t) { toasts << t; });
        links << QObject::connect(&nav, &Navigator::progressRequested, &nav, [this](const QString& t) { progress << t; });
        links << QObject::connect(&nav, &Navigator::progressChanged, &nav,
                                  [this](qint64 r, qint64 t) { received << std::pair{r, t}; });
        links << QObject::connect(&nav, &Navigator::closeTopRequested, &nav, [this] { ++closed; });
    }
    ~Screen() {
        // The lambdas hold this Screen's address while the navigator lives on, so a signal after
        // this point would write into a dead object. Cutting them before detach also keeps
        // anything detach emits out of the records.
        for (const auto& l : links) QObject::disconnect(l);
        if (attached) appNavigator().detach();
    }
    // Remembers whether attach was called, so that detach is called just as often and the next
    // test starts with the navigator as it was.
    bool attached;
};

// Runs the event loop for the given time, so timers, replies and coroutines nobody awaits can move
// on. A blocking sleep would hold them all still.
void settle(std::chrono::milliseconds d = 100ms) { QCoro::waitFor(QCoro::sleepFor(d)); }

struct FetchCase {
    const char* what;
    TestHttpServer::Answer first, second;
    bool offered;
    // Values 0 and 1 both expect the first base afterwards: 1 because that server decided, 0
    // because no valid manifest came and the starting base stays.
    int decidingServer;  // 1 or 2: updateBase afterwards; 0: unchanged
    QString notes = {};
};

// Both servers are asked, and the earliest valid manifest settles the base and the offer together,
// even when the other one would have offered a newer build.
TEST(FetchUpdate, FirstValidManifestDecidesAndFixesTheBase) {
    // The running build is 53 here, so 54 is offered and 53 is not. In the "first slower" row
    // build 10 comes at once and decides; build 99 comes 400 ms later and is ignored, so there is
    // no offer. A manifest whose build reads as 0 is still valid and fixes the base. A 500 status,
    // an HTML page or a JSON array is a failure, and the other server is waited for.
    const FetchCase cases[] = {
        {"build as text offers", json(R"({"build": "54", "notes": "Быстрее"})"), {404, {}, "nope", 0}, true, 1,
         QStringLiteral("Быстрее")},
        {"54.0 is build 0", json(R"({"build": 54.0})"), {404, {}, "nope", 0}, false, 1},
        {"this build offers nothing", json(R"({"build": 53, "notes": "x"})"), json(R"({"build": 99})", 300), false, 1},
        {"first mirror 404, second valid", {404, {}, "nope", 0}, json(R"({"build": 60})"), true, 2},
        {"first slower, second decides", json(R"({"build": 99})", 400), json(R"({"build": 10})"), false, 2},
        {"an error page is no manifest", json("<html>busy</html>"), json(R"({"build": 61, "notes": "n"})", 200), true, 2,
         QStringLiteral("n")},
        {"both failing", {500, {}, R"({"build": 99})", 0}, json("[99]"), false, 0},
    };
    for (const FetchCase& c : cases) {
        SCOPED_TRACE(c.what);
        // New servers for each row, so the request counts below start at zero and no delayed
        // answer from an earlier row can reach this one.
        TestHttpServer one, two;
        one.on(kManifestPath, c.first);
        two.on(kManifestPath, c.second);
        UpdaterOptions o;
        o.prompt = &appNavigator();
        o.bases = {base(one), base(two)};
        Updater u(o);
        // Before any answer the first base is in force, so installerUrl has a usable value from
        // the start.
        EXPECT_EQ(u.updateBase(), base(one));
        const std::optional<UpdateInfo> offer = QCoro::waitFor(u.fetchUpdate());
        // Stops the test on a mismatch; the rows after it would be judged by the same broken
        // expectation.
        ASSERT_EQ(offer.has_value(), c.offered);
        if (offer) {
            EXPECT_EQ(offer->notes, c.notes);
        }
        EXPECT_EQ(u.updateBase(), c.decidingServer == 2 ? base(two) : base(one));
        EXPECT_EQ(u.installerUrl(), u.updateBase() + QStringLiteral("/static/Talvora-VPN-Setup.exe"));
        // Server one is asked once in all rows, also where server two decides: no retry and no
        // second round.
        EXPECT_EQ(requestsFor(one, kManifestPath), 1);
        // The 450 ms outlast the 400 ms delay of the slowest first server, so its late manifest
        // has come in before the base is compared again.
        settle(c.decidingServer == 2 ? 450ms : 0ms);  // a slower answer arrives and changes nothing
        EXPECT_EQ(u.updateBase(), c.decidingServer == 2 ? base(two) : base(one));
    }
}

TEST(FetchUpdate, EachRequestHasItsTimeLimitAndUnreachableServersAreFailures) {
    // The slow server would answer only after a minute: ending long before that (however loaded
    // the machine is) can only be the request's own time limit.
    TestHttpServer slow;
    slow.on(kManifestPath, json(R"({"build": 99})", 60000));
    UpdaterOptions o;
    o.prompt = &appNavigator();
    o.bases = {base(slow), deadBase()};
    // Far below the server's 60000 ms delay and far below the 30000 ms bound checked later, so the
    // three outcomes cannot be confused.
    o.manifestLimit = 300ms;
    Updater u(o);
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(QCoro::waitFor(u.fetchUpdate()).has_value());
    EXPECT_LT(clock.elapsed(), 30000);
    // With one timeout and one refused connection no server has decided, and the base stays the
    // first one.
    EXPECT_EQ(u.updateBase(), base(slow));
}

TEST(UpdateDialog, TextsButtonsAndLater) {
    TestHttpServer one, two;
    one.on(kManifestPath, json(R"({"build": 54})"));
    // This manifest is valid and newer, but 500 ms late. The dialog must therefore carry the text
    // for server one's manifest, which has no notes.
    two.on(kManifestPath, json(R"({"build": 55, "notes": "Исправления"})", 500));
    UpdaterOptions o;
    o.prompt = &appNavigator();
    o.bases = {base(one), base(two)};
    Updater u(o);
    Screen screen;
    // Index 0 in the button list. It has to be set before the check, which does not complete until
    // the dialog is closed.
    screen.answer = [](const Screen::Dialog&) { return 0; };  // "Позже"
    QCoro::waitFor(u.checkUpdateAndAsk());
    ASSERT_EQ(screen.dialogs.size(), 1);
    const Screen::Dialog& d = screen.dialogs[0];
    EXPECT_EQ(d.title, QStringLiteral("Доступна новая версия"));
    // Without notes the first paragraph is a general sentence. With notes, as in the dialogText
    // call below, they take its place and the instructions after the blank line stay the same.
    EXPECT_EQ(d.text, QStringLiteral("Вышла новая версия Talvora-VPN.\n\nНажмите «Обновить»: приложение скачает и "
                                     "установит её само. Подписка и настройки сохранятся. Программа перезапустится сама."));
    EXPECT_EQ(d.buttons, (QStringList{QStringLiteral("Позже"), QStringLiteral("Обновить")}));
    EXPECT_EQ(d.filled, 1);
    EXPECT_EQ(Updater::dialogText(UpdateInfo{QStringLiteral("Исправления")}),
              QStringLiteral("Исправления\n\nНажмите «Обновить»: приложение скачает и установит её само. Подписка и "
                             "настройки сохранятся. Программа перезапустится сама."));
    // An update would run without being awaited by the dialog, so the absence of progress and
    // requests means something only after it has had time to begin.
    settle(200ms);
    EXPECT_TRUE(screen.progress.isEmpty());
    EXPECT_EQ(requestsFor(one, kInstallerPath) + requestsFor(two, kInstallerPath), 0);
}

TEST(UpdateDialog, NothingIsShownWithoutAScreenOrWithoutAnOffer) {
    TestHttpServer one;
    one.on(kManifestPath, json(R"({"build": 54})"));
    UpdaterOptions o;
    o.prompt = &appNavigator();
    o.bases = {base(one), deadBase()};
    {
        Updater u(o);
        // The server does offer build 54, so the missing dialog below can come only from the
        // missing screen.
        Screen hidden(false);
        QCoro::waitFor(u.checkUpdateAndAsk());
        EXPECT_TRUE(hidden.dialogs.isEmpty());
        // Called directly, past the dialog: without a screen the update ends before it opens
        // progress or requests the installer.
        QCoro::waitFor(u.startUpdate());
        EXPECT_TRUE(hidden.progress.isEmpty());
        EXPECT_EQ(requestsFor(one, kInstallerPath), 0);
    }
    // The first Updater took its own copy of the options; this change concerns just the one
    // created next.
    o.bases = {deadBase(), deadBase()};
    Updater u(o);
    Screen screen;
    QCoro::waitFor(u.checkUpdateAndAsk());
    EXPECT_TRUE(screen.dialogs.isEmpty());
    // A check that reaches no server stays silent. Message bars are for an update the person has
    // started.
    EXPECT_TRUE(screen.toasts.isEmpty());
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // An unreadable file gives an empty array, which cannot equal the large images it is compared
    // with, so a missing file fails the test.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The hand-off: two update servers, the installer served by the one that answered the manifest,
// the real trust check with the test publisher and the real version read, a controller over a
// fake bridge, and a launcher and an exit that record.
struct Handoff : ::testing::Test {
    // Shared by the whole suite and owned through this raw pointer: created in SetUpTestSuite,
    // deleted in TearDownTestSuite.
    static test_support::TestSigners* signers;
    static QByteArray installer;  // a build newer than this one, signed by our publisher, > 1 000 000 bytes
    static void SetUpTestSuite() {
        signers = new test_support::TestSigners;
        // If the signers could not be set up, the installer stays empty and SetUp fails each test
        // with their log as the reason.
        if (signers->ok())
            installer = signers->sign(test_support::standInInstaller(QStringLiteral("newer")), QStringLiteral("publisher"));
    }
    static void TearDownTestSuite() {
        delete signers;
        signers = nullptr;
    }

    TestHttpServer one, two;
    QTemporaryDir dir;
    ControllerHarness h;
    QStringList launched;   // path, then the arguments
    // Read inside the launcher's start call, because what the path leads to matters at that moment
    // and not after the test.
    QByteArray launchedBytes;  // what was at that path when the installer was started
    bool stoppedBeforeLaunch = false;
    // Optional, because the expected exit code is 0 and has to differ from "exit was not called".
    std::optional<int> exitCode;
    QString launchError;
    UpdaterOptions o;

    void SetUp() override {
        ASSERT_TRUE(signers->ok()) << signers->log().toStdString();
        // A smaller file would be turned away as a failed download before its signature or version
        // is looked at, and these tests would then pass or fail for the wrong reason.
        ASSERT_GE(installer.size(), 1000000);
        // No trustCheck is put in the options, so the default check runs, and these two variables
        // make it accept the test publisher and its authority. TearDown removes them so other
        // tests in the process do not inherit them.
        qputenv("TALVORA_SETTING_UPDATE_PUBLISHERS", signers->fingerprint(QStringLiteral("publisher")).toUtf8());
        qputenv("TALVORA_SETTING_UPDATE_CA_FILE", signers->caFile().toUtf8());
        h.init();
        one.on(kManifestPath, {404, {}, "not here", 0});
        two.on(kManifestPath, json(R"({"build": 54})"));
        one.on(kInstallerPath, {200, {}, installer, 0});  // never the one to use: its manifest was missing
        o.prompt = &appNavigator();
        o.bases = {base(one), base(two)};
        o.downloadFolder = dir.path();
        // The controller is looked up when the core is stopped, not when the lambda is made.
        o.stopCore = [this] { return h.c->shutdown(); };
        o.launcher.unavailable = [] { return QString(); };
        o.launcher.start = [this](const QString& path, const QStringList& args) {
            // Samples the bridge at the moment of the start, which is what proves the order:
            // checked after the test, a stop that came too late would look the same.
            stoppedBeforeLaunch = h.bridge->stopped;
            launched = QStringList{path} + args;
            launchedBytes = readAll(path);
            return launchError;
        };
        // Records the code and returns, so the test process lives on and the updater's code after
        // the exit call runs too.
        o.exit = [this](int code) { exitCode = code; };
    }
    void TearDown() override {
        qunsetenv("TALVORA_SETTING_UPDATE_PUBLISHERS");
        qunsetenv("TALVORA_SETTING_UPDATE_CA_FILE");
    }

    // The private folders the download made in the download folder.
    QStringList folders() const {
        // Hidden and system entries are listed as well, so a leftover folder cannot escape the
        // "nothing left behind" checks.
        return QDir(dir.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
    QString savedFile() const {
        const QStringList f = folders();
        // Empty unless there is exactly one folder, so a test cannot pick the wrong download by
        // chance.
        return f.size() == 1 ? QDir(dir.filePath(f[0])).filePath(QStringLiteral("Talvora-VPN-Update.exe")) : QString();
    }

    // Check, "Обновить", and the update to its end.
    void updateThroughTheDialog(Updater& u, Screen& screen) {
        screen.answer = [](const Screen::Dialog&) { return 1; };
        // Returns when the dialog closes, while the update it started is still running.
        QCoro::waitFor(u.checkUpdateAndAsk());
        ASSERT_EQ(screen.dialogs.size(), 1);
        // Polls up to 200 times 50 ms, about 10 seconds, until the update ends one way or the
        // other: success calls exit, failure shows a message bar. If neither comes, the loop gives
        // up and the caller's expectations fail.
        for (int i = 0; i < 200 && !exitCode && screen.toasts.isEmpty(); ++i) settle(50ms);
    }
};
test_support::TestSigners* Handoff::signers = nullptr;
QByteArray Handoff::installer;

TEST_F(Handoff, ASignedInstallerFromTheAnsweringServerStartsAfterShutdown) {
    two.on(kInstallerPath, {200, {}, installer, 0});
    Updater u(o);
    Screen screen;
    updateThroughTheDialog(u, screen);
    EXPECT_EQ(screen.toasts, QStringList());
    EXPECT_EQ(screen.progress, QStringList{QStringLiteral("Скачиваю обновление…")});
    ASSERT_FALSE(screen.received.isEmpty());
    // The last report has received equal to total, so the progress shown reaches the end.
    EXPECT_EQ(screen.received.last(), (std::pair<qint64, qint64>{installer.size(), installer.size()}));
    EXPECT_EQ(requestsFor(two, kInstallerPath), 1);
    EXPECT_EQ(requestsFor(one, kInstallerPath), 0);
    // One path and three arguments. The path is left out of the comparison below because its
    // folder name is random.
    ASSERT_EQ(launched.size(), 4);
    EXPECT_EQ(launched.mid(1), (QStringList{QStringLiteral("/SILENT"), QStringLiteral("/SUPPRESSMSGBOXES"),
                                            QStringLiteral("/CLOSEAPPLICATIONS")}));
    // Compared as a plain bool, so a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(launchedBytes == installer);
    EXPECT_TRUE(stoppedBeforeLaunch);
    EXPECT_EQ(exitCode, 0);
    // Saved in a new folder of its own with a random name, only the user's; the file stays for the
    // installer that runs from it.
    ASSERT_EQ(folders().size(), 1);
    EXPECT_TRUE(folders()[0].startsWith(QStringLiteral("Talvora-VPN-Update-")));
    // Octal modes: 0700 lets just the owner enter the folder, and 0600 lets just the owner read
    // and write the file, with no right to execute.
    EXPECT_EQ(test_support::modeOf(dir.filePath(folders()[0])), 0700);
    EXPECT_EQ(test_support::modeOf(savedFile()), 0600);
    EXPECT_TRUE(readAll(savedFile()) == installer);
}

// Between the check and the start the core is stopped, which can take seconds. Whatever is put at
// the file's path meanwhile (here: another signed program, an older one, moved over it or written
// anew after a delete) is not what starts: the start reaches the very file that was checked.
TEST_F(Handoff, AFileSwappedOnDiskAfterTheCheckIsNotWhatStarts) {
    // Signed by the accepted publisher, so a signature check alone would let it pass. Only its
    // bytes tell it apart from the installer that was checked.
    const QByteArray older = signers->sign(test_support::standInInstaller(QStringLiteral("older")), QStringLiteral("publisher"));
    ASSERT_FALSE(older.isEmpty());
    struct Swap {
        const char* what;
        // Returns whether the replacement went through; some systems refuse it while the file is
        // held open.
        std::function<bool(const QString& path, const QByteArray& bytes)> swap;
    };
    const Swap swaps[] = {
        {"moved over it",
         [](const QString& path, const QByteArray& bytes) {
             QFile side(path + QStringLiteral(".new"));
             // The new file is written beside the target and flushed first, so the rename puts
             // complete contents at the path in one step. The old file keeps its own identity
             // under whoever holds it open.
             return side.open(QIODevice::WriteOnly) && side.write(bytes) == bytes.size() && side.flush() &&
                    std::rename(QFile::encodeName(side.fileName()).constData(), QFile::encodeName(path).constData()) == 0;
         }},
        {"deleted and written anew",
         [](const QString& path, const QByteArray& bytes) {
             QFile f(path);
             return f.remove() && f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
         }},
    };
    for (const Swap& s : swaps) {
        SCOPED_TRACE(s.what);
        // A successful update leaves its file in place, so a shared folder would hold two
        // downloads in the second round and the search for a single one would find no target.
        QTemporaryDir folder;
        o.downloadFolder = folder.path();
        two.on(kInstallerPath, {200, {}, installer, 0});
        QString swappedAt;
        bool swapped = false;
        // stopCore runs after the check and before the start, which makes it the place to act
        // between the two. It must be set before the Updater below copies the options.
        o.stopCore = [&] {
            const QStringList made = QDir(folder.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            if (made.size() == 1) {
                swappedAt = QDir(folder.filePath(made[0])).filePath(QStringLiteral("Talvora-VPN-Update.exe"));
                swapped = s.swap(swappedAt, older);
            }
            return h.c->shutdown();
        };
        // The records belong to the fixture and outlive a round. A leftover exit code would end
        // the polling at once and let the second swap pass on the first one's results.
        launched.clear();
        launchedBytes.clear();
        exitCode.reset();
        Updater u(o);
        Screen screen;
        updateThroughTheDialog(u, screen);
        // Where the swap is denied the file is simply the same; where it went through, the path now
        // names the other program, and the installer started is still the checked one.
        if (swapped) {
            EXPECT_TRUE(readAll(swappedAt) == older);
        }
        EXPECT_EQ(screen.toasts, QStringList());
        EXPECT_EQ(exitCode, 0);
        ASSERT_EQ(launched.size(), 4);
        EXPECT_TRUE(launchedBytes == installer);
        EXPECT_FALSE(launchedBytes == older);
    }
}

// Someone who controls one mirror can serve any build the publisher ever signed: only a newer
// build than the running one is started, and a file whose version cannot be read is not either.
TEST_F(Handoff, AnInstallerThatIsNotNewerIsRefused) {
    // All three images carry the accepted signature, so it is the version check that refuses them:
    // two for a build that is not higher, one for a build that cannot be read.
    const struct {
        const char* what;
        QByteArray image;
        QString message;
    } cases[] = {
        {"older build", test_support::standInInstaller(QStringLiteral("older")),
         QStringLiteral("Не удалось обновить: версия файла не новее установленной")},
        {"this build", test_support::standInInstaller(QStringLiteral("same")),
         QStringLiteral("Не удалось обновить: версия файла не новее установленной")},
        {"no version resource", test_support::makePe(1000000),
         QStringLiteral("Не удалось обновить: версия файла не прочитана")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray signedImage = signers->sign(c.image, QStringLiteral("publisher"));
        // Keeps the image above the size at which it would be refused as a failed download.
        ASSERT_GE(signedImage.size(), 1000000);
        two.on(kInstallerPath, {200, {}, signedImage, 0});
        Updater u(o);
        Screen screen;
        updateThroughTheDialog(u, screen);
        EXPECT_EQ(screen.toasts, QStringList{c.message});
        EXPECT_EQ(screen.closed, 1);
        EXPECT_TRUE(launched.isEmpty());
        EXPECT_FALSE(exitCode.has_value());
        EXPECT_FALSE(h.bridge->stopped);
        // The refused file is removed together with its private folder.
        EXPECT_EQ(folders(), QStringList());
    }
}

TEST_F(Handoff, AnInstallerThatFailsTheTrustCheckIsNeverStarted) {
    QByteArray changed = installer;
    // Flips a single bit well inside the file; SetUp has made sure it is at least 1 000 000 bytes
    // long, so the index is in range.
    changed[700000] = char(changed[700000] ^ 0x20);
    const QByteArray image = test_support::makePe(1000000);
    const QByteArray byOther = signers->sign(image, QStringLiteral("other"));
    ASSERT_FALSE(byOther.isEmpty());
    // Three different causes, one message: the person is told that the signature did not pass, not
    // which part of the check failed.
    const std::pair<const char*, QByteArray> refused[] = {
        {"one byte changed", changed}, {"unsigned", image}, {"another publisher", byOther}};
    for (const auto& [what, bytes] : refused) {
        SCOPED_TRACE(what);
        two.on(kInstallerPath, {200, {}, bytes, 0});
        Updater u(o);
        Screen screen;
        updateThroughTheDialog(u, screen);
        EXPECT_EQ(screen.toasts, QStringList{QStringLiteral("Не удалось обновить: подпись файла не прошла проверку")});
        EXPECT_EQ(screen.closed, 1);
        EXPECT_TRUE(launched.isEmpty());
        EXPECT_FALSE(exitCode.has_value());
        EXPECT_FALSE(h.bridge->stopped);  // the connection is left alone for a file that is refused
        EXPECT_EQ(folders(), QStringList());  // nothing left behind
    }
}

TEST_F(Handoff, FailedDownloadsAreReportedWithTheirReason) {
    struct Case {
        const char* what;
        TestHttpServer::Answer answer;
        std::chrono::milliseconds limit;
        QString message;
        // Last and with a default, so just the row about the size bound has to name it.
        qint64 maxBytes = qint64(1) << 30;
    };
    // A 200 status is not enough: 4000 and 999999 bytes are both refused, so the smallest size
    // taken is above 999999. In the slow row the answer comes after 1500 ms against a limit of 300
    // ms. In the last row the bound is 1048576 bytes, worded as 1 МБ, and the signed installer has
    // to be larger than that.
    const Case cases[] = {
        {"an error page", {200, {}, QByteArray(4000, 'e'), 0}, 300s,
         QStringLiteral("Не удалось обновить: файл не скачался (200)")},
        {"one byte short", {200, {}, QByteArray(999999, 'e'), 0}, 300s,
         QStringLiteral("Не удалось обновить: файл не скачался (200)")},
        {"not found", {404, {}, "gone", 0}, 300s, QStringLiteral("Не удалось обновить: файл не скачался (404)")},
        {"too slow", {200, {}, installer, 1500}, 300ms,
         QStringLiteral("Не удалось обновить: сервер обновлений не прислал файл за ")},
        {"larger than the bound", {200, {}, installer, 0}, 300s, QStringLiteral("Не удалось обновить: файл больше 1 МБ"),
         qint64(1) << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        two.on(kInstallerPath, c.answer);
        // Both limits are set in each round, since the options keep the values of the row before.
        o.downloadLimit = c.limit;
        o.downloadMaxBytes = c.maxBytes;
        Updater u(o);
        Screen screen;
        updateThroughTheDialog(u, screen);
        ASSERT_EQ(screen.toasts.size(), 1);
        // Compared by its beginning because the time limit message goes on after the words given
        // in its row.
        EXPECT_TRUE(screen.toasts[0].startsWith(c.message)) << screen.toasts[0].toStdString();
        EXPECT_EQ(screen.closed, 1);
        EXPECT_TRUE(launched.isEmpty());
        EXPECT_FALSE(h.bridge->stopped);
        EXPECT_EQ(folders(), QStringList());  // nothing left behind
    }
}

TEST_F(Handoff, AnInstallerThatCannotStartLeavesTheAppRunning) {
    two.on(kInstallerPath, {200, {}, installer, 0});
    // The launcher's own reason is technical; the message bar below shows a general sentence
    // without it.
    launchError = QStringLiteral("CreateProcessW failed, code=5");
    Updater u(o);
    Screen screen;
    updateThroughTheDialog(u, screen);
    EXPECT_EQ(screen.toasts, QStringList{QStringLiteral("Не удалось обновить: установщик не запустился")});
    EXPECT_EQ(screen.closed, 1);
    EXPECT_FALSE(exitCode.has_value());
    // The stop comes before the start, so by the time the start fails the connection is already
    // down, although the app itself goes on.
    EXPECT_TRUE(h.bridge->stopped);  // shutdown had run
}

TEST_F(Handoff, WhereNoWindowsInstallerCanRunItSaysSoBeforeStoppingAnything) {
    two.on(kInstallerPath, {200, {}, installer, 0});
    // Replaces the recording launcher of SetUp, whose unavailable says that the installer can run,
    // with the platform's own answer.
    o.launcher = update::InstallerLauncher::system();
#ifdef _WIN32
    GTEST_SKIP() << "Windows runs the installer";
#endif
    Updater u(o);
    Screen screen;
    updateThroughTheDialog(u, screen);
    EXPECT_EQ(screen.toasts,
              QStringList{QStringLiteral("Не удалось обновить: установщик для Windows на этой системе не запустить")});
    EXPECT_EQ(screen.closed, 1);
    // The server has a good installer ready, so zero requests shows that the launcher is asked
    // before the download begins.
    EXPECT_EQ(requestsFor(two, kInstallerPath), 0);
    EXPECT_FALSE(h.bridge->stopped);
    EXPECT_FALSE(exitCode.has_value());
}

}  // namespace
