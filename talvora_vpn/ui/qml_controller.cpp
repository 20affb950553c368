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
      _ctl(controller),
      _model(new ServersModel(controller, this)),
      _sorted(new SortedServers(_model, this)) {
    _seen.servers = _ctl->servers;
    onChanged();
    connect(_ctl, &AppController::changed, this, &QmlController::onChanged);
    connect(_ctl, &AppController::pingStored, this, &QmlController::onPingStored);
}

QmlController::~QmlController() = default;

void QmlController::setInstance(QmlController* adapter) { g_instance = adapter; }

QmlController* QmlController::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT(g_instance);
    qRegisterMetaType<QmlResult>();
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

int QmlController::shownState() const {
    if (_ctl->busy && _ctl->state == VpnState::off) return int(VpnState::connecting);
    return int(_ctl->state);
}

QString QmlController::selectedName() const {
    if (!hasSelection()) return {};
    return splitFlag(_ctl->servers[_ctl->selected].name).second;
}

QString QmlController::selectedFlag() const {
    if (!hasSelection()) return {};
    return splitFlag(_ctl->servers[_ctl->selected].name).first.value_or(QString());
}

std::optional<int> QmlController::currentSelectedPing() const {
    const auto it = _ctl->pings.constFind(_ctl->selected);
    if (!hasSelection() || it == _ctl->pings.cend()) return std::nullopt;
    return *it;
}

QVariant QmlController::selectedPing() const {
    const auto p = currentSelectedPing();
    return p ? QVariant(*p) : QVariant();
}

QString QmlController::updatedAtText() const { return _ctl->updatedAt ? ui_format::fmtDate(*_ctl->updatedAt) : QString(); }

void QmlController::onPingStored(int index) {
    ++_seen.pingCount;
    _model->pingStored(index);
    if (index == _ctl->selected) {
        const auto p = currentSelectedPing();
        if (p != _seen.selectedPing) {
            _seen.selectedPing = p;
            emit selectedPingChanged();
        }
    }
}

void QmlController::onChanged() {
    Seen& s = _seen;
    const bool listReplaced = !_ctl->servers.isSharedWith(s.servers);
    if (listReplaced) {
        s.servers = _ctl->servers;
        s.pingCount = _ctl->pings.size();
        _model->listReplaced();
        emit listChanged();
    } else if (_ctl->pings.size() != s.pingCount) {
        // Measurements dropped or stored without their own signal: every row may differ.
        s.pingCount = _ctl->pings.size();
        _model->pingsReplaced();
    }
    if (int(_ctl->state) != s.state || _ctl->busy != s.busy) {
        s.state = int(_ctl->state);
        s.busy = _ctl->busy;
        emit stateChanged();
    }
    if (_ctl->rawState != s.rawState) {
        s.rawState = _ctl->rawState;
        emit rawStateChanged();
    }
    if (_ctl->error != s.error) {
        s.error = _ctl->error;
        emit errorChanged();
    }
    const qint64 seconds = _ctl->elapsed().count() / 1000;
    if (seconds != s.elapsedSeconds) {
        s.elapsedSeconds = seconds;
        emit elapsedChanged();
    }
    if (_ctl->upSpeed != s.up || _ctl->downSpeed != s.down) {
        s.up = _ctl->upSpeed;
        s.down = _ctl->downSpeed;
        emit speedChanged();
    }
    if (_ctl->checking != s.checking) {
        s.checking = _ctl->checking;
        emit checkingChanged();
    }
    if (_ctl->pinging != s.pinging) {
        s.pinging = _ctl->pinging;
        if (!listReplaced) _model->pendingChanged();
        emit pingingChanged();
    }
    if (_ctl->loading != s.loading) {
        s.loading = _ctl->loading;
        emit loadingChanged();
    }
    if (listReplaced || _ctl->selected != s.selected) {
        if (!listReplaced) _model->selectionMoved(s.selected, _ctl->selected);
        s.selected = _ctl->selected;
        emit selectionChanged();
    }
    const auto ping = currentSelectedPing();
    if (ping != s.selectedPing) {
        s.selectedPing = ping;
        emit selectedPingChanged();
    }
    if (_ctl->source != s.source) {
        s.source = _ctl->source;
        emit sourceChanged();
    }
    if (!(_ctl->meta == s.meta)) {
        s.meta = _ctl->meta;
        emit metaChanged();
    }
    if (_ctl->updatedAt != s.updatedAt) {
        s.updatedAt = _ctl->updatedAt;
        emit updatedAtChanged();
    }
    if (_ctl->autoUpdate != s.autoUpdate) {
        s.autoUpdate = _ctl->autoUpdate;
        emit autoUpdateChanged();
    }
    if (_ctl->pingOnStart != s.pingOnStart) {
        s.pingOnStart = _ctl->pingOnStart;
        emit pingOnStartChanged();
    }
}

// Operations no screen waits for run as the controller's background tasks.
void QmlController::setAutoUpdate(bool on) { _ctl->tasks().start(_ctl->setAutoUpdate(on)); }
void QmlController::setPingOnStart(bool on) { _ctl->tasks().start(_ctl->setPingOnStart(on)); }

void QmlController::toggle() { _ctl->tasks().start(_ctl->toggle()); }
void QmlController::select(int index) { _ctl->select(index); }
void QmlController::checkSelected() { _ctl->tasks().start(_ctl->checkSelected()); }
QmlResult QmlController::pingAll() { return {qjsEngine(this), settle(_ctl->pingAll())}; }
QmlResult QmlController::bestServer() { return {qjsEngine(this), settle(_ctl->bestServer())}; }
QmlResult QmlController::debugReport() { return {qjsEngine(this), settle(_ctl->debugReport())}; }
QmlResult QmlController::refresh() { return {qjsEngine(this), settle(_ctl->refresh(false))}; }
QmlResult QmlController::addSource(const QString& text) { return {qjsEngine(this), settle(_ctl->addSource(text))}; }
QmlResult QmlController::clearAll() { return {qjsEngine(this), settle(_ctl->clearAll())}; }

QString QmlController::clipboardText() const { return QGuiApplication::clipboard()->text(); }
void QmlController::copyText(const QString& text) const { QGuiApplication::clipboard()->setText(text); }
