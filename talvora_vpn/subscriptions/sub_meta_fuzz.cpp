// libFuzzer target over provider metadata: SubMeta.fromHeaders (the input as "name: value" lines)
// and SubMeta.fromJson of the input read the way the stored "meta" is read at start-up. Neither
// fails, and the stored form reads back to the same record.
#include "base/bounded_json.h"
#include "subscriptions/sub_meta.h"
#include "tests/support/fuzz_support.h"

#include <QStringList>

using fuzz_support::check;

namespace {

// Sends a record through toJson, text and fromJson. The replace handler makes dump substitute
// invalid UTF-8 instead of throwing, and the checks compare only the presence of the texts, not
// their content.
void roundTrip(const SubMeta& m, const QString& input) {
    const std::string stored = m.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const auto parsed = bounded_json::parse<nlohmann::ordered_json>(stored);
    check(parsed.is_object(), "stored metadata is a JSON object", input);
    const SubMeta back = SubMeta::fromJson(parsed);
    check(back.used == m.used && back.total == m.total && back.expire == m.expire, "numbers read back", input);
    check(back.title.has_value() == m.title.has_value() && back.announce.has_value() == m.announce.has_value(),
          "texts read back", input);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = fuzz_support::text(data, size);
    try {
        QMap<QString, QString> headers;
        for (const QString& line : input.split(QLatin1Char('\n'))) {
            const qsizetype colon = line.indexOf(QLatin1Char(':'));
            // Only the first colon splits, so a value that starts with "base64:" keeps its own.
            // Lines without a name are dropped, and names are lowered because fromHeaders looks
            // them up in lower case.
            if (colon > 0) headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
        }
        const SubMeta fromHeaders = SubMeta::fromHeaders(headers);
        roundTrip(fromHeaders, input);

        // The parser gets the raw bytes, not the QString made from them.
        const std::string text(reinterpret_cast<const char*>(data), size);
        const auto json = bounded_json::parse<nlohmann::ordered_json>(text);
        // Text nested too deep must come back discarded; fromJson then reads it as the empty
        // record.
        check(bounded_json::withinDepth(text) || json.is_discarded(), "deep text is refused", input);
        const SubMeta fromJson = SubMeta::fromJson(json);
        roundTrip(fromJson, input);
        // No dump to text lies between these two reads, so whole records are compared, the
        // contents of the texts included.
        check(fromJson == SubMeta::fromJson(SubMeta::fromJson(json).toJson()), "fromJson of toJson is the same", input);
    } catch (...) {
        fuzz_support::fail("metadata reading threw", input);
    }
    return 0;
}
