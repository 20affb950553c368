// WinVless against the stand-ins: the per-user proxy through the reg program, core start-up
// failures with scripted cores, the output collector, and freeing the core ports.
#include "win_vless.h"

#include "base/app_error.h"
#include "base/kv.h"
#include "tests/support/standin_env.h"
#include "tests/support/win_vless_access.h"
#include "tests/support/privileged.h"

#include <memory>
#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using standin::hive::Value;
using test_support::ProxyValues;
using Access = WinVlessTestAccess;

namespace {

const QString kDist = QStringLiteral(TALVORA_DIST_DIR);
// The ProxyServer text that marks a proxy as the bridge's own. The tests treat any other server as
// belonging to the user or to another program.
const Value kOurServer = Value::sz("127.0.0.1:29809");

class WinVlessTest : public ::testing::Test {
protected:
    // An app folder whose core is `script` (a shell script), with the reg stand-in beside it.
    QString appWithCore(const QString& script) {
        // The same folder is returned on every call within a test. A second call truncates and
        // rewrites the core script, while the link to reg stays as the first call made it, because
        // QFile::link does not replace an existing name.
        const QString app = QDir(env_.path()).filePath(QStringLiteral("app"));
        QDir(app).mkpath(QStringLiteral("xray"));
        QDir(app).mkpath(QStringLiteral("standins"));
        QFile::link(kDist + QStringLiteral("/standins/reg"), app + QStringLiteral("/standins/reg"));
        QFile core(app + QStringLiteral("/xray/xray"));
        EXPECT_TRUE(core.open(QIODevice::WriteOnly));
        core.write(("#!/bin/sh\n" + script + "\n").toUtf8());
        // Closing flushes the script and also matters for running it: Linux refuses to execute a
        // file that is still open for writing.
        core.close();
        // The execute bit is what lets the core start; CoreThatCannotRunFailsAfterDisconnected
        // takes it away again to get a start failure.
        core.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return app;
    }

