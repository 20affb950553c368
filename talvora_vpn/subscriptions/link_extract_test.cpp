// The one-pass link extraction against the line-by-line reading it replaced, kept here as the
// reference: the same entries, field for field, over a large subscription, the extraction fuzz
// corpus and text at the edges of line splitting and scheme matching.
#include "base/app_error.h"
#include "base/bounded_json.h"
#include "base/build_settings.h"
#include "subscriptions/link_extract.h"
#include "subscriptions/link_text.h"
#include "tests/support/plain_percent_decoding.h"
#include "tests/support/subscription_body.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QUrl>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

// ---- the reference: extraction as it read before, unchanged ----
namespace reference {

// Decodes with the test-support decoder rather than link_text::percentDecode, so that the
// reference does not lean on the code it is compared with. nullopt means the text was refused;
// each caller decides what that costs.
std::optional<QString> percentDecode(const QString& text) { return test_support::plainPercentDecode(text); }

// Cuts at the first "#", so a later one belongs to the name: "x#f#g" gives "f#g". A fragment that
// the decoder refuses is returned as written instead of being lost.
QString fragmentName(const QString& link) {
    const qsizetype hash = link.indexOf(QLatin1Char('#'));
    // Without a "#" the name is null, which parse() then replaces by a numbered one.
    if (hash < 0) return {};
    const QString fragment = link.mid(hash + 1);
    return percentDecode(fragment).value_or(fragment);
}

// Strict reading: one refused name or value refuses the whole query, even in a parameter nobody
// asks for. The result holds each name once, at the place of its first appearance and with its
// last value.
std::optional<link_text::Params> parseQuery(const QString& link) {
    link_text::Params out;
    // Empty pieces from "&&" or a trailing "&" are skipped, but a bare "=" is a piece of its own
    // and yields an empty name with an empty value.
    for (const QString& piece : link_text::query(link).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        // Only the first "=" separates; the rest belong to the value, so "type=a=b%3D" reads as
        // type with the value "a=b=".
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        QString k = eq < 0 ? piece : piece.left(eq);
        QString v = eq < 0 ? QString() : piece.mid(eq + 1);
        // "+" has to become a space before the escapes are decoded. The other way round, an
        // escaped plus would be lost: "a+b%2Bc" must give "a b+c", not "a b c".
        k.replace(QLatin1Char('+'), QLatin1Char(' '));
        v.replace(QLatin1Char('+'), QLatin1Char(' '));
        auto dk = percentDecode(k);
        auto dv = percentDecode(v);
        // Returning here drops the pairs already collected too, so parse() sees either a complete
        // query or none.
        if (!dk || !dv) return std::nullopt;
        const QString name = dk.value_or(k);
        const QString value = dv.value_or(v);
        // A linear search keeps the order of first appearance: "type=ws&security=tls&type=grpc"
        // gives type=grpc, then security=tls. The cost grows with the number of distinct names,
        // which is acceptable for a reference only.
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

// Returns the sole match, since parseQuery() has already merged repeated names. An absent name
// gives a null string, and show() prints null and empty differently, so this return value is part
// of what the tests compare.
QString queryParam(const link_text::Params& params, const QString& name) {
    for (const auto& [k, v] : params)
        if (k == name) return v;
    return {};
}

// Builds an entry from any text without letting a std::exception out. Fields are filled in step by
// step, and a failure keeps those set before it, so the order of the steps below is part of the
// behaviour being compared. n serves only the fallback name.
ServerLink parse(const QString& text, int n) {
    using link_text::memberText;
    ServerLink s;
    // Raw text and scheme are set ahead of the try block, so even a link that cannot be read
    // further still carries both.
    s.raw = text;
    s.scheme = link_text::scheme(text);
    QString name;
    try {
        if (s.scheme == QStringLiteral("vmess")) {
            const std::string decoded = b64decode(text.mid(8)).toStdString();
            const auto j = bounded_json::parse<nlohmann::json>(decoded);
            // Valid JSON such as an array or a number is refused here, before members are looked
            // up in it. The catch below then leaves the name to the numbered fallback.
            if (!j.is_object()) throw AppError(QStringLiteral("vmess: not a JSON object"));
            name = memberText(j, "ps").value_or(QString());
            s.host = memberText(j, "add");
            // The port member is read as text and may be missing or unusable; in both cases the
            // port stays unset while the other members are still read.
            if (auto p = memberText(j, "port")) {
                bool ok = false;
                const int port = p->toInt(&ok);
                // The first character is checked on top of toInt(), which would also take "+443".
                // A leading minus passes and no range is checked, so "-1" is stored as the port
                // -1.
                if (ok && !p->isEmpty() && (p->at(0).isDigit() || p->at(0) == QLatin1Char('-'))) s.port = port;
            }
            s.type = memberText(j, "net").value_or(QString());
            s.security = memberText(j, "tls").value_or(QString());
        } else {
            // Read before the URL is checked, so that a link with a bad authority still shows its
            // own name.
            name = fragmentName(text);
            // TolerantMode lets QUrl repair stray characters, such as a "%" that starts no escape,
            // where strict parsing would refuse the link.
            const QUrl url(link_text::body(text), QUrl::TolerantMode);
            if (!url.isValid()) throw AppError(QStringLiteral("bad URI"));
            // An empty host is stored as no host at all, which is what withRelays() tests before
            // it uses the value.
            if (!url.host().isEmpty()) s.host = url.host();
            // QUrl reports a missing port as -1. Port 0 is a real value here and is kept.
            if (url.port() >= 0) s.port = url.port();
            const auto params = parseQuery(text);
            // Host, port and name are already set at this point, so a broken escape in the query
            // costs the entry only its type and security.
            if (!params) throw AppError(QStringLiteral("bad query escape"));
            s.type = queryParam(*params, QStringLiteral("type"));
            s.security = queryParam(*params, QStringLiteral("security"));
        }
    } catch (const std::exception&) {
    }
    // Trimming comes after decoding, so a name of escaped spaces counts as empty: a first link
    // ending in "#%20%20" is called "Сервер 1". QString::trimmed() does not remove a byte-order
    // mark, unlike trimText().
    name = name.trimmed();
    s.name = name.isEmpty() ? QStringLiteral("Сервер ") + QString::number(n) : name;
    return s;
}

// Compared with a scheme that has already been lower-cased, so an entry with a capital letter
// would match nothing.
const QStringList kLinkSchemes = {QStringLiteral("vless"), QStringLiteral("vmess"),     QStringLiteral("trojan"),
                                  QStringLiteral("ss"),    QStringLiteral("hysteria2"), QStringLiteral("hy2"),
                                  QStringLiteral("socks")};

// The "://" may stand anywhere in the line as far as contains() can tell; it is the scheme lookup
// that rejects ordinary text holding a URL further on.
bool isShareLink(const QString& line) {
    return line.contains(QStringLiteral("://")) && kLinkSchemes.contains(link_text::scheme(line));
}

// Also strips U+FEFF, which isSpace() does not cover. Used on the whole text and again on each
// line; blank text comes back empty.
QString trimText(const QString& text) {
    auto blank = [](QChar c) { return c.isSpace() || c == QChar(0xFEFF); };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// The plain way to make variants: compose the new link as text and parse it in full. The tested
// code copies most fields from the server's entry instead, and this is what shows whether that
// shortcut changes a result.
QList<ServerLink> withRelays(const QList<ServerLink>& list) {
    // Variants go into a copy, so the loop runs over the servers alone and makes no variant of a
    // variant.
    QList<ServerLink> result = list;
    const QStringList table = build_settings::relayTable();
    const QString relay = build_settings::relayAddress();
    for (const ServerLink& s : list) {
        // Host and port are optional and are dereferenced just below, so an entry lacking either
        // must be skipped first.
        if (s.scheme != QStringLiteral("vless") || !s.host || !s.port) continue;
        const QString endpoint = *s.host + QLatin1Char(':') + QString::number(*s.port);
        // An exact, case-sensitive match on "host:port". The first matching row counts when an
        // endpoint is listed twice, and its index matters because it picks the relay port: row 2
        // means kFirstRelayPort + 2.
        const qsizetype row = table.indexOf(endpoint);
        if (row < 0) continue;
        QString body = link_text::body(s.raw);
        const QString needle = QLatin1Char('@') + endpoint;
        const qsizetype at = body.indexOf(needle);
        if (at < 0) continue;
        // Replaces just the hit found above; a second copy of the endpoint further on stays as it
        // is.
        body.replace(
            at, needle.size(),
            QLatin1Char('@') + relay + QLatin1Char(':') + QString::number(build_settings::kFirstRelayPort + int(row)));
        const QString name = s.name + QStringLiteral(" · РФ");
        // The name is escaped so that a "#", "%" or space in it survives being read back. The
        // number continues the combined list: after three servers the first variant is number 4.
        result << parse(body + QLatin1Char('#') + link_text::encodeComponent(name), int(result.size()) + 1);
    }
    return result;
}

// The order of the steps matters: trimming first keeps blanks and marks out of the Base64 decoder,
// and lines are split only after decoding, since the breaks may exist only in the decoded text.
QList<ServerLink> extract(const QString& input) {
    QString text = trimText(input);
    // An AppError from the decoder is not caught here; it reaches run(), which records it as the
    // outcome.
    if (!text.contains(QStringLiteral("://"))) text = b64decode(text);
    // A run of CR and LF in any mix is one separator, so CR LF does not produce an empty line
    // between entries. The pattern is compiled once and shared by later calls.
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    QList<ServerLink> out;
    for (const QString& l : text.split(lineBreaks)) {
        const QString line = trimText(l);
        // The number counts accepted links rather than lines, so skipped lines leave no gap in the
        // fallback names.
        if (isShareLink(line)) out << parse(line, int(out.size()) + 1);
    }
    return withRelays(out);
}

}  // namespace reference

// What one reading produced: a list, or the message of the AppError that ended it. Keeping the
// error as data lets a refusal be compared like any other result.
struct Outcome {
    QList<ServerLink> list;
    std::optional<QString> error;
};

// Catches AppError alone; any other exception goes on to the test framework and fails the test. On
// an error the list stays empty, because the assignment never takes place.
template <class F>
Outcome run(F extract, const QString& text) {
    Outcome o;
    try {
        o.list = extract(text);
    } catch (const AppError& e) {
        o.error = QString::fromUtf8(e.what());
    }
    return o;
}

// Puts every compared field into one string, so a single comparison covers the entry and a failure
// shows it whole.
QString show(const ServerLink& s) {
    // A null string and an empty one compare equal in Qt, so the difference between an absent
    // parameter and an empty one has to be written out.
    auto orNull = [](const QString& t) { return t.isNull() ? QStringLiteral("<null>") : t; };
    // All values go through one arg() call, which fills the places in a single pass. Chained calls
    // would take an escape inside a link, such as "%41", for another place marker.
    return QStringLiteral("raw=%1 name=%2 host=%3 port=%4 scheme=%5 type=%6 security=%7")
        .arg(s.raw, s.name, s.host.value_or(QStringLiteral("<none>")),
             s.port ? QString::number(*s.port) : QStringLiteral("<none>"), s.scheme, orNull(s.type),
             orNull(s.security));
}

// Both readings of the text, entry for entry.
void expectSameAsReference(const QString& text, const std::string& what) {
    SCOPED_TRACE(what);
    const Outcome expected = run(reference::extract, text);
    const Outcome actual = run([](const QString& t) { return link_extract::withRelays(link_extract::shareLinks(t)); }, text);
    // Not fatal, so that a differing error message is reported together with any difference in the
    // lists.
    EXPECT_EQ(actual.error, expected.error);
    // Must be fatal: the loop below indexes the actual list by the expected size. It only leaves
    // this function, so a caller with several texts goes on to the next one.
    ASSERT_EQ(actual.list.size(), expected.list.size());
    for (qsizetype i = 0; i < expected.list.size(); ++i)
        ASSERT_EQ(show(actual.list[i]).toStdString(), show(expected.list[i]).toStdString()) << "entry " << i;
}

// Sets the relay settings for one scope. It has to be a named object that outlives the extraction
// calls; a temporary would clear the variables at once.
struct RelayTable {
    RelayTable(const char* address, const char* table) {
        qputenv("TALVORA_SETTING_RELAY_ADDRESS", address);
        qputenv("TALVORA_SETTING_RELAY_TABLE", table);
    }
    // Unsets the variables instead of restoring earlier values, so two of these must not overlap:
    // the end of the inner one would take the table away from the outer one.
    ~RelayTable() {
        qunsetenv("TALVORA_SETTING_RELAY_ADDRESS");
        qunsetenv("TALVORA_SETTING_RELAY_TABLE");
    }
};

TEST(LinkExtract, LargeSubscriptionReadsAsBefore) {
    RelayTable relays("10.9.9.9", test_support::kRelayedEndpoint);
    const QString body = test_support::subscriptionBody(20000);
    const QList<ServerLink> list = link_extract::withRelays(link_extract::shareLinks(body));
    // Guards the comparison that follows: if the relay table had no effect, both readings would
    // agree on a list without variants and the test would prove nothing about them.
    ASSERT_EQ(list.size(), 24000);  // the benchmark's input: 20 000 links and 4 000 relay variants
    expectSameAsReference(body, "20 000 links");
}

TEST(LinkExtract, FuzzCorpusReadsAsBefore) {
    // The relay table of the extraction fuzz target, which its seeds use.
    RelayTable relays("10.9.9.9", "relay.example:443,1.2.3.4:8443,[::1]:443");
    int files = 0;
    for (const char* folder : {"extract_fuzz", "server_link_fuzz"}) {
        const QDir dir(QStringLiteral(TALVORA_SOURCE_DIR "/talvora_vpn/fuzz_seeds/") + QLatin1String(folder));
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << name.toStdString();
            // fromUtf8() replaces invalid bytes, so a seed file cannot bring in a lone surrogate;
            // the hand-written cases of the next test cover that.
            const QString text = QString::fromUtf8(f.readAll());
            QString crlf = text;
            // A file that already has CR LF ends up with CR CR LF, which still counts as one line
            // break.
            crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
            expectSameAsReference(text, name.toStdString());
            expectSameAsReference(crlf, name.toStdString() + " with CR LF");
            ++files;
        }
    }
    // entryList() is empty for a folder that does not exist, so without this bound a wrong path
    // would let the test pass with no file read.
    EXPECT_GT(files, 20);
}

TEST(LinkExtract, EdgesOfLinesAndSchemesReadAsBefore) {
    // "h1:1" stands in the table twice on purpose: both readings must take the first row, and with
    // it the same relay port.
    RelayTable relays("10.9.9.9", "h1:1,h1:1,relay.example:443");
    const QChar loneSurrogate(0xD800);
    const QString cases[] = {
        QString(),
        QStringLiteral("\r\n\r\n"),
        QStringLiteral("   \t "),
        QStringLiteral("vless://a@h1:1#A"),
        QStringLiteral("\r\r\n\nvless://a@h1:1#A\n\n\r"),
        QStringLiteral("VLESS://a@h1:1#A\nVmEsS://e30=\nTrojan://p@h:2\nSS://x@h:3\nHysteria2://p@h:4\nHY2://p@h:5\nsocks://h:6"),
        QStringLiteral("vless:/a@h1:1\nvlessx://a@h1:1\n://a@h1:1\nss:// \nss://"),
        QStringLiteral("HYSTERIA2://p@h:4\nhysteria2x://p@h:4\nhysteria22://p@h:4\nsS://x@h:3\nvless1://a@h1:1\n"
                       "1vless://a@h1:1\nv-less://a@h1:1\n[vless://a@h1:1\nVLess://a@h1:1#V\ns://x@h:3\nhy://p@h:5\n"
                       "SOCKS5://h:6\nvmess://e30=://\nhy\x12://p@h:5\nVL\x05SS://a@h1:1"),
        // Scheme letters outside ASCII: the Kelvin sign lower-cases to "k", the dotted capital I to
        // two characters.
        QStringLiteral("soc\u212As://h:1#K\nhysterİa2://p@h:2#I\nvle\u017Fs://a@h1:1"),
        // White space other than CR and LF stays inside a line; a mark or a separator at the edge
        // is trimmed.
        QStringLiteral("\uFEFFvless://a@h1:1#A\u2028trojan://p@h:2\n\u00A0ss://x@h:3\u2029\n\x0Bvless://b@h1:1\x0C"),
        QStringLiteral("vless://a@h1:1#A\rtrojan://p@h:2#B\r\n\r\nvless://a@relay.example:443#R"),
        // A lone surrogate: the text is not split into lines.
        QStringLiteral("vless://a@h1:1#A") + loneSurrogate + QStringLiteral("\nvless://b@h1:1#B"),
        QStringLiteral("\n\nx") + loneSurrogate + QStringLiteral("\nvless://b@h1:1#B\n"),
        // Base64 bodies, and text that is neither links nor Base64.
        QString::fromLatin1(QByteArray("vless://a@h1:1#A\r\nss://x@h:3\r\n").toBase64()),
        QStringLiteral(" \uFEFF") + QString::fromLatin1(QByteArray("vless://a@h1:1#A\nhttp://x\n").toBase64(
                                                           QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)),
        QStringLiteral("no links and not base64 !"),
        QStringLiteral("dmxlc3M6Ly9hQGgxOjEjQQ=="),
        // Queries and fragments: empty names and values, "+" and escapes, broken escapes, repeats.
        QStringLiteral("vless://a@h1:1?type=&security#A\nvless://a@h1:1?=x&&type=a+b%2Bc&type=ws#%\n"
                       "trojan://p@h:2?security=%zz&type=ws#%41%42\ntrojan://p@h:2?type=%E2%82%AC&security=%C3#x%C3\n"
                       "ss://x@h:3?type=%2#n\nss://x@h:3?a=1?b=2&type=t#f#g\nvless://a@h1:1#%20%20\n"
                       "vless://a@h1:1?security=tls%\nhy2://p@[::1]:443?type=x#v6\nsocks://h:99999#big"),
        // Escapes in values that are not read still decide whether the query is refused: unsound
        // UTF-8 (overlong, a surrogate, beyond U+10FFFF, cut short, next to text outside ASCII),
        // a byte-order mark, values of every length; common values and their near misses.
        QStringLiteral("vless://a@h1:1?path=%C0%80&type=ws#a\nvless://a@h1:1?path=%ED%A0%80&type=ws#b\n"
                       "vless://a@h1:1?path=%F4%90%80%80&type=ws#c\nvless://a@h1:1?path=%EF%BB%BF%C3%A9&type=ws#d\n"
                       "vless://a@h1:1?path=\u00E9%C3&type=ws#e\nvless://a@h1:1?path=%C3\u00E9&type=ws#f\n"
                       "vless://a@h1:1?path=%E2%82&security=tls#g\nvless://a@h1:1?type=tcp&security=reality&x=%zz#h\n"
                       "vless://a@h1:1?type=TCP&security=none+x#i\nvless://a@h1:1?type=%77s&security=tls&type=grpc#j\n"
                       "vless://a@h1:1?type=httpupgradex&security=realit#k\nvless://a@h1:1?p=%F0%9F%87%A9#%F0%9F%87\n"
                       "vless://a@h1:1?%74ype=ws&s%65curity=tls#m\nvless://a@h1:1?type=a=b%3D&security#n\n"
                       "vless://a@h1:1?type&security=&x#o\nvless://a@h1:1?=&&=x&type=+%2B&&#p\n"
                       "vless://a@h1:1?ty+pe=ws&type=w+s&%zz=1#q\nvless://a@h1:1?type=ws&security=tls&#r\n") +
            QStringLiteral("vless://a@h1:1?type=ws&path=") + QStringLiteral("%41").repeated(300) +
            QStringLiteral("#") + QStringLiteral("%C3%A9").repeated(300) + QStringLiteral("\nvless://a@h1:1?path=") +
            QStringLiteral("%41").repeated(300) + QStringLiteral("%C3&type=ws#l"),
    };
    int n = 0;
    // The number in the trace is the position in the array, from 0, so a case inserted in the
    // middle renumbers those after it.
    for (const QString& text : cases) expectSameAsReference(text, "case " + std::to_string(n++));
}

// All the parameters of a query, strict and tolerant: names in order of first appearance, a
// repeated name keeping its last value, also for queries of very many names.
TEST(LinkExtract, QueryParametersReadAsBefore) {
    QString many = QStringLiteral("vless://a@h1:1?");
    // 20000 pairs over 7000 names: n0 to n5999 come three times and n6000 to n6999 twice. The last
    // value has to win, so n5 (at 5, 7005 and 14005) ends as 14005. The text ends in "&", which
    // lets one link below append further pairs.
    for (int i = 0; i < 20000; ++i) many += QStringLiteral("n%1=%2&").arg(i % 7000).arg(i);
    const QString links[] = {
        QStringLiteral("vless://a@h1:1?type=ws&security=tls&type=grpc&x=1&security=&x#n"),
        QStringLiteral("vless://a@h1:1?a+b=c+d&a%20b=e&%61=1&a=2&=&&=x&y#n"),
        QStringLiteral("vless://a@h1:1?p=%C3%A9&q=%zz&p=%E2%82%AC#n"),
        QStringLiteral("vless://a@h1:1?%zz=1&%zz=2&ok=3#n"),
        QStringLiteral("vless://a@h1:1#no?query"),
        many,
        many + QStringLiteral("n5=last&n6999=%zz#n"),
    };
    // Order shows in the joined text, so a reordered result fails as well. Null and empty values
    // print alike here; the tests that use show() tell them apart.
    auto showParams = [](const std::optional<link_text::Params>& params) {
        if (!params) return std::string("<refused>");
        QStringList pairs;
        for (const auto& [name, value] : *params) pairs << name + u'=' + value;
        return pairs.join(u'&').toStdString();
    };
    for (const QString& link : links) {
        // Cut to 80 characters because the generated links are far too long for a failure message.
        SCOPED_TRACE(link.left(80).toStdString());
        EXPECT_EQ(showParams(link_text::parseQuery(link, link_text::Escapes::strict)),
                  showParams(reference::parseQuery(link)));
        // Tolerant reading keeps a broken name or value as written and refuses nothing.
        const auto tolerant = link_text::parseQuery(link, link_text::Escapes::tolerant);
        ASSERT_TRUE(tolerant.has_value());
        // Where the strict reference accepts the query, tolerant reading must give the same pairs.
        // A refused query has no reference to compare with; the check after the loop covers one.
        if (const auto strict = reference::parseQuery(link)) {
            EXPECT_EQ(showParams(tolerant), showParams(strict));
        }
    }
    // Index 3 is the link "%zz=1&%zz=2&ok=3", so the order of the array matters here. The broken
    // name is kept as written and still merges with its repeat, leaving one "%zz" with the value
    // 2.
    const auto tolerant = link_text::parseQuery(links[3], link_text::Escapes::tolerant);
    EXPECT_EQ(showParams(tolerant), "%zz=2&ok=3");
}

// Hosts, ports, user info and what follows the authority, on both sides of where a link's plain
// authority is read directly and where a full URL parser reads it; every combination must read as
// the parser reads it.
const QString kHosts[] = {
    // names read directly, at the edges of what counts as plain
    QStringLiteral("h1"), QStringLiteral("s0.talvora.test"), QStringLiteral("g"), QStringLiteral("0x7g"),
    QStringLiteral("host.123"), QStringLiteral("a-b.c-d.example"), QStringLiteral("ab-c.d"),
    QStringLiteral("1e5.com"), QString(63, u'q') + QStringLiteral(".com"),
    QString(61, u'y') + QStringLiteral(".") + QString(63, u'z') + QStringLiteral(".") + QString(63, u'w') +
        QStringLiteral(".") + QString(63, u'v'),  // 253 characters
    // canonical IPv4, read directly
    QStringLiteral("127.0.0.1"), QStringLiteral("0.0.0.0"), QStringLiteral("255.255.255.255"),
    QStringLiteral("10.200.30.4"),
    // what the URL parser must read: other address forms, names that may be addresses or that it
    // normalises, and hosts it refuses
    QStringLiteral("127.1"), QStringLiteral("1.2.3"), QStringLiteral("01.2.3.4"), QStringLiteral("1.2.3.04"),
    QStringLiteral("256.0.0.1"), QStringLiteral("1.2.3.4.5"), QStringLiteral("1.2.3.4."), QStringLiteral("4294967295"),
    QStringLiteral("0x7f.0.0.1"), QStringLiteral("0x7f"), QStringLiteral("cafe"), QStringLiteral("cafe.bad"),
    QStringLiteral("x"), QStringLiteral("123"), QStringLiteral("1.2.3.4x"), QStringLiteral("a.b."), QStringLiteral(".a.b"),
    QStringLiteral("a..b"), QStringLiteral("-a.b"), QStringLiteral("a-.b"), QStringLiteral("ab--c.d"),
    QStringLiteral("xn--p1ai"), QStringLiteral("xn--80ak6aa92e.com"), QStringLiteral("XN--P1AI"), QStringLiteral("Example.com"),
    QStringLiteral("a_b.com"), QString(64, u'q') + QStringLiteral(".com"),
    QString(62, u'y') + QStringLiteral(".") + QString(63, u'z') + QStringLiteral(".") + QString(63, u'w') +
        QStringLiteral(".") + QString(63, u'v'),  // 254 characters
    QStringLiteral("ex%61mple.com"), QStringLiteral("%31%32%37.0.0.1"), QStringLiteral("[::1]"),
    QStringLiteral("[::ffff:1.2.3.4]"), QStringLiteral("\u4F8B\u3048.jp"), QStringLiteral("\uFF45xample.com"),
    QStringLiteral("\u00E9.com"), QStringLiteral("a b.com"), QStringLiteral("a\u00ADb.com"), QString(), QStringLiteral("h@h"),
    QStringLiteral("\uFF11.2.3.4"), QStringLiteral("h\u0131.com"),
};
// The bracketed entry puts a colon and an address before the "@", which a reader that does not
// look for the "@" first would take for the host and port.
const QString kUserInfo[] = {QString(), QStringLiteral("a@"), QStringLiteral("@"), QStringLiteral("u:p@"),
                             QStringLiteral("a%zz b\"<@"), QStringLiteral("[::1]:9@"), QStringLiteral("\u00E9@")};
// Each entry brings its own colon, so ":" is an empty port and the empty string no port at all.
// 65535 and 65536 lie on either side of the largest port; leading zeros, signs and a full-width
// digit probe what counts as a plain number.
const QString kPorts[] = {QStringLiteral(":1"),     QStringLiteral(":0"),   QStringLiteral(":443"),
                          QStringLiteral(":65535"), QStringLiteral(":65536"), QStringLiteral(":99999"),
                          QStringLiteral(":0443"),  QStringLiteral(":00"),   QStringLiteral(":"),
                          QStringLiteral(":123456"), QStringLiteral(":-1"),  QStringLiteral(":+1"),
                          QStringLiteral(":4a"),    QStringLiteral(":\uFF11"), QString()};
// Everything from the end of the authority on. Several hold ":" or "@" after the "/", "?" or "#",
// where they must no longer influence the host or port.
const QString kTails[] = {QString(),
                          QStringLiteral("/"),
                          QStringLiteral("/p:9/a?x"),
                          QStringLiteral("?type=ws&security=tls#name"),
                          QStringLiteral("?a=\"<>`{}|%zz b&q=h:1@x/y#%41"),
                          QStringLiteral("//x:1"),
                          QStringLiteral("#frag:2/x?y"),
                          QStringLiteral("/\u00E9?") + QChar(0xD800) + QStringLiteral("=1")};

// Compares results only, over 3 schemes, 7 user infos, 15 ports and 8 tails, or 2520 links for
// each host. Which of the two ways read a link is not visible here; the next test pins that.
TEST(LinkExtract, PlainAuthoritiesReadAsAUrlParserReadsThem) {
    const QString schemes[] = {QStringLiteral("vless://"), QStringLiteral("hy2://"), QStringLiteral("Trojan://")};
    for (const QString& host : kHosts) {
        SCOPED_TRACE(host.toStdString());
        for (const QString& scheme : schemes)
            for (const QString& user : kUserInfo)
                for (const QString& port : kPorts)
                    for (const QString& tail : kTails) {
                        const QString link = scheme + user + host + port + tail;
                        // A fatal check, so the first difference ends the test instead of
                        // repeating itself over thousands of combinations. The 7 only has to be
                        // the same on both sides, for links without a name.
                        ASSERT_EQ(show(ServerLink::parse(link, 7)).toStdString(),
                                  show(reference::parse(link, 7)).toStdString());
                    }
    }
}

// Falling back to the URL parser too often would still give right entries, only slower, and the
// comparison above would not notice. This test therefore fixes the choice itself on both sides of
// each limit.
TEST(LinkExtract, PlainAuthorityIsReadDirectlyOnlyInItsPlainForm) {
    // Where direct reading and the URL parser meet: (link body, the endpoint read directly).
    struct Case {
        const char* body;
        const char* host;  // nullptr: left to the URL parser
        // In rows without a host the 0 is a filler and is not compared.
        int port;
    };
    const Case cases[] = {
        {"vless://a@s0.talvora.test:443?type=ws", "s0.talvora.test", 443},
        {"socks://g:0", "g", 0},
        {"ss://u:p@255.255.255.255:65535/x", "255.255.255.255", 65535},
        {"hy2://0x7g:1", "0x7g", 1},
        {"vless://a@cafe:1", nullptr, 0},
        {"vless://a@0x7f:1", nullptr, 0},
        {"vless://a@256.0.0.1:1", nullptr, 0},
        {"vless://a@01.2.3.4:1", nullptr, 0},
        {"vless://a@h1:65536", nullptr, 0},
        {"vless://a@h1:0443", nullptr, 0},
        {"vless://a@h1", nullptr, 0},
        {"vless://a@xn--p1ai:1", nullptr, 0},
        {"vless://a@Example.com:1", nullptr, 0},
        {"vless://a@ex%61mple.com:1", nullptr, 0},
        {"vless://a@[::1]:1", nullptr, 0},
        {"VLESS://a@h1:1", nullptr, 0},
        {"vless:/a@h1:1", nullptr, 0},
        {"://a@h1:1", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const auto endpoint = link_text::plainEndpoint(QString::fromUtf8(c.body));
        ASSERT_EQ(endpoint.has_value(), c.host != nullptr);
        if (!endpoint) continue;
        EXPECT_EQ(endpoint->host.toString(), QString::fromUtf8(c.host));
        EXPECT_EQ(endpoint->port, c.port);
    }
}

// Escaped text decodes as a UTF-8 decoder reads its bytes: every lead byte with continuations in
// and out of their ranges, cut short, mixed with plain text, byte-order marks and noncharacters.
TEST(LinkExtract, EscapesDecodeAsAUtf8DecoderReadsThem) {
    // Writes a byte as an upper-case escape padded to two digits: 10 becomes "%0A". The first "%"
    // of the pattern is literal and "%1" is the place filled.
    auto hex = [](int byte) { return QStringLiteral("%%1").arg(byte, 2, 16, QLatin1Char('0')).toUpper(); };
    QStringList cases = {
        QStringLiteral("%"), QStringLiteral("a%"), QStringLiteral("%4"), QStringLiteral("%4g"), QStringLiteral("%g4"),
        QStringLiteral("%41"), QStringLiteral("%4a%4A"), QStringLiteral("x%41y"), QStringLiteral("%%41"),
        QStringLiteral("%C3%A9"), QStringLiteral("%c3%a9"), QStringLiteral("%C3"), QStringLiteral("%C3A9"),
        QStringLiteral("%C3%A9%"), QStringLiteral("%E2%82%AC"), QStringLiteral("%E2%82"), QStringLiteral("%F0%9F%87%A9"),
        QStringLiteral("%F0%9F%87"), QStringLiteral("%F4%8F%BF%BF"), QStringLiteral("%F4%90%80%80"),
        QStringLiteral("%ED%9F%BF"), QStringLiteral("%ED%A0%80"), QStringLiteral("%ED%BF%BF"), QStringLiteral("%EE%80%80"),
        QStringLiteral("%C0%80"), QStringLiteral("%C1%BF"), QStringLiteral("%E0%80%80"), QStringLiteral("%E0%9F%BF"),
        QStringLiteral("%E0%A0%80"), QStringLiteral("%F0%8F%BF%BF"), QStringLiteral("%F0%90%80%80"),
        QStringLiteral("%EF%BF%BE"), QStringLiteral("%EF%BF%BF"), QStringLiteral("%EF%B7%90"), QStringLiteral("%F0%9F%BF%BE"),
        QStringLiteral("%F4%8F%BF%BE"), QStringLiteral("%00"), QStringLiteral("a%00b"),
        // byte-order marks: first, alone, twice, later, after plain text
        QStringLiteral("%EF%BB%BF"), QStringLiteral("%EF%BB%BFa"), QStringLiteral("%EF%BB%BF%EF%BB%BFa"),
        QStringLiteral("a%EF%BB%BF"), QStringLiteral("%41%EF%BB%BF"), QStringLiteral("%EF%BB%BF%C3"),
        QStringLiteral("%EF%BB"), QStringLiteral("%EF%BB%BF%C3%A9") + QStringLiteral("%41").repeated(200),
        // text outside ASCII next to escapes
        QStringLiteral("\u00E9%41"), QStringLiteral("%C3\u00A9"), QStringLiteral("\u00E9%C3"), QStringLiteral("%F0%9F\U0001F1E9"),
        QStringLiteral("\uFEFF%41"), QString(QChar(0xD800)) + QStringLiteral("%41"),
        // longer than the stack buffers
        QStringLiteral("%D0%A4").repeated(400), QStringLiteral("%D0%A4").repeated(400) + QStringLiteral("%D0"),
        QStringLiteral("a").repeated(300) + QStringLiteral("%F0%9F%87%A9"),
    };
    // 256 lead bytes with 12, 5 and 4 choices for what follows make 61440 sequences. A -1 leaves
    // that byte out, giving shortened forms. The second bytes sit on both sides of the limits
    // UTF-8 sets after certain leads: 8F/90 for F0 and F4, 9F/A0 for E0 and ED.
    for (int lead = 0; lead < 256; ++lead)
        for (int second : {-1, 0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF})
            for (int third : {-1, 0x41, 0x80, 0xBF, 0xC0})
                for (int fourth : {-1, 0x80, 0xBF, 0xC0}) {
                    QString text = hex(lead);
                    for (int b : {second, third, fourth}) {
                        if (b >= 0) text += hex(b);
                    }
                    // Each sequence is tried alone and between plain characters, because a
                    // sequence cut short by the end of the text differs from one cut short by an
                    // ordinary letter.
                    cases << text << QStringLiteral("n ") + text + QStringLiteral(" x");
                }
    for (const QString& text : std::as_const(cases)) {
        SCOPED_TRACE(text.toStdString());
        // Code units in hex: what a decoding makes, refused or not.
        auto units = [](const std::optional<QString>& t) {
            // Converting straight to UTF-8 would replace a lone surrogate, and different decodings
            // could then print alike. Two bytes per code unit are dumped instead.
            return t ? QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(t->utf16()), t->size() * 2).toHex(' '))
                           .toStdString()
                     : std::string("<refused>");
        };
        ASSERT_EQ(units(link_text::percentDecode(text)), units(reference::percentDecode(text)));
        // The same text is both a query value and the name, since a refusal has different effects:
        // in the query it costs the type and security, in the fragment the name is kept as
        // written.
        const QString link = QStringLiteral("vless://a@h1:1?type=ws&p=") + text + QStringLiteral("#") + text;
        ASSERT_EQ(units(link_text::fragmentName(link)), units(reference::fragmentName(link)));
        ASSERT_EQ(show(ServerLink::parse(link, 3)).toStdString(), show(reference::parse(link, 3)).toStdString());
    }
}

// A relay variant is made from its server's entry rather than by reading its link again; it must
// still be exactly what reading its link gives (and what the old composition gave).
void expectVariantsReadAsTheirLinks(const QString& text, const std::string& what) {
    SCOPED_TRACE(what);
    expectSameAsReference(text, what);
    // Needed only for its size, which tells where the variants begin. If the text is refused, both
    // lists are empty and the loop below does not run.
    Outcome servers = run(link_extract::shareLinks, text);
    const Outcome all = run([](const QString& t) { return link_extract::withRelays(link_extract::shareLinks(t)); }, text);
    for (qsizetype i = servers.list.size(); i < all.list.size(); ++i) {
        const ServerLink& variant = all.list[i];
        // i + 1 is the number withRelays() gave this variant, namely the list's size before it was
        // appended plus one, so a name that falls back to its number would agree too.
        ASSERT_EQ(show(variant).toStdString(), show(ServerLink::parse(variant.raw, int(i) + 1)).toStdString())
            << "variant " << i;
    }
}

TEST(LinkExtract, RelayVariantsReadAsTheirLinksRead) {
    {
        // The braces around this block end the object before the loop below creates its own; its
        // destructor would otherwise clear the variables that loop had set.
        RelayTable relays("10.9.9.9", test_support::kRelayedEndpoint);
        expectVariantsReadAsTheirLinks(test_support::subscriptionBody(20000), "the benchmark's input");
    }
    // Servers on the relayed endpoints: plain and unusual authorities, user info, queries and
    // names, each under relay addresses in and out of the plain form.
    const QString servers[] = {
        QStringLiteral("vless://a@h1:1#A"),
        QStringLiteral("vless://a@h1:1?type=ws&security=tls#%F0%9F%87%A9%F0%9F%87%AA%20Name"),
        QStringLiteral("VLESS://a@h1:1#upper scheme"),
        QStringLiteral("vless://h1:1?x=@h1:1#no user info, the endpoint again in the query"),
        QStringLiteral("vless://a@h1:1?x=@h1:1&type=grpc#endpoint in the query too"),
        QStringLiteral("vless://h1:1?type=@h1:1#no user info, the endpoint again as the type"),
        QStringLiteral("vless://h1:1/@h1:1#no user info, the endpoint again in the path"),
        QStringLiteral("vless://a@h1:1@h1:1#two at signs"),
        QStringLiteral("vless://a%40b:p@h1:1/path?type=%zz#broken escape in the query"),
        QStringLiteral("vless://a@h1:1?type=a+b&security=%C3%A9#escaped values"),
        QStringLiteral("vless://a@h1:1/p/q?#empty query"),
        QStringLiteral("vless://a@h1:1#"),
        QStringLiteral("vless://a@h1:1#%20%20"),
        QStringLiteral("vless://a@h1:1#\uFEFFmark first"),
        QStringLiteral("vless://a@h1:1#%EF%BB%BF%EF%BB%BFtwo marks"),
        QStringLiteral("vless://a@h1:1#x\uFEFF"),
        QStringLiteral("vless://a@h1:1#lone ") + QChar(0xD800) + QStringLiteral(" surrogate"),
        QStringLiteral("vless://a@h1:1#") + QChar(0xDC00),
        QStringLiteral("vless://a@h1:1#!*'()~-._ ;/?:@&=+$,%25%22<>[]{}|^`\\"),
        QStringLiteral("vless://a@h1:1#\u00E9\u4F8B\U0001F600\u0000\uFFFE\u0085\u3000x\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF"),
        QStringLiteral("vless://a@h1:1#%C3"),
        QStringLiteral("vless://a@relay.example:443?security=reality#by name"),
        QStringLiteral("vless://a@Relay.Example:443#upper-case host"),
        QStringLiteral("vless://a@1.2.3.4:8443#address"),
        QStringLiteral("vless://a@01.2.3.4:8443#address not canonical"),
        QStringLiteral("vless://a@[::1]:443#IPv6"),
        QStringLiteral("vless://[::1]:443#IPv6 without user info"),
        QStringLiteral("vless://a@h1:01#port not canonical"),
        QStringLiteral("trojan://a@h1:1#not vless"),
        QStringLiteral("vless://a@h1:2#not in the table"),
    };
    const char* const table = "h1:1,h1:1,relay.example:443,1.2.3.4:8443,[::1]:443,::1:443";
    for (const char* address : {"10.9.9.9", "relay.example", "Relay.Example", "[::2]", "::2", "r#x", "r?x", "r:5?x",
                                "r/x", "r:5/x", "r@x", "", "10.9.9.9:1", "xn--p1ai", "h1"}) {
        RelayTable relays(address, table);
        for (const QString& server : servers) {
            expectVariantsReadAsTheirLinks(server, std::string("relay ") + address + ", " + server.toStdString());
            // A fatal failure inside the helper only returns from the helper, so it is passed on
            // here to stop at the first failing pair of address and server.
            ASSERT_FALSE(testing::Test::HasFatalFailure());
        }
    }
}

}  // namespace
