#pragma once
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QQuickTextDocument>

class QQmlEngine;
class QJSEngine;

// The shared formatters for QML ("Fmt").
class Formats : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Fmt)
    QML_SINGLETON

public:
    using QObject::QObject;

    Q_INVOKABLE QString fmtDur(qint64 ms) const;
    Q_INVOKABLE QString fmtSpeed(double bytesPerSecond) const;
    Q_INVOKABLE QString fmtBytes(double bytes) const;
    Q_INVOKABLE QString daysLeft(qint64 expireUnixSeconds) const;
    Q_INVOKABLE QString latencyRole(int ms) const;
    Q_INVOKABLE QString latencyText(int ms, const QString& noAnswer) const;
    Q_INVOKABLE QString stateText(int shownState) const;
    Q_INVOKABLE QString rawStateText(const QString& raw) const;
    // The flag service's image for a regional-indicator flag; "" when the text is no flag.
    Q_INVOKABLE QString flagUrl(const QString& flag) const;
    // Line height as a multiple of the font's, for text that a TextEdit (which has no lineHeight) shows.
    Q_INVOKABLE void setLineHeight(QQuickTextDocument* document, double factor) const;
};
