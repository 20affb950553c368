#pragma once
#include "subscriptions/server_link.h"

#include <QAbstractListModel>
#include <QMap>
#include <QSortFilterProxyModel>
#include <QTimer>
#include <vector>
#include <QtQml/qqmlregistration.h>

class ServerList;

// The server list as rows. It listens to the list's own signals: a replaced list resets it, one
// stored ping changes one row, a new selection two, the start or end of a whole-list measurement
// the pending role of every row.
class ServersModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by App")
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Roles {
        NameRole = Qt::UserRole + 1,  // display name without the flag
        FlagRole,                     // the leading flag emoji, or ""
        SchemeRole,
        TypeRole,
        SecurityRole,
        LatencyRole,   // milliseconds (negative: no answer), or undefined when never measured
        PendingRole,   // a whole-list ping runs and this row has no result yet
        SelectedRole,  // this row is the controller's selected server
        ServerIndexRole,
    };
    Q_ENUM(Roles)

    explicit ServersModel(const ServerList* list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return rowCount(); }

    // The sort key of a row: its latency when answered, 2^29 without an answer, 2^30 unmeasured.
    int latencyKey(int row) const;
    // A whole-list measurement runs: answers come in bursts of thousands.
    bool measuringAll() const;

signals:
    void countChanged();
    void latencyChanged(int row);
    void measuringAllChanged();

private:
    struct Split {
        QString flag, name;
    };
    void listReplaced();
    void pingStored(int row);
    void selectionMoved(int from, int to);
    void pendingChanged();
    const Split& split(int row) const;
    const ServerList* _list;
    mutable QList<std::optional<Split>> _split;  // filled as rows are first shown
    int _rows = 0;
};

// The order of the Servers screen: subscription order, or by latency (answered servers
// fastest first, then those without answer, then unmeasured; ties keep subscription order).
// A latency that arrives alone moves its row at once. During a whole-list measurement the rows are
// re-sorted at most every kBurstResortMs and once more when it ends, so a burst of thousands of
// answers costs a few sorts instead of a row moved (taken out and put back) for every answer.
class SortedServers : public QSortFilterProxyModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by App")
    Q_PROPERTY(bool byLatency READ byLatency WRITE setByLatency NOTIFY byLatencyChanged)

public:
    explicit SortedServers(ServersModel* source, QObject* parent = nullptr);
    bool byLatency() const { return _byLatency; }
    void setByLatency(bool on);
    // The list index of the server shown at `row`.
    Q_INVOKABLE int serverIndexAt(int row) const;

    static constexpr int kBurstResortMs = 250;

signals:
    void byLatencyChanged();

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

private:
    void latencyChanged();
    void measuringAllChanged();
    void resort();
    ServersModel* _source;
    bool _byLatency = false;
    bool _stale = false;        // a latency changed since the last sort
    QTimer _burstResort;        // the next sort during a whole-list measurement
    std::vector<int> _keys;     // every row's key while resort() sorts, else empty
};
