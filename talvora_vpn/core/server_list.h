#pragma once
// The server list of the app: the servers, their measured latencies (by index), the selection and
// the two measuring flags. Reads are const, so a list shared with a reader is never copied by a
// read; every write names what moved with a signal of its own, so a view changes only those rows.
#include "subscriptions/server_link.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <optional>

class ServerList : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const QList<ServerLink>& servers() const { return _servers; }
    int size() const { return int(_servers.size()); }
    bool isEmpty() const { return _servers.isEmpty(); }
    const ServerLink& at(int index) const { return _servers.at(index); }
    // Milliseconds by server index; a negative value is a measurement without answer.
    const QMap<int, int>& pings() const { return _pings; }
    std::optional<int> ping(int index) const;
    int selected() const { return _selected; }
    bool hasSelection() const { return _selected >= 0 && _selected < _servers.size(); }
    // The selected server, or null when the selection points at no server.
    const ServerLink* selectedServer() const { return hasSelection() ? &_servers.at(_selected) : nullptr; }
    // A whole-list measurement runs.
    bool pinging() const { return _pinging; }
    // The selected server alone is being measured.
    bool checking() const { return _checking; }

    // A new list with the measurements that carry over and its selection.
    void replace(QList<ServerLink> servers, QMap<int, int> pings, int selected);
    void storePing(int index, int ms);
    void select(int index);
    void setPinging(bool on);
    void setChecking(bool on);

signals:
    void replaced();                        // servers, pings and selection are new
    void pingStored(int index);             // pings()[index] stored
    void selectionMoved(int from, int to);  // selected() was `from`, is `to`
    void pingingChanged();
    void checkingChanged();

private:
    QList<ServerLink> _servers;
    QMap<int, int> _pings;
    int _selected = 0;
    bool _pinging = false;
    bool _checking = false;
};
