// Connection control: the power button, the server choice with the switch while connected, and
// the direct-routing rules added to a core configuration.
#include "core/connection_control.h"

#include "base/app_error.h"
#include "base/build_settings.h"
#include "base/store_and_bridge.h"
#include "core/event_log.h"
#include "core/server_list.h"
#include "win_vpn/win_vless.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTimer>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

// Cancels a timer and forgets it.
void dropTimer(QTimer*& t) {
    // Takes the pointer by reference so the member itself becomes null, which is how the rest of
    // the class tells that no timer runs. deleteLater is needed because _setOff drops _grace from
    // inside that timer's own timeout signal; a plain delete would destroy the sender while it is
    // still emitting.
    if (!t) return;
    t->stop();
    t->deleteLater();
    t = nullptr;
}

}  // namespace

ConnectionControl::ConnectionControl(StoreAndBridge& backends, ServerList& list, EventLog& log, TaskOwner& tasks,
                                     Hooks hooks, QObject* parent)
    : QObject(parent), _backends(backends), _list(list), _log(log), _tasks(tasks), _hooks(std::move(hooks)) {}

ConnectionControl::~ConnectionControl() = default;

std::chrono::milliseconds ConnectionControl::elapsed() const {
    if (!_connectedAt) return std::chrono::milliseconds(0);
    return std::chrono::milliseconds(_connectedAt->msecsTo(QDateTime::currentDateTime()));
}

void ConnectionControl::stopTimers() {
    // The list holds the addresses of the three members, so dropTimer clears the members and not
    // copies of them.
    for (QTimer** t : {&_ticker, &_poll, &_grace}) dropTimer(*t);
}

QStringList ConnectionControl::directRuleList() {
    // In the core's rule syntax a "domain:" entry matches the domain and its subdomains. The last
    // zone is written in punycode, the ASCII form of the Cyrillic zone рф.
    QStringList list{QStringLiteral("domain:ru"), QStringLiteral("domain:su"), QStringLiteral("domain:xn--p1ai")};
    for (const QString& d : build_settings::directDomains()) list << QStringLiteral("domain:") + d;
    return list;
}