    // Both members outlive the bridges, which are locals of the test bodies, so a bridge can still
    // reach the listener and the environment while it is being destroyed.
    test_support::StandinEnv env_;
    test_support::StatusLog log_;
};

// ---- system proxy ----

TEST_F(WinVlessTest, ProxyIsSavedAndPutBack) {
    const ProxyValues none{};
    // The expected state when there is nothing to put back: ProxyEnable is 0 and ProxyServer is
    // deleted, but the bypass list written at connect is not removed.
    const ProxyValues bypassOnly{Value::dword(0), std::nullopt, Value::sz(WinVless::kBypassList.toStdString())};
    struct Case {
        const char* what;
        ProxyValues before;
        ProxyValues whileConnectedBySomeoneElse;  // applied while connected when set
        // Needed as a separate flag because an empty ProxyValues is itself a state that could be
        // written, so it cannot mean "nobody interfered".
        bool someoneElse;
        ProxyValues after;
    };
    // In the stale case the old-bypass text does not come back: connecting overwrites it with
    // kBypassList, and since our own leftover counts as no proxy, the restore only switches it off
    // and removes the server.
    const Case cases[] = {
        {"corporate proxy comes back whole", test_support::corporateProxy(), {}, false, test_support::corporateProxy()},
        {"no proxy: switched off, no server, our bypass list stays", none, {}, false, bypassOnly},
        {"a stale proxy of ours at connect counts as none",
         {Value::dword(1), kOurServer, Value::sz("old-bypass")},
         {},
         false,
         bypassOnly},
        {"a proxy set by someone else while connected is kept",
         test_support::corporateProxy(),
         {Value::dword(1), Value::sz("other.example:8080"), Value::sz("x")},
         true,
         {Value::dword(1), Value::sz("other.example:8080"), Value::sz("x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::writeProxy(c.before);
        // A new bridge for each case, without a store, so the only values it can restore are those
        // it read in its own setProxy.
        WinVless bridge(log_.listener(), {kDist});
        QCoro::waitFor(Access::setProxy(bridge));
        EXPECT_EQ(test_support::readProxy(),
                  (ProxyValues{Value::dword(1), kOurServer, Value::sz(WinVless::kBypassList.toStdString())}));
        // Written behind the bridge's back, so the restore can notice the change only by reading
        // the current values again before it writes.
        if (c.someoneElse) test_support::writeProxy(c.whileConnectedBySomeoneElse);
        QCoro::waitFor(Access::restoreProxy(bridge));
        EXPECT_EQ(test_support::readProxy(), c.after);
    }
}

TEST_F(WinVlessTest, RegGetReadsWhatRegPrints) {
    test_support::writeProxy(test_support::corporateProxy());
    WinVless bridge(log_.listener(), {kDist});
    // A DWORD comes back as the text reg prints, hexadecimal with a prefix, so 1 is read as "0x1"
    // and not as "1". Code that compares ProxyEnable has to expect this form.
    EXPECT_EQ(QCoro::waitFor(Access::regGet(bridge, QStringLiteral("ProxyEnable"))), QStringLiteral("0x1"));
    EXPECT_EQ(QCoro::waitFor(Access::regGet(bridge, QStringLiteral("ProxyServer"))),
              QStringLiteral("proxy.corp.example:3128"));
    // A value that does not exist is nullopt, which keeps it apart from a value that exists with
    // empty text.
    EXPECT_EQ(QCoro::waitFor(Access::regGet(bridge, QStringLiteral("Missing"))), std::nullopt);
    // Without a reg program every read is simply absent.
    WinVless noReg(log_.listener(), {env_.path()});
    EXPECT_EQ(QCoro::waitFor(Access::regGet(noReg, QStringLiteral("ProxyEnable"))), std::nullopt);
    // Reads and writes differ on purpose when reg cannot be started: a failed read looks like a
    // missing value, but a failed write throws, so a proxy change that did not happen is not
    // passed over in silence.
    EXPECT_TRUE(test_support::errorOf(Access::regSet(noReg, QStringLiteral("ProxyEnable"), QStringLiteral("REG_DWORD"),
                                                     QStringLiteral("1")))
                    .startsWith(QStringLiteral("Не удалось запустить reg")));
}

TEST_F(WinVlessTest, StartUpCleansOnlyOurStaleProxy) {
    // The bypass text "b" must survive. With no store attached the bridge knows no earlier values,
    // so it only sets ProxyEnable to 0 and deletes the server.
    test_support::writeProxy({Value::dword(1), kOurServer, Value::sz("b")});
    WinVless bridge(log_.listener(), {kDist});
    QCoro::waitFor(bridge.initializeVless());
    EXPECT_EQ(test_support::readProxy(), (ProxyValues{Value::dword(0), std::nullopt, Value::sz("b")}));

    test_support::writeProxy(test_support::corporateProxy());
    // The same bridge is initialised a second time, now over a foreign server address, which it
    // has to leave exactly as it is.
    QCoro::waitFor(bridge.initializeVless());
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    // Cleaning at start-up is silent: no connection was attempted, so the listener must not see a
    // DISCONNECTED.
    EXPECT_TRUE(log_.states.isEmpty());
}

// ---- the user's proxy kept in the app's store ----

class SavedProxyTest : public WinVlessTest {
protected:
    void SetUp() override {
        KVOptions options;
        // The platform store yields a null pointer and the only directory lies inside the test's
        // own environment, so the values these tests keep stay out of the user's real settings.
        options.platformStore = [] { return std::unique_ptr<QSettings>(); };
        options.directories = {QDir(env_.path()).filePath(QStringLiteral("store"))};
        store_ = QCoro::waitFor(KV::open([](const QString&) {}, options));
        // A fatal failure in SetUp makes googletest skip the test body, so the tests below may use
        // store_ without checking it.
        ASSERT_TRUE(store_);
    }
    // Reads the raw text past the bridge. nullopt means the key is gone, which is how the tests
    // tell "forgotten" from "kept but empty".
    std::optional<QString> storedText() const { return store_->getString(QString::fromLatin1(WinVless::kSavedProxyKey)); }

    // Owned here and lent to bridges as a plain pointer through useStore, so it has to outlive
    // them; the bridges are locals of the test bodies and go first.
    std::unique_ptr<KV> store_;
};

// What the registry holds after a successful setProxy. Its override_ part is also used alone, as
// the bypass list that remains once our proxy is merely switched off.
ProxyValues oursConnected() {
    return {Value::dword(1), kOurServer, Value::sz(WinVless::kBypassList.toStdString())};
}

// Connected, then the app ends without a stop (killed): the next start puts back what the user
// had, exactly as a disconnect would, and forgets it; a proxy that someone else set in between
// is left alone, and the kept values are forgotten all the same.
TEST_F(SavedProxyTest, NextStartPutsBackWhatACrashLeft) {
    const ProxyValues other{Value::dword(1), Value::sz("other.example:8080"), Value::sz("x")};
    struct Case {
        const char* what;
        ProxyValues before;
        // Optional, because one case writes a completely switched-off proxy: that has to differ
        // from writing nothing after the crash.
        std::optional<ProxyValues> afterCrash;  // written by someone else after the crash
        ProxyValues after;
    };
    // Only a proxy that was switched on is put back. With ProxyEnable 0 and a server before the
    // connect, the result is 0, no server and our bypass list, the same as with no proxy at all.
    // In the last two cases the server found at start-up is not ours, so the kept corporate values
    // are not written.
    const Case cases[] = {
        {"corporate proxy", test_support::corporateProxy(), std::nullopt, test_support::corporateProxy()},
        {"no proxy before", {}, std::nullopt, {Value::dword(0), std::nullopt, oursConnected().override_}},
        {"switched-off proxy before",
         {Value::dword(0), Value::sz("proxy.corp.example:3128"), Value::sz("y")},
         std::nullopt,
         {Value::dword(0), std::nullopt, oursConnected().override_}},
        {"someone else's proxy after the crash", test_support::corporateProxy(), other, other},
        {"no proxy at all after the crash", test_support::corporateProxy(), ProxyValues{Value::dword(0), {}, {}},
         ProxyValues{Value::dword(0), {}, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::writeProxy(c.before);
        {
            // The block ends this bridge without a stopVless, which is how the test plays a killed
            // app: our proxy stays in the registry and the kept text stays in the store.
            WinVless crashed(log_.listener(), {kDist});
            crashed.useStore(store_.get());
            QCoro::waitFor(Access::setProxy(crashed));
            ASSERT_EQ(test_support::readProxy(), oursConnected());
        }
        // Something is kept even when the user had no proxy, and it has to survive the destruction
        // of the bridge.
        ASSERT_TRUE(storedText());
        if (c.afterCrash) test_support::writeProxy(*c.afterCrash);

        // This bridge has never connected, so it holds no saved values in memory; whatever it puts
        // back must have come from the store.
        WinVless next(log_.listener(), {kDist});
        next.useStore(store_.get());
        QCoro::waitFor(next.initializeVless());
        EXPECT_EQ(test_support::readProxy(), c.after);
        // Forgotten in every case, also when nothing was put back; otherwise a later start could
        // bring back an outdated proxy.
        EXPECT_EQ(storedText(), std::nullopt);
    }
    EXPECT_TRUE(log_.states.isEmpty());
}

// While connected the store holds the values exactly as the registry tool printed them; a
// disconnect forgets them.
TEST_F(SavedProxyTest, KeptExactlyAsReadWhileConnected) {
    test_support::writeProxy(
        {Value::dword(1), Value::sz("proxy.corp.example:3128"), Value::sz("*.corp.example;<local>")});
    WinVless bridge(log_.listener(), {kDist});
    bridge.useStore(store_.get());
    QCoro::waitFor(Access::setProxy(bridge));
    // The kept copy holds text and not typed values: the DWORD 1 is stored as "0x1", so nothing is
    // lost or reformatted between reading it and writing it back.
    EXPECT_EQ(Access::storedProxy(bridge),
              (SavedProxy{QStringLiteral("0x1"), QStringLiteral("proxy.corp.example:3128"),
                          QStringLiteral("*.corp.example;<local>")}));
    // No core was ever started here, as only the proxy step ran. The stop still has to restore the
    // proxy and clear the store.
    QCoro::waitFor(bridge.stopVless());
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_EQ(storedText(), std::nullopt);
}

// A stale proxy of ours found at connect: what an earlier run kept is the user's proxy, and comes
// back at the disconnect.
TEST_F(SavedProxyTest, StaleProxyAtConnectUsesTheKeptValues) {
    // The registry already shows our own address, so saving what is read at this connect would
    // replace the user's proxy with ours. The values kept earlier have to win.
    test_support::writeProxy(oursConnected());
    const SavedProxy kept{QStringLiteral("0x1"), QStringLiteral("proxy.corp.example:3128"),
                          QStringLiteral("*.corp.example;<local>")};
    // Written with the bridge's own text format, as if an earlier run had left it.
    QCoro::waitFor(store_->setString(QString::fromLatin1(WinVless::kSavedProxyKey), Access::savedProxyText(kept)));
    WinVless bridge(log_.listener(), {kDist});
    bridge.useStore(store_.get());
    QCoro::waitFor(Access::setProxy(bridge));
    QCoro::waitFor(Access::restoreProxy(bridge));
    // Without the kept values this same start would end switched off with no server, as the stale
    // case of ProxyIsSavedAndPutBack shows.
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_EQ(storedText(), std::nullopt);
}

// Kept values that cannot be read (a damaged or hand-edited store) count as none: the start-up
// switches our proxy off as it would without them, and drops the text.
TEST_F(SavedProxyTest, UnreadableKeptValuesCountAsNone) {
    // Four ways to be unusable: not JSON, JSON that is not an object, a number where text is
    // expected, and a well-formed object that names our own server. Accepting the last one would
    // restore a proxy that points at a core that is no longer running.
    for (const char* text : {"not json", "[]", R"({"ProxyServer":3128})", R"({"ProxyServer":"127.0.0.1:29809"})"}) {
        SCOPED_TRACE(text);
        test_support::writeProxy(oursConnected());
        QCoro::waitFor(store_->setString(QString::fromLatin1(WinVless::kSavedProxyKey), QString::fromUtf8(text)));
        WinVless bridge(log_.listener(), {kDist});
        bridge.useStore(store_.get());
        QCoro::waitFor(bridge.initializeVless());
        EXPECT_EQ(test_support::readProxy(), (ProxyValues{Value::dword(0), std::nullopt, oursConnected().override_}));
        // The bad text is removed too, so it is not met again at the next start.
        EXPECT_EQ(storedText(), std::nullopt);
    }
}

TEST(SavedProxyText, ReadsWhatItWrites) {
    // The third case carries quotes, a backslash and non-ASCII letters, which need correct
    // escaping. The last has no values at all and must come back as an empty SavedProxy, not as
    // nullopt, since "the user had nothing" is a valid thing to keep.
    const SavedProxy cases[] = {
        {QStringLiteral("0x1"), QStringLiteral("proxy.corp.example:3128"), QStringLiteral("<local>")},
        {QStringLiteral("0x0"), std::nullopt, std::nullopt},
        {std::nullopt, std::nullopt, QStringLiteral("\u00e9 \" \\ ; \u043f\u0440\u043e\u043a\u0441\u0438")},
        {},
    };
    for (const SavedProxy& c : cases) EXPECT_EQ(Access::readSavedProxy(Access::savedProxyText(c)), c);
    // Unknown keys are ignored and missing keys read as absent, so text with more or fewer fields
    // remains readable.
    EXPECT_EQ(Access::readSavedProxy(QStringLiteral(R"({"ProxyEnable":"0x1","Other":1})")),
              (SavedProxy{QStringLiteral("0x1"), std::nullopt, std::nullopt}));
    // An explicit null is rejected, although leaving the key out is allowed. The 5000 opening
    // brackets check that deeply nested, unclosed input ends in a plain failure; the message shows
    // only the first 20 characters of each text.
    for (const QString& bad : {QString(), QStringLiteral("null"), QStringLiteral(R"({"ProxyEnable":null})"),
                               QString(QStringLiteral("[")).repeated(5000)})
        EXPECT_EQ(Access::readSavedProxy(bad), std::nullopt) << bad.left(20).toStdString();
}

// The values saved at a connect are not written back over a proxy the user has since removed.
TEST_F(WinVlessTest, SavedProxyIsNotResurrectedAfterTheUserRemovedIt) {
    test_support::writeProxy(test_support::corporateProxy());
    WinVless bridge(log_.listener(), {kDist});
    QCoro::waitFor(Access::setProxy(bridge));
    // The first stop restores the saved values and must also drop them from memory; the second
    // stop below depends on that.
    QCoro::waitFor(bridge.stopVless());
    ASSERT_EQ(test_support::readProxy(), test_support::corporateProxy());

    // Still has the corporate bypass text but no server, so a bridge that wrote its old values
    // again would show up as ProxyServer and ProxyEnable changing.
    const ProxyValues removed{Value::dword(0), std::nullopt, Value::sz("*.corp.example;<local>")};
    test_support::writeProxy(removed);
    QCoro::waitFor(bridge.stopVless());
    EXPECT_EQ(test_support::readProxy(), removed);
}

TEST_F(WinVlessTest, StopWithoutCoreRestoresAndReportsOnce) {
    // The bypass value is absent from the start and has to stay absent: switching our proxy off
    // does not create a list.
    test_support::writeProxy({Value::dword(1), kOurServer, std::nullopt});
    WinVless bridge(log_.listener(), {kDist});
    // The bridge never started anything, yet a stop still reports DISCONNECTED, exactly once, and
    // cleans up a leftover proxy of ours.
    QCoro::waitFor(bridge.stopVless());
    EXPECT_EQ(log_.states, QStringList{QStringLiteral("DISCONNECTED")});
    EXPECT_EQ(test_support::readProxy(), (ProxyValues{Value::dword(0), std::nullopt, std::nullopt}));
}

// ---- core process ----

TEST_F(WinVlessTest, CoreThatExitsAtOnceFailsTheStartAndLeavesTheProxy) {
    test_support::writeProxy(test_support::corporateProxy());
    WinVless bridge(
        log_.listener(),
        {appWithCore(QStringLiteral("echo 'Xray 1.8.24 started' \n"
                                    "echo 'Failed to start: main: failed to load config files: [config.json]' >&2\n"
                                    "exit 23"))});
    // Of the two lines the core prints, the error quotes the failure from stderr and not the
    // harmless "started" line before it.
    EXPECT_EQ(test_support::errorOf(bridge.startVless(QStringLiteral("{}"))),
              QStringLiteral("xray не запустился: Failed to start: main: failed to load config files: [config.json]"));
    // The exit watcher runs beside the start and may finish after it. Without this wait the list
    // of states could be compared before its last entry arrives.
    QCoro::waitFor(Access::backgroundSettled(bridge));
    // Once from the exit watcher, once from the failed start.
    EXPECT_EQ(log_.states, (QStringList{QStringLiteral("CONNECTING"), QStringLiteral("DISCONNECTED"),
                                        QStringLiteral("DISCONNECTED")}));
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_EQ(QCoro::waitFor(bridge.getProviderDebugSnapshot()), QStringLiteral("DISCONNECTED"));

    // The configuration was written where the core was told to read it, owner-only.
    const QString config = QDir(env_.appData()).filePath(QStringLiteral("TalvoraVPN/config.json"));
    // Checked against the path the bridge itself reports, so the file examined below is the one
    // the core is started with.
    EXPECT_EQ(Access::configPath(bridge), config);
    QFile f(config);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("{}"));
    EXPECT_EQ(f.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
}
// Without APPDATA (off Windows) the configuration goes to a folder of the user's own, never to the
// shared temporary folder: what another user put there first - a folder of theirs, or a link to one
// of the victim's folders - changes nothing, and connecting still works.
TEST_F(WinVlessTest, SquattedTemporaryFolderChangesNothing) {
    // Only root can give a folder to another user, so the check comes before anything is changed.
    if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("making a folder of another user needs root");
    // Puts the two variables back on every way out, including the early return of a failed ASSERT.
    // A null QByteArray means the variable was not set, so it is unset again and not left as an
    // empty string.
    struct Restore {
        QByteArray runtime = qgetenv("XDG_RUNTIME_DIR"), tmp = qgetenv("TMPDIR");
        ~Restore() {
            runtime.isNull() ? qunsetenv("XDG_RUNTIME_DIR") : qputenv("XDG_RUNTIME_DIR", runtime);
            tmp.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", tmp);
        }
    } restore;
    // One SOCKS inbound is enough here: the start below has to get all the way to CONNECTED with
    // it.
    const QString config =
        QStringLiteral(R"({"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":29808,"protocol":"socks"}],)"
                       R"("outbounds":[{"tag":"direct","protocol":"freedom"}]})");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to the victim's folder" : "a folder of another user");
        QTemporaryDir root;
        const QDir dir(root.path());
        dir.mkpath(QStringLiteral("shared-tmp"));
        dir.mkpath(QStringLiteral("runtime"));
        dir.mkpath(QStringLiteral("victim"));
        const QString squat = dir.filePath(QStringLiteral("shared-tmp/TalvoraVPN"));
        const QString victim = dir.filePath(QStringLiteral("victim"));
        if (link) {
            // If the bridge followed this link, its config.json would appear in the victim folder,
            // which is checked to be empty after the stop.
            ASSERT_TRUE(QFile::link(victim, squat));
        } else {
            ASSERT_TRUE(QDir().mkpath(squat));
            // Known content in the file the bridge would overwrite if it used the shared folder;
            // it is compared again at the end of the pass.
            QFile planted(squat + QStringLiteral("/config.json"));
            ASSERT_TRUE(planted.open(QIODevice::WriteOnly));
            planted.write("planted");
            planted.close();
            ASSERT_EQ(::chown(QFile::encodeName(squat).constData(), 65534, 65534), 0);
            // Open to everyone, so a write into the folder would succeed. The test therefore shows
            // that the bridge does not choose this place, not that it is kept out by permissions.
            ASSERT_EQ(::chmod(QFile::encodeName(squat).constData(), 0777), 0);
        }
        // While APPDATA is set the configuration goes there, and neither of the two folders below
        // would come into play.
        qunsetenv("APPDATA");  // the fixture puts it back
        qputenv("TMPDIR", dir.filePath(QStringLiteral("shared-tmp")).toUtf8());
        qputenv("XDG_RUNTIME_DIR", dir.filePath(QStringLiteral("runtime")).toUtf8());
        // The log belongs to the fixture and is shared by both passes; without clearing it the
        // second would also see the states of the first.
        log_.states.clear();

        WinVless bridge(log_.listener(), {kDist});
        QCoro::waitFor(bridge.startVless(config));
        EXPECT_EQ(log_.states, (QStringList{QStringLiteral("CONNECTING"), QStringLiteral("CONNECTED")}));
        const QString written = dir.filePath(QStringLiteral("runtime/TalvoraVPN/config.json"));
        EXPECT_EQ(Access::configPath(bridge), written);
        QFile f(written);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), config.toUtf8());
        // The owner's read and write bits are masked out, in both the Owner and the User form that
        // Qt reports, and nothing may remain: no execute bit and no access for group or others.
        EXPECT_EQ(QFileInfo(written).permissions() & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                       QFileDevice::ReadUser | QFileDevice::WriteUser),
                  QFileDevice::Permissions());
        // Stopping first means the checks below cover everything the bridge did, from start to
        // stop.
        QCoro::waitFor(bridge.stopVless());
        // Nothing of the victim's changed, nothing was written into the squatted folder.
        EXPECT_TRUE(QDir(victim).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
        if (!link) {
            QFile planted(squat + QStringLiteral("/config.json"));
            ASSERT_TRUE(planted.open(QIODevice::ReadOnly));
            EXPECT_EQ(planted.readAll(), QByteArray("planted"));
            EXPECT_EQ(QFileInfo(squat).ownerId(), 65534u);
        }
    }
}

// In the user's own place, a link or a folder of another user is refused, never followed or used.
TEST_F(WinVlessTest, TheConfigurationFolderIsNeverFollowedOrSomeoneElses) {
    if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("making a folder of another user needs root");
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "another user's folder");
        const QDir appData(env_.appData());
        const QString folder = appData.filePath(QStringLiteral("TalvoraVPN"));
        const QString victim = QDir(env_.path()).filePath(QStringLiteral("victim"));
        // Both passes use the same path. The first call clears a real folder left by the previous
        // pass; the second removes a plain file or a link of that name. Without them mkpath or
        // link would meet the old entry.
        QDir(folder).removeRecursively();
        QFile::remove(folder);
        QDir().mkpath(victim);
        if (link) {
            ASSERT_TRUE(QFile::link(victim, folder));
        } else {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), 65534, 65534), 0);
        }
        // The temporary bridge lives until the end of the full expression, so it is still there
        // while errorOf runs the task to its end.
        const QString error = test_support::errorOf(
            WinVless(log_.listener(), {appWithCore(QStringLiteral("exit 0"))}).startVless(QStringLiteral("{}")));
        // The two refusals come from different checks, hence two messages: a link already fails
        // when the folder is opened, while a real folder opens and is then turned down because of
        // its owner.
        EXPECT_TRUE(error.startsWith(link ? QStringLiteral("Cannot open directory: ")
                                          : QStringLiteral("The configuration folder belongs to another user: ")))
            << error.toStdString();
        EXPECT_TRUE(QDir(victim).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
        // QFile::exists follows links, so in the link pass this also looks inside the victim
        // folder.
        EXPECT_FALSE(QFile::exists(folder + QStringLiteral("/config.json")));
    }
}


