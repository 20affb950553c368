// Connection control: the power button, the server choice with the switch while connected, and
// the direct-routing rules added to a core configuration.
#include "base/app_error.h"
#include "base/build_settings.h"
#include "core/app_controller.h"
#include "win_vpn/win_vless.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

QCoro::Task<void> sleepMs(int ms) {
    QTimer t;
    t.setSingleShot(true);
    t.start(ms);
    co_await t;
}

}  // namespace

QStringList AppController::directRuleList() {
    QStringList list{QStringLiteral("domain:ru"), QStringLiteral("domain:su"), QStringLiteral("domain:xn--p1ai")};
    for (const QString& d : build_settings::directDomains()) list << QStringLiteral("domain:") + d;
    return list;
}

QString AppController::_withDirectRules(const QString& config) {
    using Json = nlohmann::ordered_json;
    Json doc = Json::parse(config.toStdString(), nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return config;
    try {
        Json outbounds = doc.contains("outbounds") ? doc["outbounds"] : Json::array();
        if (!outbounds.is_array()) return config;
        bool hasDirect = false;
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
        rules.insert(rules.begin(), Json{{"type", "field"}, {"domain", std::move(domains)}, {"outboundTag", "direct"}});
        routing["rules"] = std::move(rules);
        doc["routing"] = std::move(routing);

        if (doc.contains("inbounds") && doc["inbounds"].is_array()) {
            for (Json& in : doc["inbounds"])
                if (in.is_object() && !in.contains("sniffing"))
                    in["sniffing"] = Json{{"enabled", true}, {"destOverride", {"http", "tls", "quic"}}};
        }
        return QString::fromStdString(doc.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception&) {
        return config;
    }
}

// The coroutines below may resume after the controller is disposed or gone (the window closed
// while a connect or a switch was waiting); `self` turns that into an early end.

QCoro::Task<void> AppController::toggle() {
    if (busy) co_return;
    const TaskOwner::Life self = _tasks.life();

    if (state == VpnState::on || state == VpnState::connecting) {
        _userStop = true;
        try {
            co_await _vless->stopVless();
            if (!self) co_return;
            _tasks.start(_confirmOff());
        } catch (const std::exception& e) {
            if (!self) co_return;
            _userStop = false;
            error = QStringLiteral("Не удалось отключиться: ") + _clean(errorText(e));
            emit stateChanged();
            notify();
        }
        co_return;
    }

    if (servers.isEmpty() || selected < 0 || selected >= servers.size()) {
        error = QStringLiteral("Сначала добавьте подписку или ключ");
        emit stateChanged();
        notify();
        co_return;
    }

    busy = true;
    error.reset();
    emit stateChanged();
    notify();
    try {
        co_await _ensureInit();
        if (!self) co_return;
        const bool permitted = co_await _vless->requestPermission();
        if (!self) co_return;
        if (!permitted) {
            error = QStringLiteral("Нет разрешения на VPN");
            busy = false;
            emit stateChanged();
            notify();
            co_return;
        }
        // The list may have changed during the waits above ("Удалить подписку" is not held back
        // by busy): take the selection only now, and fail like any other step when it is gone.
        if (selected < 0 || selected >= servers.size())
            throw AppError(QStringLiteral("выбранного сервера больше нет в списке"));
        const WinParsed parsed = WinVless::parse(servers[selected].raw);
        const QString withRules = bypassRu ? _withDirectRules(parsed.config) : parsed.config;
        std::exception_ptr firstFailure;
        try {
            co_await _vless->startVless(withRules, parsed.remark);
        } catch (...) {
            if (!self) co_return;
            if (withRules == parsed.config) throw;
            firstFailure = std::current_exception();
        }
        if (!self) co_return;
        if (firstFailure) {
            // The core may refuse the extra rule (an old core, a broken geo file): connect without it.
            _logRaw(QStringLiteral("правила сайтов отклонены: ") + errorText(firstFailure));
            co_await _vless->startVless(parsed.config, parsed.remark);
            if (!self) co_return;
        }
        for (int i = 0; i < 40 && state != VpnState::on; ++i) {
            co_await sleepMs(150);
            if (!self) co_return;
        }
    } catch (const std::exception& e) {
        if (!self) co_return;
        error = QStringLiteral("Ошибка подключения: ") + _clean(errorText(e));
        _logRaw(QStringLiteral("ERR: ") + errorText(e));
    }
    busy = false;
    emit stateChanged();
    notify();
}

QCoro::Task<void> AppController::_confirmOff() {
    const TaskOwner::Life self = _tasks.life();
    co_await sleepMs(1500);
    if (!self) co_return;
    const int ms = co_await _probeMs();
    if (self && ms < 1) _setOff();
}

void AppController::select(int index) {
    if (busy || _switching) return;
    if (state == VpnState::connecting || state == VpnState::disconnecting) return;
    if (index < 0 || index >= servers.size() || index == selected) return;
    selected = index;
    if (_kv) _tasks.start(_kv->setString(QStringLiteral("selRaw"), servers[index].key()));
    emit selectedChanged();
    notify();
    if (state == VpnState::on) _tasks.start(_reconnect());
}

QCoro::Task<void> AppController::_reconnect() {
    const TaskOwner::Life self = _tasks.life();
    QElapsedTimer total;
    total.start();
    QElapsedTimer step;
    step.start();

    _switching = true;
    state = VpnState::disconnecting;
    emit stateChanged();
    notify();
    _userStop = true;

    try {
        co_await _vless->stopVless();
    } catch (...) {
        // The switch goes on: the connect below replaces whatever is left.
    }
    if (!self) co_return;
    const qint64 stopMs = step.restart();

    co_await sleepMs(100);
    for (int i = 0; i < 40 && self; ++i) {
        const int ms = co_await _probeMs();
        if (!self || ms < 1) break;
        co_await sleepMs(100);
    }
    if (!self) co_return;
    const qint64 waitMs = step.restart();

    _switching = false;
    _setOff();
    const qint64 resetMs = step.restart();

    co_await toggle();
    if (!self) co_return;
    int retries = 0;
    while (retries < 2 && state != VpnState::on && error) {
        co_await sleepMs(1000);
        if (!self) co_return;
        ++retries;
        co_await toggle();
        if (!self) co_return;
    }
    const qint64 startMs = step.elapsed();

    _ev(QStringLiteral("время: стоп %1, ожидание %2, пинг %3, запуск %4 мс, повторов %5, всего %6 мс")
            .arg(stopMs)
            .arg(waitMs)
            .arg(resetMs)
            .arg(startMs)
            .arg(retries)
            .arg(total.elapsed()));
    notify();
    _tasks.start(pingAll());
}
