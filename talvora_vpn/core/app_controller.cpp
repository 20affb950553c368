#include "app_controller.h"

#include "base/app_error.h"
#include "base/bounded_json.h"
#include "base/clock_text.h"

#include <QRegularExpression>
#include <QCoroTimer>
#include <nlohmann/json.hpp>

namespace {
constexpr int kStatusLogLimit = 80;
constexpr int kNoteLogLimit = 120;

// Cancels a timer and forgets it.
void dropTimer(QTimer*& t) {
    if (!t) return;
    t->stop();
    t->deleteLater();
    t = nullptr;
}
}  // namespace

AppController::AppController(Options options, QObject* parent) : QObject(parent), _options(std::move(options)) {
    if (!_options.bridgeFactory) _options.bridgeFactory = makeDefaultBridge;
}

AppController::~AppController() { dispose(); }

QString AppController::title() const {
    if (meta.title && !meta.title->trimmed().isEmpty()) return meta.title->trimmed();
    return QStringLiteral("Talvora-VPN");
}

std::chrono::milliseconds AppController::elapsed() const {
    if (!connectedAt) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(connectedAt->msecsTo(QDateTime::currentDateTime()));
}

QString AppController::timeStamp(const QDateTime& t) {
    const QTime time = t.time();
    return two(time.hour()) + QLatin1Char(':') + two(time.minute()) + QLatin1Char(':') + two(time.second());
}

QString AppController::_clean(const QString& errorText) {
    QString s = errorText;
    const qsizetype at = s.indexOf(QStringLiteral("Exception: "));
    if (at >= 0) s.remove(at, 11);
    return s;
}

void AppController::_logInit(const QString& message) { events << timeStamp() + QStringLiteral(" init: ") + message; }

void AppController::_ev(const QString& note) {
    events << timeStamp() + QLatin1Char(' ') + note;
    if (events.size() > kNoteLogLimit) events.removeFirst();
}

void AppController::_logRaw(const QString& line) { events << line; }

QCoro::Task<void> AppController::init() {
    _logInit(QStringLiteral("старт"));
    _vless = _options.bridgeFactory([this](const WinStatus& s) { _onStatus(s); });
    const TaskOwner::Life alive = _tasks.life();

    std::unique_ptr<KV> kv = co_await KV::open([this](const QString& line) { _logInit(line); }, _options.kvOptions);
    if (!alive) co_return;
    _kv = std::move(kv);
    if (!_kv) {
        _logInit(QStringLiteral("хранилище недоступно: данные не сохранятся"));
        notify();
        _tasks.start(_syncState());
        co_return;
    }
    _vless->useStore(_kv.get());

    try {
        if (auto b = _kv->getBool(QStringLiteral("bypassRu")))
            bypassRu = *b;
        else
            bypassRu = true;
    } catch (const std::exception&) {
    }

    try {
        source = _kv->getString(QStringLiteral("src")).value_or(QString());
        autoUpdate = _kv->getBool(QStringLiteral("autoUpdate")).value_or(true);
        pingOnStart = _kv->getBool(QStringLiteral("pingOnStart")).value_or(true);
        if (auto ms = _kv->getInt(QStringLiteral("updatedAt"))) updatedAt = QDateTime::fromMSecsSinceEpoch(*ms);
    } catch (const std::exception& e) {
        _logInit(QStringLiteral("prefs: ") + errorText(e));
    }

    if (auto m = _kv->getString(QStringLiteral("meta"))) {
        try {
            const std::string text = m->toStdString();
            if (!bounded_json::withinDepth(text))
                throw AppError(
                    QStringLiteral("stored metadata nests deeper than %1 levels").arg(bounded_json::kMaxDepth));
            const auto parsed = nlohmann::ordered_json::parse(text);
            if (!parsed.is_object()) throw AppError(QStringLiteral("stored metadata is not a JSON object"));
            meta = SubMeta::fromJson(parsed);
        } catch (const std::exception& e) {
            _logInit(QStringLiteral("meta: ") + errorText(e));
        }
    }

    const std::optional<QString> cache = _kv->getString(QStringLiteral("cache"));
    _logInit(QStringLiteral("src=%1 симв., cache=%2 симв.").arg(source.size()).arg(cache ? cache->size() : 0));

    if (cache) {
        try {
            servers = _extract(*cache);
        } catch (const std::exception& e) {
            _logInit(QStringLiteral("cache: ") + errorText(e));
        }
    }
    if (servers.isEmpty() && !source.isEmpty()) {
        try {
            servers = _extract(source);
        } catch (const std::exception& e) {
            _logInit(QStringLiteral("source: ") + errorText(e));
        }
    }
    // Pasted keys have no URL to come back to: remember them as the source.
    if (source.isEmpty() && !servers.isEmpty()) source = cache.value_or(QString());
    _logInit(QStringLiteral("серверов: ") + QString::number(servers.size()));

    const std::optional<QString> selRaw = _kv->getString(QStringLiteral("selRaw"));
    if (!selRaw) {
        _logInit(QStringLiteral("выбор: ничего не сохранено"));
    } else {
        const int found = indexOfSelection(servers, *selRaw, SavedAs::keyOrLink);
        if (found >= 0) selected = found;
        _logInit(QStringLiteral("выбор: сохранён «") + selRaw->left(40) + QStringLiteral("», найден #") +
                 QString::number(found));
    }

    emit serversReplaced();
    notify();
    _tasks.start(_syncState());

    _poll = new QTimer(this);
    _poll->setInterval(6000);
    connect(_poll, &QTimer::timeout, this, [this] {
        if (!busy && state == VpnState::off) _tasks.start(_probe());
    });
    _poll->start();

    if (source.startsWith(QStringLiteral("http")) && autoUpdate) {
        co_await refresh(true);
        if (!alive) co_return;
    }
    if (pingOnStart && !servers.isEmpty()) co_await pingAll();
}