TEST_F(WinVlessTest, OutputCollectorKeepsLast30LinesWithoutCarriageReturns) {
    WinVless bridge(
        log_.listener(),
        {appWithCore(QStringLiteral("i=1; while [ $i -le 35 ]; do printf 'line %d\\r\\n' $i; i=$((i+1)); done\n"
                                    "printf '\\r\\n   \\r\\n  last words  \\r\\n' >&2\n"
                                    "exit 1"))});
    EXPECT_TRUE(test_support::errorOf(bridge.startVless(QStringLiteral("{}")))
                    .startsWith(QStringLiteral("xray не запустился")));
    // The process can end before its output has been read completely, so wait for the collectors
    // before looking at the tail.
    QCoro::waitFor(Access::backgroundSettled(bridge));
    const QStringList lines = bridge.logTail().split(u'\n');
    ASSERT_EQ(lines.size(), 30);
    EXPECT_EQ(lines.first(), QStringLiteral("line 7"));
    EXPECT_EQ(lines.at(28), QStringLiteral("line 35"));
    EXPECT_EQ(lines.last(), QStringLiteral("last words"));
    EXPECT_FALSE(bridge.logTail().contains(u'\r'));
}

// A core that never opens its port: the bridge holds it from the moment it runs, and a stop in
// the middle of the start ends it; the start then fails.
TEST_F(WinVlessTest, StopDuringStartUp) {
    test_support::writeProxy(test_support::corporateProxy());
    // exec replaces the shell with sleep, so ending the core ends sleep itself. A child left
    // behind would keep the output pipes open for up to a minute.
    WinVless bridge(log_.listener(), {appWithCore(QStringLiteral("echo waiting; exec sleep 60"))});
    // A QCoro task starts running when it is created, up to its first suspension, and goes on
    // whenever the event loop turns. It is kept here unfinished so that a stop can be called in
    // the middle.
    QCoro::Task<void> start = bridge.startVless(QStringLiteral("{}"));
    QString snapshot;
    // Waits at most 200 times 25 ms, about five seconds. Each sleep runs the event loop, and that
    // is what moves the pending start forward.
    for (int i = 0; i < 200 && snapshot != QStringLiteral("CONNECTED"); ++i) {
        QCoro::waitFor(QCoro::sleepFor(25ms));
        snapshot = QCoro::waitFor(bridge.getProviderDebugSnapshot());
    }
    EXPECT_EQ(snapshot, QStringLiteral("CONNECTED")) << "held before the core is ready";
    QCoro::waitFor(bridge.stopVless());
    // The task can only be moved, not copied. Its error quotes the single line the core printed,
    // although the core was ended by the stop and did not fail by itself.
    EXPECT_EQ(test_support::errorOf(std::move(start)), QStringLiteral("xray не запустился: waiting"));
    // CONNECTED is missing here although the snapshot said so: the snapshot tells whether a core
    // is held, while the status is sent only after a completed start.
    EXPECT_EQ(log_.states, (QStringList{QStringLiteral("CONNECTING"), QStringLiteral("DISCONNECTED"),
                                        QStringLiteral("DISCONNECTED")}));
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_EQ(QCoro::waitFor(bridge.getProviderDebugSnapshot()), QStringLiteral("DISCONNECTED"));
}

