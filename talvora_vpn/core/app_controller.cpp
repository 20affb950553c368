/*
 * Builds the controller from its parts and takes the app from a cold start to a restored state.
 * The parts reach each other through references and small hooks bound to this object, so
 * operations that a part owns are simply passed on to it. Start-up creates the bridge, opens the
 * store, restores settings, metadata, servers and selection, announces them together, and only
 * then goes on to refresh and latency. Coroutines that touch the object after a wait hold a life
 * of the shared task owner and return once it is cancelled, which disposal does first.
 */
#include "core/app_controller.h"

#include "base/app_error.h"
#include "base/bounded_json.h"

#include <nlohmann/json.hpp>

// Members are built in the order the header declares them, so _connection receives its reference
// to _backends and its hook into _latency before either exists. Binding them early is allowed; a
// part must not use them from its constructor.
AppController::AppController(Options options, QObject* parent)
    : QObject(parent),
      _options(std::move(options)),
      _connection(_backends, _list, _log, _tasks,
                  ConnectionControl::Hooks{[this] { notify(); }, [this] { return _bypassRu; },
                                           [this] { return _latency.pingAll(); }}),
      _client(_backends, _tasks, _options.osVersion),
      _subs(_client, _list, _log, _backends, _tasks,
            SubscriptionLoader::Hooks{[this] { notify(); }, [this] { return _connection.state(); },
                                      [this](std::optional<QString> e) { _connection.setError(std::move(e)); }}),
      _latency(_list, _tasks,
               Latency::Hooks{[this] { notify(); }, [this] { return _connection.state(); },
                              [this](int index) { _connection.select(index); }}),
      _report(_list, _connection, _log, _backends, _tasks) {}

AppController::~AppController() { dispose(); }

QString AppController::title() const {
    const SubMeta& m = meta();
    if (m.title && !m.title->trimmed().isEmpty()) return m.title->trimmed();
    return QStringLiteral("Talvora-VPN");
}

QCoro::Task<void> AppController::init() {
    _log.initLine(QStringLiteral("старт"));
    // The bridge comes before the store because setStore() hands the store only to a bridge that
    // already exists; in the other order useStore() would not be called.
    _backends.setBridge(_options.bridgeFactory([this](const WinStatus& s) { _connection._onStatus(s); }));
    const TaskOwner::Life alive = _tasks.life();

    std::unique_ptr<KV> opened =
        co_await KV::open([this](const QString& line) { _log.initLine(line); }, _options.kvOptions);
    // The object may have gone while the store was opening. From here on each wait that is
    // followed by member access needs this check.
    if (!alive) co_return;
    _backends.setStore(std::move(opened));
    KV* kv = _backends.store();
    if (!kv) {
        _log.initLine(QStringLiteral("хранилище недоступно: данные не сохранятся"));
        notify();
        _tasks.start(_connection._syncState());
        co_return;
    }

    // Read apart from the settings below, so a failure here costs them nothing; a missing value
    // and a throwing read both leave true.
    try {
        if (auto b = kv->getBool(QStringLiteral("bypassRu")))
            _bypassRu = *b;
        else
            _bypassRu = true;
    } catch (const std::exception&) {
    }

    QString source;
    std::optional<QDateTime> updatedAt;
    // The first read that throws skips the rest of this block: if autoUpdate failed, the source
    // would be kept, while the later settings stayed at their defaults.
    try {
        source = kv->getString(QStringLiteral("src")).value_or(QString());
        _autoUpdate = kv->getBool(QStringLiteral("autoUpdate")).value_or(true);
        _pingOnStart = kv->getBool(QStringLiteral("pingOnStart")).value_or(true);
        _fullTunnel = kv->getBool(QStringLiteral("fullTunnel")).value_or(false);
        _backends.bridge()->setFullTunnel(_fullTunnel);
        // Read back because a bridge may not take the mode: the base class ignores the call and
        // answers false, so a stored true becomes false there.
        _fullTunnel = _backends.bridge()->fullTunnel();
        if (auto ms = kv->getInt(QStringLiteral("updatedAt"))) updatedAt = QDateTime::fromMSecsSinceEpoch(*ms);
    } catch (const std::exception& e) {
        _log.initLine(QStringLiteral("prefs: ") + errorText(e));
    }

    SubMeta meta;
    if (auto m = kv->getString(QStringLiteral("meta"))) {
        try {
            const std::string text = m->toStdString();
            // The depth is checked on the raw text, so text nested too deeply never reaches the
            // parser. Any failure in this block leaves meta empty, and start-up goes on.
            if (!bounded_json::withinDepth(text))
                throw AppError(
                    QStringLiteral("stored metadata nests deeper than %1 levels").arg(bounded_json::kMaxDepth));
            const auto parsed = nlohmann::ordered_json::parse(text);
            if (!parsed.is_object()) throw AppError(QStringLiteral("stored metadata is not a JSON object"));
            meta = SubMeta::fromJson(parsed);
        } catch (const std::exception& e) {
            _log.initLine(QStringLiteral("meta: ") + errorText(e));
        }
    }

    const std::optional<QString> cache = kv->getString(QStringLiteral("cache"));
    _log.initLine(QStringLiteral("src=%1 симв., cache=%2 симв.").arg(source.size()).arg(cache ? cache->size() : 0));

    QList<ServerLink> servers;
    if (cache) {
        try {
            servers = SubscriptionClient::extract(*cache);
        } catch (const std::exception& e) {
            _log.initLine(QStringLiteral("cache: ") + errorText(e));
        }
    }
    // The source may itself hold keys rather than a URL, so it is tried when the cache is missing,
    // broken or without servers.
    if (servers.isEmpty() && !source.isEmpty()) {
        try {
            servers = SubscriptionClient::extract(source);
        } catch (const std::exception& e) {
            _log.initLine(QStringLiteral("source: ") + errorText(e));
        }
    }
    // Pasted keys have no URL to come back to: remember them as the source.
    if (source.isEmpty() && !servers.isEmpty()) source = cache.value_or(QString());
    _log.initLine(QStringLiteral("серверов: ") + QString::number(servers.size()));

    int selected = 0;
    const std::optional<QString> selRaw = kv->getString(QStringLiteral("selRaw"));
    if (!selRaw) {
        _log.initLine(QStringLiteral("выбор: ничего не сохранено"));
    } else {
        // A selection that matches nothing gives -1, which is logged as it is while the first
        // server (0) stays selected.
        const int found = indexOfSelection(servers, *selRaw, SavedAs::keyOrLink);
        if (found >= 0) selected = found;
        _log.initLine(QStringLiteral("выбор: сохранён «") + selRaw->left(40) + QStringLiteral("», найден #") +
                      QString::number(found));
    }

    // Source, metadata and list are all in place before the single notify(), so listeners do not
    // see new servers beside old metadata.
    _subs.restore(source, meta, updatedAt);
    _list.replace(servers, {}, selected);
    notify();
    _tasks.start(_connection._syncState());
    _connection.startPolling();

    // The refresh is awaited before the ping, so that latency is measured on the updated list; the
    // list is tested for emptiness only afterwards, since the refresh may have filled it. Pasted
    // keys do not start with "http" and skip the refresh.
    if (source.startsWith(QStringLiteral("http")) && _autoUpdate) {
        co_await refresh(true);
        if (!alive) co_return;
    }
    if (_pingOnStart && !_list.isEmpty()) co_await pingAll();
}

