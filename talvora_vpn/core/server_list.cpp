/*
 * Holds the servers, pings and selection together and announces each write by a signal sent after
 * the fields are updated, so a slot already reads the new state.
 */
#include "core/server_list.h"

std::optional<int> ServerList::ping(int index) const {
    const auto it = _pings.constFind(index);
    if (it == _pings.cend()) return std::nullopt;
    return *it;
}

void ServerList::replace(QList<ServerLink> servers, QMap<int, int> pings, int selected) {
    _servers = std::move(servers);
    _pings = std::move(pings);
    _selected = selected;
    emit replaced();
}

void ServerList::storePing(int index, int ms) {
    _pings.insert(index, ms);
    emit pingStored(index);
}

void ServerList::select(int index) {
    const int from = _selected;
    _selected = index;
    emit selectionMoved(from, index);
}

void ServerList::setPinging(bool on) {
    // Setting the flag it already has emits nothing, unlike select, which emits even for an
    // unchanged index.
    if (_pinging == on) return;
    _pinging = on;
    emit pingingChanged();
}

void ServerList::setChecking(bool on) {
    if (_checking == on) return;
    _checking = on;
    emit checkingChanged();
}