// A core that is ready and settled but dies while the proxy is being pointed at it (the reg
// wrapper ends it as soon as our server address is written): no "CONNECTED", the start fails,
// and the user's proxy is back.
TEST_F(WinVlessTest, CoreDyingWhileTheProxyIsSetFailsTheStart) {
    test_support::writeProxy(test_support::corporateProxy());
    const QString pidFile = QDir(env_.path()).filePath(QStringLiteral("core.pid"));
    // The shell writes its own process id and then becomes the real core through exec, which keeps
    // the id, so the file names exactly the process that has to be killed. Passing both paths in
    // one arg call keeps a percent sign in the first from being taken as a placeholder.
    const QString app = appWithCore(QStringLiteral("echo $$ > '%1'\nexec '%2/xray/xray' \"$@\"").arg(pidFile, kDist));
    QFile::remove(app + QStringLiteral("/standins/reg"));
    QFile reg(app + QStringLiteral("/standins/reg"));
    ASSERT_TRUE(reg.open(QIODevice::WriteOnly));
    // reg is called as "add", key, "/v", name, so the fourth argument is the value name. The core
    // is killed just before the server address is passed on. When the user's own server is written
    // back later the kill runs again, but a kill that fails does not stop the script, and the
    // write still goes through.
    reg.write(QStringLiteral("#!/bin/sh\n"
                             "if [ \"$1\" = add ] && [ \"$4\" = ProxyServer ]; then kill -9 \"$(cat '%1')\"; fi\n"
                             // give the bridge's event loop a moment to see the exit before the last writes
                             "if [ \"$1\" = add ] && [ \"$4\" = ProxyOverride ]; then sleep 0.3; fi\n"
                             "exec '%2/standins/reg' \"$@\"\n")
                  .arg(pidFile, kDist)
                  .toUtf8());
    reg.close();
    reg.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    WinVless bridge(log_.listener(), {app});
    const QString error = test_support::errorOf(bridge.startVless(
        QStringLiteral(R"({"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":29808,"protocol":"socks"}],)"
                       R"("outbounds":[{"tag":"direct","protocol":"freedom"}]})")));
    EXPECT_TRUE(error.startsWith(QStringLiteral("xray не запустился"))) << error.toStdString();
    // The core's exit and the failed start each end in their own time; both have to be finished
    // before the states are compared.
    QCoro::waitFor(Access::backgroundSettled(bridge));
    EXPECT_EQ(log_.states, (QStringList{QStringLiteral("CONNECTING"), QStringLiteral("DISCONNECTED"),
                                        QStringLiteral("DISCONNECTED")}));
    EXPECT_EQ(test_support::readProxy(), test_support::corporateProxy());
    EXPECT_EQ(QCoro::waitFor(bridge.getProviderDebugSnapshot()), QStringLiteral("DISCONNECTED"));
}

