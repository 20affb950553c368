/*
 * Shows a server list to QML as rows and, through a proxy, in latency order. The list's signals
 * drive the updates: the model turns them into a reset or a dataChanged for the rows and roles
 * concerned, then emits signals of its own, from which the proxy decides when to sort. Roles are
 * read from the list at each data() call, apart from the split names, which are kept until the
 * list is replaced. Both classes hold plain pointers, so the list and the model must stay alive
 * while rows are read.
 */
#include "ui/servers_model.h"

#include "core/server_list.h"

namespace {
// Both values fit a 32-bit int and lie above any latency below 2^29 ms, so a plain integer
// comparison puts them last.
constexpr int kNoAnswerKey = 1 << 29;
constexpr int kUnmeasuredKey = 1 << 30;
}  // namespace

ServersModel::ServersModel(const ServerList* list, QObject* parent)
    : QAbstractListModel(parent), _list(list), _rows(list->size()) {
    _split.resize(_rows);
    connect(list, &ServerList::replaced, this, &ServersModel::listReplaced);
    connect(list, &ServerList::pingStored, this, &ServersModel::pingStored);
    connect(list, &ServerList::selectionMoved, this, &ServersModel::selectionMoved);
    connect(list, &ServerList::pingingChanged, this, &ServersModel::pendingChanged);
}

int ServersModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : _rows; }

// Splits a name on its first read and keeps the result, which is why _split is mutable. The caller
// checks the row. The returned reference points into _split and ends with the next listReplaced().
const ServersModel::Split& ServersModel::split(int row) const {
    auto& slot = _split[row];
    if (!slot) {
        auto [flag, name] = splitFlag(_list->at(row).name);
        slot = Split{flag.value_or(QString()), name};
    }
    return *slot;
}

QVariant ServersModel::data(const QModelIndex& index, int role) const {
    const int row = index.row();
    // The model's row count follows the list only through listReplaced().
    if (!index.isValid() || row < 0 || row >= _rows || row >= _list->size()) return {};
    const ServerLink& s = _list->at(row);
    switch (role) {
        case NameRole:
            return split(row).name;
        case FlagRole:
            return split(row).flag;
        case SchemeRole:
            return s.scheme;
        case TypeRole:
            return s.type;
        case SecurityRole:
            return s.security;
        case LatencyRole: {
            const std::optional<int> ping = _list->ping(row);
            return ping ? QVariant(*ping) : QVariant();
        }
        case PendingRole:
            // Only the presence of an entry counts, so a stored negative result ends the pending
            // state too.
            return _list->pinging() && !_list->pings().contains(row);
        case SelectedRole:
            return row == _list->selected();
        case ServerIndexRole:
            return row;
        default:
            return {};
    }
}

QHash<int, QByteArray> ServersModel::roleNames() const {
    return {{NameRole, "name"},       {FlagRole, "flag"},         {SchemeRole, "scheme"},
            {TypeRole, "type"},       {SecurityRole, "security"}, {LatencyRole, "latency"},
            {PendingRole, "pending"}, {SelectedRole, "selected"}, {ServerIndexRole, "serverIndex"}};
}

bool ServersModel::measuringAll() const { return _list->pinging(); }

// For example 120 gives 120, -1 gives 2^29 and a missing ping 2^30.
int ServersModel::latencyKey(int row) const {
    const std::optional<int> ping = _list->ping(row);
    if (!ping) return kUnmeasuredKey;
    return *ping >= 0 ? *ping : kNoAnswerKey;
}

void ServersModel::listReplaced() {
    const int before = _rows;
    beginResetModel();
    // The count changes between begin and end of the reset, so views do not meet a new count with
    // their old indexes.
    _rows = _list->size();
    // resize() alone would keep the filled slots, and rows would show the names of the previous
    // list.
    _split.clear();
    _split.resize(_rows);
    endResetModel();
    if (before != _rows) emit countChanged();
}

