#pragma once
#include <QObject>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>
#include <functional>

class QQmlEngine;
class QJSEngine;

// The settings screen's fixed facts and the platform's URL launcher ("Links"): the support and
// setup bots, the web site, the Telegram web host (build settings), the app's version line.
class Links : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Links)
    QML_SINGLETON
    Q_PROPERTY(QString supportHandle READ supportHandle CONSTANT)
    Q_PROPERTY(QString setupHandle READ setupHandle CONSTANT)
    Q_PROPERTY(QString siteUrl READ siteUrl CONSTANT)
    Q_PROPERTY(QString siteDomain READ siteDomain CONSTANT)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)

public:
    using QObject::QObject;

    // Opens an address; true when the platform reports that it did. Tests put their own here.
    using Launcher = std::function<bool(const QUrl&)>;
    static void setLauncher(Launcher launcher);

    QString supportHandle() const;
    QString setupHandle() const;
    QString siteUrl() const;
    QString siteDomain() const;
    QString versionText() const;

    // Parses the address and hands it to the launcher: false when it does not parse, the launcher
    // fails or reports no success.
    Q_INVOKABLE bool launch(const QString& address) const;
    // "tg://resolve?domain=" + handle, and the handle's page on the Telegram web host.
    Q_INVOKABLE QString telegramApp(const QString& handle) const;
    Q_INVOKABLE QString telegramWeb(const QString& handle) const;
    // What the "Источник" row says of the source: "не добавлена", the host of an address, or
    // "ключ вставлен вручную".
    Q_INVOKABLE QString sourceLabel(const QString& source) const;
};
