/*
 * Reads share links into server entries and provides the text operations on links and names that
 * go with them. A vmess link is Base64 over a JSON object; any other link is split as a URI into
 * fragment, authority and query. Failures inside parse are thrown and caught there, so what was
 * read earlier survives, while b64decode passes its AppError on to a direct caller. The key made
 * from a parsed entry is what indexOfSelection compares a saved selection with.
 */
#include "server_link.h"

#include "base/app_error.h"
#include "base/bounded_json.h"
#include "subscriptions/link_text.h"

#include <QRegularExpression>
#include <QUrl>
#include <nlohmann/json.hpp>

ServerLink ServerLink::parse(const QString& text, int n) {
    using link_text::memberText;
    ServerLink s;
    s.raw = text;
    s.scheme = link_text::scheme(text);
    QString name;
    try {
        if (s.scheme == QStringLiteral("vmess")) {
            const std::string decoded = b64decode(text.mid(8)).toStdString();
            const auto j = bounded_json::parse<nlohmann::json>(decoded);
            // Bad JSON or too deep nesting comes back as a discarded value, not an exception, so
            // this check refuses those as well as arrays.
            if (!j.is_object()) throw AppError(QStringLiteral("vmess: not a JSON object"));
            name = memberText(j, "ps").value_or(QString());
            s.host = memberText(j, "add");
            if (auto p = memberText(j, "port")) {
                bool ok = false;
                const int port = p->toInt(&ok);
                // toInt alone would also take " 443" and "+443"; the first character must be a
                // digit or a minus, so these leave the port unset.
                if (ok && !p->isEmpty() && (p->at(0).isDigit() || p->at(0) == QLatin1Char('-'))) s.port = port;
            }
            s.type = memberText(j, "net").value_or(QString());
            s.security = memberText(j, "tls").value_or(QString());
        } else {
            QStringView body(text);
            // The fragment goes first: a "?" or "@" in a server's name must not reach the
            // authority or query readers, and the name survives a failure further on.
            if (const qsizetype hash = body.indexOf(u'#'); hash >= 0) {
                name = link_text::nameOfFragment(body.sliced(hash + 1));
                body.truncate(hash);
            }
            // Most links have a plain "user@host:port"; reading that directly spares a full URL
            // parse per link, which is most of the time a large subscription takes to read.
            if (const auto plain = link_text::plainEndpoint(body)) {
                s.host = plain->host.toString();
                s.port = plain->port;
            } else {
                const QUrl url(body.toString(), QUrl::TolerantMode);
                if (!url.isValid()) throw AppError(QStringLiteral("bad URI"));
                if (!url.host().isEmpty()) s.host = url.host();
                if (url.port() >= 0) s.port = url.port();
            }
            QString values[2];
            // On a refusal neither value is stored, so "security=tls&type=%G1" leaves both fields
            // empty.
            if (!link_text::queryValues(body, {QLatin1StringView("type"), QLatin1StringView("security")}, values))
                throw AppError(QStringLiteral("bad query escape"));
            s.type = std::move(values[0]);
            s.security = std::move(values[1]);
        }
    } catch (const std::exception&) {
        // Whatever was read before the failure stays; the rest keeps its defaults.
    }
    name = name.trimmed();
    s.name = name.isEmpty() ? QStringLiteral("Сервер ") + QString::number(n) : name;
    return s;
}

QString ServerLink::key() const {
    const QString null = QStringLiteral("null");
    return name + QLatin1Char('|') + host.value_or(null) + QLatin1Char('|') + (port ? QString::number(*port) : null);
}

QString b64decode(QStringView text) {
    // The Base64 bytes straight from the text: large subscriptions come this way, and a copy of
    // the whole text per step would hold it several times over.
    QByteArray bytes;
    bytes.reserve(text.size() + 3);
    for (QChar c : text) {
        // A byte-order mark counts as white space: bodies saved by Windows editors often start with one.
        if (c.isSpace() || c == QChar(0xFEFF)) continue;
        // This must precede the narrowing to char, which would turn U+0141 into 0x41, a valid "A".
        if (c.unicode() > 0x7e) throw AppError(QStringLiteral("Invalid base64 data"));
        char b = char(c.unicode());
        if (b == '-')
            b = '+';
        else if (b == '_')
            b = '/';
        bytes.append(b);
    }
    while (bytes.size() % 4 != 0) bytes.append('=');
    // "QQ" was padded to "QQ==" and gives one byte; "A" became "A===", which strict decoding
    // refuses.
    const auto result = QByteArray::fromBase64Encoding(std::move(bytes), QByteArray::AbortOnBase64DecodingErrors);
    if (!result) throw AppError(QStringLiteral("Invalid base64 data"));
    return QString::fromUtf8(*result);
}

// Two regional indicators make a flag, four UTF-16 units in all. The dot does not match a line
// break, so the rest ends at its first one, and a name that is just a flag is returned whole as
// the rest.
std::pair<std::optional<QString>, QString> splitFlag(const QString& name) {
    static const QRegularExpression re(QStringLiteral("^\\s*([\\x{1F1E6}-\\x{1F1FF}]{2})\\s*(.*)"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(name);
    if (!m.hasMatch()) return {std::nullopt, name};
    const QString rest = m.captured(2).trimmed();
    return {m.captured(1), rest.isEmpty() ? name : rest};
}

QString cleanLink(const QString& link) {
    if (link_text::scheme(link) == QStringLiteral("vmess")) return link;
    const QString body = link_text::body(link);
    const QString fragment = link.mid(body.size());
    if (!QUrl(body, QUrl::TolerantMode).isValid()) return link;
    if (link_text::query(link).isEmpty()) return link;
    const auto params = link_text::parseQuery(link, link_text::Escapes::strict);
    if (!params) return link;
    QStringList kept;
    for (const auto& [k, v] : *params) {
        if (v.isEmpty() || k == QStringLiteral("support-x25519mlkem768")) continue;
        // Form encoding: only the unreserved characters stay, a blank becomes "+".
        auto form = [](const QString& t) {
            // Blanks are exempt from the encoding so that they can become "+" afterwards; a real
            // "+" is already "%2B" by then.
            return QString::fromLatin1(t.toUtf8().toPercentEncoding(" ")).replace(QLatin1Char(' '), QLatin1Char('+'));
        };
        kept << form(k) + QLatin1Char('=') + form(v);
    }
    const QString base = body.left(body.indexOf(QLatin1Char('?')));
    return (kept.isEmpty() ? base : base + QLatin1Char('?') + kept.join(QLatin1Char('&'))) + fragment;
}

// List order decides: with keyOrLink an earlier link match wins over a later key match.
int indexOfSelection(const QList<ServerLink>& servers, const QString& saved, SavedAs savedAs) {
    for (int i = 0; i < servers.size(); ++i) {
        if (servers[i].key() == saved || (savedAs == SavedAs::keyOrLink && servers[i].raw == saved)) return i;
    }
    return -1;
}
