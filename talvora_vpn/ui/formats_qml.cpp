/*
 * Gives QML access to the `ui_format` functions, adding the inputs those pure functions take no
 * part in finding: `daysLeft` gets the current clock and `flagUrl` the image host. `setLineHeight`
 * is the exception, as it changes the document it is handed.
 */
#include "ui/formats_qml.h"

#include "base/build_settings.h"
#include "ui/formatters.h"

#include <QDateTime>
#include <QQuickTextDocument>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

QString Formats::fmtDur(qint64 ms) const { return ui_format::fmtDur(std::chrono::milliseconds(ms)); }
QString Formats::fmtSpeed(double v) const { return ui_format::fmtSpeed(v); }
// The fraction goes before a unit is chosen, so 1048575.9 is formatted as 1048575.
QString Formats::fmtBytes(double n) const { return ui_format::fmtBytes(qint64(n)); }
QString Formats::daysLeft(qint64 expire) const {
    return ui_format::daysLeft(expire, QDateTime::currentMSecsSinceEpoch());
}
QString Formats::latencyRole(int ms) const { return ui_format::latencyRole(ms); }
QString Formats::latencyText(int ms, const QString& noAnswer) const { return ui_format::latencyText(ms, noAnswer); }
QString Formats::stateText(int shownState) const { return ui_format::stateText(shownState); }
QString Formats::rawStateText(const QString& raw) const { return ui_format::rawStateText(raw); }

QString Formats::flagUrl(const QString& flag) const {
    const auto code = ui_format::flagCode(flag);
    if (!code) return {};
    // The path supplies the slash after the host; the code "ru" ends the address in "/w80/ru.png".
    return build_settings::flagImageHost() + QStringLiteral("/w80/") + *code + QStringLiteral(".png");
}

void Formats::setLineHeight(QQuickTextDocument* document, double factor) const {
    if (!document || !document->textDocument()) return;
    QTextCursor all(document->textDocument());
    all.select(QTextCursor::Document);
    QTextBlockFormat format;
    // Proportional height is a percentage, so a factor of 1.5 becomes 150.
    format.setLineHeight(factor * 100, QTextBlockFormat::ProportionalHeight);
    // Merging sets the line height alone and leaves alignment, margins and other block properties
    // as they were.
    all.mergeBlockFormat(format);
}
