#include "subscriptions/link_text.h"

#include "base/app_error.h"

#include <QStringDecoder>
#include <nlohmann/json.hpp>
#include <cctype>

namespace link_text {

namespace {
// The value of a hexadecimal digit (the caller has checked that it is one).
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Percent-decoding of text that holds a "%": the escapes are decoded in the text's UTF-8 form,
// which must then be sound UTF-8.
std::optional<QString> decodeEscapes(QStringView text) {
    QByteArray bytes = text.toUtf8();
    char* const data = bytes.data();
    const qsizetype size = bytes.size();
    qsizetype out = 0;  // decoding only shortens: it writes over what it has read
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c != '%') {
            data[out++] = c;
            continue;
        }
        if (i + 2 >= size || !isxdigit(uchar(data[i + 1])) || !isxdigit(uchar(data[i + 2]))) return std::nullopt;
        data[out++] = char(hexValue(data[i + 1]) * 16 + hexValue(data[i + 2]));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString decoded = decoder.decode(QByteArrayView(data, out));
    if (decoder.hasError()) return std::nullopt;
    return decoded;
}

// A name or value of a query as form rules read it: "+" is a blank, then escapes are decoded.
// nullopt for a broken escape; `asWritten` is then the text with its blanks.
std::optional<QString> formDecode(QStringView raw, QString* asWritten = nullptr) {
    const bool escaped = raw.contains(u'%');
    if (!escaped && !raw.contains(u'+')) return raw.toString();
    QString text = raw.toString();
    text.replace(QLatin1Char('+'), QLatin1Char(' '));
    if (!escaped) return text;
    std::optional<QString> decoded = decodeEscapes(text);
    if (!decoded && asWritten) *asWritten = std::move(text);
    return decoded;
}

// The query of a link: between the first "?" and the fragment; empty without a "?".
QStringView queryOf(const QString& link) {
    QStringView body(link);
    if (const qsizetype hash = body.indexOf(u'#'); hash >= 0) body.truncate(hash);
    const qsizetype q = body.indexOf(u'?');
    return q < 0 ? QStringView() : body.sliced(q + 1);
}
}  // namespace

QString scheme(const QString& link) {
    const qsizetype at = link.indexOf(QStringLiteral("://"));
    if (at < 0) return link.toLower();
    // The schemes of share links, shared rather than made again for each of thousands of links.
    static const QString known[] = {QStringLiteral("vless"), QStringLiteral("vmess"),     QStringLiteral("trojan"),
                                    QStringLiteral("ss"),    QStringLiteral("hysteria2"), QStringLiteral("hy2"),
                                    QStringLiteral("socks")};
    const QStringView written = QStringView(link).first(at);
    for (const QString& k : known)
        if (written == k) return k;
    return written.toString().toLower();
}

QString body(const QString& link) {
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    return hash < 0 ? link : link.left(hash);
}

QString fragmentName(const QString& link) {
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    if (hash < 0) return {};
    const QStringView fragment = QStringView(link).sliced(hash + 1);
    if (!fragment.contains(u'%')) return fragment.toString();
    std::optional<QString> decoded = decodeEscapes(fragment);
    return decoded ? std::move(*decoded) : fragment.toString();
}

QString query(const QString& link) {
    const QString b = body(link);
    const qsizetype q = b.indexOf(QLatin1Char('?'));
    return q < 0 ? QString() : b.mid(q + 1);
}

std::optional<QString> percentDecode(const QString& text) {
    if (!text.contains(QLatin1Char('%'))) return text;
    return decodeEscapes(text);
}

QString encodeComponent(const QString& text) { return QString::fromLatin1(text.toUtf8().toPercentEncoding("!*'()")); }

std::optional<Params> parseQuery(const QString& link, Escapes escapes) {
    Params out;
    for (const QStringView piece : queryOf(link).tokenize(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(u'=');
        QString k, v;
        auto dk = formDecode(eq < 0 ? piece : piece.first(eq), &k);
        auto dv = eq < 0 ? std::optional<QString>(QString()) : formDecode(piece.sliced(eq + 1), &v);
        if (escapes == Escapes::strict && (!dk || !dv)) return std::nullopt;
        QString name = dk ? std::move(*dk) : std::move(k);
        QString value = dv ? std::move(*dv) : std::move(v);
        bool found = false;
        for (auto& [n, val] : out) {
            if (n == name) {
                val = std::move(value);
                found = true;
                break;
            }
        }
        if (!found) out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

std::optional<std::vector<QString>> queryValues(const QString& link, std::initializer_list<QLatin1StringView> names) {
    std::vector<QString> values(names.size());
    for (const QStringView piece : queryOf(link).tokenize(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(u'=');
        const QStringView rawName = eq < 0 ? piece : piece.first(eq);
        const QStringView rawValue = eq < 0 ? QStringView() : piece.sliced(eq + 1);
        // Only a name or value with an escape can be refused, and only such a name can read as
        // something other than it is written (the names asked for hold no blank).
        std::optional<QString> decodedName;
        if (rawName.contains(u'%')) {
            decodedName = formDecode(rawName);
            if (!decodedName) return std::nullopt;
        }
        std::optional<QString> decodedValue;
        if (rawValue.contains(u'%')) {
            decodedValue = formDecode(rawValue);
            if (!decodedValue) return std::nullopt;
        }
        const QStringView name = decodedName ? QStringView(*decodedName) : rawName;
        qsizetype i = 0;
        for (QLatin1StringView wanted : names) {
            if (name == wanted) values[size_t(i)] = decodedValue ? std::move(*decodedValue) : *formDecode(rawValue);
            ++i;
        }
    }
    return values;
}

Params queryParams(const QString& link) {
    auto params = parseQuery(link, Escapes::strict);
    if (!params) throw AppError(QStringLiteral("bad escape in the query"));
    return std::move(*params);
}

namespace {
template <class Json>
std::optional<QString> textOfMember(const Json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return QString::fromStdString(it->template get<std::string>());
    return QString::fromStdString(it->dump());
}
}  // namespace

std::optional<QString> memberText(const nlohmann::json& object, const char* name) {
    return textOfMember(object, name);
}

std::optional<QString> memberText(const nlohmann::ordered_json& object, const char* name) {
    return textOfMember(object, name);
}

}  // namespace link_text
