// libFuzzer target over the share-link readers: ServerLink.parse, b64decode, splitFlag and
// cleanLink. Never failing is part of their contract (b64decode fails only with AppError).
#include "base/app_error.h"
#include "subscriptions/link_text.h"
#include "subscriptions/server_link.h"
#include "tests/support/fuzz_support.h"
#include "tests/support/plain_percent_decoding.h"

#include <QByteArray>
#include <QUrl>

using fuzz_support::check;

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = fuzz_support::text(data, size);
    try {
        // The number depends on the input's size alone, from 1 (1000 bytes) to 1000 (999 bytes),
        // so a saved input replays with the same one.
        const int n = int(size % 1000) + 1;
        const ServerLink s = ServerLink::parse(input, n);
        check(s.raw == input, "parse keeps the raw text", input);
        check(!s.name.isEmpty() && s.name == s.name.trimmed(), "name trimmed and never empty", input);
        check(s.scheme == s.scheme.toLower(), "scheme in lower case", input);
        check(s.key().startsWith(s.name + QLatin1Char('|')), "key starts with the name", input);

        const auto [flag, rest] = splitFlag(s.name);
        // Regional indicators lie above U+FFFF and take two UTF-16 units each, so a pair has size
        // 4.
        check(!flag || flag->size() == 4, "a flag is two regional indicators", s.name);
        check(!rest.isEmpty(), "the rest of a name is never empty", s.name);
        (void)cleanLink(input);

        // A plain authority read directly reads as the URL parser reads it.
        const QString body = link_text::body(input);
        if (const auto plain = link_text::plainEndpoint(body)) {
            // The same tolerant mode as the fallback in ServerLink::parse, so agreement here means
            // the shortcut yields the host and port the fallback would.
            const QUrl url(body, QUrl::TolerantMode);
            check(url.isValid() && url.host() == plain->host && url.port() == plain->port,
                  "a plain authority reads as the URL parser reads it", input);
        }

        check(link_text::percentDecode(input) == test_support::plainPercentDecode(input),
              "escapes decode as a UTF-8 decoder reads their bytes", input);

        // Anything encoded as Base64 (standard or URL-safe, padded or not) decodes back.
        const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
        // The bytes need not be valid UTF-8, so the expected text goes through the same replacing
        // decoder. An AppError would also be a failure here, since the input is well-formed
        // Base64.
        check(b64decode(QString::fromLatin1(bytes.toBase64())) == QString::fromUtf8(bytes), "Base64 round trip");
        check(b64decode(QString::fromLatin1(bytes.toBase64(
                  QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals))) == QString::fromUtf8(bytes),
              "URL-safe Base64 round trip");
    } catch (...) {
        fuzz_support::fail("a reader that never fails threw", input);
    }
    // Arbitrary text is seldom valid Base64, so AppError is an accepted outcome here; it needs its
    // own try because the one above fails on every exception.
    try {
        (void)b64decode(input);
    } catch (const AppError&) {
    } catch (...) {
        fuzz_support::fail("b64decode threw something other than AppError", input);
    }
    return 0;
}
