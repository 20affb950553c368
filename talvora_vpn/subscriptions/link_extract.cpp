#include "subscriptions/link_extract.h"

#include "base/build_settings.h"
#include "subscriptions/link_text.h"

#include <QHash>
#include <QLatin1StringView>
#include <QStringList>
#include <array>
#include <utility>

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

}  // namespace

bool isShareLink(QStringView line) {
    const qsizetype at = line.indexOf(u"://");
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
    if (!text.isValidUtf16()) {
        take(text);
        return out;
    }

    const char16_t* const data = text.utf16();
    const qsizetype size = text.size();
    qsizetype lines = 0;
    for (qsizetype i = 0; i < size; ++i)
        if (data[i] == u'\n') ++lines;
    out.reserve(lines + 1);

    qsizetype begin = 0;
    while (begin <= size) {
        qsizetype end = begin;
        while (end < size && !isLineBreak(data[end])) ++end;
        take(text.sliced(begin, end - begin));
        if (end == size) break;
        while (end < size && isLineBreak(data[end])) ++end;
        begin = end;
    }
    return out;
}

QList<ServerLink> withRelays(const QList<ServerLink>& list) {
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

    QList<ServerLink> relays;
    for (const ServerLink& s : list) {
        if (!s.host || !s.port || s.scheme != QLatin1StringView("vless")) continue;
        const int row = rowOf(s);
        if (row < 0) continue;
        const QString endpoint = *s.host + QLatin1Char(':') + QString::number(*s.port);
        QString body = link_text::body(s.raw);
        const QString needle = QLatin1Char('@') + endpoint;
        const qsizetype at = body.indexOf(needle);
        if (at < 0) continue;
        body.replace(at, needle.size(),
                     QLatin1Char('@') + relay + QLatin1Char(':') +
                         QString::number(build_settings::kFirstRelayPort + row));
        const QString name = s.name + QStringLiteral(" · РФ");
        relays.append(ServerLink::parse(body + QLatin1Char('#') + link_text::encodeComponent(name),
                                        int(list.size() + relays.size()) + 1));
    }
    if (relays.isEmpty()) return list;
    QList<ServerLink> result;
    result.reserve(list.size() + relays.size());
    result.append(list);
    result.append(std::move(relays));
    return result;
}

}  // namespace link_extract
