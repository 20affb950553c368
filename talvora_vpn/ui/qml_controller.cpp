#include "ui/qml_controller.h"

#include "ui/formatters.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>

namespace {
QPointer<QmlController> g_instance;

// Screens never see an operation fail: whatever escapes an operation is swallowed here (the
// controller already turned expected failures into its messages and error field).
template <typename T>
QCoro::Task<QVariant> settle(QCoro::Task<T> task) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return QVariant();
        } else if constexpr (std::is_same_v<T, std::optional<QString>>) {
            const std::optional<QString> text = co_await std::move(task);
            co_return text ? QVariant(*text) : QVariant();
        } else {
            co_return QVariant::fromValue(co_await std::move(task));
        }
    } catch (...) {
        co_return QVariant();
    }
}
}  // namespace

QmlController::QmlController(AppController* controller, QObject* parent)
    : QObject(parent),
      _c(controller),
      _model(new ServersModel(controller, this)),
      _sorted(new SortedServers(_model, this)) {
    _seen.servers = _c->servers;
    onChanged();
    connect(_c, &AppController::changed, this, &QmlController::onChanged);
    connect(_c, &AppController::pingStored, this, &QmlController::onPingStored);
}

QmlController::~QmlController() = default;

void QmlController::setInstance(QmlController* adapter) { g_instance = adapter; }

QmlController* QmlController::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT(g_instance);
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

int QmlController::shownState() const {
    if (_c->busy && _c->state == VpnState::off) return int(VpnState::connecting);
    return int(_c->state);
}

QString QmlController::selectedName() const {
    if (!hasSelection()) return {};
    return splitFlag(_c->servers[_c->selected].name).second;
}

QString QmlController::selectedFlag() const {
    if (!hasSelection()) return {};
    return splitFlag(_c->servers[_c->selected].name).first.value_or(QString());
}

std::optional<int> QmlController::currentSelectedPing() const {
    const auto it = _c->pings.constFind(_c->selected);
    if (!hasSelection() || it == _c->pings.cend()) return std::nullopt;
    return *it;
}

QVariant QmlController::selectedPing() const {
    const auto p = currentSelectedPing();
    return p ? QVariant(*p) : QVariant();
}

QString QmlController::updatedAtText() const { return _c->updatedAt ? ui_format::fmtDate(*_c->updatedAt) : QString(); }

void QmlController::onPingStored(int index) {
    ++_seen.pingCount;
    _model->pingStored(index);
    if (index == _c->selected) {
        const auto p = currentSelectedPing();
        if (p != _seen.selectedPing) {
            _seen.selectedPing = p;
            emit selectedPingChanged();
        }
    }
}

void QmlController::onChanged() {
    Seen& s = _seen;
    const bool listReplaced = !_c->servers.isSharedWith(s.servers);
    if (listReplaced) {
        s.servers = _c->servers;
        s.pingCount = _c->pings.size();
        _model->listReplaced();
        emit listChanged();
    } else if (_c->pings.size() != s.pingCount) {
        // Measurements dropped or stored without their own signal: every row may differ.
        s.pingCount = _c->pings.size();
        _model->pingsReplaced();
    }
    if (int(_c->state) != s.state || _c->busy != s.busy) {
        s.state = int(_c->state);
        s.busy = _c->busy;
        emit stateChanged();
    }
    if (_c->rawState != s.rawState) {
        s.rawState = _c->rawState;
        emit rawStateChanged();
    }
    if (_c->error != s.error) {
        s.error = _c->error;
        emit errorChanged();
    }
    const qint64 seconds = _c->elapsed().count() / 1000;
    if (seconds != s.elapsedSeconds) {
        s.elapsedSeconds = seconds;
        emit elapsedChanged();
    }
    if (_c->upSpeed != s.up || _c->downSpeed != s.down) {
        s.up = _c->upSpeed;
        s.down = _c->downSpeed;
        emit speedChanged();
    }
    if (_c->checking != s.checking) {
        s.checking = _c->checking;
        emit checkingChanged();
    }
    if (_c->pinging != s.pinging) {
        s.pinging = _c->pinging;
        if (!listReplaced) _model->pendingChanged();
        emit pingingChanged();
    }
    if (_c->loading != s.loading) {
        s.loading = _c->loading;
        emit loadingChanged();
    }
    if (listReplaced || _c->selected != s.selected) {
        if (!listReplaced) _model->selectionMoved(s.selected, _c->selected);
        s.selected = _c->selected;
        emit selectionChanged();
    }
    const auto ping = currentSelectedPing();
    if (ping != s.selectedPing) {
        s.selectedPing = ping;
        emit selectedPingChanged();
    }
    if (_c->source != s.source) {
        s.source = _c->source;
        emit sourceChanged();
    }
    if (!(_c->meta == s.meta)) {
        s.meta = _c->meta;
        emit metaChanged();
    }
    if (_c->updatedAt != s.updatedAt) {
        s.updatedAt = _c->updatedAt;
        emit updatedAtChanged();
    }
    if (_c->autoUpdate != s.autoUpdate) {
        s.autoUpdate = _c->autoUpdate;
        emit autoUpdateChanged();
    }
    if (_c->pingOnStart != s.pingOnStart) {
        s.pingOnStart = _c->pingOnStart;
        emit pingOnStartChanged();
    }
}

// Operations no screen waits for run as the controller's background tasks.
void QmlController::setAutoUpdate(bool on) { _c->tasks().start(_c->setAutoUpdate(on)); }
void QmlController::setPingOnStart(bool on) { _c->tasks().start(_c->setPingOnStart(on)); }

void QmlController::toggle() { _c->tasks().start(_c->toggle()); }
void QmlController::select(int index) { _c->select(index); }
void QmlController::checkSelected() { _c->tasks().start(_c->checkSelected()); }
QCoro::QmlTask QmlController::pingAll() { return settle(_c->pingAll()); }
QCoro::QmlTask QmlController::bestServer() { return settle(_c->bestServer()); }
QCoro::QmlTask QmlController::debugReport() { return settle(_c->debugReport()); }
QCoro::QmlTask QmlController::refresh() { return settle(_c->refresh(false)); }
QCoro::QmlTask QmlController::addSource(const QString& text) { return settle(_c->addSource(text)); }
QCoro::QmlTask QmlController::clearAll() { return settle(_c->clearAll()); }

QString QmlController::clipboardText() const { return QGuiApplication::clipboard()->text(); }
void QmlController::copyText(const QString& text) const { QGuiApplication::clipboard()->setText(text); }