TEST_F(WinVlessTest, MissingCoreFailsWithoutStatus) {
    // The environment folder has no xray folder in it. The search fails before CONNECTING is sent,
    // so the listener hears nothing at all.
    WinVless bridge(log_.listener(), {env_.path()});
    EXPECT_EQ(Access::findXray(bridge), std::nullopt);
    EXPECT_EQ(test_support::errorOf(bridge.startVless(QStringLiteral("{}"))),
              QStringLiteral("Не найден xray.exe (положите папку xray рядом с программой)"));
    EXPECT_TRUE(log_.states.isEmpty());
}

TEST_F(WinVlessTest, UnwritableConfigurationFailsWithoutStatus) {
    const QString app = appWithCore(QStringLiteral("exit 0"));
    // An ordinary file where a folder is expected: no folder can be made beneath it, not even by
    // root, so the failure does not depend on who runs the test.
    const QString blocker = QDir(env_.path()).filePath(QStringLiteral("not-a-folder"));
    QFile f(blocker);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    qputenv("APPDATA", blocker.toUtf8());  // the fixture puts APPDATA back
    EXPECT_FALSE(test_support::errorOf(WinVless(log_.listener(), {app}).startVless(QStringLiteral("{}"))).isEmpty());
    // The configuration is written before the first status, so a failure there leaves the listener
    // without a CONNECTING that nothing would follow up.
    EXPECT_TRUE(log_.states.isEmpty());
}

