#include "core/diagnostics_report.h"

#include "base/app_error.h"
#include "base/app_version.h"
#include "base/store_and_bridge.h"
#include "core/connection_control.h"
#include "core/event_log.h"
#include "core/server_list.h"
#include "subscriptions/link_text.h"
#include "subscriptions/server_link.h"

#include <QCoroSignal>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <memory>

namespace {

// A bridge answer that may never come: the report waits for it at most a fixed time and leaves
// the call behind otherwise (it may still finish later; nobody then reads it).
struct Pending {
    report_detail::Arrival arrival;
    bool done = false;
    std::optional<QString> value;
    QString error;
};

QCoro::Task<void> settle(QCoro::Task<QString> task, std::shared_ptr<Pending> p) {
    try {
        p->value = co_await std::move(task);
    } catch (const std::exception& e) {
        p->error = errorText(e);
    } catch (...) {
        p->error = QStringLiteral("unknown error");
    }
    p->done = true;
    emit p->arrival.arrived();
}

QCoro::Task<std::shared_ptr<Pending>> within(TaskOwner& owner, QCoro::Task<QString> task,
                                             std::chrono::milliseconds limit) {
    auto p = std::make_shared<Pending>();
    owner.start(settle(std::move(task), p));  // `p` keeps its result place alive
    if (!p->done) co_await qCoro(&p->arrival, &report_detail::Arrival::arrived, limit);
    if (!p->done) p->error = QStringLiteral("нет ответа за %1 с").arg(limit.count() / 1000);
    co_return p;
}

// The answer in place of a bridge's when there is none (start-up has not created it yet).
QCoro::Task<QString> noBridge() {
    throw AppError(QStringLiteral("нет моста"));
    co_return QString();
}

}  // namespace

const QStringList DiagnosticsReport::kShownParams = {
    QStringLiteral("type"), QStringLiteral("security"), QStringLiteral("fp"),
    QStringLiteral("sni"),  QStringLiteral("flow"),     QStringLiteral("encryption"),
    QStringLiteral("mode"), QStringLiteral("alpn"),     QStringLiteral("headerType")};

QString DiagnosticsReport::headLine() {
#ifdef Q_OS_WIN
    const QString os = QStringLiteral("windows");
#else
    const QString os = QSysInfo::kernelType();
#endif
    const QString version = QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelVersion() + u')';
    return QStringLiteral("Talvora-VPN ") + app_version::kVersion + QStringLiteral(" (сборка ") +
           QString::number(app_version::kBuild) + QStringLiteral(") · ") + os + u' ' + version;
}

QStringList DiagnosticsReport::paramLines(const QString& link) {
    QStringList lines;
    try {
        const auto cleaned = link_text::queryParams(cleanLink(link));
        QStringList shown;
        QSet<QString> names;  // a set: a hostile link may carry tens of thousands of names
        for (const auto& [name, value] : cleaned) {
            names.insert(name);
            shown << (kShownParams.contains(name) ? name + u'=' + value : name + QStringLiteral("=…"));
        }
        lines << QStringLiteral("Параметры: ") + shown.join(QStringLiteral(", "));
        QStringList dropped;
        for (const auto& [name, value] : link_text::queryParams(link))
            if (!names.contains(name)) dropped << name;
        if (!dropped.isEmpty()) lines << QStringLiteral("Убраны при очистке: ") + dropped.join(QStringLiteral(", "));
    } catch (const std::exception& e) {
        lines << QStringLiteral("Параметры: не разобрать (") + errorText(e) + u')';
    }
    return lines;
}

QString DiagnosticsReport::maskSecrets(const QString& text) {
    static const QRegularExpression uuid(
        QStringLiteral("\\b[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}\\b"));
    static const QRegularExpression userInfo(QStringLiteral("([A-Za-z][A-Za-z0-9+.-]*://)[^/@\\s\"']+@"));
    // A secret-named field and its value: "name": "value", name=value or name: value.
    static const QRegularExpression field(
        QStringLiteral("(\"?\\b(?:id|uuid|pass|password|user|username|auth|token|secret|key|privateKey|"
                       "publicKey|pbk|sid|shortId|shortIds|psk|preSharedKey)\\b\"?\\s*[:=]\\s*)"
                       "(\"[^\"]*\"|[^\\s,;&}\\]]+)"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(uuid, QStringLiteral("…"));
    out.replace(userInfo, QStringLiteral("\\1…@"));
    out.replace(field, QStringLiteral("\\1…"));
    return out;
}

QCoro::Task<QString> DiagnosticsReport::build() {
    QString out;
    auto line = [&out](const QString& l) { out += l + u'\n'; };

    line(headLine());
    line(QStringLiteral("Состояние: ") + vpnStateText(_connection.state()) + QStringLiteral(" | сырое: ") +
         _connection.rawState());

    if (const ServerLink* selected = _list.selectedServer()) {
        const ServerLink s = *selected;
        QString stored = QStringLiteral("null");
        try {
            if (KV* kv = _backends.store())
                if (auto v = kv->getString(QStringLiteral("selRaw"))) stored = *v;
        } catch (const std::exception&) {
        }
        line(QStringLiteral("Выбран: #") + QString::number(_list.selected()) + u' ' + s.name +
             QStringLiteral("; сохранён: ") + stored);
        line(QStringLiteral("Сервер: ") + s.scheme.toUpper() + QStringLiteral(" · ") + s.type + QStringLiteral(" · ") +
             s.security);
        for (const QString& l : paramLines(s.raw)) line(l);
    }

    VpnBridge* bridge = _backends.bridge();
    const TaskOwner::Life alive = _tasks.life();
    // Each call is made in a statement of its own: a task temporary inside a conditional within a
    // co_await expression is destroyed twice by this compiler.
    std::shared_ptr<Pending> version;
    if (bridge)
        version = co_await within(_tasks, bridge->getCoreVersion(), kBridgeLimit);
    else
        version = co_await within(_tasks, noBridge(), kBridgeLimit);
    line(version->value ? QStringLiteral("Ядро: ") + *version->value : QStringLiteral("Ядро: н/д"));
    if (!alive) co_return out;

    std::shared_ptr<Pending> snapshot;
    if (bridge)
        snapshot = co_await within(_tasks, bridge->getProviderDebugSnapshot(), kBridgeLimit);
    else
        snapshot = co_await within(_tasks, noBridge(), kBridgeLimit);
    // In the full tunnel the snapshot is the plugin's own log, with the secrets it may carry.
    line(snapshot->value ? QStringLiteral("Снимок: ") + maskSecrets(*snapshot->value)
                         : QStringLiteral("Снимок: н/д (") + snapshot->error + u')');
    if (!alive) co_return out;

    try {
        if (bridge) line(QStringLiteral("xray: ") + bridge->logTail());
    } catch (const std::exception&) {
    }

    if (bridge && bridge->fullTunnel()) {
        std::shared_ptr<Pending> tunnel = co_await within(_tasks, bridge->tunnelDiagnostics(), kBridgeLimit);
        if (!alive) co_return out;
        line(QStringLiteral("— Полный туннель —"));
        line(tunnel->value ? maskSecrets(*tunnel->value).trimmed()
                           : QStringLiteral("журнал модуля: н/д (") + tunnel->error + u')');
    }

    line(QStringLiteral("— События —"));
    for (const QString& e : _log.lines()) line(e);
    co_return out;
}
