// The settings screen's link helpers and the QR image behind the pairing dialog.
#include "ui/links.h"
#include "ui/qr_code.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

TEST(Links, TheSourceLabelIsTheHostOfAnAddressOrSaysWhatTheSourceIs) {
    const Links links;
    const std::pair<const char*, const char*> cases[] = {
        {"", "не добавлена"},
        {"https://sub.example.com/p7/abc?x=1", "sub.example.com"},
        {"http://10.0.0.5:8080/sub", "10.0.0.5"},
        {"vless://0b3f-uuid@nl.example:443?type=ws&security=tls#Amsterdam", "nl.example"},
        {"trojan://pw@de.example:443#A\nvless://u@fi.example:443#B", "de.example"},
        {"just some words", "ключ вставлен вручную"},
        {"vless:opaque", "ключ вставлен вручную"},
        {"ss://", "ключ вставлен вручную"},
    };
    for (const auto& [source, label] : cases)
        EXPECT_EQ(links.sourceLabel(QString::fromUtf8(source)).toStdString(), label) << source;
}

TEST(Links, OnlyAddressesThatParseReachTheLauncher) {
    QStringList asked;
    Links::setLauncher([&](const QUrl& u) {
        asked << u.toString();
        if (u.host() == QLatin1String("throws.example")) throw std::runtime_error("launcher broke");
        return u.host() != QLatin1String("refused.example");
    });
    const Links links;
    EXPECT_TRUE(links.launch("https://ok.example/a"));
    EXPECT_FALSE(links.launch("https://refused.example/"));
    EXPECT_FALSE(links.launch("https://throws.example/"));
    EXPECT_FALSE(links.launch("no scheme here"));
    EXPECT_FALSE(links.launch("http://bad host/"));
    EXPECT_EQ(asked, (QStringList{"https://ok.example/a", "https://refused.example/", "https://throws.example/"}));
    Links::setLauncher(nullptr);

    EXPECT_EQ(links.telegramApp("help_bot"), "tg://resolve?domain=help_bot");
    qputenv("TALVORA_SETTING_TELEGRAM_WEB_HOST", "https://tg.example");
    EXPECT_EQ(links.telegramWeb("help_bot"), "https://tg.example/help_bot");
    qunsetenv("TALVORA_SETTING_TELEGRAM_WEB_HOST");
}

TEST(QrImage, EncodesAtLevelLInTheSmallestVersionWithATenModuleMargin) {
    const QString address = QStringLiteral("http://192.168.1.20:45123/?t=123456");
    const QImage img = qr::modules(address);
    ASSERT_FALSE(img.isNull());
    // 35 bytes at level L fit version 3 (29 modules); version 2 holds only 32 bytes.
    EXPECT_EQ(img.width(), 29 + 2 * 10);
    EXPECT_EQ(img.height(), img.width());
    for (int i = 0; i < img.width(); ++i) {
        for (int m = 0; m < 10; ++m) {
            EXPECT_EQ(img.pixelColor(i, m), QColor(Qt::white));
            EXPECT_EQ(img.pixelColor(m, i), QColor(Qt::white));
        }
    }
    EXPECT_EQ(img.pixelColor(10, 10), QColor(Qt::black));  // the finder pattern's corner
    EXPECT_EQ(qr::modules(QStringLiteral("http://10.0.0.5:1/?t=100000")).width(), 25 + 20);  // 27 bytes: version 2

    // A real decoder reads back exactly the address, scaled the way the dialog shows it.
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/qr.png");
    ASSERT_TRUE(img.scaled(240, 240, Qt::IgnoreAspectRatio, Qt::FastTransformation).save(file));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), address);
}

}  // namespace
