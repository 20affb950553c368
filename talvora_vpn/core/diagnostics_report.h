#pragma once
// The copyable diagnostics report: the connection state, the selected server with its secrets
// masked, the core bridge's answers and output, and the whole event log.
#include "base/task_owner.h"

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>

class ConnectionControl;
class EventLog;
class ServerList;
class StoreAndBridge;

class DiagnosticsReport {
public:
    // How long the report waits for each answer of the bridge.
    static constexpr std::chrono::milliseconds kBridgeLimit{3000};
    // Query parameters shown with their values; every other one is shown as "name=…".
    static const QStringList kShownParams;

    DiagnosticsReport(const ServerList& list, const ConnectionControl& connection, const EventLog& log,
                      const StoreAndBridge& backends, TaskOwner& tasks)
        : _list(list), _connection(connection), _log(log), _backends(backends), _tasks(tasks) {}

    // Never fails; each part that can fail writes its own "н/д" or "не разобрать" line.
    QCoro::Task<QString> build();

    // "Talvora-VPN 1.0.0 (сборка 53) · " + the platform's name and version text.
    static QString headLine();
    // The parameter lines of a stored link ("Параметры: …" and, when the cleaning dropped
    // some, "Убраны при очистке: …").
    static QStringList paramLines(const QString& link);
    // Another program's log with the secrets it may carry masked as "…": UUIDs, the user part
    // of URLs, and the values of secret-named fields ("id", "password", "publicKey", ...).
    static QString maskSecrets(const QString& text);

private:
    const ServerList& _list;
    const ConnectionControl& _connection;
    const EventLog& _log;
    const StoreAndBridge& _backends;
    TaskOwner& _tasks;
};

namespace report_detail {
// Tells an awaiting report that a bridge answer has arrived.
class Arrival : public QObject {
    Q_OBJECT
signals:
    void arrived();
};
}  // namespace report_detail
