/*
 * Checks the formatters with tables of inputs and expected texts, chosen mostly around the points
 * where a unit, colour or wording changes. Each loop streams its input into the failure message,
 * so a broken row can be told from its neighbours. Expected texts are UTF-8 literals and go
 * through `QString::fromUtf8` before comparison.
 */
#include "ui/formatters.h"

#include "base/clock_text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace ui_format;

namespace {

// Padding must never cut digits: `fmtDur` relies on this for 100 hours and more.
TEST(Two, PadsToTwoDigits) {
    EXPECT_EQ(twoDigits(0), QStringLiteral("00"));
    EXPECT_EQ(twoDigits(7), QStringLiteral("07"));
    EXPECT_EQ(twoDigits(42), QStringLiteral("42"));
    EXPECT_EQ(twoDigits(123), QStringLiteral("123"));
}

TEST(Formatters, Duration) {
    // 59:59 and 60 minutes stand on either side of the hour field's appearance; 999 ms and -5 s
    // both have to end at zero.
    const std::pair<std::chrono::milliseconds, const char*> cases[] = {
        {0ms, "00:00"},      {307s, "05:07"},          {59min + 59s, "59:59"}, {60min, "01:00:00"},
        {3907s, "01:05:07"}, {100h + 1s, "100:00:01"}, {999ms, "00:00"},       {-5s, "00:00"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(fmtDur(d), QString::fromUtf8(text)) << d.count();
}

TEST(Formatters, Speed) {
    // 1023.6 is still below 1024, so it stays in B/s although it rounds to 1024. 1600 / 1024 is
    // 1.5625, shown as 2.
    const std::pair<double, const char*> cases[] = {
        {0, "0 B/s"},          {1023.4, "1023 B/s"},  {1023.6, "1024 B/s"},
        {1024, "1 KB/s"},      {1600, "2 KB/s"},      {1048575, "1024 KB/s"},
        {1048576, "1.0 MB/s"}, {1572864, "1.5 MB/s"}, {10 * 1048576.0, "10.0 MB/s"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(fmtSpeed(v), QString::fromUtf8(text)) << v;
}

TEST(Formatters, Bytes) {
    // 1073741823 is one byte short of a gigabyte, so it stays in megabytes and rounds up to
    // 1024,0. The `LL` suffix matters, since 5 shifted by 30 does not fit a 32-bit int.
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 KB"},
        {300, "0 KB"},
        {1536, "2 KB"},
        {1048575, "1024 KB"},
        {1048576, "1,0 MB"},
        {1073741823, "1024,0 MB"},
        {1073741824, "1,00 GB"},
        {5LL << 30, "5,00 GB"},
        {1288490189, "1,20 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(fmtBytes(n), QString::fromUtf8(text)) << n;
}

TEST(Formatters, Date) {
    EXPECT_EQ(fmtDate(QDateTime(QDate(2025, 3, 5), QTime(14, 7))), QStringLiteral("05.03.25, 14:07"));
    EXPECT_EQ(fmtDate(QDateTime(QDate(2000, 12, 31), QTime(0, 0))), QStringLiteral("31.12.00, 00:00"));
    // The year keeps its last two digits, so 2109 shows as 09, and 59 seconds are dropped without
    // rounding the minute up.
    EXPECT_EQ(fmtDate(QDateTime(QDate(2109, 1, 9), QTime(9, 5, 59))), QStringLiteral("09.01.09, 09:05"));
}

TEST(Formatters, DaysLeft) {
    // A fixed instant on a whole second makes `nowS` exactly equal to it, so the rows one second
    // either side test the expiry edge precisely.
    const qint64 now = 1'700'000'000'000;
    const qint64 nowS = now / 1000;
    const std::pair<qint64, const char*> cases[] = {
        {0, "∞"},
        {-5, "∞"},
        {nowS + 10 * 3600, "1 д"},
        {nowS - 1, "истёк"},
        {nowS, "истёк"},
        {nowS + 1, "1 д"},
        {nowS + 86400, "1 д"},
        {nowS + 86401, "2 д"},
        {nowS + 30 * 86400, "30 д"},
    };
    for (const auto& [expire, text] : cases) EXPECT_EQ(daysLeft(expire, now), QString::fromUtf8(text)) << expire;
}

TEST(Formatters, LatencyColoursAndTexts) {
    // The rows pair the last value of one role with the first of the next: 149 and 150, then 399
    // and 400. A negative result must give both the error role and the caller's own text.
    const std::tuple<int, const char*, const char*> cases[] = {
        {0, "accent", "0 мс"},    {149, "accent", "149 мс"},  {150, "warning", "150 мс"},  {399, "warning", "399 мс"},
        {400, "error", "400 мс"}, {2000, "error", "2000 мс"}, {-1, "error", "нет ответа"},
    };
    for (const auto& [ms, role, text] : cases) {
        EXPECT_EQ(latencyRole(ms), QString::fromUtf8(role)) << ms;
        EXPECT_EQ(latencyText(ms, QStringLiteral("нет ответа")), QString::fromUtf8(text)) << ms;
    }
}

TEST(Formatters, StateTexts) {
    EXPECT_EQ(stateText(0), QStringLiteral("Отключено"));
    EXPECT_EQ(stateText(1), QStringLiteral("Подключение…"));
    EXPECT_EQ(stateText(2), QStringLiteral("Talvora-VPN работает"));
    EXPECT_EQ(stateText(3), QStringLiteral("Отключение…"));
    // Mixed-case rows show that matching ignores case; "STARTING" and the empty text match nothing
    // and must come back unchanged.
    const std::pair<const char*, const char*> raw[] = {
        {"DISCONNECTED", "выключен"},
        {"disconnect", "выключен"},
        {"CONNECTING", "подключение"},
        {"connected", "включён"},
        {"Disconnecting", "отключение"},
        {"STARTING", "STARTING"},
        {"", ""},
    };
    for (const auto& [in, out] : raw) EXPECT_EQ(rawStateText(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
}

TEST(Formatters, FlagCodes) {
    EXPECT_EQ(flagCode(QStringLiteral("🇷🇺")), QStringLiteral("ru"));
    // "A" and "Z" are the first and last indicators, so this flag covers both ends of the accepted
    // range.
    EXPECT_EQ(flagCode(QStringLiteral("🇦🇿")), QStringLiteral("az"));
    // One indicator, three, or other symbols: no code, so no image is fetched.
    for (const char* text : {"🇷", "🇷🇺🇸", "RU", "", "🏳️", "🇷x"})
        EXPECT_EQ(flagCode(QString::fromUtf8(text)), std::nullopt) << text;
}

}  // namespace