TEST_F(WinVlessTest, CoreThatCannotRunFailsAfterDisconnected) {
    const QString app = appWithCore(QStringLiteral("exit 0"));
    // The file is still found, so the error is about starting the core and not about a missing
    // one.
    QFile::setPermissions(app + QStringLiteral("/xray/xray"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString error = test_support::errorOf(WinVless(log_.listener(), {app}).startVless(QStringLiteral("{}")));
    EXPECT_TRUE(error.startsWith(QStringLiteral("Не удалось запустить xray: "))) << error.toStdString();
    EXPECT_GT(error.size(), QStringLiteral("Не удалось запустить xray: ").size()) << "the system's reason follows";
    // A single DISCONNECTED, unlike the tests in which the core did run: with no process there is
    // no exit to watch, and only the failed start reports.
    EXPECT_EQ(log_.states, (QStringList{QStringLiteral("CONNECTING"), QStringLiteral("DISCONNECTED")}));
}

TEST_F(WinVlessTest, IdleAnswers) {
    WinVless bridge(log_.listener(), {kDist});
    EXPECT_EQ(Access::findXray(bridge), QDir(kDist).filePath(QStringLiteral("xray/xray")));
    // -1 is the answer for "no measurement", here because no core is running.
    EXPECT_EQ(QCoro::waitFor(bridge.getConnectedServerDelay()), -1);
    EXPECT_EQ(QCoro::waitFor(bridge.getCoreVersion()), QStringLiteral("xray (Windows)"));
    EXPECT_EQ(QCoro::waitFor(bridge.getProviderDebugSnapshot()), QStringLiteral("DISCONNECTED"));
    EXPECT_TRUE(QCoro::waitFor(bridge.requestPermission()));
}

TEST_F(WinVlessTest, ThrowingListenerIsIgnored) {
    // With no proxy to deal with, the status report is the only thing in this stop that could
    // fail.
    test_support::writeProxy({});
    WinVless bridge([](const WinStatus&) { throw std::runtime_error("listener failed"); }, {kDist});
    // errorOf gives an empty string when the task ends without an error, so the listener's
    // exception must have been caught inside the bridge.
    EXPECT_EQ(test_support::errorOf(bridge.stopVless()), QString());
}

// The delay through a running core: an answer counts whatever its status (a redirect included),
// an answer cut off in its body does not.
TEST_F(WinVlessTest, DelayCountsAnyStatusButNotACutAnswer) {
    // The handlers below hold a reference to this variable, so assigning to it changes what the
    // next request gets without restarting the server.
    QByteArray answer;
    QTcpServer web;  // answers every request with `answer`, then closes
    // Port 0 lets the system choose a free port; the check address below is built from the port it
    // picked.
    ASSERT_TRUE(web.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&web, &QTcpServer::newConnection, &web, [&] {
        while (QTcpSocket* s = web.nextPendingConnection()) {
            // The request may arrive in pieces: judge it once its head is complete.
            auto request = std::make_shared<QByteArray>();
            // The shared buffer lives as long as this handler, and the handler goes with its
            // socket, so every connection collects its own request.
            QObject::connect(s, &QTcpSocket::readyRead, s, [&answer, s, request] {
                request->append(s->readAll());
                if (!request->contains("\r\n\r\n")) return;
                // Anything but the check itself (a followed redirect) gets a broken answer.
                s->write(request->contains("/generate_204 ")
                             ? answer
                             : QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\ncut"));
                // Qt sends what is still buffered before it closes. For an answer that announces
                // 100 bytes and delivers fewer, this close is what cuts the body off.
                s->disconnectFromHost();
            });
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    qputenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL",
            QStringLiteral("http://127.0.0.1:%1/generate_204").arg(web.serverPort()).toUtf8());
    test_support::writeProxy({});
    WinVless bridge(log_.listener(), {kDist});
    // The HTTP inbound is on 29809, the port that the system proxy points to. A failed start stops
    // the test here and shows the core's output.
    ASSERT_EQ(test_support::errorOf(bridge.startVless(
                  QStringLiteral(R"({"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":29808,"protocol":"socks"},)"
                                 R"({"tag":"http","listen":"127.0.0.1","port":29809,"protocol":"http"}],)"
                                 R"("outbounds":[{"tag":"direct","protocol":"freedom"}]})"))),
              QString())
        << bridge.logTail().toStdString();

    // The redirect case can tell whether the redirect was followed: /elsewhere is not the checked
    // path, so the server would answer it with a cut body, and the result would be -1 and not a
    // delay.
    const struct {
        const char* what;
        QByteArray answer;
        bool measured;
    } cases[] = {
        {"no content", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", true},
        {"an error status is not examined",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope", true},
        {"a redirect is an answer, not followed",
         "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before the measurement starts, because the server reads it when the request comes
        // in.
        answer = c.answer;
        const int delay = QCoro::waitFor(bridge.getConnectedServerDelay());
        if (c.measured)
            EXPECT_GE(delay, 1);
        else
            EXPECT_EQ(delay, -1);
    }
    QCoro::waitFor(bridge.stopVless());
    qunsetenv("TALVORA_SETTING_CONNECTIVITY_CHECK_URL");
}

// ---- freeing the core ports ----

TEST_F(WinVlessTest, FreePortsEndsStaleXrayAndSparesOthers) {
    // A stale core on the SOCKS port (the stand-in core runs under the name "xray")...
    QFile cfg(QDir(env_.path()).filePath(QStringLiteral("stale.json")));
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly));
    // Only the SOCKS port is used, which leaves the HTTP port free for the listener of another
    // program further down.
    cfg.write(R"({"inbounds":[{"tag":"socks","listen":"127.0.0.1","port":29808,"protocol":"socks"}],)"
              R"("outbounds":[{"tag":"direct","protocol":"freedom"}]})");
    cfg.close();
    QProcess stale;
    stale.start(kDist + QStringLiteral("/xray/xray"), {QStringLiteral("run"), QStringLiteral("-c"), cfg.fileName()});
    ASSERT_TRUE(stale.waitForStarted());
    bool listening = false;
    // A started process is not yet a listening one, so the port is probed up to 100 times with a
    // new socket each time. Going on too early would let freePorts find an empty port and prove
    // nothing.
    for (int i = 0; i < 100 && !listening; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, WinVless::kSocksPort);
        listening = probe.waitForConnected(100);
        if (!listening) QCoro::waitFor(QCoro::sleepFor(50ms));
    }
    ASSERT_TRUE(listening) << stale.readAll().toStdString();
    // ...and a program of another name (this test) on the HTTP port.
    QTcpServer other;
    // The owner of this port is the test process itself: if freePorts ended owners without looking
    // at their name, the whole test run would die here.
    ASSERT_TRUE(other.listen(QHostAddress::LocalHost, WinVless::kHttpPort));

    WinVless bridge(log_.listener(), {kDist});
    QCoro::waitFor(Access::freePorts(bridge));

    // waitForFinished returns false for a process that has already ended, so the state is asked
    // first.
    EXPECT_TRUE(stale.state() == QProcess::NotRunning || stale.waitForFinished(5000));
    // CrashExit means that a signal ended the core, so it did not happen to leave by itself.
    EXPECT_EQ(stale.exitStatus(), QProcess::CrashExit);
    EXPECT_TRUE(other.isListening());
    QTcpSocket stillThere;
    // isListening only tells what this process believes about its socket; a real connection shows
    // that the port still takes clients.
    stillThere.connectToHost(QHostAddress::LocalHost, WinVless::kHttpPort);
    EXPECT_TRUE(stillThere.waitForConnected(2000));
}

}  // namespace
