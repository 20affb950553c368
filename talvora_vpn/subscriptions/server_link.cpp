#include "server_link.h"

#include "core/app_error.h"
#include "core/bounded_json.h"

#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>
#include <nlohmann/json.hpp>
#include <cctype>
#include <vector>

namespace link_text {

std::optional<QString> percentDecode(const QString& text) {
    if (!text.contains(QLatin1Char('%'))) return text;
    QByteArray bytes;
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c != '%') {
            bytes.append(c);
            continue;
        }
        if (i + 2 >= utf8.size() || !isxdigit(uchar(utf8[i + 1])) || !isxdigit(uchar(utf8[i + 2]))) return std::nullopt;
        const int v = utf8.mid(i + 1, 2).toInt(nullptr, 16);
        bytes.append(char(v));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return out;
}

QString encodeComponent(const QString& text) { return QString::fromLatin1(text.toUtf8().toPercentEncoding("!*'()")); }

}  // namespace link_text

namespace {

QString schemeOf(const QString& text) {
    const qsizetype at = text.indexOf(QStringLiteral("://"));
    return (at < 0 ? text : text.left(at)).toLower();
}

// The text form of a JSON member as a script would print it; nullopt when absent or null.
std::optional<QString> textForm(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(it->dump());
}

// Form-rule query parsing: "+" is a blank, escapes decoded, last occurrence wins.
// Returns the parameters in order of first appearance; nullopt on a bad escape.
std::optional<std::vector<std::pair<QString, QString>>> parseQuery(const QString& query) {
    std::vector<std::pair<QString, QString>> out;
    if (query.isEmpty()) return out;
    for (const QString& piece : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        QString k = eq < 0 ? piece : piece.left(eq);
        QString v = eq < 0 ? QString() : piece.mid(eq + 1);
        k.replace(QLatin1Char('+'), QLatin1Char(' '));
        v.replace(QLatin1Char('+'), QLatin1Char(' '));
        auto dk = link_text::percentDecode(k);
        auto dv = link_text::percentDecode(v);
        if (!dk || !dv) return std::nullopt;
        bool found = false;
        for (auto& [name, value] : out) {
            if (name == *dk) {
                value = *dv;
                found = true;
                break;
            }
        }
        if (!found) out.emplace_back(*dk, *dv);
    }
    return out;
}

QString queryParam(const std::vector<std::pair<QString, QString>>& params, const QString& name) {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

// The query text of a link body (before "#"), without decoding.
QString rawQuery(const QString& body) {
    const qsizetype q = body.indexOf(QLatin1Char('?'));
    return q < 0 ? QString() : body.mid(q + 1);
}

}  // namespace

ServerLink ServerLink::parse(const QString& text, int n) {
    ServerLink s;
    s.raw = text;
    s.scheme = schemeOf(text);
    QString name;
    try {
        if (s.scheme == QStringLiteral("vmess")) {
            const std::string decoded = b64decode(text.mid(8)).toStdString();
            const auto j = bounded_json::parse<nlohmann::json>(decoded);
            if (!j.is_object()) throw AppError(QStringLiteral("vmess: not a JSON object"));
            name = textForm(j, "ps").value_or(QString());
            s.host = textForm(j, "add");
            if (auto p = textForm(j, "port")) {
                bool ok = false;
                const int port = p->toInt(&ok);
                if (ok && !p->isEmpty() && (p->at(0).isDigit() || p->at(0) == QLatin1Char('-'))) s.port = port;
            }
            s.type = textForm(j, "net").value_or(QString());
            s.security = textForm(j, "tls").value_or(QString());
        } else {
            const qsizetype hash = text.indexOf(QLatin1Char('#'));
            if (hash >= 0) {
                const QString frag = text.mid(hash + 1);
                name = link_text::percentDecode(frag).value_or(frag);
            }
            const QString body = hash < 0 ? text : text.left(hash);
            const QUrl url(body, QUrl::TolerantMode);
            if (!url.isValid()) throw AppError(QStringLiteral("bad URI"));
            if (!url.host().isEmpty()) s.host = url.host();
            if (url.port() >= 0) s.port = url.port();
            const auto params = parseQuery(rawQuery(body));
            if (!params) throw AppError(QStringLiteral("bad query escape"));
            s.type = queryParam(*params, QStringLiteral("type"));
            s.security = queryParam(*params, QStringLiteral("security"));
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

QString b64decode(const QString& text) {
    QString s;
    s.reserve(text.size());
    for (QChar c : text) {
        // A byte-order mark counts as white space: bodies saved by Windows editors often start with one.
        if (c.isSpace() || c == QChar(0xFEFF)) continue;
        if (c == QLatin1Char('-'))
            c = QLatin1Char('+');
        else if (c == QLatin1Char('_'))
            c = QLatin1Char('/');
        s.append(c);
    }
    while (s.size() % 4 != 0) s.append(QLatin1Char('='));
    const auto result = QByteArray::fromBase64Encoding(s.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    bool ascii = true;
    for (QChar c : s)
        if (c.unicode() > 0x7e) ascii = false;
    if (!ascii || !result) throw AppError(QStringLiteral("Invalid base64 data"));
    return QString::fromUtf8(*result);
}

std::pair<std::optional<QString>, QString> splitFlag(const QString& name) {
    static const QRegularExpression re(QStringLiteral("^\\s*([\\x{1F1E6}-\\x{1F1FF}]{2})\\s*(.*)"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    const auto m = re.match(name);
    if (!m.hasMatch()) return {std::nullopt, name};
    const QString rest = m.captured(2).trimmed();
    return {m.captured(1), rest.isEmpty() ? name : rest};
}

QString cleanLink(const QString& link) {
    if (schemeOf(link) == QStringLiteral("vmess")) return link;
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    const QString fragment = hash < 0 ? QString() : link.mid(hash);
    const QString body = hash < 0 ? link : link.left(hash);
    if (!QUrl(body, QUrl::TolerantMode).isValid()) return link;
    const QString query = rawQuery(body);
    if (query.isEmpty()) return link;
    const auto params = parseQuery(query);
    if (!params) return link;
    QStringList kept;
    for (const auto& [k, v] : *params) {
        if (v.isEmpty() || k == QStringLiteral("support-x25519mlkem768")) continue;
        // Form encoding: only the unreserved characters stay, a blank becomes "+".
        auto form = [](const QString& t) {
            return QString::fromLatin1(t.toUtf8().toPercentEncoding(" ")).replace(QLatin1Char(' '), QLatin1Char('+'));
        };
        kept << form(k) + QLatin1Char('=') + form(v);
    }
    const QString base = body.left(body.indexOf(QLatin1Char('?')));
    return (kept.isEmpty() ? base : base + QLatin1Char('?') + kept.join(QLatin1Char('&'))) + fragment;
}

std::vector<std::pair<QString, QString>> link_text::queryParams(const QString& link) {
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    const QString body = hash < 0 ? link : link.left(hash);
    auto params = parseQuery(rawQuery(body));
    if (!params) throw AppError(QStringLiteral("bad escape in the query"));
    return std::move(*params);
}
