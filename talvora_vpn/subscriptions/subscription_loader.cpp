#include "core/app_controller.h"
#include "core/app_error.h"

#include <QRegularExpression>

namespace {
const QStringList kLinkSchemes = {QStringLiteral("vless"), QStringLiteral("vmess"), QStringLiteral("trojan"),
                                  QStringLiteral("ss"),    QStringLiteral("hysteria2"), QStringLiteral("hy2"),
                                  QStringLiteral("socks")};

bool isShareLink(const QString& line) {
    const qsizetype at = line.indexOf(QStringLiteral("://"));
    return at > 0 && kLinkSchemes.contains(line.left(at).toLower());
}
}  // namespace

QList<ServerLink> AppController::_extract(const QString& input) const {
    QString text = input.trimmed();
    if (!text.contains(QStringLiteral("://"))) text = b64decode(text);
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    QList<ServerLink> out;
    for (const QString& l : text.split(lineBreaks)) {
        const QString line = l.trimmed();
        if (isShareLink(line)) out << ServerLink::parse(line, int(out.size()) + 1);
    }
    return out;
}

QCoro::Task<void> AppController::_load(QString, bool) { co_return; }
QCoro::Task<std::optional<QString>> AppController::refresh(bool) { co_return std::nullopt; }
QCoro::Task<bool> AppController::addSource(QString) { co_return false; }
QCoro::Task<void> AppController::clearAll() { co_return; }
QString AppController::hwid() { return {}; }
