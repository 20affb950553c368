/*
 * Turns raw numbers, times and states into the short texts and colour roles the screens show.
 * Nothing here keeps state or reads a clock, so the same arguments give the same text. Sizes and
 * speeds pick their unit from the unrounded value and round afterwards, which is why a value just
 * under a limit shows 1024 of the smaller unit.
 */
#include "ui/formatters.h"

#include "base/clock_text.h"

#include <cmath>

namespace ui_format {

namespace {
// Rounds half away from zero, as the money-and-speed texts expect (2.5 KB/s shows 3).
QString fixed(double v, int decimals) {
    // With one decimal, 1.25 becomes 12.5, rounds to 13 and prints as "1.3".
    const double scale = std::pow(10.0, decimals);
    return QString::number(std::round(v * scale) / scale, 'f', decimals);
}
}  // namespace

QString fmtDur(std::chrono::milliseconds d) {
    // Whole seconds only, so 999 ms counts as 0; negative durations are held at zero to keep signs
    // out of the fields.
    const qint64 total = std::max<qint64>(0, d.count() / 1000);
    const qint64 h = total / 3600;
    // 3907 s is 65 whole minutes: one hour and 5 minutes, with 7 seconds over.
    const qint64 m = (total / 60) % 60;
    const qint64 s = total % 60;
    if (h == 0) return twoDigits(m) + QLatin1Char(':') + twoDigits(s);
    return twoDigits(h) + QLatin1Char(':') + twoDigits(m) + QLatin1Char(':') + twoDigits(s);
}

QString fmtSpeed(double v) {
    if (v < 1024) return fixed(v, 0) + QStringLiteral(" B/s");
    if (v < 1048576) return fixed(v / 1024, 0) + QStringLiteral(" KB/s");
    return fixed(v / 1048576, 1) + QStringLiteral(" MB/s");
}

QString fmtDate(const QDateTime& t) {
    const QDate d = t.date();
    const QTime tm = t.time();
    return twoDigits(d.day()) + QLatin1Char('.') + twoDigits(d.month()) + QLatin1Char('.') + twoDigits(d.year() % 100) +
           QStringLiteral(", ") + twoDigits(tm.hour()) + QLatin1Char(':') + twoDigits(tm.minute());
}

QString fmtBytes(qint64 n) {
    const double v = double(n);
    QString out;
    // Bytes have no unit of their own, so 300 gives "0 KB" and 512, exactly half, gives "1 KB".
    if (v < 1048576)
        out = fixed(v / 1024, 0) + QStringLiteral(" KB");
    else if (v < 1073741824)
        out = fixed(v / 1048576, 1) + QStringLiteral(" MB");
    else
        out = fixed(v / 1073741824, 2) + QStringLiteral(" GB");
    // `QString::number` writes a point and no digit grouping, so the decimal separator is the only
    // character replaced.
    return out.replace(QLatin1Char('.'), QLatin1Char(','));
}

QString daysLeft(qint64 expire, qint64 nowMs) {
    if (expire <= 0) return QStringLiteral("∞");
    // `expire` is in seconds and `nowMs` in milliseconds; doubles keep a huge expiry from
    // overflowing when multiplied. A started day counts as whole: 86401 s left gives 2, 1 s left
    // gives 1, and only zero or less reads as expired.
    const double d = std::ceil((double(expire) * 1000 - double(nowMs)) / 86400000.0);
    if (d < 1) return QStringLiteral("истёк");
    return QString::number(qint64(d)) + QStringLiteral(" д");
}

QString latencyRole(int ms) {
    if (ms < 0 || ms >= 400) return QStringLiteral("error");
    if (ms >= 150) return QStringLiteral("warning");
    return QStringLiteral("accent");
}

QString latencyText(int ms, const QString& noAnswer) {
    if (ms < 0) return noAnswer;
    return QString::number(ms) + QStringLiteral(" мс");
}

QString stateText(int shownState) {
    switch (shownState) {
        case 1:
            return QStringLiteral("Подключение…");
        case 2:
            return QStringLiteral("Talvora-VPN работает");
        case 3:
            return QStringLiteral("Отключение…");
        default:
            return QStringLiteral("Отключено");
    }
}

QString rawStateText(const QString& raw) {
    const QString up = raw.toUpper();
    if (up == QStringLiteral("DISCONNECTED") || up == QStringLiteral("DISCONNECT")) return QStringLiteral("выключен");
    if (up == QStringLiteral("CONNECTING")) return QStringLiteral("подключение");
    if (up == QStringLiteral("CONNECTED")) return QStringLiteral("включён");
    if (up == QStringLiteral("DISCONNECTING")) return QStringLiteral("отключение");
    // An unknown status comes back as it was received, not in the upper case used for comparing.
    return raw;
}

std::optional<QString> flagCode(const QString& flag) {
    // An indicator takes two UTF-16 units, so counting must be done in whole code points.
    const QList<uint> cps = flag.toUcs4();
    if (cps.size() != 2) return std::nullopt;
    QString code;
    for (uint cp : cps) {
        if (cp < 0x1F1E6 || cp > 0x1F1FF) return std::nullopt;
        // 127365 is the distance from an indicator to its lower-case letter: U+1F1E6 is 127462,
        // giving 97, "a". The range check above keeps the result within "a" to "z".
        code.append(QChar(char16_t(cp - 127365)));
    }
    return code;
}

}  // namespace ui_format
