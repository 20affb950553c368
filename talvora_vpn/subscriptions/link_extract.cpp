#include "subscriptions/link_extract.h"

#include "base/build_settings.h"
#include "subscriptions/link_text.h"

#include <QHash>
#include <QLatin1StringView>
#include <QStringList>
#include <QVarLengthArray>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace link_extract {

namespace {

constexpr std::array<QLatin1StringView, 7> kLinkSchemes = {
    QLatin1StringView("vless"), QLatin1StringView("vmess"),     QLatin1StringView("trojan"), QLatin1StringView("ss"),
    QLatin1StringView("hysteria2"), QLatin1StringView("hy2"), QLatin1StringView("socks")};

// White space and byte-order marks: subscription files saved by Windows editors often start with
// a mark that must not hide the first link.
bool blank(QChar c) { return c.isSpace() || c == QChar(0xFEFF); }

QStringView trimmed(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.sliced(begin, end - begin);
}

bool isLineBreak(char16_t c) { return c == u'\r' || c == u'\n'; }

// How many line feeds the text holds and whether it holds a surrogate at all (most text has
// none), counted in blocks of a fixed size that compilers turn into vector code.
struct TextShape {
    qsizetype lineFeeds = 0;
    bool surrogates = false;
};
TextShape shapeOf(QStringView text) {
    constexpr qsizetype kBlock = 64;
    const char16_t* const data = text.utf16();
    const qsizetype size = text.size();
    TextShape shape;
    unsigned surrogates = 0;
    qsizetype i = 0;
    for (; i + kBlock <= size; i += kBlock) {
        unsigned lineFeeds = 0;
        for (qsizetype j = 0; j < kBlock; ++j) {
            lineFeeds += data[i + j] == u'\n';
            surrogates |= (data[i + j] & 0xF800) == 0xD800;
        }
        shape.lineFeeds += lineFeeds;
    }
    for (; i < size; ++i) {
        shape.lineFeeds += data[i] == u'\n';
        surrogates |= (data[i] & 0xF800) == 0xD800;
    }
    shape.surrogates = surrogates != 0;
    return shape;
}

}  // namespace

bool isShareLink(QStringView line) {
    const qsizetype at = link_text::schemeEnd(line);
    if (at < 0) return false;
    const QStringView scheme = line.first(at);
    // An ASCII scheme in lower case, compared byte for byte (no scheme of ours is longer).
    char folded[9];
    bool ascii = true;
    for (qsizetype i = 0; i < scheme.size(); ++i) {
        const char16_t c = scheme[i].unicode();
        if (c >= 0x80) {
            ascii = false;
            break;
        }
        if (i < qsizetype(sizeof folded)) folded[i] = char(c >= u'A' && c <= u'Z' ? c | 0x20 : c);
    }
    if (ascii) {
        if (scheme.size() > qsizetype(sizeof folded)) return false;
        for (QLatin1StringView s : kLinkSchemes)
            if (s.size() == scheme.size() && std::memcmp(s.data(), folded, size_t(s.size())) == 0) return true;
        return false;
    }
    // Full Unicode lower-casing, as a link's scheme is read everywhere else: a few letters outside
    // ASCII (the Kelvin sign, say) lower-case to ASCII ones.
    const QString lower = scheme.toString().toLower();
    for (QLatin1StringView s : kLinkSchemes)
        if (lower == s) return true;
    return false;
}

