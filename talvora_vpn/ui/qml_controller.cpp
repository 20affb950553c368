/*
 * Adapts the controller to QML by comparing its values with the last ones announced and emitting a
 * property signal only for the groups that differ. The controller's general change notification
 * goes through onChanged(), while the server list's signals have handlers of their own or are
 * forwarded directly. Both paths share _seen, where the selected ping is kept by
 * checkSelectedPing() rather than onChanged(). Operations either run as background tasks of the
 * controller or come back as a QmlResult, wrapped by settle() so that no exception reaches the
 * screens. setInstance() has to run before an engine asks for the singleton.
 */
#include "ui/qml_controller.h"

#include "ui/formatters.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPointer>

namespace {
// Does not own the adapter, and turns null when the adapter is destroyed.
QPointer<QmlController> g_instance;

// Screens never see an operation fail: whatever escapes an operation is swallowed here (the
// controller already turned expected failures into its messages and error field).
template <typename T>
QCoro::Task<QVariant> settle(QCoro::Task<T> task) {
    // The co_await has to stay inside the try block: an exception from the task is rethrown there,
    // not where the task was created.
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            co_return QVariant();
        } else if constexpr (std::is_same_v<T, std::optional<QString>>) {
            // The optional is unwrapped here, since a QVariant holding the optional itself would
            // not reach QML as a string. No text becomes an invalid QVariant.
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
      _model(new ServersModel(&controller->serverList(), this)),
      _sorted(new SortedServers(_model, this)) {
    // _seen is filled before anything is connected, so later notifications are compared with real
    // values instead of the struct's defaults. The ping is set separately because onChanged() does
    // not look at it.
    _seen.selectedPing = currentSelectedPing();
    onChanged();
    connect(_ctl, &AppController::changed, this, &QmlController::onChanged);
    const ServerList* list = &ctl().serverList();
    connect(list, &ServerList::replaced, this, &QmlController::onListReplaced);
    connect(list, &ServerList::selectionMoved, this, &QmlController::onSelectionMoved);
    connect(list, &ServerList::pingStored, this, &QmlController::onPingStored);
    connect(list, &ServerList::pingingChanged, this, &QmlController::pingingChanged);
    connect(list, &ServerList::checkingChanged, this, &QmlController::checkingChanged);
}

QmlController::~QmlController() = default;

void QmlController::setInstance(QmlController* adapter) { g_instance = adapter; }

QmlController* QmlController::create(QQmlEngine*, QJSEngine*) {
    Q_ASSERT(g_instance);
    qRegisterMetaType<QmlResult>();
    // Without this the engine would own the singleton it gets from create() and delete it on
    // shutdown, although the adapter belongs to C++ code.
    QJSEngine::setObjectOwnership(g_instance, QJSEngine::CppOwnership);
    return g_instance;
}

int QmlController::shownState() const {
    // Only the off state is replaced: a busy controller in any other state shows that state
    // unchanged.
    if (ctl().busy() && ctl().state() == VpnState::off) return int(VpnState::connecting);
    return int(ctl().state());
}

QString QmlController::selectedName() const {
    const ServerLink* s = ctl().serverList().selectedServer();
    return s ? splitFlag(s->name).second : QString();
}

QString QmlController::selectedFlag() const {
    const ServerLink* s = ctl().serverList().selectedServer();
    return s ? splitFlag(s->name).first.value_or(QString()) : QString();
}

// Empty both when nothing is selected and when the selected server has no ping, so callers need
// not tell the two apart.
std::optional<int> QmlController::currentSelectedPing() const {
    if (!hasSelection()) return std::nullopt;
    return ctl().serverList().ping(ctl().selected());
}

QVariant QmlController::selectedPing() const {
    const auto p = currentSelectedPing();
    return p ? QVariant(*p) : QVariant();
}

QString QmlController::updatedAtText() const {
    return ctl().updatedAt() ? ui_format::fmtDate(*ctl().updatedAt()) : QString();
}

// Compares values, not servers: moving from a server with 80 ms to another with 80 ms emits
// nothing here, while going from 80 ms to no ping does.
void QmlController::checkSelectedPing() {
    const auto p = currentSelectedPing();
    if (p == _seen.selectedPing) return;
    _seen.selectedPing = p;
    emit selectedPingChanged();
}

void QmlController::onPingStored(int index) {
    if (index == ctl().selected()) checkSelectedPing();
}

void QmlController::onSelectionMoved() {
    emit selectionChanged();
    checkSelectedPing();
}

// The selection is announced even if its index stays the same, because that index may now stand
// for another server with another name and flag.
void QmlController::onListReplaced() {
    emit listChanged();
    emit selectionChanged();
    checkSelectedPing();
}

// Each block stores the new value before it emits, so a slot that triggers changed() again finds
// the value already recorded and the signal is not repeated.
void QmlController::onChanged() {
    const AppController& c = ctl();
    Seen& s = _seen;
    // state and busy share one signal because shownState is worked out from both.
    if (int(c.state()) != s.state || c.busy() != s.busy) {
        s.state = int(c.state());
        s.busy = c.busy();
        emit stateChanged();
    }
    if (c.rawState() != s.rawState) {
        s.rawState = c.rawState();
        emit rawStateChanged();
    }
    if (c.error() != s.error) {
        s.error = c.error();
        emit errorChanged();
    }
    // Compared in whole seconds to limit updates: going from 1200 to 1900 ms stays at 1 and is
    // silent, 2000 ms gives 2 and emits. elapsedMs itself still returns milliseconds.
    const qint64 seconds = c.elapsed().count() / 1000;
    if (seconds != s.elapsedSeconds) {
        s.elapsedSeconds = seconds;
        emit elapsedChanged();
    }
    if (c.upSpeed() != s.up || c.downSpeed() != s.down) {
        s.up = c.upSpeed();
        s.down = c.downSpeed();
        emit speedChanged();
    }
    if (c.loading() != s.loading) {
        s.loading = c.loading();
        emit loadingChanged();
    }
    if (c.source() != s.source) {
        s.source = c.source();
        emit sourceChanged();
    }
    if (!(c.meta() == s.meta)) {
        s.meta = c.meta();
        emit metaChanged();
    }
    if (c.updatedAt() != s.updatedAt) {
        s.updatedAt = c.updatedAt();
        emit updatedAtChanged();
    }
    if (c.autoUpdate() != s.autoUpdate) {
        s.autoUpdate = c.autoUpdate();
        emit autoUpdateChanged();
    }
    if (c.pingOnStart() != s.pingOnStart) {
        s.pingOnStart = c.pingOnStart();
        emit pingOnStartChanged();
    }
    // The initialisers follow the field order of Seen::FullTunnel. The first four are all bool, so
    // a swapped pair would compile unnoticed.
    const Seen::FullTunnel tunnel{c.fullTunnel(), c.tunnelProtected(), c.protectionBlocked(), c.fullTunnelSwitching(),
                                  c.fullTunnelRefusal()};
    if (tunnel != s.fullTunnel) {
        s.fullTunnel = tunnel;
        emit fullTunnelChanged();
    }
}

// Operations no screen waits for run as the controller's background tasks.
void QmlController::setAutoUpdate(bool on) { _ctl->tasks().start(_ctl->setAutoUpdate(on)); }
void QmlController::setPingOnStart(bool on) { _ctl->tasks().start(_ctl->setPingOnStart(on)); }
void QmlController::setFullTunnel(bool on) { _ctl->tasks().start(_ctl->setFullTunnel(on)); }
void QmlController::releaseProtection() { _ctl->tasks().start(_ctl->releaseProtection()); }

void QmlController::toggle() { _ctl->tasks().start(_ctl->toggle()); }
void QmlController::select(int index) { _ctl->select(index); }
void QmlController::checkSelected() { _ctl->tasks().start(_ctl->checkSelected()); }
// settle() starts running during this call; then() only attaches the function that receives the
// result.
QmlResult QmlController::pingAll() { return {qjsEngine(this), settle(_ctl->pingAll())}; }
QmlResult QmlController::bestServer() { return {qjsEngine(this), settle(_ctl->bestServer())}; }
QmlResult QmlController::debugReport() { return {qjsEngine(this), settle(_ctl->debugReport())}; }
QmlResult QmlController::refresh() { return {qjsEngine(this), settle(_ctl->refresh(false))}; }
QmlResult QmlController::addSource(const QString& text) { return {qjsEngine(this), settle(_ctl->addSource(text))}; }
QmlResult QmlController::clearAll() { return {qjsEngine(this), settle(_ctl->clearAll())}; }

QString QmlController::clipboardText() const { return QGuiApplication::clipboard()->text(); }
void QmlController::copyText(const QString& text) const { QGuiApplication::clipboard()->setText(text); }