QCoro::Task<void> AppController::shutdown() {
    VpnBridge* bridge = _backends.bridge();
    if (!bridge) co_return;
    try {
        co_await bridge->stopVless();
    } catch (...) {
        // Exiting must never block on a failed stop.
    }
}

void AppController::dispose() {
    if (_tasks.cancelled()) return;
    // Goes before the client's cancel: a task resumed by that cancel while its life still held
    // would carry on with the object.
    _tasks.cancel();
    // A request in flight would hold its task for up to 20 s: ended now, its task resumes soon,
    // sees the cancellation and returns.
    _client.cancel();
    _connection.stopTimers();
}

// The value changes in memory first and holds for this run even without a store; listeners hear of
// it only after the write.
QCoro::Task<void> AppController::setAutoUpdate(bool value) {
    _autoUpdate = value;
    const TaskOwner::Life alive = _tasks.life();
    if (KV* kv = _backends.store()) co_await kv->setBool(QStringLiteral("autoUpdate"), value);
    if (alive) notify();
}

QCoro::Task<void> AppController::setPingOnStart(bool value) {
    _pingOnStart = value;
    const TaskOwner::Life alive = _tasks.life();
    if (KV* kv = _backends.store()) co_await kv->setBool(QStringLiteral("pingOnStart"), value);
    if (alive) notify();
}

QCoro::Task<void> AppController::setFullTunnel(bool on) {
    VpnBridge* bridge = _backends.bridge();
    // _switchingMode stays set across the waits below and turns away a second call until this one
    // is finished.
    if (!bridge || _switchingMode || on == _fullTunnel) co_return;
    const TaskOwner::Life alive = _tasks.life();
    _switchingMode = true;
    _fullTunnelRefusal.clear();
    notify();
    if (on) {
        const std::optional<QString> refusal = co_await bridge->fullTunnelRefusal();
        if (!alive) co_return;
        // A refusal leaves _fullTunnel and the stored choice untouched. Switching off skips the
        // question altogether.
        if (refusal) {
            _switchingMode = false;
            _fullTunnelRefusal = *refusal;
            _log.raw(QStringLiteral("весь трафик через VPN: ") + *refusal);
            notify();
            co_return;
        }
    }
    _fullTunnel = on;
    notify();
    if (KV* kv = _backends.store()) {
        co_await kv->setBool(QStringLiteral("fullTunnel"), on);
        if (!alive) co_return;
    }
    _log.raw(on ? QStringLiteral("режим: весь трафик через VPN") : QStringLiteral("режим: системный прокси"));
    // The bridge expects its mode to change only while no connection runs, so the call is made
    // inside the stop. The lambda copies the pointer and the flag and does not need this object.
    co_await _connection.whileStopped([bridge, on] { bridge->setFullTunnel(on); });
    if (!alive) co_return;
    _switchingMode = false;
    notify();
}

QCoro::Task<void> AppController::releaseProtection() {
    if (!_backends.bridge()) co_return;
    co_await _connection.releaseProtection();
}

// ---- operations the parts own ----

QCoro::Task<void> AppController::toggle() { return _connection.toggle(); }
void AppController::select(int index) { _connection.select(index); }
QCoro::Task<void> AppController::pingAll() { return _latency.pingAll(); }
QCoro::Task<void> AppController::checkSelected() { return _latency.checkSelected(); }
QCoro::Task<QString> AppController::bestServer() { return _latency.bestServer(); }
QCoro::Task<QString> AppController::debugReport() { return _report.build(); }
QCoro::Task<std::optional<QString>> AppController::refresh(bool silent) { return _subs.refresh(silent); }
QCoro::Task<bool> AppController::addSource(QString text) { return _subs.addSource(std::move(text)); }
QCoro::Task<void> AppController::clearAll() { return _subs.clearAll(); }