QString ConnectionControl::_withDirectRules(const QString& config) {
    using Json = nlohmann::ordered_json;
    // With exceptions off, broken text gives a discarded value. That is no object either, so
    // malformed text and a valid array both leave at the next check with the input unchanged.
    Json doc = Json::parse(config.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return config;
    try {
        Json outbounds = doc.contains("outbounds") ? doc["outbounds"] : Json::array();
        if (!outbounds.is_array()) return config;
        bool hasDirect = false;
        // The new rule names its outbound by the tag "direct", so an outbound with that tag has to
        // exist. One is appended only when none is found, and at the end, because the core uses
        // the first outbound as the default.
        for (const Json& o : outbounds)
            if (o.is_object() && o.contains("tag") && o["tag"] == "direct") hasDirect = true;
        if (!hasDirect) outbounds.push_back(Json{{"protocol", "freedom"}, {"tag", "direct"}});
        doc["outbounds"] = std::move(outbounds);

        Json routing = doc.contains("routing") ? doc["routing"] : Json::object();
        if (!routing.is_object()) return config;
        Json rules = routing.contains("rules") ? routing["rules"] : Json::array();
        if (!rules.is_array()) return config;
        Json domains = Json::array();
        for (const QString& d : directRuleList()) domains.push_back(d.toStdString());
        // Rules are tried in order and the first match wins, so this one goes to the front, ahead
        // of what the configuration already routes.
        rules.insert(rules.begin(), Json{{"type", "field"}, {"domain", std::move(domains)}, {"outboundTag", "direct"}});
        routing["rules"] = std::move(rules);
        doc["routing"] = std::move(routing);

        // Domain rules need a host name, while a connection may arrive with only an IP address;
        // sniffing recovers the name from the traffic. An inbound that already has the member
        // keeps it, even when it is an empty object.
        if (doc.contains("inbounds") && doc["inbounds"].is_array()) {
            for (Json& in : doc["inbounds"])
                if (in.is_object() && !in.contains("sniffing"))
                    in["sniffing"] = Json{{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}};
        }
        // Indent -1 writes the document on one line, and the replace handler substitutes invalid
        // UTF-8 instead of throwing.
        return QString::fromStdString(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception&) {
        // Hands back the untouched input instead of the half-edited document. toggle() compares
        // the result with its input to decide whether a second attempt without the rule makes
        // sense.
        return config;
    }
}

// The coroutines below may resume after the controller is disposed or gone (the window closed
// while a connect or a switch was waiting); `self` turns that into an early end.

QCoro::Task<void> ConnectionControl::toggle() {
    // Covers the whole connect, including the wait for the on status at its end, so a second press
    // meanwhile neither starts nor stops anything.
    if (_busy) co_return;
    const TaskOwner::Life self = _tasks.life();

    if (_state == VpnState::on || _state == VpnState::connecting) {
        // Set before the wait, because the off status can arrive while stopVless still runs.
        // Without the flag _onStatus would take it for a drop and hold the state on for the grace
        // period.
        _userStop = true;
        try {
            co_await _backends.bridge()->stopVless();
            if (!self) co_return;
            // Runs in the background, so the button's task ends here; it settles the state if no
            // off status follows the stop.
            _tasks.start(_confirmOff());
        } catch (const std::exception& e) {
            if (!self) co_return;
            // The connection may still be up after a failed stop, so a later drop must get its
            // grace period again.
            _userStop = false;
            _error = QStringLiteral("Не удалось отключиться: ") + cleanErrorText(errorText(e));
            notify();
        }
        co_return;
    }

    if (!_list.hasSelection()) {
        _error = QStringLiteral("Сначала добавьте подписку или ключ");
        notify();
        co_return;
    }

    // Set before the first wait, so a caller sees busy as soon as toggle() returns its task. The
    // old error is cleared because _reconnect reads _error afterwards to judge this very attempt.
    _busy = true;
    _error.reset();
    notify();
    try {
        co_await _ensureInit();
        if (!self) co_return;
        const bool permitted = co_await _backends.bridge()->requestPermission();
        if (!self) co_return;
        if (!permitted) {
            _error = QStringLiteral("Нет разрешения на VPN");
            _busy = false;
            notify();
            co_return;
        }
        // The list may have changed during the waits above ("Удалить подписку" is not held back
        // by busy): take the selection only now, and fail like any other step when it is gone.
        if (!_list.hasSelection()) throw AppError(QStringLiteral("выбранного сервера больше нет в списке"));
        // The result is kept by value, so list changes during the waits below cannot affect the
        // start or its second attempt.
        const WinParsed parsed = WinVless::parse(_list.selectedServer()->raw);
        // Equal to parsed.config when the option is off or _withDirectRules returned its input.
        const QString withRules = _hooks.bypassRu() ? _withDirectRules(parsed.config) : parsed.config;
        std::exception_ptr firstFailure;
        try {
            co_await _backends.bridge()->startVless(withRules, parsed.remark);
        } catch (...) {
            if (!self) co_return;
            // Nothing was added, so a second attempt would send the same text again; the outer
            // handler reports the failure instead.
            if (withRules == parsed.config) throw;
            // C++ does not allow co_await inside a catch handler, so the exception is stored and
            // the second attempt is made after the block.
            firstFailure = std::current_exception();
        }
        if (!self) co_return;
        if (firstFailure) {
            // The core may refuse the extra rule (an old core, a broken geo file): connect without it.
            _log.raw(QStringLiteral("правила сайтов отклонены: ") + errorText(firstFailure));
            co_await _backends.bridge()->startVless(parsed.config, parsed.remark);
            if (!self) co_return;
        }
        // A returned start does not yet mean on: the state follows the bridge's statuses. Waits up
        // to 40 × 150 ms = 6 s; running out of time sets no error.
        for (int i = 0; i < 40 && _state != VpnState::on; ++i) {
            co_await QCoro::sleepFor(150ms);
            if (!self) co_return;
        }
    } catch (const std::exception& e) {
        if (!self) co_return;
        // The message line gets the shortened text and the log the full one: "Exception: boom" is
        // shown as "boom" after the prefix and logged as "ERR: Exception: boom".
        _error = QStringLiteral("Ошибка подключения: ") + cleanErrorText(errorText(e));
        _log.raw(QStringLiteral("ERR: ") + errorText(e));
    }
    _busy = false;
    notify();
}

QCoro::Task<void> ConnectionControl::_confirmOff() {
    const TaskOwner::Life self = _tasks.life();
    co_await QCoro::sleepFor(1500ms);
    if (!self) co_return;
    const int ms = co_await _probeMs();
    // Goes off only when nothing answers the probe; if a core still responds, the state is left to
    // the statuses.
    if (self && ms < 1) _setOff();
}

void ConnectionControl::select(int index) {
    // The first check covers a running connect or switch, the second a state in motion that came
    // from a status alone.
    if (_busy || _switching) return;
    if (_state == VpnState::connecting || _state == VpnState::disconnecting) return;
    if (index < 0 || index >= _list.size() || index == _list.selected()) return;
    _list.select(index);
    // Stores the server's key instead of its index, which would point elsewhere once the list
    // changes. The store can be absent; the choice then holds only in memory.
    if (KV* kv = _backends.store()) _tasks.start(kv->setString(QStringLiteral("selRaw"), _list.at(index).key()));
    notify();
    // The selection is already changed here, and the toggle() inside _reconnect reads it. While
    // off nothing more happens: the next connect picks it up.
    if (_state == VpnState::on) _tasks.start(_reconnect());
}

QCoro::Task<void> ConnectionControl::whileStopped(std::function<void()> between) {
    if (_state == VpnState::on || _state == VpnState::connecting) {
        co_await _reconnect(std::move(between));
        co_return;
    }
    // Nothing is to be brought back in this case, so the callback runs at once without a stop or a
    // connect.
    between();
    notify();
}

QCoro::Task<void> ConnectionControl::releaseProtection() {
    const TaskOwner::Life self = _tasks.life();
    try {
        co_await _backends.bridge()->releaseProtection();
        if (!self) co_return;
        // Cleared only after the bridge has succeeded; a failure leaves the blocked display
        // standing beside the error.
        _blocked = false;
        _error.reset();
        _log.raw(QStringLiteral("защита от утечек снята"));
    } catch (const std::exception& e) {
        if (!self) co_return;
        _error = QStringLiteral("Не удалось снять защиту: ") + cleanErrorText(errorText(e));
    }
    notify();
}

QCoro::Task<void> ConnectionControl::_reconnect(std::function<void()> between) {
    const TaskOwner::Life self = _tasks.life();
    QElapsedTimer total;
    total.start();
    QElapsedTimer step;
    step.start();

    // From here _onStatus still records and logs statuses but leaves _state alone, so those of the
    // old session cannot disturb the switch; select() refuses as well.
    _switching = true;
    _state = VpnState::disconnecting;
    notify();
    _userStop = true;

    // Another server in the full tunnel: the new start takes the session over while its filters
    // stay in force, so nothing leaves the machine in between. Every other switch stops first.
    const bool handover = !between && _backends.bridge()->fullTunnel();
    if (!handover) {
        try {
            co_await _backends.bridge()->stopVless();
        } catch (...) {
            // The switch goes on: the connect below replaces whatever is left.
        }
        if (!self) co_return;
    }
    // restart() returns the time since the last mark and begins the next step, so the figures in
    // the log line follow one another without gaps.
    const qint64 stopMs = step.restart();

    if (!handover) {
        co_await QCoro::sleepFor(100ms);
        // Waits until the old core stops answering, so that `between` and the new start do not
        // meet it. After 40 rounds, each a probe and a pause, the switch goes on anyway.
        for (int i = 0; i < 40 && self; ++i) {
            const int ms = co_await _probeMs();
            if (!self || ms < 1) break;
            co_await QCoro::sleepFor(100ms);
        }
        if (!self) co_return;
    }
    const qint64 waitMs = step.restart();

    if (between) between();
    // Cleared before the connect, whose statuses must count again. _setOff also empties
    // _connectedAt; _setOn fills it only when empty, so without this the new session would carry
    // on the old one's time.
    _switching = false;
    _setOff();
    const qint64 resetMs = step.restart();

    co_await toggle();
    if (!self) co_return;
    int retries = 0;
    // Repeats only a connect that left an error, at most twice and a second apart. One that merely
    // ran out of time waiting for the on status has no error and is not repeated.
    while (retries < 2 && _state != VpnState::on && _error) {
        co_await QCoro::sleepFor(1000ms);
        if (!self) co_return;
        ++retries;
        co_await toggle();
        if (!self) co_return;
    }
    const qint64 startMs = step.elapsed();

    _log.note(QStringLiteral("время: стоп %1, ожидание %2, пинг %3, запуск %4 мс, повторов %5, всего %6 мс")
                  .arg(stopMs)
                  .arg(waitMs)
                  .arg(resetMs)
                  .arg(startMs)
                  .arg(retries)
                  .arg(total.elapsed()));
    notify();
    _tasks.start(_hooks.pingAll());
}

QCoro::Task<void> ConnectionControl::_ensureInit() {
    // The flag is set only after success, so a failed initialization is tried again by the next
    // connect.
    if (_inited) co_return;
    const TaskOwner::Life alive = _tasks.life();
    co_await _backends.bridge()->initializeVless(QStringLiteral("ru.talvora.vpn"),
                                                 QStringLiteral("group.ru.talvora.vpn"));
    if (alive) _inited = true;
}

void ConnectionControl::startPolling() {
    _poll = new QTimer(this);
    _poll->setInterval(6000);
    connect(_poll, &QTimer::timeout, this, [this] {
        // A switch keeps the state at disconnecting while the old core may still answer, so the
        // off check also keeps this probe out of it.
        if (!_busy && _state == VpnState::off) _tasks.start(_probe());
    });
    _poll->start();
}

QCoro::Task<void> ConnectionControl::_syncState() {
    const TaskOwner::Life alive = _tasks.life();
    try {
        // A failure is swallowed here because the probe is still worth making; the next toggle()
        // initializes again and shows the error.
        co_await _ensureInit();
    } catch (...) {
    }
    if (!alive) co_return;
    co_await _probe();
}

// ---- connection state ----

void ConnectionControl::_onStatus(const WinStatus& status) {
    const QString name = status.connectionState.name.toLower();
    const QString raw = status.state;
    _rawState = raw.isEmpty() ? name : raw;
    _log.status(name, raw);
    _blocked = status.blocked;
    // Protection without a session is no connection: the power button connects from there.
    const VpnState mapped = status.blocked ? VpnState::off : _mapState(raw, name);
    // The raw text, the log and _blocked are already updated at this point; only the state change
    // is held back.
    if (_switching) {
        notify();
        return;
    }
    if (mapped == VpnState::on) {
        // An on status within the grace period forgives the drop: the state never left on, so the
        // connection time runs on.
        dropTimer(_grace);
        _userStop = false;
        _upSpeed = status.uploadSpeed;
        _downSpeed = status.downloadSpeed;
        if (_state == VpnState::on)
            notify();
        else
            _setOn();
    } else if (_state != VpnState::on || _userStop) {
        dropTimer(_grace);
        // Off needs the full reset of times, speeds and timers; the states in between only replace
        // the value.
        if (mapped == VpnState::off) {
            _setOff();
        } else {
            _state = mapped;
            notify();
        }
    } else if (mapped != VpnState::connecting && !_grace) {
        // A drop while on is confirmed only if no on status follows within 4 seconds.
        _grace = new QTimer(this);
        // While this timer runs the state stays on, and further drop statuses do not restart it
        // because _grace is already set.
        _grace->setSingleShot(true);
        connect(_grace, &QTimer::timeout, this, &ConnectionControl::_setOff);  // which also forgets the timer
        _grace->start(4000);
    }
}

VpnState ConnectionControl::_mapState(const QString& raw, const QString& name) {
    const QString up = raw.toUpper();
    // The order matters, since the longer words contain the shorter ones: "DISCONNECTED" also
    // contains "CONNECTED", and "DISCONNECTING" contains both "DISCONNECT" and "CONNECTING".
    // Tested the other way round, a finished stop would read as on.
    if (up.contains(QStringLiteral("DISCONNECTING"))) return VpnState::disconnecting;
    if (up.contains(QStringLiteral("DISCONNECT"))) return VpnState::off;
    if (up.contains(QStringLiteral("CONNECTING"))) return VpnState::connecting;
    if (up.contains(QStringLiteral("CONNECTED"))) return VpnState::on;
    // Reached only when the raw text matched nothing. The name is compared exactly, so it must be
    // in lower case, as _onStatus passes it; anything unknown counts as off.
    if (name == QStringLiteral("connected")) return VpnState::on;
    if (name == QStringLiteral("connecting")) return VpnState::connecting;
    if (name == QStringLiteral("disconnecting")) return VpnState::disconnecting;
    return VpnState::off;
}

void ConnectionControl::_setOn() {
    if (_state == VpnState::on) return;
    _state = VpnState::on;
    // Kept when already set, so a return to on without a full _setOff in between does not restart
    // the connection time.
    if (!_connectedAt) _connectedAt = QDateTime::currentDateTime();
    dropTimer(_ticker);
    _ticker = new QTimer(this);
    _ticker->setInterval(1000);
    // Nothing else changes each second; the notification lets the display read elapsed() again.
    connect(_ticker, &QTimer::timeout, this, [this] { notify(); });
    _ticker->start();
    notify();
}

void ConnectionControl::_setOff() {
    // Also the slot of the grace timer's timeout. _blocked and _error are left alone, so the
    // reason for going off stays visible.
    dropTimer(_grace);
    dropTimer(_ticker);
    _userStop = false;
    _connectedAt.reset();
    _upSpeed = 0;
    _downSpeed = 0;
    _state = VpnState::off;
    notify();
}

QCoro::Task<void> ConnectionControl::_probe() {
    if (_busy) co_return;
    const TaskOwner::Life alive = _tasks.life();
    const int ms = co_await _probeMs();
    if (!alive) co_return;
    // Can only turn the state on: a missing answer falls through to the snapshot, and a negative
    // snapshot changes nothing. Going off is left to the statuses and to the stop paths.
    if (ms > 0) {
        _setOn();
        co_return;
    }
    const bool connected = co_await _snapshotConnected();
    if (alive && connected) _setOn();
}

QCoro::Task<int> ConnectionControl::_probeMs() {
    try {
        const int ms = co_await _backends.bridge()->getConnectedServerDelay();
        // Folds zero, negative delays and, below, exceptions into -1, so callers need a single
        // comparison.
        co_return ms > 0 ? ms : -1;
    } catch (...) {
        co_return -1;
    }
}

QCoro::Task<bool> ConnectionControl::_snapshotConnected() {
    try {
        const QString snap = co_await _backends.bridge()->getProviderDebugSnapshot();
        static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
        QStringList lines;
        for (const QString& l : snap.split(lineBreaks)) {
            const QString t = l.trimmed();
            if (!t.isEmpty()) lines << t;
        }
        // Only the last non-blank line counts, and it must match as a whole:
        // "CONNECTING\r\nCONNECTED\n" gives true, "CONNECTED\nDISCONNECTED" gives false.
        co_return !lines.isEmpty() && lines.last().toUpper() == QStringLiteral("CONNECTED");
    } catch (...) {
        co_return false;
    }
}
