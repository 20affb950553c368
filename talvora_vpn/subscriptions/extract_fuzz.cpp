// libFuzzer target over the link extraction of a subscription body or pasted key (SubscriptionClient::extract, with
// relay variants of servers from a relay table). Fails only with AppError, and only for a text
// without "://" that is not Base64.
#include "base/app_error.h"
#include "subscriptions/link_extract.h"
#include "subscriptions/subscription_client.h"
#include "tests/support/fuzz_support.h"

#include <cstdlib>

using fuzz_support::check;

namespace {

QList<ServerLink> extract(const QString& text, bool& failed) {
    failed = false;
    try {
        return SubscriptionClient::extract(text);
    } catch (const AppError&) {
        failed = true;
    } catch (...) {
        fuzz_support::fail("extract threw something other than AppError", text);
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The relay table names endpoints that the seeds use.
    setenv("TALVORA_SETTING_RELAY_ADDRESS", "10.9.9.9", 1);
    setenv("TALVORA_SETTING_RELAY_TABLE", "relay.example:443,1.2.3.4:8443,[::1]:443", 1);
    fuzz_support::init(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString input = fuzz_support::text(data, size);
    bool failed = false;
    const QList<ServerLink> list = extract(input, failed);
    check(!failed || !input.contains(QStringLiteral("://")), "only a text without \"://\" fails", input);
    for (const ServerLink& s : list) check(!s.name.isEmpty(), "every entry has a name", s.raw);

    // Relay variants are made from their servers' entries; each must read as its own link reads.
    if (!failed) {
        const qsizetype servers = link_extract::shareLinks(input).size();
        for (qsizetype i = servers; i < list.size(); ++i) {
            const ServerLink& v = list[i];
            const ServerLink read = ServerLink::parse(v.raw, int(i) + 1);
            check(v.name == read.name && v.host == read.host && v.port == read.port && v.scheme == read.scheme &&
                      v.type == read.type && v.type.isNull() == read.type.isNull() && v.security == read.security &&
                      v.security.isNull() == read.security.isNull(),
                  "a relay variant reads as its own link", v.raw);
        }
    }

    // Windows line ends read like Unix ones.
    QString crlf = input;
    crlf.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    bool crlfFailed = false;
    const QList<ServerLink> again = extract(crlf, crlfFailed);
    check(failed == crlfFailed && again.size() == list.size(), "CR LF line ends give the same list", input);
    for (qsizetype i = 0; i < list.size(); ++i)
        check(again[i].key() == list[i].key(), "CR LF line ends give the same keys", input);
    return 0;
}
