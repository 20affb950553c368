// The pairing page's request reading, form decoding, code check and address choice, without sockets.
#include "pairing/pair_address.h"
#include "pairing/pair_pages.h"
#include "pairing/pair_request.h"

#include <gtest/gtest.h>

// Declared in the global namespace, where QString lives, so that GoogleTest finds it by
// argument-dependent lookup and prints the text of a string in a failed comparison.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace pairing {
namespace {

using Fields = QList<std::pair<QString, QString>>;

TEST(PairAddress, TheLastPrivateAddressWinsElseTheFirstOtherThanLoopback) {
    const struct {
        std::optional<QStringList> listing;
        std::optional<QString> chosen;
    } cases[] = {
        {QStringList{"100.64.1.2", "192.168.1.20", "10.0.0.5"}, QString("10.0.0.5")},
        {QStringList{"127.0.0.1", "100.64.1.2"}, QString("100.64.1.2")},
        {QStringList{"100.64.1.2", "127.0.0.1"}, QString("100.64.1.2")},
        {QStringList{"192.168.1.20", "100.64.1.2"}, QString("192.168.1.20")},
        {QStringList{"172.32.0.1", "172.15.0.1"}, QString("172.32.0.1")},
        {QStringList{"172.15.0.1", "172.31.9.9", "172.32.0.1"}, QString("172.31.9.9")},
        {QStringList{"127.0.0.1", "127.8.0.1"}, std::nullopt},
        {QStringList{}, std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // An absent listing has nothing to join, so the failure message shows "failed" in its place.
    for (const auto& c : cases)
        EXPECT_EQ(chooseAddress(c.listing), c.chosen) << (c.listing ? c.listing->join(' ').toStdString() : "failed");
}

TEST(PairAddress, PrivateRangesByTheirDottedText) {
    const std::pair<const char*, bool> cases[] = {
        {"192.168.0.1", true},  {"10.1.2.3", true},    {"172.16.0.1", true},  {"172.31.9.9", true},
        {"172.20.1.1", true},   {"172.15.0.1", false}, {"172.32.0.1", false}, {"100.64.1.2", false},
        {"192.169.0.1", false}, {"110.0.0.1", false},  {"8.8.8.8", false},    {"172.3.0.1", false},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(isPrivate(address), expected) << address;
}

// The escaped "&" and "=" inside the key show that splitting comes before unescaping; the other
// order would break the address into extra pairs. The doubled "&" adds no field, "flag" has no "="
// and gets an empty value, and the spaces around the key stay because parseForm() does not trim.
TEST(PairForm, DecodesPairsPlusesAndUtf8Escapes) {
    const auto form = parseForm(
        "t=123456&key=+https%3A%2F%2Fsub.example%2Fa%3Fb%3D1%26c%3D2+&&name=%D0%BA%D0%BB%D1%8E%D1%87+%F0%9F%87%B7%F0%"
        "9F%87%BA&flag");
    // Stops the test on a refused form, because the lines below dereference it.
    ASSERT_TRUE(form);
    EXPECT_EQ(*form, (Fields{{"t", "123456"},
                             {"key", " https://sub.example/a?b=1&c=2 "},
                             {"name", QString::fromUtf8("ключ 🇷🇺")},
                             {"flag", ""}}));
    EXPECT_EQ(field(*form, "key"), QString(" https://sub.example/a?b=1&c=2 "));
    // A missing field is nullopt, unlike "flag", which is present with an empty value.
    EXPECT_EQ(field(*form, "missing"), std::nullopt);
}

TEST(PairForm, RefusesBytesOrEscapesThatAreNotUtf8) {
    const QByteArray bad[] = {
        QByteArray("t=1&key=\xff"),       // raw byte
        QByteArray("t=1&key=%FF"),        // escape
        QByteArray("t=1&key=%C0%AF"),     // overlong "/"
        QByteArray("t=1&key=%ED%A0%80"),  // a surrogate
        QByteArray("t=1&key=%D0"),        // cut short
        QByteArray("key=\xd0\xba\xd0"),   // cut short, raw
    };
    // One bad value refuses the whole body, even where the "t" pair before it decodes well.
    for (const QByteArray& body : bad) EXPECT_FALSE(parseForm(body)) << body.toStdString();
    EXPECT_TRUE(parseForm("key=\xd0\xba\xd0\xbb"));  // "кл" in raw UTF-8 is fine
}

// Covers a wrong last digit, a code one short and one too long. The longer one agrees in all six
// positions of the token, so its length alone must refuse it.
TEST(PairCode, ComparesWholeCodes) {
    EXPECT_TRUE(sameCode("123456", "123456"));
    EXPECT_FALSE(sameCode("123457", "123456"));
    EXPECT_FALSE(sameCode("12345", "123456"));
    EXPECT_FALSE(sameCode("1234567", "123456"));
    EXPECT_FALSE(sameCode("", "123456"));
    EXPECT_FALSE(sameCode("", ""));  // no server, no code
}

// Feeds `raw` in steps and decides it against the host "tv", which the requests in the table must
// name to get past the Host check.
Decision decideRaw(const QByteArray& raw, const QString& token = "123456", int pieces = 1) {
    RequestReader r;
    // The division rounds down, so a remainder makes one more piece: 100 bytes in 3 pieces go as
    // 33, 33, 33 and 1. The minimum of 1 keeps the loop moving when `raw` is shorter than
    // `pieces`.
    const qsizetype step = std::max<qsizetype>(1, raw.size() / pieces);
    for (qsizetype at = 0; at < raw.size(); at += step) r.feed(raw.constData() + at, std::min(step, raw.size() - at));
    return decide(r, token, QStringLiteral("tv"));
}

// The declared length is counted in bytes from the body itself, so a complete POST reaches `ready`
// whatever it holds.
QByteArray post(const QByteArray& body) {
    return "POST / HTTP/1.1\r\nHost: tv\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

TEST(PairDecision, FollowsTheProtocolTable) {
    using K = Decision::Kind;
    // Each row gives a raw request and the whole Decision expected. In the last two rows the
    // target is 13 characters plus the filler: 13 + 4096 = 4109 passes the bound of 4096, while 13
    // + 4079 = 4092 stays within it.
    const struct {
        QByteArray raw;
        K kind;
        bool missed;
        QString key;
        // Kept apart from `missed`, because a right code is a check that did not miss, and a
        // request without a code is neither.
        bool checks;  // a code was checked (right or wrong)
    } cases[] = {
        {"GET /?t=123456 HTTP/1.1\r\nHost: tv\r\n\r\n", K::form, false, {}, true},
        {"GET /any/path/here?x=1&t=123456 HTTP/1.1\r\nHost: tv\r\n\r\n", K::form, false, {}, true},
        {"PUT /x?t=123456 HTTP/1.1\r\nHost: tv\r\nContent-Length: 3\r\n\r\nabc", K::form, false, {}, true},
        {"HEAD /?t=123456 HTTP/1.1\r\nHost: tv\r\n\r\n", K::form, false, {}, true},
        {"GET /?t=654321 HTTP/1.1\r\nHost: tv\r\n\r\n", K::wrongCode, true, {}, true},
        {"GET / HTTP/1.1\r\nHost: tv\r\n\r\n", K::wrongCode, false, {}, false},
        {"GET /favicon.ico HTTP/1.1\r\nHost: tv\r\n\r\n", K::wrongCode, false, {}, false},
        {"GET /?t= HTTP/1.1\r\nHost: tv\r\n\r\n", K::wrongCode, false, {}, false},
        {"GET /?t=%FF HTTP/1.1\r\nHost: tv\r\n\r\n", K::wrongCode, false, {}, false},
        {post("t=123456&key=+vless%3A%2F%2Fu%40h%3A443+%0A"), K::offerKey, false, "vless://u@h:443", true},
        {post("key=abc&t=123456"), K::offerKey, false, "abc", true},
        {post("t=123456"), K::offerKey, false, "", true},
        {post("t=123456&key="), K::offerKey, false, "", true},
        {post("t=654321&key=abc"), K::staleCode, true, {}, true},
        {post("key=abc"), K::staleCode, false, {}, false},
        // the code of a POST is the form's, not the address's
        {"POST /?t=123456 HTTP/1.1\r\nHost: tv\r\nContent-Length: 7\r\n\r\nkey=abc", K::staleCode, false, {}, false},
        {post("t=123456&key=\xff"), K::noPage, false, {}, false},
        {"POST / HTTP/1.1\r\nHost: tv\r\nContent-Length: 20001\r\n\r\n", K::tooLarge, false, {}, false},
        {"POST / HTTP/1.1\r\nHost: tv\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nt=123456&key=abc\r\n0\r\n\r\n",
         K::offerKey, false, "abc", true},
        {"not http at all\r\n\r\n", K::noPage, false, {}, false},
        {"GET /?t=123456 HTTP/1.1\r\nHost", K::noPage, false, {}, false},  // never finished
        // Only the shown address as Host; whatever the request holds is not looked at otherwise.
        {"GET /?t=654321 HTTP/1.1\r\nHost: TV \r\n\r\n", K::wrongCode, true, {}, true},
        {"GET /?t=654321 HTTP/1.1\r\nHost: evil.example\r\n\r\n", K::wrongHost, false, {}, false},
        {"GET /?t=123456 HTTP/1.1\r\nHost: tv:80\r\n\r\n", K::wrongHost, false, {}, false},
        {"GET /?t=123456 HTTP/1.0\r\n\r\n", K::wrongHost, false, {}, false},
        {"GET /?t=123456 HTTP/1.1\r\nHost: tv\r\nHost: evil.example\r\n\r\n", K::noPage, false, {}, false},
        {"GET /?t=123456 HTTP/1.1\r\nX-Host: evil\r\nHostile: x\r\nHost: tv\r\n\r\n", K::form, false, {}, true},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20001\r\n\r\n", K::wrongHost, false, {}, false},
        {post("t=654321&key=abc").replace("Host: tv", "Host: 10.0.0.1"), K::wrongHost, false, {}, false},
        // A target of more than 4 KB is refused before its headers (and so before its Host).
        {"GET /?t=123456&x=" + QByteArray(kMaxTarget, 'a') + " HTTP/1.1\r\nHost: tv\r\n\r\n",
         K::targetTooLong,
         false,
         {},
         false},
        {"GET /?t=123456&x=" + QByteArray(kMaxTarget - 17, 'a') + " HTTP/1.1\r\nHost: tv\r\n\r\n",
         K::form,
         false,
         {},
         true},
    };
    for (const auto& c : cases) {
        // Sends each request whole, in about three pieces, and byte by byte. The last splits the
        // target, header names and values over many callbacks, so joining them wrongly would
        // change the decision. Rows settled early also show that bytes fed afterwards change
        // nothing.
        for (int pieces : {1, 3, int(c.raw.size())}) {
            const Decision d = decideRaw(c.raw, "123456", pieces);
            // Only the first 200 bytes are printed, as some rows carry a target of over 4000.
            EXPECT_EQ(d.kind, c.kind) << c.raw.left(200).toStdString() << " in " << pieces;
            EXPECT_EQ(d.missed, c.missed) << c.raw.left(200).toStdString();
            EXPECT_EQ(d.checksCode, c.checks) << c.raw.left(200).toStdString();
            EXPECT_EQ(d.key, c.key) << c.raw.left(200).toStdString();
        }
    }
}

TEST(PairReader, TheDeclaredLengthDecidesBeforeTheBodyAndUndeclaredBodiesStopAtTheBound) {
    // The 12 bytes left out are the length of "t=123456&key", which is put in front, so the body
    // comes to exactly kMaxBody.
    const QByteArray fill(kMaxBody - 12, 'a');
    {
        RequestReader r;
        EXPECT_EQ(r.feed(post("t=123456&key" + fill)), RequestReader::State::ready);  // exactly 20000
        EXPECT_EQ(r.body().size(), kMaxBody);
    }
    {
        // No Host is sent here or in the blocks below: the reader only records it, and decide() is
        // what judges it.
        RequestReader r;
        // Refused on its headers alone: not a byte of the body has been sent.
        EXPECT_EQ(r.feed("POST / HTTP/1.1\r\nContent-Length: 20001\r\n\r\n"), RequestReader::State::tooLarge);
        EXPECT_TRUE(r.body().isEmpty());
    }
    {
        RequestReader r;
        r.feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Chunk sizes are written in hexadecimal: 1388 is 5000.
        const QByteArray chunk = "1388\r\n" + QByteArray(5000, 'b') + "\r\n";
        RequestReader::State s = RequestReader::State::reading;
        int sent = 0;
        // The limit of 10 ends the loop even if the reader never refuses, so a broken bound fails
        // the checks below instead of hanging.
        while (s == RequestReader::State::reading && sent < 10) {
            s = r.feed(chunk);
            ++sent;
        }
        EXPECT_EQ(s, RequestReader::State::tooLarge);
        EXPECT_EQ(sent, 5);  // 4 chunks fit the bound; the fifth passes it
        // The fifth chunk is refused before it is appended, so the body stays at the 20000 bytes
        // of the first four.
        EXPECT_LE(r.body().size(), kMaxBody);
    }
    {
        // A request whose headers never end is ended by http-parser's own header bound.
        RequestReader r;
        r.feed("GET /?t=1 HTTP/1.1\r\n");
        RequestReader::State s = RequestReader::State::reading;
        // Each header is 8 + 1000 + 2 = 1010 bytes, so 200 of them offer 202000, well over
        // http-parser's default bound of 80 KB. The parse error that follows is what feed() turns
        // into `bad`.
        for (int i = 0; i < 200 && s == RequestReader::State::reading; ++i)
            s = r.feed("X-Fill: " + QByteArray(1000, 'x') + "\r\n");
        EXPECT_EQ(s, RequestReader::State::bad);
    }
}

// Looks for separate fragments, so markup may be added around them without failing the test, but a
// changed colour, field name or label must be changed here too.
TEST(PairPages, AreRussianPhonePagesWithTheirStyle) {
    const QString form = QString::fromUtf8(pages::form("123456"));
    for (const char* part :
         {"<html lang=\"ru\">", "<meta charset=\"utf-8\">",
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">", "<title>Talvora-VPN</title>",
          "<style>", "background:#0a120d", "color:#eef5ea", "padding:20px;margin:0", "min-height:140px",
          "background:#b6e34a", "color:#8fa296", "<body><h2>Talvora-VPN</h2>",
          "<p>Вставьте ссылку подписки или ключ и нажмите «Отправить на ТВ».</p>",
          "<form method=\"post\" action=\"/\">", "<input type=\"hidden\" name=\"t\" value=\"123456\">",
          "<textarea name=\"key\" required placeholder=\"https://… или vless://…\">",
          "<button type=\"submit\">Отправить на ТВ</button>"})
        EXPECT_TRUE(form.contains(QString::fromUtf8(part))) << part;
    // The expected text runs from the opening to the closing body tag, so it also proves that
    // nothing else stands beside the heading and the paragraph.
    const QString message = QString::fromUtf8(pages::message(pages::kTooLong));
    EXPECT_TRUE(message.contains("<body><h2>Talvora-VPN</h2><p>Слишком длинный текст.</p></body>"));
    EXPECT_FALSE(message.contains("<form"));
}

}  // namespace
}  // namespace pairing
