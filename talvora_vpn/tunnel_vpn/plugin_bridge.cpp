/*
 * Turns bridge calls into messages to the native plugin and its status events into WinStatus
 * reports. Requests go through call(), which waits for the reply and throws AppError for a
 * failure; events arrive through listen() and onEvent(). The two sides meet in _starts, the number
 * of starts awaiting a reply, which decides whether "connecting" means a start or a blocked
 * network. The shared _alive flag tells late callbacks and resumed starts whether the bridge still
 * exists.
 */
#include "tunnel_vpn/plugin_bridge.h"

#include "base/app_error.h"
#include "base/bounded_json.h"
#include "base/build_settings.h"
#include "plugin_host/host.h"

#include <QCoroSignal>
#include <nlohmann/json.hpp>

using plugin_host::EncodableList;
using plugin_host::EncodableMap;
using plugin_host::EncodableValue;
using plugin_host::Envelope;

namespace {

constexpr int kLogLines = 200;

// A call's argument map, built member by member (brace lists inside coroutines trip this compiler).
struct Args {
    EncodableMap map;
    Args& with(const char* key, EncodableValue value) {
        // A key that is already present keeps its first value, because emplace does not overwrite.
        map.emplace(EncodableValue(key), std::move(value));
        return *this;
    }
    EncodableValue value() const { return EncodableValue(map); }
};

EncodableValue text(const QString& s) { return EncodableValue(s.toStdString()); }

QString textOf(const EncodableValue& value) {
    const auto* s = value.GetIf<std::string>();
    return s ? QString::fromStdString(*s) : QString();
}

// A counter of the status list; 0 for anything that is not a whole non-negative number.
double counter(const EncodableValue& value) {
    // "2048" gives 2048, while "12.5", "-3" and a number too large for 64 bits give 0.
    bool ok = false;
    const qlonglong n = textOf(value).toLongLong(&ok);
    return ok && n > 0 ? double(n) : 0;
}

}  // namespace

PluginBridge::PluginBridge(plugin_host::Host* host, Listener listener)
    : _host(host), _listener(std::move(listener)) {}

// Clearing the flag first turns a status callback the host may still hold into a no-op. The
// channel is cancelled only if this bridge subscribed to it.
PluginBridge::~PluginBridge() {
    *_alive = false;
    if (_listening && _host && _host->HasPluginHandler(kStatusChannel)) _host->Cancel(kStatusChannel);
}

