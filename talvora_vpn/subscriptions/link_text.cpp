#include "subscriptions/link_text.h"

#include "core/app_error.h"

#include <QStringDecoder>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <cctype>

namespace link_text {

QString scheme(const QString& link) {
    const qsizetype at = link.indexOf(QStringLiteral("://"));
    return (at < 0 ? link : link.left(at)).toLower();
}

QString body(const QString& link) {
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    return hash < 0 ? link : link.left(hash);
}

QString fragmentName(const QString& link) {
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    if (hash < 0) return {};
    const QString fragment = link.mid(hash + 1);
    return percentDecode(fragment).value_or(fragment);
}

QString query(const QString& link) {
    const QString b = body(link);
    const qsizetype q = b.indexOf(QLatin1Char('?'));
    return q < 0 ? QString() : b.mid(q + 1);
}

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

std::optional<Params> parseQuery(const QString& link, Escapes escapes) {
    Params out;
    for (const QString& piece : query(link).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        QString k = eq < 0 ? piece : piece.left(eq);
        QString v = eq < 0 ? QString() : piece.mid(eq + 1);
        k.replace(QLatin1Char('+'), QLatin1Char(' '));
        v.replace(QLatin1Char('+'), QLatin1Char(' '));
        auto dk = percentDecode(k);
        auto dv = percentDecode(v);
        if (escapes == Escapes::strict && (!dk || !dv)) return std::nullopt;
        const QString name = dk.value_or(k);
        const QString value = dv.value_or(v);
        bool found = false;
        for (auto& [n, val] : out) {
            if (n == name) {
                val = value;
                found = true;
                break;
            }
        }
        if (!found) out.emplace_back(name, value);
    }
    return out;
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
