// libFuzzer target over a phone's request to the pairing page: the bytes are fed to the reader in
// pieces cut where the input's first byte says, then decided against a fixed code. Nothing fails,
// a body is never kept past the bound, the outcome does not depend on how the bytes were cut, and
// a form that decodes reads back from its own encoding.
#include "pairing/pair_request.h"
#include "tests/support/fuzz_support.h"

using fuzz_support::check;

namespace {

pairing::Decision run(const QByteArray& raw, qsizetype step, const pairing::RequestReader** keep = nullptr) {
    static pairing::RequestReader* last = nullptr;
    delete last;
    last = new pairing::RequestReader;
    for (qsizetype at = 0; at < raw.size(); at += step) {
        last->feed(raw.constData() + at, std::min(step, raw.size() - at));
        check(last->body().size() <= pairing::kMaxBody, "a body stays within the bound");
        check(last->target().size() <= pairing::kMaxTarget, "a target stays within the bound");
    }
    if (keep) *keep = last;
    return pairing::decide(*last, QStringLiteral("123456"), QStringLiteral("192.168.1.20:8080"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const qsizetype step = 1 + data[0] % 64;
    const QByteArray raw(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const QString shown = QString::fromLatin1(raw.left(200));
    try {
        const pairing::RequestReader* reader = nullptr;
        const pairing::Decision whole = run(raw, raw.size() + 1);
        const pairing::Decision pieces = run(raw, step, &reader);
        check(whole.kind == pieces.kind && whole.key == pieces.key && whole.missed == pieces.missed &&
                  whole.checksCode == pieces.checksCode,
              "the outcome does not depend on the pieces", shown);
        if (pieces.kind == pairing::Decision::Kind::offerKey)
            check(reader->isPost() && pieces.key == pieces.key.trimmed(), "a key is offered trimmed, from a POST",
                  shown);
        if (pieces.missed) check(pieces.checksCode, "a miss is a check of the code", shown);
        if (pieces.missed)
            check(
                pieces.kind == pairing::Decision::Kind::wrongCode || pieces.kind == pairing::Decision::Kind::staleCode,
                "a miss is a refusal", shown);

        if (const auto form = pairing::parseForm(raw)) {
            QByteArrayList encoded;
            for (const auto& [n, v] : *form)
                encoded << n.toUtf8().toPercentEncoding() + '=' + v.toUtf8().toPercentEncoding();
            const auto back = pairing::parseForm(encoded.join('&'));
            check(back && *back == *form, "a decoded form reads back from its encoding", shown);
        }
    } catch (...) {
        fuzz_support::fail("reading a request threw", shown);
    }
    return 0;
}
