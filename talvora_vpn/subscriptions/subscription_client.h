#pragma once
// The subscription service as the app asks it: the fetch of a subscription URL over the
// operator's mirrors with the app's headers and hardware id, and the extraction of share links
// (with their relay variants) from a subscription's text.
#include "base/task_owner.h"
#include "subscriptions/server_link.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <utility>

class QNetworkAccessManager;
class StoreAndBridge;

// One subscription answer: status, body and headers (names in lower case).
struct SubResponse {
    int status = 0;
    QByteArray body;
    QMap<QString, QString> headers;
};

class SubscriptionClient {
public:
    // `osVersion` gives the operating system's version text sent to subscription servers; empty
    // asks the platform. The hardware id is kept in the store once it is open.
    SubscriptionClient(const StoreAndBridge& backends, TaskOwner& tasks, std::function<QString()> osVersion);
    ~SubscriptionClient();

    // The URL and its mirrors: the operator's other bases when the path is the operator's.
    static QStringList candidates(const QString& url);
    QList<std::pair<QByteArray, QByteArray>> headers();
    QString hwid();
    // The first 200 answer of the candidates; throws the first failure when all fail.
    QCoro::Task<SubResponse> get(QString url);
    // Ends every request in flight at once: each fails, and its waiting task resumes from the
    // event loop.
    void cancel();

    // The share links of a subscription text (plain or base64), with their relay variants.
    static QList<ServerLink> extract(const QString& text);

private:
    const StoreAndBridge& _backends;
    TaskOwner& _tasks;
    std::function<QString()> _osVersion;
    // Lives as long as the client: a manager is never destroyed while a request is awaited.
    std::unique_ptr<QNetworkAccessManager> _net;
};
