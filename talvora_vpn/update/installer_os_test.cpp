// The installer's system pieces of this platform: its file version read from the version resource
// (peres off Windows, read strictly), and the private download file held from the check to the start.
#include "base/app_version.h"
#include "tests/support/signed_pe.h"
#include "update/os/file_version.h"
#include "update/os/installer_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Returns the file's full path. The QFile is closed when the function returns, so the bytes are on
// their way out of its buffer before the caller opens the path. Truncate lets a test write the
// same name again without old bytes left at the end.
std::string writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes, bool executable = false) {
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(bytes);
    if (executable) f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return f.fileName().toStdString();
}

// A file that cannot be opened reads as an empty array, which differs from the 200000-byte body
// below, so a broken use path fails the comparison instead of passing it.
QByteArray readAll(const std::string& path) {
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(FileVersion, TheBuildIsTheLastFieldOfTheProgramsFileVersion) {
    QTemporaryDir dir;
    test_support::TestSigners signers;
    ASSERT_TRUE(signers.ok()) << signers.log().toStdString();
    const QByteArray newer = test_support::standInInstaller(QStringLiteral("newer"));
    ASSERT_FALSE(newer.isEmpty());
    // The expected builds are counted from kBuild: one above it, equal to it and three below it.
    // The signed case shows that a signature added to the file leaves its version readable.
    const struct {
        const char* what;
        QByteArray bytes;
        long long build;  // -1: refused with a reason
    } cases[] = {
        {"newer", newer, app_version::kBuild + 1},
        {"signed newer", signers.sign(newer, QStringLiteral("publisher")), app_version::kBuild + 1},
        {"same", test_support::standInInstaller(QStringLiteral("same")), app_version::kBuild},
        {"older", test_support::standInInstaller(QStringLiteral("older")), app_version::kBuild - 3},
        {"a program without a version resource", test_support::makePe(64 * 1024), -1},
        {"not a program", QByteArray(300000, 'x'), -1},
        {"empty", QByteArray(), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each pass writes over the same f.exe, so a case must not rely on the file of the one
        // before.
        const file_version::Build b = file_version::readBuild(writeFile(dir, QStringLiteral("f.exe"), c.bytes));
        EXPECT_EQ(b.build, c.build) << b.error;
        // Ties the two fields together: an error text exactly when no build was read, so a refusal
        // without a reason fails here too.
        EXPECT_EQ(b.error.empty(), c.build >= 0) << b.error;
    }
    // A file that is not there, and a reading program that is not there, are refusals too.
    EXPECT_NE(file_version::readBuild(dir.filePath(QStringLiteral("missing.exe")).toStdString()).error, "");
    // The file is a good installer again, which leaves the missing program as the one cause of the
    // error.
    EXPECT_NE(file_version::readBuild(writeFile(dir, QStringLiteral("f.exe"), newer), "/nonexistent/peres").error, "");
}

TEST(FileVersion, WhatPeresPrintsIsReadStrictly) {
    const std::string debug = "DEBUG: id=0x10, dataOffset=0x80000018\nDEBUG: CodePage=0, OffsetToData=45144[0xb058]\n";
    // The signature 0xFEEF04BD as two 16-bit fields: 0xFEEF is 65263 and 0x04BD is 1213. With this
    // line genuine, the cases that add a bad product line to it are refused for that line.
    const std::string sig = "File Version:                    65263.1213.1.0\n";
    const struct {
        const char* what;
        std::string output;
        long long build;
    } cases[] = {
        {"as this machine's pev prints it", debug + sig + "Product Version:                 1.0.0.54\n", 54},
        {"without debug lines or final line feed", sig + "Product Version:                 2.1.7.65535", 65535},
        {"nothing (no resource)", "", -1},
        {"debug lines only", debug, -1},
        {"a pev that reads the block where it is", "File Version: 1.0.0.99\nProduct Version: 1.0.0.99\n", -1},
        {"a block without the genuine signature", "File Version: 1.2.1.0\nProduct Version: 1.0.0.99\n", -1},
        {"lines swapped", "Product Version: 1.0.0.99\n" + sig, -1},
        {"a third line", sig + "Product Version: 1.0.0.99\nFile Version: 1.0.0.1\n", -1},
        {"a warning line", sig + "Product Version: 1.0.0.99\nWARNING: odd\n", -1},
        {"three fields", sig + "Product Version: 1.0.99\n", -1},
        {"five fields", sig + "Product Version: 1.0.0.0.99\n", -1},
        {"a field over 65535", sig + "Product Version: 1.0.0.65536\n", -1},
        {"six digits", sig + "Product Version: 1.0.0.000099\n", -1},
        {"a sign", sig + "Product Version: 1.0.0.+99\n", -1},
        {"trailing text", sig + "Product Version: 1.0.0.99 beta\n", -1},
        {"carriage return", sig + "Product Version: 1.0.0.99\r\n", -1},
        {"no space after the colon", sig + "Product Version:1.0.0.99\n", -1},
        {"an empty field", sig + "Product Version: 1..0.99\n", -1},
        {"a NUL inside", sig + std::string("Product Version: 1.0.0.9\0" "9\n", 27), -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const file_version::Build b = file_version::fromPeresOutput(c.output);
        EXPECT_EQ(b.build, c.build) << b.error;
        EXPECT_EQ(b.error.empty(), c.build >= 0) << b.error;
    }
    // A reading program that prints something else is refused in the same way.
    QTemporaryDir dir;
    // The script ends with code 0 after one version line, so the refusal has to come from
    // fromPeresOutput, which wants two. It needs the execute permission to run at all.
    const std::string liar =
        writeFile(dir, QStringLiteral("peres"), "#!/bin/sh\necho 'Product Version: 1.0.0.999'\n", true);
    EXPECT_NE(file_version::readBuild("/dev/null", liar).error, "");
}

TEST(InstallerFile, AFolderOfItsOwnAndAFileNoNameChangeCanReplace) {
    QTemporaryDir parent;
    std::string error;
    auto held = installer_file::Held::create(parent.path().toStdString(), "Talvora-VPN-Update.exe", error);
    ASSERT_TRUE(held) << error;
    // Same parent and same name as the first: create must make another folder, not fail on or
    // reuse the existing one.
    auto second = installer_file::Held::create(parent.path().toStdString(), "Talvora-VPN-Update.exe", error);
    ASSERT_TRUE(second) << error;
    const QString path = QString::fromStdString(held->path());
    const QFileInfo folder(QFileInfo(path).path());
    EXPECT_NE(folder.absoluteFilePath(), QFileInfo(QString::fromStdString(second->path())).path());  // a new one each time
    EXPECT_EQ(folder.path(), QFileInfo(parent.path()).absoluteFilePath());
    EXPECT_EQ(test_support::modeOf(folder.absoluteFilePath()), 0700);
    EXPECT_EQ(test_support::modeOf(path), 0600);
    // usePath is built from the read-only descriptor, which hold() opens.
    EXPECT_EQ(held->usePath(), "");  // nothing to use before it is held

    const QByteArray body(200000, 'i');
    // Written in two halves, so the second call must continue where the first ended for the body
    // to read back whole.
    ASSERT_TRUE(held->write(body.constData(), 100000));
    ASSERT_TRUE(held->write(body.constData() + 100000, 100000));
    ASSERT_EQ(held->hold(), "");
    EXPECT_FALSE(held->write("x", 1));  // no more writing once held
    // Taken once, before the name is changed, and reused below: it names the process's open
    // descriptor under /proc, not the folder entry.
    const std::string use = held->usePath();
    EXPECT_TRUE(readAll(use) == body);

    // Another file moved to the name, then the name deleted and written anew: the held file is
    // still what the use path reads.
    QFile other(QDir(folder.absoluteFilePath()).filePath(QStringLiteral("other")));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write("swapped");
    other.close();
    // The rename puts another file behind the name, while the descriptor still refers to the first
    // one. The other file was made in the same folder because rename cannot cross file systems.
    ASSERT_EQ(std::rename(QFile::encodeName(other.fileName()).constData(), QFile::encodeName(path).constData()), 0);
    EXPECT_TRUE(readAll(use) == body);
    // This deletes the swapped-in file; the held one lost its name in the rename and lives on
    // through its descriptor.
    ASSERT_TRUE(QFile::remove(path));
    QFile anew(path);
    ASSERT_TRUE(anew.open(QIODevice::WriteOnly));
    anew.write("anew");
    anew.close();
    EXPECT_TRUE(readAll(use) == body);

    // A refused file goes with its folder.
    QFile::remove(path);
    // The name is already gone here, so discard must still remove the folder when there is no file
    // to unlink. The folder has to be empty for that, which is why the new file was removed first.
    held->discard();
    // QFileInfo caches what it reads from disk. This is the first question to folder that needs
    // the disk, so it sees the state after discard.
    EXPECT_FALSE(folder.exists());
    // The second was not held, so this covers discarding a download that is still open for
    // writing.
    second->discard();
    EXPECT_EQ(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

TEST(InstallerFile, AFolderThatCannotBeMadeOrABadNameIsAnError) {
    std::string error;
    EXPECT_FALSE(installer_file::Held::create("/nonexistent/folder", "Talvora-VPN-Update.exe", error));
    EXPECT_NE(error, "");
    QTemporaryDir parent;
    // An empty name, the parent folder and a name with a slash would not stay a plain file in the
    // new folder.
    for (const char* bad : {"", "..", "a/b"}) {
        error.clear();
        EXPECT_FALSE(installer_file::Held::create(parent.path().toStdString(), bad, error)) << bad;
        EXPECT_NE(error, "");
    }
    // Still empty, because the name is checked before mkdtemp runs; a later check would leave
    // folders behind.
    EXPECT_EQ(QDir(parent.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

}  // namespace
