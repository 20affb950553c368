#pragma once
// Loading a source into the controller's server list: the subscription fetch over the operator's
// mirrors, provider metadata, link extraction, relay variants, and what carries over across
// reloads. The controller owns one and offers its operations under their own names.
#include "subscriptions/server_link.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class AppController;
class QNetworkAccessManager;

// One subscription answer: status, body and headers (names in lower case).
struct SubResponse {
    int status = 0;
    QByteArray body;
    QMap<QString, QString> headers;
};

class SubscriptionLoader {
public:
    // `osVersion` gives the operating system's version text sent to subscription servers; empty
    // asks the platform.
    SubscriptionLoader(AppController& controller, std::function<QString()> osVersion);
    ~SubscriptionLoader();

    QCoro::Task<std::optional<QString>> refresh(bool silent);
    QCoro::Task<bool> addSource(QString text);
    QCoro::Task<void> clearAll();
    QString hwid();

    static QStringList candidates(const QString& url);
    QList<std::pair<QByteArray, QByteArray>> headers();
    QCoro::Task<SubResponse> get(QString url);
    QList<ServerLink> extract(const QString& text) const;
    static QList<ServerLink> withRelays(const QList<ServerLink>& list);
    QCoro::Task<void> load(QString text, bool keepSelection);

    // Ends every request in flight at once: each fails, and its waiting task resumes from the
    // event loop.
    void cancel();

private:
    AppController& c_;
    std::function<QString()> osVersion_;
    // Lives as long as the loader: a manager is never destroyed while a request is awaited.
    std::unique_ptr<QNetworkAccessManager> net_;
};
