/*
 * Turns provider metadata into a SubMeta record and back into JSON. fromHeaders reads response
 * headers, fromJson reads the stored object and toJson writes it. A field that can't be read
 * becomes an absent text or a zero, so one bad field doesn't cost the others.
 */
#include "sub_meta.h"

#include "server_link.h"

#include <cmath>
#include <limits>

namespace {

// Traffic figures come from the provider's headers: a hostile sum stops at the type's bounds
// instead of overflowing.
qint64 addClamped(qint64 a, qint64 b) {
    // Each test compares with the distance to the bound, so the test itself can't overflow: with a
    // at hi - 5 and b at 10, a > hi - 10 holds and hi is returned.
    constexpr qint64 hi = std::numeric_limits<qint64>::max();
    constexpr qint64 lo = std::numeric_limits<qint64>::min();
    if (b > 0 && a > hi - b) return hi;
    if (b < 0 && a < lo - b) return lo;
    return a + b;
}

std::optional<QString> decodeHeaderText(const QString& value) {
    if (value.trimmed().isEmpty()) return std::nullopt;
    // The marker must stand at the very start in this exact case; 7 is its length. A decoding
    // error gives no text, not the raw value.
    if (value.startsWith(QStringLiteral("base64:"))) {
        try {
            return b64decode(value.mid(7));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return value;
}

std::optional<QString> jsonText(const nlohmann::ordered_json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

qint64 jsonInt(const nlohmann::ordered_json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_number()) return 0;
    if (it->is_number_float()) {
        // The fraction is cut toward zero, so 2.9 reads as 2. The upper bound is excluded because
        // qint64 ends one below it.
        const double d = it->get<double>();
        // Outside the integer range a conversion is undefined: such a value reads like no number.
        return std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? qint64(d) : 0;
    }
    return it->get<qint64>();
}

}  // namespace

SubMeta SubMeta::fromHeaders(const QMap<QString, QString>& headers) {
    SubMeta m;
    m.title = decodeHeaderText(headers.value(QStringLiteral("profile-title")));
    m.announce = decodeHeaderText(headers.value(QStringLiteral("announce")));
    const auto info = headers.find(QStringLiteral("subscription-userinfo"));
    if (info != headers.end()) {
        // "upload=100; download=50; total=1000" gives used 150 and total 1000. A piece without
        // exactly one equals sign is skipped.
        for (const QString& piece : info->split(QLatin1Char(';'))) {
            const QStringList kv = piece.trimmed().split(QLatin1Char('='));
            if (kv.size() != 2) continue;
            bool ok = false;
            qint64 n = kv[1].trimmed().toLongLong(&ok);
            // An unreadable number counts as 0, which for total and expire means none given.
            if (!ok) n = 0;
            const QString name = kv[0].trimmed();
            if (name == QStringLiteral("upload") || name == QStringLiteral("download"))
                m.used = addClamped(m.used, n);
            else if (name == QStringLiteral("total"))
                m.total = n;
            else if (name == QStringLiteral("expire"))
                m.expire = n;
        }
    }
    return m;
}

SubMeta SubMeta::fromJson(const nlohmann::ordered_json& obj) {
    SubMeta m;
    // A discarded parse result is no object either and gives the empty record.
    if (!obj.is_object()) return m;
    m.title = jsonText(obj, "title");
    m.announce = jsonText(obj, "announce");
    m.used = jsonInt(obj, "used");
    m.total = jsonInt(obj, "total");
    m.expire = jsonInt(obj, "expire");
    return m;
}

nlohmann::ordered_json SubMeta::toJson() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // An absent text is stored as null, which jsonText reads back as absent; an empty one stays an
    // empty string.
    j["title"] = title ? nlohmann::ordered_json(title->toStdString()) : nlohmann::ordered_json(nullptr);
    j["announce"] = announce ? nlohmann::ordered_json(announce->toStdString()) : nlohmann::ordered_json(nullptr);
    j["used"] = used;
    j["total"] = total;
    j["expire"] = expire;
    return j;
}
