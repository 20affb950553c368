#include "subscriptions/link_text.h"

#include "base/app_error.h"

#include <QHash>
#include <QStringDecoder>
#include <QVarLengthArray>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <array>
#include <cctype>

namespace link_text {

namespace {
bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The value of a hexadecimal digit (the caller has checked that it is one).
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Whether "://" is at `at` (checked in place: it is asked once or twice for every link).
bool separatorAt(QStringView text, qsizetype at) {
    return at + 3 <= text.size() && text[at] == u':' && text[at + 1] == u'/' && text[at + 2] == u'/';
}

// Whether the text is the given Latin-1 text; most pairs differ in length, which is checked first.
bool sameText(QStringView text, QLatin1StringView latin1) {
    if (text.size() != latin1.size()) return false;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (text[i].unicode() != uchar(latin1[i].toLatin1())) return false;
    return true;
}

// The UTF-8 form of text that holds a "%" with its escapes decoded, in `bytes`; false on a
// broken escape. Most such text is ASCII, whose UTF-8 form is read straight from it.
using Bytes = QVarLengthArray<char, 256>;
bool unescape(QStringView text, Bytes& bytes) {
    bytes.resize(text.size());
    bool ascii = true;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        ascii = ascii && c < 0x80;
        bytes[i] = char(c);
    }
    if (!ascii) {
        const QByteArray utf8 = text.toUtf8();
        bytes.resize(utf8.size());
        std::copy(utf8.cbegin(), utf8.cend(), bytes.begin());
    }
    char* const data = bytes.data();
    const qsizetype size = bytes.size();
    qsizetype out = 0;  // decoding only shortens: it writes over what it has read
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (c != '%') {
            data[out++] = c;
            continue;
        }
        if (i + 2 >= size || !isHexDigit(data[i + 1]) || !isHexDigit(data[i + 2])) return false;
        data[out++] = char(hexValue(data[i + 1]) * 16 + hexValue(data[i + 2]));
        i += 2;
    }
    bytes.resize(out);
    return true;
}

// Decoding of ASCII text with escapes straight into UTF-16, without the bytes in between: most
// escaped text (names above all) is ASCII with escaped UTF-8. `sound` when every escape is
// complete and the bytes are well-formed UTF-8 (the strict form: no overlong forms, surrogates or
// code points beyond U+10FFFF), as a UTF-8 decoder reads them, a leading byte-order mark dropped
// as such a decoder drops it. `other` for text outside ASCII and for anything not sound, which
// the general decoding then decides.
using Units = QVarLengthArray<char16_t, 256>;
enum class Direct { sound, other };
Direct decodeAscii(QStringView text, Units& units) {
    const char16_t* const in = text.utf16();
    const qsizetype size = text.size();
    units.resize(size);  // decoding never lengthens: an escape of three characters is one byte
    char16_t* out = units.data();
    // The byte of the escape at `at`, or -1 when there is none there.
    auto escaped = [in, size](qsizetype at) -> int {
        if (at + 2 >= size || in[at] != u'%' || in[at + 1] >= 0x80 || in[at + 2] >= 0x80) return -1;
        const char hi = char(in[at + 1]);
        const char lo = char(in[at + 2]);
        return isHexDigit(hi) && isHexDigit(lo) ? hexValue(hi) * 16 + hexValue(lo) : -1;
    };
    for (qsizetype i = 0; i < size;) {
        const char16_t c = in[i];
        if (c >= 0x80) return Direct::other;
        if (c != u'%') {
            *out++ = c;
            ++i;
            continue;
        }
        const int lead = escaped(i);
        if (lead < 0) return Direct::other;
        i += 3;
        if (lead < 0x80) {
            *out++ = char16_t(lead);
            continue;
        }
        // A sequence of 2 to 4 bytes: its length and the range of its second byte come from the
        // first; the others are 0x80..0xBF.
        int length = 0;
        int low = 0x80, high = 0xBF;
        char32_t point = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            point = char32_t(lead & 0x1F);
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            point = char32_t(lead & 0x0F);
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            point = char32_t(lead & 0x07);
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return Direct::other;
        }
        for (int k = 1; k < length; ++k) {
            const int next = escaped(i);
            if (next < low || next > high) return Direct::other;
            low = 0x80;
            high = 0xBF;
            point = (point << 6) | char32_t(next & 0x3F);
            i += 3;
        }
        if (point >= 0x10000) {
            *out++ = QChar::highSurrogate(point);
            *out++ = QChar::lowSurrogate(point);
        } else if (point == 0xFEFF && out == units.data() && i == 9) {
            // a byte-order mark as the first bytes is not text
        } else {
            *out++ = char16_t(point);
        }
    }
    units.resize(out - units.data());
    return Direct::sound;
}

