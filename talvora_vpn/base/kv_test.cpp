#include "base/kv.h"

#include "base/app_error.h"
#include "tests/support/small_stack.h"
#include "tests/support/wait.h"
#include "tests/support/privileged.h"

#include <QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/resource.h>

#include <csignal>

namespace {

// A platform store that is present but broken: its file is not JSON.
std::unique_ptr<QSettings> brokenPrefs(const QString& dir) {
    static int n = 0;  // a new file each time: QSettings caches parsed files by path
    QFile f(dir + QStringLiteral("/broken%1.json").arg(++n));
    f.open(QIODevice::WriteOnly);
    f.write("{not json");
    f.close();
    return std::make_unique<QSettings>(f.fileName(), KV::jsonSettingsFormat());
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Makes every write of this process beyond `bytes` fail (EFBIG) while it lives; the signal such a
// write would raise is ignored meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

struct FileStore {
    QTemporaryDir tmp;
    QString dir = tmp.path() + QStringLiteral("/files");
    QString file = dir + QStringLiteral("/talvora_store.json");
    QStringList log;

    std::unique_ptr<KV> open() {
        KVOptions o;
        o.platformStore = [this] { return brokenPrefs(tmp.path()); };
        o.directories = {dir};
        return QCoro::waitFor(KV::open([this](const QString& l) { log << l; }, o));
    }
};

TEST(KvFile, ValuesOfAnotherJsonTypeReadAsAbsent) {
    FileStore s;
    writeFile(s.file, R"({"bypassRu":"false","updatedAt":"17","src":5,"autoUpdate":false,"n":1.5})");
    auto kv = s.open();
    ASSERT_TRUE(kv && kv->usesFile());
    EXPECT_EQ(kv->getBool(QStringLiteral("bypassRu")), std::nullopt);
    EXPECT_EQ(kv->getInt(QStringLiteral("updatedAt")), std::nullopt);
    EXPECT_EQ(kv->getString(QStringLiteral("src")), std::nullopt);
    EXPECT_EQ(kv->getInt(QStringLiteral("n")), std::nullopt);
    EXPECT_EQ(kv->getBool(QStringLiteral("autoUpdate")), false);
    EXPECT_EQ(kv->getString(QStringLiteral("missing")), std::nullopt);
}

TEST(KvFile, UnreadableContentIsEmptyAndReplacedByFirstWrite) {
    for (const QByteArray& content :
         {QByteArray("not json at all"), QByteArray("[1,2,3]"), QByteArray("\xff\xfe"), QByteArray("")}) {
        FileStore s;
        writeFile(s.file, content);
        auto kv = s.open();
        ASSERT_TRUE(kv);
        EXPECT_EQ(kv->getString(QStringLiteral("src")), std::nullopt);
        QCoro::waitFor(kv->setString(QStringLiteral("src"), QStringLiteral("x")));
        EXPECT_EQ(readFile(s.file), QByteArray(R"({"src":"x"})")) << content.toStdString();
    }
}

TEST(KvFile, CompactUtf8InFirstStoredOrderAndRemovalRewrites) {
    FileStore s;
    writeFile(s.file, R"({"b":true, "a":"старое"})");
    auto kv = s.open();
    QCoro::waitFor(kv->setInt(QStringLiteral("updatedAt"), 1765800000123));
    QCoro::waitFor(kv->setString(QStringLiteral("a"), QStringLiteral("новое")));
    QCoro::waitFor(kv->setBool(QStringLiteral("b"), false));
    EXPECT_EQ(readFile(s.file), QStringLiteral(R"({"b":false,"a":"новое","updatedAt":1765800000123})").toUtf8());

    // Removing a key that is not stored still rewrites the file.
    writeFile(s.file, "garbage written by someone else");
    QCoro::waitFor(kv->remove(QStringLiteral("nope")));
    EXPECT_EQ(readFile(s.file), QStringLiteral(R"({"b":false,"a":"новое","updatedAt":1765800000123})").toUtf8());

    // The values survive a reopen with their types.
    auto again = s.open();
    EXPECT_EQ(again->getInt(QStringLiteral("updatedAt")), 1765800000123);
    EXPECT_EQ(again->getBool(QStringLiteral("b")), false);
}

TEST(KvFile, WriteReplacesTheFileAtomically) {
    FileStore s;
    auto kv = s.open();
    QCoro::waitFor(kv->setString(QStringLiteral("src"), QStringLiteral("a")));
    // No temporary file is left beside the store, and the store is never a partial write.
    const QStringList entries = QDir(s.dir).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(entries, QStringList{QStringLiteral("talvora_store.json")});
    // A write that cannot happen keeps the old content on disk, and memory keeps the value. The
    // failure is injected with a file size limit, which binds root too (a read-only folder does not).
    const QString longer(4096, QLatin1Char('b'));
    {
        FileSizeLimit limit(64);
        QCoro::waitFor(kv->setString(QStringLiteral("src"), longer));
    }
    EXPECT_EQ(kv->getString(QStringLiteral("src")), longer);
    EXPECT_EQ(readFile(s.file), QByteArray(R"({"src":"a"})"));
    EXPECT_EQ(QDir(s.dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("talvora_store.json")});
    // The next write that can happen carries the value to disk.
    QCoro::waitFor(kv->setBool(QStringLiteral("b"), true));
    EXPECT_EQ(readFile(s.file), (R"({"src":")" + longer + R"(","b":true})").toUtf8());
}

// A store file with a value nested far deeper than anything the app writes reads as unreadable
// (empty), and the next write replaces it; on a Windows-sized stack, since the write puts the
// whole map out again.
TEST(KvFile, DeeplyNestedContentIsUnreadableNotACrash) {
    runOnSmallStack([] {
        FileStore s;
        writeFile(s.file, R"({"src":"x","deep":)" + QByteArray(300000, '[') + QByteArray(300000, ']') + "}");
        auto kv = s.open();
        ASSERT_TRUE(kv && kv->usesFile());
        EXPECT_EQ(kv->getString(QStringLiteral("src")), std::nullopt);
        QCoro::waitFor(kv->setString(QStringLiteral("src"), QStringLiteral("y")));
        EXPECT_EQ(readFile(s.file), QByteArray(R"({"src":"y"})"));
    });
}

TEST(KvOpen, PlatformFailureLogsThenOneFileLine) {
    FileStore s;
    auto kv = s.open();
    ASSERT_TRUE(kv);
    ASSERT_EQ(s.log.size(), 2);
    EXPECT_TRUE(s.log[0].startsWith(QStringLiteral("настройки платформы не работают: ")));
    EXPECT_LE(s.log[0].size(), QStringLiteral("настройки платформы не работают: ").size() + 90);
    EXPECT_EQ(s.log[1], QStringLiteral("хранилище: файл ") + s.dir);
}

TEST(KvOpen, UnusableDirectoriesAreLoggedAndSkipped) {
    QTemporaryDir tmp;
    writeFile(tmp.path() + QStringLiteral("/blocker"), "a file, not a directory");
    const QString bad1 = tmp.path() + QStringLiteral("/blocker/one");
    const QString bad2 = tmp.path() + QStringLiteral("/blocker/two");
    QStringList log;
    KVOptions o;
    o.platformStore = [&] { return brokenPrefs(tmp.path()); };

    o.directories = {bad1, tmp.path() + QStringLiteral("/ok")};
    auto kv = QCoro::waitFor(KV::open([&](const QString& l) { log << l; }, o));
    ASSERT_TRUE(kv);
    ASSERT_EQ(log.size(), 3);
    EXPECT_TRUE(log[1].startsWith(QStringLiteral("файл ") + bad1 + QStringLiteral(": ")));
    EXPECT_EQ(log[2], QStringLiteral("хранилище: файл ") + tmp.path() + QStringLiteral("/ok"));

    log.clear();
    o.directories = {bad1, bad2};
    EXPECT_FALSE(QCoro::waitFor(KV::open([&](const QString& l) { log << l; }, o)));
    ASSERT_EQ(log.size(), 3);
    EXPECT_TRUE(log[2].startsWith(QStringLiteral("файл ") + bad2 + QStringLiteral(": ")));
}

// Without directories of the caller's, the fallback is the user's own data folder, owner-only.
TEST(KvOpen, TheFallbackIsTheUsersOwnFolderAndOwnerOnly) {
    QTemporaryDir tmp;
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", (tmp.path() + QStringLiteral("/data")).toUtf8());
    KVOptions o;
    o.platformStore = [&] { return brokenPrefs(tmp.path()); };
    QStringList log;
    auto kv = QCoro::waitFor(KV::open([&](const QString& l) { log << l; }, o));
    old.isNull() ? qunsetenv("XDG_DATA_HOME") : qputenv("XDG_DATA_HOME", old);
    ASSERT_TRUE(kv && kv->usesFile());
    const QString dir = tmp.path() + QStringLiteral("/data/Talvora");
    EXPECT_EQ(kv->filePath(), dir + QStringLiteral("/talvora_store.json"));
    QCoro::waitFor(kv->setString(QStringLiteral("cache"), QStringLiteral("vless://secret@h:1")));
    EXPECT_EQ(QFileInfo(dir).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
              QFileDevice::Permissions());
    EXPECT_EQ(QFileInfo(kv->filePath()).permissions() &
                  (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
              QFileDevice::Permissions());
}

// A file left at an earlier build's place is read and moved when the user's folder has none; a
// file already in the user's folder wins and the old one is left alone.
TEST(KvOpen, AFileAtTheOldPlaceIsReadAndMoved) {
    for (const bool newExists : {false, true}) {
        SCOPED_TRACE(newExists ? "the user's folder has a file" : "only the old place has one");
        QTemporaryDir tmp;
        const QString fresh = tmp.path() + QStringLiteral("/user/Talvora");
        const QString old1 = tmp.path() + QStringLiteral("/data/user/0/files");
        const QString old2 = tmp.path() + QStringLiteral("/data/data/files");
        writeFile(old2 + QStringLiteral("/talvora_store.json"), R"({"src":"https://sub.example/x","autoUpdate":false})");
        if (newExists) writeFile(fresh + QStringLiteral("/talvora_store.json"), R"({"src":"mine"})");
        KVOptions o;
        o.platformStore = [&] { return brokenPrefs(tmp.path()); };
        o.directories = {fresh};
        o.legacyDirectories = {old1, old2};
        QStringList log;
        auto kv = QCoro::waitFor(KV::open([&](const QString& l) { log << l; }, o));
        ASSERT_TRUE(kv && kv->usesFile());
        EXPECT_EQ(kv->filePath(), fresh + QStringLiteral("/talvora_store.json"));
        if (newExists) {
            EXPECT_EQ(kv->getString(QStringLiteral("src")), QStringLiteral("mine"));
            EXPECT_TRUE(QFile::exists(old2 + QStringLiteral("/talvora_store.json")));
        } else {
            EXPECT_EQ(kv->getString(QStringLiteral("src")), QStringLiteral("https://sub.example/x"));
            EXPECT_EQ(kv->getBool(QStringLiteral("autoUpdate")), false);
            EXPECT_FALSE(QFile::exists(old2 + QStringLiteral("/talvora_store.json")));
            EXPECT_EQ(readFile(kv->filePath()), QByteArray(R"({"src":"https://sub.example/x","autoUpdate":false})"));
            EXPECT_TRUE(log.contains(QStringLiteral("хранилище: файл перенесён из ") + old2));
        }
    }
}

// A fallback folder someone else made first (or a link in its place) is not used.
TEST(KvOpen, AFolderOfAnotherUserIsSkipped) {
    if (::geteuid() != 0) TALVORA_SKIP_UNPRIVILEGED("making a folder of another user needs root");
    QTemporaryDir tmp;
    const QString theirs = tmp.path() + QStringLiteral("/theirs");
    const QString link = tmp.path() + QStringLiteral("/link");
    const QString ok = tmp.path() + QStringLiteral("/ok");
    ASSERT_TRUE(QDir().mkpath(theirs));
    writeFile(theirs + QStringLiteral("/talvora_store.json"), R"({"savedProxy":"planted"})");
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
    ASSERT_TRUE(QFile::link(theirs, link));
    KVOptions o;
    o.platformStore = [&] { return brokenPrefs(tmp.path()); };
    o.directories = {theirs, link, ok};
    QStringList log;
    auto kv = QCoro::waitFor(KV::open([&](const QString& l) { log << l; }, o));
    ASSERT_TRUE(kv);
    EXPECT_EQ(kv->filePath(), ok + QStringLiteral("/talvora_store.json"));
    EXPECT_EQ(kv->getString(QStringLiteral("savedProxy")), std::nullopt);
    ASSERT_EQ(log.size(), 4);
    EXPECT_EQ(log[1], QStringLiteral("файл ") + theirs + QStringLiteral(": the folder belongs to another user: ") + theirs);
    EXPECT_EQ(log[2], QStringLiteral("файл ") + link + QStringLiteral(": not a folder: ") + link);
}

// The same JSON settings form, with a write that can be made to fail: a sync that does not reach
// the disk, as when the settings folder is briefly unwritable or another program holds the file.
bool failWrites = false;

bool readFlaky(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray bytes = device.readAll();
    if (!bytes.trimmed().isEmpty()) map = QJsonDocument::fromJson(bytes).object().toVariantMap();
    return true;
}

bool writeFlaky(QIODevice& device, const QSettings::SettingsMap& map) {
    if (failWrites) return false;
    return device.write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact)) >= 0;
}

TEST(KvPlatform, AFailedWriteDoesNotPoisonLaterWrites) {
    static const QSettings::Format flaky = QSettings::registerFormat(QStringLiteral("json"), readFlaky, writeFlaky);
    QTemporaryDir tmp;
    const QString path = tmp.path() + QStringLiteral("/prefs.json");
    KVOptions o;
    o.platformStore = [&] { return std::make_unique<QSettings>(path, flaky); };
    auto kv = QCoro::waitFor(KV::open([](const QString&) {}, o));
    ASSERT_TRUE(kv && !kv->usesFile());
    waitOrThrow(kv->setString(QStringLiteral("src"), QStringLiteral("old")));

    failWrites = true;
    EXPECT_THROW(waitOrThrow(kv->setString(QStringLiteral("cache"), QStringLiteral("new list"))), AppError);
    EXPECT_THROW(waitOrThrow(kv->remove(QStringLiteral("selRaw"))), AppError);
    failWrites = false;

    // Each later write reports its own outcome, and the file ends complete.
    EXPECT_NO_THROW(waitOrThrow(kv->setString(QStringLiteral("src"), QStringLiteral("new"))));
    EXPECT_NO_THROW(waitOrThrow(kv->setBool(QStringLiteral("autoUpdate"), false)));
    EXPECT_NO_THROW(waitOrThrow(kv->remove(QStringLiteral("selRaw"))));
    EXPECT_EQ(QJsonDocument::fromJson(readFile(path)).object(),
              (QJsonObject{{"src", "new"}, {"cache", "new list"}, {"autoUpdate", false}}));
    EXPECT_EQ(kv->getString(QStringLiteral("cache")), QStringLiteral("new list"));
}

// A platform store whose file nests a value deeper than the app ever writes does not work (the
// file store takes over); on a Windows-sized stack, since reading and writing it recurse.
TEST(KvPlatform, DeeplyNestedFileIsAFormatErrorNotACrash) {
    runOnSmallStack([] {
        QTemporaryDir tmp;
        const QString path = tmp.path() + QStringLiteral("/prefs.json");
        writeFile(path, R"({"src":"x","deep":)" + QByteArray(1000, '[') + QByteArray(1000, ']') + "}");
        QStringList log;
        KVOptions o;
        o.platformStore = [&] { return std::make_unique<QSettings>(path, KV::jsonSettingsFormat()); };
        o.directories = {tmp.path() + QStringLiteral("/files")};
        auto kv = QCoro::waitFor(KV::open([&](const QString& l) { log << l; }, o));
        ASSERT_TRUE(kv);
        EXPECT_TRUE(kv->usesFile());
        QCoro::waitFor(kv->setString(QStringLiteral("src"), QStringLiteral("y")));
    });
}

TEST(KvPlatform, KeepsTypesAcrossReopen) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + QStringLiteral("/prefs.json");
    QStringList log;
    KVOptions o;
    o.platformStore = [&] { return std::make_unique<QSettings>(path, KV::jsonSettingsFormat()); };
    {
        auto kv = QCoro::waitFor(KV::open([&](const QString& l) { log << l; }, o));
        ASSERT_TRUE(kv && !kv->usesFile());
        EXPECT_EQ(log, QStringList{QStringLiteral("хранилище: настройки платформы")});
        QCoro::waitFor(kv->setBool(QStringLiteral("bypassRu"), false));
        QCoro::waitFor(kv->setInt(QStringLiteral("updatedAt"), 1765800000123));
        QCoro::waitFor(kv->setString(QStringLiteral("src"), QStringLiteral("true")));
    }
    auto kv = QCoro::waitFor(KV::open([](const QString&) {}, o));
    EXPECT_EQ(kv->getBool(QStringLiteral("bypassRu")), false);
    EXPECT_EQ(kv->getInt(QStringLiteral("updatedAt")), 1765800000123);
    EXPECT_EQ(kv->getString(QStringLiteral("src")), QStringLiteral("true"));
    EXPECT_EQ(kv->getBool(QStringLiteral("src")), std::nullopt);
    QCoro::waitFor(kv->remove(QStringLiteral("src")));
    EXPECT_EQ(kv->getString(QStringLiteral("src")), std::nullopt);
}

}  // namespace