QString PluginBridge::tunnelConfig(const QString& config) {
    using Json = nlohmann::ordered_json;
    const std::string raw = config.toStdString();
    // Depth is checked on the raw text before a tree is built, because writing nested JSON back
    // out recurses and could exhaust the stack.
    if (!bounded_json::withinDepth(raw)) throw AppError(QStringLiteral("конфигурация вложена слишком глубоко"));
    // Unreadable text gives a discarded value instead of an exception, which then fails the
    // is_object() test below.
    Json doc = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object() || !doc.contains("inbounds") || !doc["inbounds"].is_array())
        throw AppError(QStringLiteral("конфигурация без входов"));
    // From one SOCKS and one HTTP inbound the SOCKS one remains and the rest of the document is
    // untouched; none or two SOCKS inbounds are refused.
    Json kept = Json::array();
    for (const Json& in : doc["inbounds"])
        if (in.is_object() && in.value("protocol", Json()) == "socks") kept.push_back(in);
    if (kept.size() != 1) throw AppError(QStringLiteral("для туннеля нужен ровно один вход SOCKS"));
    doc["inbounds"] = std::move(kept);
    // Invalid UTF-8 is written as the replacement character; the default handler would throw.
    return QString::fromStdString(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// An event is accepted as a list of six strings with the state last and the speeds at 1 and 2. The
// speeds are read for CONNECTED alone.
std::optional<WinStatus> PluginBridge::statusOf(const EncodableValue& event, bool starting) {
    const auto* list = event.GetIf<EncodableList>();
    if (list == nullptr || list->size() != 6) return std::nullopt;
    for (const EncodableValue& item : *list)
        if (!item.Is<std::string>()) return std::nullopt;
    const QString state = textOf((*list)[5]).toUpper();
    if (state != QStringLiteral("CONNECTED") && state != QStringLiteral("CONNECTING") &&
        state != QStringLiteral("DISCONNECTED"))
        return std::nullopt;
    WinStatus status = WinStatus::of(state);
    if (state == QStringLiteral("CONNECTED")) {
        status.uploadSpeed = counter((*list)[1]);
        status.downloadSpeed = counter((*list)[2]);
    }
    // The plugin says "connecting" while its filters are in force without a forwarding session:
    // during a start of ours that is the start; at any other time the network is blocked.
    status.blocked = state == QStringLiteral("CONNECTING") && !starting;
    return status;
}

void PluginBridge::note(const QString& line) {
    _lines << line;
    while (_lines.size() > kLogLines) _lines.removeFirst();
}

QString PluginBridge::logTail() const { return _lines.join(u'\n'); }

void PluginBridge::onEvent(const EncodableValue& event) {
    const std::optional<WinStatus> status = statusOf(event, _starts > 0);
    if (!status) return;  // the end of the stream, or a shape this app does not know
    if (!_listener) return;
    try {
        _listener(*status);
    } catch (...) {
        // A failing listener must not break the bridge.
    }
}

// Subscribes at most once. Without a handler the flag stays false, so a later start tries again.
void PluginBridge::listen() {
    if (_listening || !_host || !_host->HasPluginHandler(kStatusChannel)) return;
    _listening = true;
    std::weak_ptr<bool> alive = _alive;
    _host->Listen(kStatusChannel, EncodableValue(), [this, alive](Envelope e) {
        if (auto a = alive.lock(); a && *a) onEvent(e.value);
    });
}

// Arguments are taken by value because the coroutine outlives the caller's expression. After the
// wait it touches no member, so a reply can be handled even if the bridge is gone.
QCoro::Task<Envelope> PluginBridge::call(QString method, EncodableValue arguments) {
    if (!_host || !_host->HasPluginHandler(kChannel))
        throw AppError(QStringLiteral("модуль полного туннеля не загружен"));
    struct Pending {
        tunnel_vpn_detail::Answer answer;
        std::optional<Envelope> envelope;
    };
    auto pending = std::make_shared<Pending>();
    // The callback shares ownership of pending, so a late reply still has somewhere to go. It
    // stores the envelope before the signal, and the loop tests the envelope first: a reply given
    // during InvokeMethod itself is not waited for in vain.
    _host->InvokeMethod(kChannel, method.toStdString(), arguments, [pending](Envelope e) {
        pending->envelope = std::move(e);
        emit pending->answer.arrived();
    });
    while (!pending->envelope) co_await qCoro(&pending->answer, &tunnel_vpn_detail::Answer::arrived);
    Envelope e = std::move(*pending->envelope);
    if (e.kind == Envelope::Kind::kError)
        throw AppError(QString::fromStdString(e.error_code) + QStringLiteral(": ") +
                       QString::fromStdString(e.error_message));
    if (e.kind == Envelope::Kind::kNotImplemented)
        throw AppError(QStringLiteral("модуль не знает вызова ") + method);
    co_return e;
}

QCoro::Task<void> PluginBridge::initializeVless(QString providerBundleIdentifier, QString groupIdentifier,
                                                QString keychainAccessGroup) {
    // Listening first: filters an earlier run left in force are reported on the stream.
    listen();
    co_await call(QStringLiteral("initializeVless"),
                  Args()
                      .with("providerBundleIdentifier", text(providerBundleIdentifier))
                      .with("groupIdentifier", text(groupIdentifier))
                      .with("keychainAccessGroup", text(keychainAccessGroup))
                      .value());
}

QCoro::Task<void> PluginBridge::startVless(QString config, QString remark, QStringList) {
    // Checked before anything changes, so a refused configuration leaves the count and the log as
    // they were.
    const QString tunnel = tunnelConfig(config);
    listen();
    std::weak_ptr<bool> alive = _alive;
    // Raised before the call so that "connecting" events during it are read as this start. A
    // counter, not a flag, keeps overlapping starts apart.
    ++_starts;
    note(QStringLiteral("start: ") + remark);
    try {
        co_await call(QStringLiteral("startVless"), Args()
                                                     .with("remark", text(remark))
                                                     .with("config", text(tunnel))
                                                     .with("proxy_only", EncodableValue(false))
                                                     .value());
    } catch (const AppError& e) {
        // The bridge may have been destroyed during the wait, so its members are touched only
        // while it lives; the error is passed on either way.
        if (auto a = alive.lock(); a && *a) {
            --_starts;
            note(QStringLiteral("start failed: ") + e.text());
        }
        throw;
    }
    if (auto a = alive.lock(); !a || !*a) co_return;
    // From here on, with no other start pending, a "connecting" event means the network is
    // blocked.
    --_starts;
    note(QStringLiteral("started"));
}

// ModeBridge::releaseProtection() calls this in either mode, so an absent plugin is a quiet
// success, while an error reply still throws.
QCoro::Task<void> PluginBridge::stopVless() {
    if (!_host || !_host->HasPluginHandler(kChannel)) co_return;  // nothing of the plugin runs
    co_await call(QStringLiteral("stopVless"), EncodableValue(EncodableMap{}));
}

QCoro::Task<int> PluginBridge::getConnectedServerDelay() {
    try {
        const Envelope e = co_await call(QStringLiteral("getConnectedServerDelay"),
                                         Args().with("url", text(build_settings::connectivityCheckUrl())).value());
        const int ms = int(e.value.LongValue());
        // Zero, a negative number and a failed call all come out as -1, no delay measured.
        co_return ms > 0 ? ms : -1;
    } catch (const AppError&) {
        co_return -1;
    }
}

QCoro::Task<int> PluginBridge::getServerDelay(QString config, QString url) {
    // Unlike the delay of the connected server, a failed call here throws instead of giving -1.
    const Envelope e =
        co_await call(QStringLiteral("getServerDelay"), Args().with("config", text(config)).with("url", text(url)).value());
    const int ms = int(e.value.LongValue());
    co_return ms > 0 ? ms : -1;
}

QCoro::Task<QString> PluginBridge::getCoreVersion() {
    const Envelope e = co_await call(QStringLiteral("getCoreVersion"), EncodableValue(EncodableMap{}));
    co_return textOf(e.value);
}

QCoro::Task<QString> PluginBridge::getProviderDebugSnapshot() {
    const Envelope e = co_await call(QStringLiteral("getProviderDebugSnapshot"), EncodableValue(EncodableMap{}));
    co_return textOf(e.value);
}

QCoro::Task<bool> PluginBridge::requestPermission() {
    const Envelope e = co_await call(QStringLiteral("requestPermission"), EncodableValue(EncodableMap{}));
    const auto* granted = e.value.GetIf<bool>();
    // Any reply but a true boolean counts as refused. An absent plugin throws instead, which
    // ModeBridge::fullTunnelRefusal() reports as a module that is not loaded.
    co_return granted != nullptr && *granted;
}
