// The installer trust check of this platform against real signatures: a test authority, our
// publisher, another publisher under the same authority, and a look-alike with our publisher's
// name under another trusted authority.
#include "update/os/authenticode.h"

#include "tests/support/signed_pe.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// The signers are created once and shared by the suite's tests, while each test has its own
// temporary directory.
struct TrustCheck : ::testing::Test {
    static test_support::TestSigners* signers;
    static void SetUpTestSuite() { signers = new test_support::TestSigners; }
    static void TearDownTestSuite() {
        delete signers;
        signers = nullptr;
    }
    QTemporaryDir dir;

    // Each call overwrites the same file, so a returned path stands for the latest bytes only and
    // has to be verified before the next write. The file is closed on return, so the check reads
    // complete content.
    std::string write(const QByteArray& bytes) {
        const QString file = dir.filePath(QStringLiteral("Talvora-VPN-Update.exe"));
        QFile f(file);
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
        return file.toStdString();
    }
    static authenticode::Policy ours() {
        authenticode::Policy p;
        // The fingerprint is given in upper case, so a pass also shows that this spelling matches.
        p.publishers = {signers->fingerprint(QStringLiteral("publisher")).toUpper().toStdString()};
        p.caFile = signers->caFile().toStdString();
        return p;
    }
};
test_support::TestSigners* TrustCheck::signers = nullptr;

TEST_F(TrustCheck, OnlyAnIntactSignatureOfTheAcceptedPublisherPasses) {
    ASSERT_TRUE(signers->ok()) << signers->log().toStdString();
    const QByteArray image = test_support::makePe(64 * 1024);
    const QByteArray signedImage = signers->sign(image, QStringLiteral("publisher"));
    ASSERT_FALSE(signedImage.isEmpty()) << signers->log().toStdString();
    // An empty string means accepted. Any other text is a refusal, and the tests do not look at
    // its wording.
    EXPECT_EQ(authenticode::verify(write(signedImage), ours()), "");

    QByteArray changed = signedImage;
    // Flipping one bit keeps the length the same, so the refusal has to come from the content.
    changed[5000] = char(changed[5000] ^ 0x01);
    const QByteArray byOther = signers->sign(image, QStringLiteral("other"));
    const QByteArray byLookalike = signers->sign(image, QStringLiteral("lookalike"));
    ASSERT_FALSE(byOther.isEmpty());
    ASSERT_FALSE(byLookalike.isEmpty());
    // Each entry goes through the same policy that accepted the signed image above, so only the
    // bytes differ.
    const std::pair<const char*, QByteArray> refused[] = {
        {"one byte changed", changed},
        {"unsigned", image},
        {"another publisher", byOther},
        {"our name under another authority", byLookalike},
        {"not a program", QByteArray(2 * 1024 * 1024, 'x')},
    };
    for (const auto& [what, bytes] : refused) {
        SCOPED_TRACE(what);
        EXPECT_NE(authenticode::verify(write(bytes), ours()), "");
    }
}

TEST_F(TrustCheck, APolicyThatNamesNoPublisherOrNoRootsAcceptsNothing) {
    ASSERT_TRUE(signers->ok()) << signers->log().toStdString();
    // One correctly signed file serves all the policies below. The last check accepts it, which
    // shows that the refusals before it come from the policy and not from the file.
    const std::string file = write(signers->sign(test_support::makePe(4096), QStringLiteral("publisher")));
    // Each policy starts from ours() and changes one field, so a failure points to that field.
    authenticode::Policy none = ours();
    none.publishers.clear();
    EXPECT_NE(authenticode::verify(file, none), "");
    authenticode::Policy garbage = ours();
    garbage.publishers = {"not-a-fingerprint"};
    EXPECT_NE(authenticode::verify(file, garbage), "");
    authenticode::Policy noRoots = ours();
    noRoots.caFile.clear();
    EXPECT_NE(authenticode::verify(file, noRoots), "");
    // The system's roots do not know the test authority.
    authenticode::Policy systemRoots = ours();
    systemRoots.caFile = "/etc/ssl/certs/ca-certificates.crt";
    EXPECT_NE(authenticode::verify(file, systemRoots), "");
    // A second accepted publisher (the next certificate of the operator) is accepted too.
    authenticode::Policy two = ours();
    // The other publisher goes in front, so the file passes only if the check looks beyond the
    // first entry.
    two.publishers.insert(two.publishers.begin(), signers->fingerprint(QStringLiteral("other")).toStdString());
    EXPECT_EQ(authenticode::verify(file, two), "");
}

}  // namespace
