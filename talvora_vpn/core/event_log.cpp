#include "core/event_log.h"

#include "base/clock_text.h"

QString EventLog::timeStamp(const QDateTime& t) {
    const QTime time = t.time();
    return twoDigits(time.hour()) + QLatin1Char(':') + twoDigits(time.minute()) + QLatin1Char(':') +
           twoDigits(time.second());
}

void EventLog::trimTo(int limit) {
    if (_lines.size() > limit) _lines.removeFirst();
}

void EventLog::note(const QString& text) {
    _lines << timeStamp() + QLatin1Char(' ') + text;
    trimTo(kNoteLimit);
}

void EventLog::initLine(const QString& message) { _lines << timeStamp() + QStringLiteral(" init: ") + message; }

void EventLog::raw(const QString& line) { _lines << line; }

void EventLog::status(const QString& name, const QString& raw) {
    _lines << timeStamp() + QLatin1Char(' ') + name + QStringLiteral(" | ") + raw;
    trimTo(kStatusLimit);
}
