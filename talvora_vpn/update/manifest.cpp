#include "update/manifest.h"

#include "base/bounded_json.h"

#include <QStringDecoder>
#include <charconv>
#include <string>

namespace update {

namespace {

using Json = nlohmann::ordered_json;

// A whole decimal number with an optional sign, nothing else.
qint64 decimal(const std::string& text) {
    std::string_view s(text);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.front() == '+') return 0;
    qint64 value = 0;
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (error != std::errc() || end != s.data() + s.size()) return 0;
    return value;
}

// The text form of a JSON value as a person would write it: strings without their quotes,
// numbers as written by the number's own type (an integer without a fraction, 54.0 with one).
std::string textForm(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_float()) {
        std::string s = value.dump();
        if (s.find_first_of(".eE") == std::string::npos) s += ".0";  // a float is never a whole number
        return s;
    }
    return value.dump();
}

}  // namespace

std::optional<Manifest> readManifest(const QByteArray& body) {
    // Invalid UTF-8 is not a manifest, even inside a string the JSON reader would not look at.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)QString(utf8.decode(body));
    if (utf8.hasError()) return std::nullopt;
    const Json doc = bounded_json::parse<Json>(std::string_view(body.constData(), size_t(body.size())));
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    Manifest m;
    if (const auto it = doc.find("build"); it != doc.end()) m.build = decimal(textForm(*it));
    if (const auto it = doc.find("notes"); it != doc.end() && it->is_string())
        m.notes = QString::fromStdString(it->get<std::string>());
    return m;
}

}  // namespace update
