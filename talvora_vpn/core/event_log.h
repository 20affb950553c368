#pragma once
// The app's event log, shown in the diagnostics report: each kind of line with its own form and
// its own trimming rule.
#include <QDateTime>
#include <QString>
#include <QStringList>

class EventLog {
public:
    // Timed notes keep the log at this many lines; bridge statuses at the smaller count.
    static constexpr int kNoteLimit = 120;
    static constexpr int kStatusLimit = 80;

    const QStringList& lines() const { return _lines; }

    // "hh:mm:ss note"; drops the oldest line beyond kNoteLimit.
    void note(const QString& text);
    // "hh:mm:ss init: message", never trimmed: start-up lines stay.
    void initLine(const QString& message);
    // The line as given, never trimmed.
    void raw(const QString& line);
    // "hh:mm:ss name | raw" of a bridge status; drops the oldest line beyond kStatusLimit.
    void status(const QString& name, const QString& raw);

    // "hh:mm:ss" of `t`.
    static QString timeStamp(const QDateTime& t = QDateTime::currentDateTime());

private:
    void trimTo(int limit);
    QStringList _lines;
};