// Percent-decoding of text that holds a "%" into `units`: the escapes are decoded in the text's
// UTF-8 form, which must then be sound UTF-8; false otherwise.
bool decodeEscapesInto(QStringView text, Units& units) {
    if (decodeAscii(text, units) == Direct::sound) return true;
    Bytes bytes;
    if (!unescape(text, bytes)) return false;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    units.resize(decoder.requiredSpace(bytes.size()));
    QChar* const begin = reinterpret_cast<QChar*>(units.data());
    const QChar* const end = decoder.appendToBuffer(begin, QByteArrayView(bytes.data(), bytes.size()));
    units.resize(end - begin);
    return !decoder.hasError();
}

std::optional<QString> decodeEscapes(QStringView text) {
    Units units;
    if (!decodeEscapesInto(text, units)) return std::nullopt;
    return QString(reinterpret_cast<const QChar*>(units.constData()), units.size());
}

// Whether decodeEscapes would decode the text, without making the decoded text.
bool decodable(QStringView text) {
    Units units;
    return decodeEscapesInto(text, units);
}

// The values most links carry for a transport and its security, shared rather than made again
// for each of thousands of links.
QString sharedValue(QStringView raw) {
    static const QString known[] = {QStringLiteral("tcp"),     QStringLiteral("ws"),   QStringLiteral("grpc"),
                                    QStringLiteral("http"),    QStringLiteral("h2"),   QStringLiteral("xhttp"),
                                    QStringLiteral("httpupgrade"), QStringLiteral("quic"), QStringLiteral("kcp"),
                                    QStringLiteral("tls"),     QStringLiteral("reality"), QStringLiteral("none")};
    if (!raw.isEmpty() && raw.size() <= 11)
        for (const QString& k : known)
            if (raw == k) return k;
    return raw.toString();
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

qsizetype schemeEnd(QStringView link) {
    // Most links start with a scheme of ASCII letters and digits: there is no earlier "://" then.
    qsizetype at = 0;
    while (at < link.size() && link[at].unicode() < 0x80 && isalnum(link[at].unicode())) ++at;
    if (separatorAt(link, at)) return at;
    return link.indexOf(u"://");
}

QString scheme(const QString& link) {
    const qsizetype at = schemeEnd(link);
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
    return nameOfFragment(QStringView(link).sliced(hash + 1));
}

QString nameOfFragment(QStringView fragment) {
    if (!fragment.contains(u'%')) return fragment.toString();
    std::optional<QString> decoded = decodeEscapes(fragment);
    return decoded ? std::move(*decoded) : fragment.toString();
}

namespace {
bool isLowerLetter(char16_t c) { return c >= u'a' && c <= u'z'; }
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A number of at most `maxDigits` decimal digits written without leading zeros ("0" itself is
// fine); -1 otherwise.
int canonicalNumber(QStringView text, qsizetype maxDigits) {
    if (text.isEmpty() || text.size() > maxDigits || (text.size() > 1 && text[0] == u'0')) return -1;
    int value = 0;
    for (QChar c : text) {
        if (!isDigit(c.unicode())) return -1;
        value = value * 10 + (c.unicode() - u'0');
    }
    return value;
}

// Calls `part` with each piece of the text between separators (empty ones too) until it returns
// false; whether it never did.
template <class F>
bool eachPart(QStringView text, char16_t separator, F part) {
    qsizetype begin = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != separator) continue;
        if (!part(text.sliced(begin, i - begin))) return false;
        begin = i + 1;
    }
    return true;
}

// Four parts of 0 to 255 without leading zeros: the one IPv4 form that reads back as written
// (other forms, "127.1" or "0x7f.0.0.1" say, are addresses too but read differently).
bool isCanonicalIpv4(QStringView host) {
    int parts = 0;
    return eachPart(host, u'.',
                    [&parts](QStringView part) {
                        const int value = canonicalNumber(part, 3);
                        return value >= 0 && value <= 255 && ++parts <= 4;
                    }) &&
           parts == 4;
}

// A host name that reads back as written: lower-case ASCII labels of letters, digits and inner
// hyphens, of ordinary lengths, with no hyphens in the third and fourth places (where "xn--" marks
// an international name), and with a letter that no numeric address form can hold (so that
// "cafe", "0x7f" or "1.2" stay out: those may read as addresses).
bool isPlainHostName(QStringView host) {
    constexpr qsizetype kMaxLabel = 63;
    constexpr qsizetype kMaxName = 253;
    if (host.isEmpty() || host.size() > kMaxName) return false;
    bool notNumeric = false;
    return eachPart(host, u'.',
                    [&notNumeric](QStringView label) {
                        if (label.isEmpty() || label.size() > kMaxLabel || label.front() == u'-' ||
                            label.back() == u'-')
                            return false;
                        if (label.size() >= 4 && label[2] == u'-' && label[3] == u'-') return false;
                        for (QChar ch : label) {
                            const char16_t c = ch.unicode();
                            if (isLowerLetter(c))
                                notNumeric = notNumeric || (c > u'f' && c != u'x');
                            else if (!isDigit(c) && c != u'-')
                                return false;
                        }
                        return true;
                    }) &&
           notNumeric;
}
}  // namespace