void ServersModel::pingStored(int row) {
    if (row < 0 || row >= _rows) return;
    const QModelIndex i = index(row);
    // The pending role goes along because a stored result ends it. The proxy hears latencyChanged
    // afterwards, once the row's data has been announced.
    emit dataChanged(i, i, {LatencyRole, PendingRole});
    emit latencyChanged(row);
}

void ServersModel::selectionMoved(int from, int to) {
    for (int row : {from, to}) {
        // An index outside the rows, such as -1, is skipped, and the other row still gets its
        // update.
        if (row < 0 || row >= _rows) continue;
        const QModelIndex i = index(row);
        emit dataChanged(i, i, {SelectedRole});
    }
}

void ServersModel::pendingChanged() {
    // Without rows there is no valid index to announce, but the proxy still has to learn that the
    // measurement started or ended.
    if (_rows > 0) emit dataChanged(index(0), index(_rows - 1), {PendingRole});
    emit measuringAllChanged();
}

SortedServers::SortedServers(ServersModel* source, QObject* parent) : QSortFilterProxyModel(parent), _source(source) {
    setSourceModel(source);
    setSortRole(ServersModel::LatencyRole);
    // Rows move only through resort(), never by themselves on each changed latency.
    setDynamicSortFilter(false);
    _burstResort.setSingleShot(true);
    _burstResort.setInterval(kBurstResortMs);
    connect(&_burstResort, &QTimer::timeout, this, &SortedServers::resort);
    connect(source, &ServersModel::latencyChanged, this, &SortedServers::latencyChanged);
    connect(source, &ServersModel::measuringAllChanged, this, &SortedServers::measuringAllChanged);
}

void SortedServers::setByLatency(bool on) {
    if (on == _byLatency) return;
    // Set before resort(), which returns at once while the flag is false.
    _byLatency = on;
    _burstResort.stop();
    _stale = false;
    if (on) {
        resort();
    } else {
        // Column -1 makes the proxy follow the source order.
        sort(-1);
        invalidate();  // back to the subscription's own order
    }
    emit byLatencyChanged();
}

// The timer is started only when idle, so later answers do not push the sort back: answers at 0,
// 100 and 200 ms share the sort at about 250 ms.
void SortedServers::latencyChanged() {
    if (!_byLatency) return;
    _stale = true;
    if (!_source->measuringAll())
        resort();
    else if (!_burstResort.isActive())
        _burstResort.start();
}

void SortedServers::measuringAllChanged() {
    // This also runs when a measurement starts, where there is nothing to do. At the end, a batch
    // sort may already have covered the last answer.
    if (_source->measuringAll() || !_stale) return;
    _burstResort.stop();
    resort();  // the burst is over: the final order now
}

void SortedServers::resort() {
    if (!_byLatency) return;
    _stale = false;
    // One lookup per row instead of two per comparison.
    const int rows = _source->rowCount();
    // Indexed by source row, as lessThan() receives source indexes. The keys are cleared after the
    // sort, so a comparison at any other time reads the current latency instead of an old key.
    _keys.resize(size_t(rows));
    for (int r = 0; r < rows; ++r) _keys[size_t(r)] = _source->latencyKey(r);
    sort(0);  // not dynamic: sorts again even in the same column and order
    _keys.clear();
}

int SortedServers::serverIndexAt(int row) const {
    // A row outside the proxy gives an invalid index, which maps to an invalid one and so to -1.
    const QModelIndex source = mapToSource(index(row, 0));
    return source.isValid() ? source.row() : -1;
}

bool SortedServers::lessThan(const QModelIndex& left, const QModelIndex& right) const {
    const bool cached = !_keys.empty();
    const int a = cached ? _keys[size_t(left.row())] : _source->latencyKey(left.row());
    const int b = cached ? _keys[size_t(right.row())] : _source->latencyKey(right.row());
    if (a != b) return a < b;
    // The source row breaks ties, so two different rows never compare as equal.
    return left.row() < right.row();
}