QList<ServerLink> shareLinks(const QString& input) {
    const QStringView trimmedInput = trimmed(input);
    QString decoded;
    QStringView text = trimmedInput;
    if (!text.contains(u"://")) {
        decoded = b64decode(trimmedInput);
        text = decoded;
    }

    QList<ServerLink> out;
    auto take = [&out](QStringView piece) {
        const QStringView line = trimmed(piece);
        if (isShareLink(line)) out.append(ServerLink::parse(line.toString(), int(out.size()) + 1));
    };

    // Text with a lone surrogate has never been split into lines (the line splitting refuses text
    // that is not UTF-16); it stays one line so that such text reads as it always has.
    const TextShape shape = shapeOf(text);
    if (shape.surrogates && !text.isValidUtf16()) {
        take(text);
        return out;
    }
    out.reserve(shape.lineFeeds + 1);

    // Lines end at the next CR or LF; each is found with the library's fast search and kept until
    // the reading passes it.
    const char16_t* const data = text.utf16();
    const qsizetype size = text.size();
    qsizetype nextCr = -1;
    qsizetype nextLf = -1;
    auto next = [&text, size](char16_t c, qsizetype& at, qsizetype from) {
        if (at < from) {
            at = text.indexOf(QChar(c), from);
            if (at < 0) at = size;
        }
        return at;
    };
    qsizetype begin = 0;
    while (begin <= size) {
        qsizetype end = std::min(next(u'\r', nextCr, begin), next(u'\n', nextLf, begin));
        take(text.sliced(begin, end - begin));
        if (end == size) break;
        while (end < size && isLineBreak(data[end])) ++end;
        begin = end;
    }
    return out;
}

namespace {

using Units = QVarLengthArray<char16_t, 256>;

void append(Units& out, QStringView text) { out.append(text.utf16(), text.size()); }
void appendNumber(Units& out, int value) {
    char digits[16];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    for (const char* d = digits; d < end; ++d) out.append(char16_t(*d));
}

// Appends the text percent-encoded as link_text::encodeComponent encodes it (its UTF-8 bytes,
// all but letters, digits and - _ . ! ~ * ' ( ) escaped in upper-case hex); false for text with
// a lone surrogate, whose UTF-8 form the caller leaves to the library.
bool appendEncoded(Units& out, QStringView text) {
    auto escape = [&out](unsigned byte) {
        constexpr char16_t kHex[] = u"0123456789ABCDEF";
        out.append(u'%');
        out.append(kHex[byte >> 4]);
        out.append(kHex[byte & 0xF]);
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < 0x80) {
            const bool kept = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
                              c == u'-' || c == u'_' || c == u'.' || c == u'!' || c == u'~' || c == u'*' ||
                              c == u'\'' || c == u'(' || c == u')';
            if (kept)
                out.append(c);
            else
                escape(c);
            continue;
        }
        char32_t point = c;
        if (QChar::isSurrogate(c)) {
            if (!QChar::isHighSurrogate(c) || i + 1 == text.size() || !QChar::isLowSurrogate(text[i + 1].unicode()))
                return false;
            point = QChar::surrogateToUcs4(c, text[++i].unicode());
        }
        if (point < 0x800) {
            escape(0xC0 | (point >> 6));
        } else if (point < 0x10000) {
            escape(0xE0 | (point >> 12));
            escape(0x80 | ((point >> 6) & 0x3F));
        } else {
            escape(0xF0 | (point >> 18));
            escape(0x80 | ((point >> 12) & 0x3F));
            escape(0x80 | ((point >> 6) & 0x3F));
        }
        escape(0x80 | (point & 0x3F));
    }
    return true;
}

const QString& relayNameSuffix() {
    static const QString suffix = QStringLiteral(" · РФ");
    return suffix;
}