QCoro::Task<void> AppController::shutdown() {
    if (!_vless) co_return;
    try {
        co_await _vless->stopVless();
    } catch (...) {
        // Exiting must never block on a failed stop.
    }
}

void AppController::dispose() {
    if (_tasks.cancelled()) return;
    _tasks.cancel();
    // A request in flight would hold its task for up to 20 s: ended now, its task resumes soon,
    // sees the cancellation and returns.
    _subs.cancel();
    for (QTimer** t : {&_ticker, &_poll, &_grace}) dropTimer(*t);
}

QCoro::Task<void> AppController::setAutoUpdate(bool value) {
    autoUpdate = value;
    const TaskOwner::Life alive = _tasks.life();
    if (_kv) co_await _kv->setBool(QStringLiteral("autoUpdate"), value);
    if (alive) notify();
}

QCoro::Task<void> AppController::setPingOnStart(bool value) {
    pingOnStart = value;
    const TaskOwner::Life alive = _tasks.life();
    if (_kv) co_await _kv->setBool(QStringLiteral("pingOnStart"), value);
    if (alive) notify();
}

QCoro::Task<void> AppController::_ensureInit() {
    if (_inited) co_return;
    const TaskOwner::Life alive = _tasks.life();
    co_await _vless->initializeVless(QStringLiteral("ru.talvora.vpn"), QStringLiteral("group.ru.talvora.vpn"));
    if (alive) _inited = true;
}

QCoro::Task<void> AppController::_syncState() {
    const TaskOwner::Life alive = _tasks.life();
    try {
        co_await _ensureInit();
    } catch (...) {
    }
    if (!alive) co_return;
    co_await _probe();
}

// ---- connection state ----

void AppController::_onStatus(const WinStatus& status) {
    const QString name = status.connectionState.name.toLower();
    const QString raw = status.state;
    rawState = raw.isEmpty() ? name : raw;
    events << timeStamp() + QLatin1Char(' ') + name + QStringLiteral(" | ") + raw;
    if (events.size() > kStatusLogLimit) events.removeFirst();
    const VpnState mapped = _mapState(raw, name);
    emit stateChanged();  // rawState at least
    if (_switching) {
        notify();
        return;
    }
    if (mapped == VpnState::on) {
        dropTimer(_grace);
        _userStop = false;
        upSpeed = status.uploadSpeed;
        downSpeed = status.downloadSpeed;
        if (state == VpnState::on)
            notify();
        else
            _setOn();
    } else if (state != VpnState::on || _userStop) {
        dropTimer(_grace);
        if (mapped == VpnState::off) {
            _setOff();
        } else {
            state = mapped;
            emit stateChanged();
            notify();
        }
    } else if (mapped != VpnState::connecting && !_grace) {
        // A drop while on is confirmed only if no on status follows within 4 seconds.
        _grace = new QTimer(this);
        _grace->setSingleShot(true);
        connect(_grace, &QTimer::timeout, this, &AppController::_setOff);  // which also forgets the timer
        _grace->start(4000);
    }
}

