#pragma once
// The pieces of a share link's text that every reader of links takes apart the same way: the
// scheme, the fragment (the server's name), the query parameters, and the text of JSON members.
#include <QLatin1StringView>
#include <QString>
#include <nlohmann/json_fwd.hpp>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

namespace link_text {

// The scheme in lower case: the text before "://", or the whole text when there is none.
QString scheme(const QString& link);
// Where the first "://" of the text is, or -1.
qsizetype schemeEnd(QStringView link);
// The link without its fragment: everything before the first "#".
QString body(const QString& link);
// The name a link carries in its fragment, percent-decoded when its escapes are sound (else as
// written); empty without a fragment.
QString fragmentName(const QString& link);
// The same name from the text of the fragment (after the "#").
QString nameOfFragment(QStringView fragment);
// The query text of the link's body (between the first "?" and the fragment), not decoded.
QString query(const QString& link);

// The host and port of a link's body (the link without its fragment) when its scheme and
// authority are in the plain form that a URL parser reads back exactly as written: a lower-case
// ASCII scheme, "//", any user info, then a host that is either a lower-case ASCII name that
// cannot read as an address or a dotted-decimal IPv4 address in its canonical form, and a
// canonical decimal port up to 65535. nullopt for anything else, which only a full URL parser
// can read (the form is kept narrow on purpose: anything a parser might normalise stays out).
struct Endpoint {
    QStringView host;  // a view into the body
    int port;
};
std::optional<Endpoint> plainEndpoint(QStringView body);

// Strict percent-decoding as UTF-8: nullopt on a broken escape or malformed UTF-8.
std::optional<QString> percentDecode(const QString& text);
// Percent-encodes a URI component: only A-Z a-z 0-9 - _ . ! ~ * ' ( ) stay as they are.
QString encodeComponent(const QString& text);

using Params = std::vector<std::pair<QString, QString>>;
// What a broken percent escape in the query does: `strict` refuses the whole query, `tolerant`
// keeps that name or value as written.
enum class Escapes { strict, tolerant };
// The query parameters of a link (form rules: "+" is a blank, escapes decoded), in order of first
// appearance, a repeated name keeping its last value; nullopt only for a strict refusal.
std::optional<Params> parseQuery(const QString& link, Escapes escapes);
// The values of the named parameters of a link's body (the link without its fragment) as the
// strict parseQuery gives them, without making the others: `values` holds one per name, left as
// it is when absent. false when parseQuery would refuse the query.
bool queryValues(QStringView body, std::initializer_list<QLatin1StringView> names, QString* values);
// The same, strict; throws AppError on a broken escape.
Params queryParams(const QString& link);

// The text form of a JSON member as the link's author wrote it: a string as is, any other value
// as JSON text; nullopt when absent or null.
std::optional<QString> memberText(const nlohmann::json& object, const char* name);
std::optional<QString> memberText(const nlohmann::ordered_json& object, const char* name);

}  // namespace link_text