// The relay variant of a server: its link with "@host:port" (the first such text in the link)
// replaced by the relay's endpoint and named after it, read as ServerLink::parse reads that
// link. nullopt when the link holds no such text. `s` is an entry as ServerLink::parse made it.
//
// Most variants are made from the server's own entry instead of reading their link again: the
// name is the server's with the relay's mark, the query (and so the type and security) is the
// server's, and only the new authority is read, the way a parse reads it. Whenever that could
// differ from a parse of the variant's link (an authority that is not in the plain form, a
// replacement inside the query, a name that its escaped form does not give back exactly), the
// variant's link is parsed instead.
std::optional<ServerLink> relayVariant(const ServerLink& s, const QString& relay, int relayPort, int n) {
    const QStringView raw(s.raw);
    const qsizetype hash = raw.indexOf(u'#');
    const QStringView body = hash < 0 ? raw : raw.first(hash);
    Units needle;
    needle.append(u'@');
    append(needle, *s.host);
    needle.append(u':');
    appendNumber(needle, *s.port);
    const qsizetype at = body.indexOf(QStringView(needle.constData(), needle.size()));
    if (at < 0) return std::nullopt;

    Units text;
    append(text, body.first(at));
    text.append(u'@');
    append(text, relay);
    text.append(u':');
    appendNumber(text, relayPort);
    append(text, body.sliced(at + needle.size()));
    const qsizetype bodySize = text.size();
    text.append(u'#');
    const QString name = s.name + relayNameSuffix();
    const bool encoded = appendEncoded(text, name);
    if (!encoded) {
        text.resize(bodySize + 1);
        append(text, link_text::encodeComponent(name));
    }
    QString link(reinterpret_cast<const QChar*>(text.constData()), text.size());

    // The query (and the fragment after it) stay the server's when the replacement comes before
    // the query and brings no "?" or "#" of its own.
    const qsizetype query = body.indexOf(u'?');
    const bool sameQuery = (query < 0 || at + needle.size() <= query) && !relay.contains(u'?') && !relay.contains(u'#');
    // A (trimmed, never empty) name comes back from its escaped form as it is unless it starts
    // with a byte-order mark (a decoder drops that) or is not all sound UTF-16.
    const bool sameName = encoded && !s.name.isEmpty() && s.name.front() != QChar(0xFEFF);
    // The plain form starts with the lower-case scheme, which the variant shares with its server.
    const QStringView variantBody = QStringView(link).first(bodySize);
    const auto endpoint = sameQuery && sameName ? link_text::plainEndpoint(variantBody) : std::nullopt;
    if (!endpoint) return ServerLink::parse(link, n);

    ServerLink v;
    v.raw = std::move(link);
    v.scheme = s.scheme;
    v.name = name;
    v.host = endpoint->host == relay ? relay : endpoint->host.toString();
    v.port = endpoint->port;
    v.type = s.type;
    v.security = s.security;
    return v;
}

}  // namespace

QList<ServerLink> withRelays(QList<ServerLink> list) {
    const QStringList table = build_settings::relayTable();
    if (table.isEmpty()) return list;
    const QString relay = build_settings::relayAddress();
    // The rows by host, so that a server's endpoint text is only made for the few whose host the
    // table names. A row is its host, ":" and the port text (which never holds a ":"); rows stay
    // in table order, so the first row naming an endpoint counts.
    QHash<QString, QList<std::pair<QString, int>>> rowsOfHost;
    for (int row = 0; row < table.size(); ++row) {
        const qsizetype colon = table[row].lastIndexOf(QLatin1Char(':'));
        if (colon >= 0) rowsOfHost[table[row].left(colon)].append({table[row].mid(colon + 1), row});
    }
    auto rowOf = [&rowsOfHost](const ServerLink& s) -> int {
        const auto rows = rowsOfHost.constFind(*s.host);
        if (rows == rowsOfHost.cend()) return -1;
        const QString port = QString::number(*s.port);
        for (const auto& [text, row] : *rows)
            if (text == port) return row;
        return -1;
    };

    // The variants are appended to the list itself: it grows in place (its entries move as plain
    // bytes), never held twice.
    const qsizetype servers = list.size();
    for (qsizetype i = 0; i < servers; ++i) {
        const ServerLink& s = std::as_const(list)[i];
        if (!s.host || !s.port || s.scheme != QLatin1StringView("vless")) continue;
        const int row = rowOf(s);
        if (row < 0) continue;
        std::optional<ServerLink> variant =
            relayVariant(s, relay, build_settings::kFirstRelayPort + row, int(list.size()) + 1);
        if (variant) list.append(std::move(*variant));
    }
    return list;
}

}  // namespace link_extract