std::optional<Endpoint> plainEndpoint(QStringView body) {
    if (body.isEmpty() || !isLowerLetter(body[0].unicode())) return std::nullopt;
    qsizetype end = 1;
    while (end < body.size() && (isLowerLetter(body[end].unicode()) || isDigit(body[end].unicode()))) ++end;
    if (!separatorAt(body, end)) return std::nullopt;
    // The authority runs to the path or the query; its user info to its first "@".
    QStringView authority = body.sliced(end + 3);
    for (qsizetype i = 0; i < authority.size(); ++i) {
        if (authority[i] == u'/' || authority[i] == u'?') {
            authority.truncate(i);
            break;
        }
    }
    const qsizetype at = authority.indexOf(u'@');
    const QStringView hostAndPort = at < 0 ? authority : authority.sliced(at + 1);
    const qsizetype colon = hostAndPort.lastIndexOf(u':');
    if (colon < 0) return std::nullopt;
    const QStringView host = hostAndPort.first(colon);
    const int port = canonicalNumber(hostAndPort.sliced(colon + 1), 5);
    if (port < 0 || port > 65535) return std::nullopt;
    if (!isPlainHostName(host) && !isCanonicalIpv4(host)) return std::nullopt;
    return Endpoint{host, port};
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
    // Where each name is in `out`, so that a query of very many names is read in one pass rather
    // than each name being looked for among all before it.
    QHash<QString, qsizetype> at;
    for (const QStringView piece : queryOf(link).tokenize(u'&', Qt::SkipEmptyParts)) {
        const qsizetype eq = piece.indexOf(u'=');
        QString k, v;
        auto dk = formDecode(eq < 0 ? piece : piece.first(eq), &k);
        auto dv = eq < 0 ? std::optional<QString>(QString()) : formDecode(piece.sliced(eq + 1), &v);
        if (escapes == Escapes::strict && (!dk || !dv)) return std::nullopt;
        QString name = dk ? std::move(*dk) : std::move(k);
        QString value = dv ? std::move(*dv) : std::move(v);
        if (const auto known = at.constFind(name); known != at.cend()) {
            out[*known].second = std::move(value);
            continue;
        }
        at.insert(name, qsizetype(out.size()));
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

bool queryValues(QStringView body, std::initializer_list<QLatin1StringView> names, QString* values) {
    // The characters that end a piece or its name or mark an escape or a blank; all others are
    // passed over with one look-up.
    static constexpr auto kMarks = [] {
        std::array<bool, 128> marks{};
        marks['&'] = marks['='] = marks['%'] = marks['+'] = true;
        return marks;
    }();
    const qsizetype q = body.indexOf(u'?');
    const QStringView query = q < 0 ? QStringView() : body.sliced(q + 1);
    const char16_t* const data = query.utf16();
    const qsizetype size = query.size();
    for (qsizetype begin = 0; begin < size;) {
        // One piece, up to the next "&": its first "=", and whether its name or value holds an
        // escape or its value a "+", found in one look at each character.
        qsizetype eq = -1;
        bool nameEscaped = false;
        bool valueEscaped = false;
        bool valueHasPlus = false;
        qsizetype end = begin;
        for (; end < size; ++end) {
            const char16_t c = data[end];
            if (c >= 0x80 || !kMarks[c]) continue;
            if (c == u'&') break;
            if (c == u'=' && eq < 0)
                eq = end;
            else if (c == u'%')
                (eq < 0 ? nameEscaped : valueEscaped) = true;
            else if (c == u'+' && eq >= 0)
                valueHasPlus = true;
        }
        const qsizetype pieceBegin = begin;
        begin = end + 1;
        if (end == pieceBegin) continue;
        const QStringView rawName = query.sliced(pieceBegin, (eq < 0 ? end : eq) - pieceBegin);
        const QStringView rawValue = eq < 0 ? QStringView() : query.sliced(eq + 1, end - eq - 1);
        // Only a name or value with an escape can be refused, and only such a name can read as
        // something other than it is written (the names asked for hold no blank).
        std::optional<QString> decodedName;
        if (nameEscaped) {
            decodedName = formDecode(rawName);
            if (!decodedName) return false;
        }
        const QStringView name = decodedName ? QStringView(*decodedName) : rawName;
        bool wanted = false;
        for (QLatin1StringView w : names) wanted = wanted || sameText(name, w);
        if (!wanted) {
            // Its value is not needed, only whether it would refuse the query ("+" cannot).
            if (valueEscaped && !decodable(rawValue)) return false;
            continue;
        }
        std::optional<QString> value =
            valueEscaped || valueHasPlus ? formDecode(rawValue) : std::optional(sharedValue(rawValue));
        if (!value) return false;
        qsizetype i = 0;
        for (QLatin1StringView w : names) {
            if (sameText(name, w)) values[i] = *value;
            ++i;
        }
    }
    return true;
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
