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

TEST(QrImage, EncodesAtLevelLInTheSmallestVersionAndFillsTheSquareInsideATenPixelMargin) {
    const QString address = QStringLiteral("http://192.168.1.20:45123/?t=123456");
    // 35 bytes at level L fit version 3 (29 modules); version 2 holds only 32 bytes.
    EXPECT_EQ(qr::modules(address).width(), 29);
    EXPECT_EQ(qr::modules(QStringLiteral("http://10.0.0.5:1/?t=100000")).width(), 25);  // 27 bytes: version 2

    // In the dialog's 240-pixel square: at least 10 pixels of white on every side, the code as
    // large as whole pixels per module allow inside that (220 / 29 → 7 pixels, 203 in all),
    // centred, every module the same size.
    const QImage img = qr::render(address, 240, 10);
    ASSERT_FALSE(img.isNull());
    ASSERT_EQ(img.size(), QSize(240, 240));
    QRect ink;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (img.pixelColor(x, y) == QColor(Qt::black)) ink = ink.isNull() ? QRect(x, y, 1, 1) : ink.united(QRect(x, y, 1, 1));
    EXPECT_EQ(ink, QRect(18, 18, 203, 203));
    const QImage code = qr::modules(address);
    for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 29; ++x)
            for (const QPoint d : {QPoint(0, 0), QPoint(6, 0), QPoint(0, 6), QPoint(6, 6)})  // a module's four corners
                ASSERT_EQ(img.pixelColor(18 + 7 * x + d.x(), 18 + 7 * y + d.y()), code.pixelColor(x, y)) << x << "," << y;
    // A version-2 code (25 modules) gets 8 pixels a module: 200 pixels.
    const QImage small = qr::render(QStringLiteral("http://10.0.0.5:1/?t=100000"), 240, 10);
    EXPECT_EQ(small.pixelColor(20, 20), QColor(Qt::black));
    EXPECT_EQ(small.pixelColor(19, 20), QColor(Qt::white));
    EXPECT_TRUE(qr::render(address, 40, 10).isNull());  // 29 modules do not fit in 20 pixels

    // A real decoder reads back exactly the address.
    QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/qr.png");
    ASSERT_TRUE(img.save(file));
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    ASSERT_TRUE(zbar.waitForFinished(20000));
    EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(), address);
}

}  // namespace