VpnState AppController::_mapState(const QString& raw, const QString& name) {
    const QString up = raw.toUpper();
    if (up.contains(QStringLiteral("DISCONNECTING"))) return VpnState::disconnecting;
    if (up.contains(QStringLiteral("DISCONNECT"))) return VpnState::off;
    if (up.contains(QStringLiteral("CONNECTING"))) return VpnState::connecting;
    if (up.contains(QStringLiteral("CONNECTED"))) return VpnState::on;
    if (name == QStringLiteral("connected")) return VpnState::on;
    if (name == QStringLiteral("connecting")) return VpnState::connecting;
    if (name == QStringLiteral("disconnecting")) return VpnState::disconnecting;
    return VpnState::off;
}

void AppController::_setOn() {
    if (state == VpnState::on) return;
    state = VpnState::on;
    if (!connectedAt) connectedAt = QDateTime::currentDateTime();
    dropTimer(_ticker);
    _ticker = new QTimer(this);
    _ticker->setInterval(1000);
    connect(_ticker, &QTimer::timeout, this, [this] {
        emit elapsedTick();
        notify();
    });
    _ticker->start();
    emit stateChanged();
    notify();
}

void AppController::_setOff() {
    dropTimer(_grace);
    dropTimer(_ticker);
    _userStop = false;
    connectedAt.reset();
    upSpeed = 0;
    downSpeed = 0;
    state = VpnState::off;
    emit stateChanged();
    notify();
}

QCoro::Task<void> AppController::_probe() {
    if (busy) co_return;
    const TaskOwner::Life alive = _tasks.life();
    const int ms = co_await _probeMs();
    if (!alive) co_return;
    if (ms > 0) {
        _setOn();
        co_return;
    }
    const bool connected = co_await _snapshotConnected();
    if (alive && connected) _setOn();
}

QCoro::Task<int> AppController::_probeMs() {
    try {
        const int ms = co_await _vless->getConnectedServerDelay();
        co_return ms > 0 ? ms : -1;
    } catch (...) {
        co_return -1;
    }
}

QCoro::Task<bool> AppController::_snapshotConnected() {
    try {
        const QString snap = co_await _vless->getProviderDebugSnapshot();
        static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
        QStringList lines;
        for (const QString& l : snap.split(lineBreaks)) {
            const QString t = l.trimmed();
            if (!t.isEmpty()) lines << t;
        }
        co_return !lines.isEmpty() && lines.last().toUpper() == QStringLiteral("CONNECTED");
    } catch (...) {
        co_return false;
    }
}

// ---- latency and the report: parts the controller owns ----

QCoro::Task<void> AppController::pingAll() { return _latency.pingAll(); }
QCoro::Task<void> AppController::checkSelected() { return _latency.checkSelected(); }
QCoro::Task<QString> AppController::bestServer() { return _latency.bestServer(); }
QCoro::Task<void> AppController::_pingOne(int index) { return _latency.pingOne(index); }
QCoro::Task<int> AppController::_tcpPing(QString host, int port) { return TcpPing::measure(std::move(host), port); }
QCoro::Task<QString> AppController::debugReport() { return _report.build(); }

// ---- subscriptions: a part the controller owns ----

QCoro::Task<std::optional<QString>> AppController::refresh(bool silent) { return _subs.refresh(silent); }
QCoro::Task<bool> AppController::addSource(QString text) { return _subs.addSource(std::move(text)); }
QCoro::Task<void> AppController::clearAll() { return _subs.clearAll(); }
QString AppController::hwid() { return _subs.hwid(); }
QList<ServerLink> AppController::_extract(const QString& text) const { return _subs.extract(text); }
QList<ServerLink> AppController::_withRelays(const QList<ServerLink>& list) {
    return SubscriptionLoader::withRelays(list);
}
QStringList AppController::_subCandidates(const QString& url) { return SubscriptionLoader::candidates(url); }
QList<std::pair<QByteArray, QByteArray>> AppController::_subHeaders() { return _subs.headers(); }
QCoro::Task<SubResponse> AppController::_getSub(QString url) { return _subs.get(std::move(url)); }
QCoro::Task<void> AppController::_load(QString text, bool keepSelection) {
    return _subs.load(std::move(text), keepSelection);
}
