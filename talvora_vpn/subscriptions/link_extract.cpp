#include "subscriptions/link_extract.h"

#include "base/build_settings.h"
#include "subscriptions/link_text.h"

#include <QHash>
#include <QLatin1StringView>
#include <QStringList>
#include <algorithm>
#include <array>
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
    bool ascii = true;
    for (QChar c : scheme) {
        if (c.unicode() >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) {
        for (QLatin1StringView s : kLinkSchemes)
            if (scheme.compare(s, Qt::CaseInsensitive) == 0) return true;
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
        decoded = b64decode(trimmedInput.toString());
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

    // The servers that get a variant, with their rows, first: the list is then made once at its
    // final size, its entries moved rather than copied (a large list costs about as much to copy
    // and free as to read).
    std::vector<std::pair<qsizetype, int>> relayed;
    for (qsizetype i = 0; i < list.size(); ++i) {
        const ServerLink& s = std::as_const(list)[i];
        if (!s.host || !s.port || s.scheme != QLatin1StringView("vless")) continue;
        if (const int row = rowOf(s); row >= 0) relayed.emplace_back(i, row);
    }
    if (relayed.empty()) return list;
    QList<ServerLink> result;
    result.reserve(list.size() + qsizetype(relayed.size()));
    for (ServerLink& s : list) result.append(std::move(s));
    list = {};

    for (const auto& [i, row] : relayed) {
        const ServerLink& s = std::as_const(result)[i];  // stays in place: the list has its size
        const QString endpoint = *s.host + QLatin1Char(':') + QString::number(*s.port);
        QString body = link_text::body(s.raw);
        const QString needle = QLatin1Char('@') + endpoint;
        const qsizetype at = body.indexOf(needle);
        if (at < 0) continue;
        body.replace(at, needle.size(),
                     QLatin1Char('@') + relay + QLatin1Char(':') +
                         QString::number(build_settings::kFirstRelayPort + row));
        const QString name = s.name + QStringLiteral(" · РФ");
        ServerLink variant =
            ServerLink::parse(body + QLatin1Char('#') + link_text::encodeComponent(name), int(result.size()) + 1);
        result.append(std::move(variant));
    }
    return result;
}

}  // namespace link_extract
