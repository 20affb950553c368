#pragma once
#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

// Texts and colour choices shared by the screens; pure functions so the tables can be tested
// without a window.
namespace ui_format {

// 05:07 below an hour, 01:05:07 from an hour on (100 hours or more show all their digits).
QString fmtDur(std::chrono::milliseconds d);
// 1023.6 → "1024 B/s", 1600 → "2 KB/s", 1048576 → "1.0 MB/s".
QString fmtSpeed(double bytesPerSecond);
// "05.03.25, 14:07" in the given (local) time.
QString fmtDate(const QDateTime& t);
// 1048575 → "1024 KB", 1048576 → "1,0 MB", 1073741824 → "1,00 GB"; no byte unit.
QString fmtBytes(qint64 n);
// "∞" without an expiry, "истёк" when less than a day is left (ceiling), else "<d> д".
QString daysLeft(qint64 expireUnixSeconds, qint64 nowMs);

// The colour role a latency is drawn in: "accent", "warning" or "error" (no answer is an error).
QString latencyRole(int ms);
// "<ms> мс" for an answer; `noAnswer` for a negative result.
QString latencyText(int ms, const QString& noAnswer);

// The home screen's texts for a shown state (0 off, 1 connecting, 2 on, 3 disconnecting).
QString stateText(int shownState);
// The bridge's raw status, translated when known ("CONNECTED" in any case → "включён").
QString rawStateText(const QString& raw);

// Two regional-indicator code points → their two lower-case letters ("🇷🇺" → "ru"); else none.
std::optional<QString> flagCode(const QString& flag);

}  // namespace ui_format
