// libFuzzer target over the share-link readers: ServerLink.parse, b64decode, splitFlag and
// cleanLink. Never failing is part of their contract (b64decode fails only with AppError).
#include "base/app_error.h"
#include "subscriptions/link_text.h"
#include "subscriptions/server_link.h"
#include "tests/support/fuzz_support.h"

#include <QByteArray>
#include <QStringDecoder>
#include <QUrl>
#include <cctype>
#include <optional>

using fuzz_support::check;

namespace {
// Percent-decoding the plain way: the escapes decoded in the UTF-8 form of the text, then a
// strict UTF-8 decoder; nullopt on a broken escape or unsound bytes.
std::optional<QString> decodedByBytes(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    QByteArray bytes;
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes.append(utf8[i]);
            continue;
        }
        bool ok = false;
        const int byte = i + 2 < utf8.size() ? utf8.mid(i + 1, 2).toInt(&ok, 16) : -1;
        if (!ok || !isxdigit(uchar(utf8[i + 1])) || !isxdigit(uchar(utf8[i + 2]))) return std::nullopt;
        bytes.append(char(byte));
        i += 2;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString out = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = fuzz_support::text(data, size);
    try {
        const int n = int(size % 1000) + 1;
        const ServerLink s = ServerLink::parse(input, n);
        check(s.raw == input, "parse keeps the raw text", input);
        check(!s.name.isEmpty() && s.name == s.name.trimmed(), "name trimmed and never empty", input);
        check(s.scheme == s.scheme.toLower(), "scheme in lower case", input);
        check(s.key().startsWith(s.name + QLatin1Char('|')), "key starts with the name", input);

        const auto [flag, rest] = splitFlag(s.name);
        check(!flag || flag->size() == 4, "a flag is two regional indicators", s.name);
        check(!rest.isEmpty(), "the rest of a name is never empty", s.name);
        (void)cleanLink(input);

        // A plain authority read directly reads as the URL parser reads it.
        const QString body = link_text::body(input);
        if (const auto plain = link_text::plainEndpoint(body)) {
            const QUrl url(body, QUrl::TolerantMode);
            check(url.isValid() && url.host() == plain->host && url.port() == plain->port,
                  "a plain authority reads as the URL parser reads it", input);
        }

        check(link_text::percentDecode(input) == decodedByBytes(input),
              "escapes decode as a UTF-8 decoder reads their bytes", input);

        // Anything encoded as Base64 (standard or URL-safe, padded or not) decodes back.
        const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
        check(b64decode(QString::fromLatin1(bytes.toBase64())) == QString::fromUtf8(bytes), "Base64 round trip");
        check(b64decode(QString::fromLatin1(bytes.toBase64(
                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))) == QString::fromUtf8(bytes),
              "URL-safe Base64 round trip");
    } catch (...) {
        fuzz_support::fail("a reader that never fails threw", input);
    }
    try {
        (void)b64decode(input);
    } catch (const AppError&) {
    } catch (...) {
        fuzz_support::fail("b64decode threw something other than AppError", input);
    }
    return 0;
}
