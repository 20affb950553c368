/*
 * Checks how a subscription is fetched, read and applied, from the list of URLs to try to the
 * values left in the store. The first tests compare static functions with expected results; later
 * ones drive the client or the controller against local HTTP servers. Mirror and relay settings
 * travel through process-wide environment variables, so tests that use them with a
 * ControllerHarness set them before it is built and remove them after it is gone.
 */
#include "core/app_controller.h"
#include "tests/support/controller_access.h"
#include "tests/support/controller_harness.h"
#include "tests/support/small_stack.h"
#include "tests/support/test_http_server.h"
#include "tests/support/wait.h"

#include <QJsonObject>
#include <gtest/gtest.h>
#include <limits>

namespace {

// URLs whose path starts with this may be retried on the mirrors. Paths such as /sub below lack
// it, so those tests talk to a single server.
const QString kPrefix = QStringLiteral("/p7qrmte2hvy3jcsu/");

// Points the operator's mirrors (and relay table) at test values for one test.
struct Settings {
    // Two Settings alive at once would overwrite each other, and the first one destroyed would
    // clear the values of both. An entry must not contain a comma, the list separator.
    explicit Settings(const QStringList& mirrors, const QStringList& relayTable = {}) {
        qputenv("TALVORA_SETTING_SUB_PATH_PREFIX", kPrefix.toUtf8());
        qputenv("TALVORA_SETTING_SUB_MIRRORS", mirrors.join(QLatin1Char(',')).toUtf8());
        qputenv("TALVORA_SETTING_RELAY_ADDRESS", "127.0.0.9");
        qputenv("TALVORA_SETTING_RELAY_TABLE", relayTable.join(QLatin1Char(',')).toUtf8());
    }
    ~Settings() {
        for (const char* k : {"TALVORA_SETTING_SUB_PATH_PREFIX", "TALVORA_SETTING_SUB_MIRRORS",
                              "TALVORA_SETTING_RELAY_ADDRESS", "TALVORA_SETTING_RELAY_TABLE"})
            qunsetenv(k);
    }
};

// Ports count up from 1001 by position, so links({"A","B"}) gives A.example:1001 and
// B.example:1002. Moving a name within the list changes its port, and with it the key that matches
// a server across refreshes.
QByteArray links(std::initializer_list<const char*> names) {
    QByteArray out;
    int port = 1000;
    for (const char* n : names)
        out += "trojan://pw@" + QByteArray(n) + ".example:" + QByteArray::number(++port) + "#" + n + "\n";
    return out;
}

TEST(SubCandidates, Cases) {
    Settings s(
        {QStringLiteral("https://m1.test"), QStringLiteral("https://m2.test:8443"), QStringLiteral("https://m3.test")});
    struct Case {
        QString url;
        QStringList expected;
    };
    // The URL itself comes first, unchanged, then the mirrors in configured order with path and
    // query kept. A URL already on m2 is not repeated, giving three entries instead of four. The
    // raw | stays in the original but becomes %7C in the rebuilt mirror URLs. A path without the
    // prefix, or an unparsable URL, yields just itself.
    const std::vector<Case> cases = {
        {QStringLiteral("https://other.host/p7qrmte2hvy3jcsu/abc"),
         {QStringLiteral("https://other.host/p7qrmte2hvy3jcsu/abc"),
          QStringLiteral("https://m1.test/p7qrmte2hvy3jcsu/abc"),
          QStringLiteral("https://m2.test:8443/p7qrmte2hvy3jcsu/abc"),
          QStringLiteral("https://m3.test/p7qrmte2hvy3jcsu/abc")}},
        {QStringLiteral("https://m2.test:8443/p7qrmte2hvy3jcsu/abc?x=1&y=%20"),
         {QStringLiteral("https://m2.test:8443/p7qrmte2hvy3jcsu/abc?x=1&y=%20"),
          QStringLiteral("https://m1.test/p7qrmte2hvy3jcsu/abc?x=1&y=%20"),
          QStringLiteral("https://m3.test/p7qrmte2hvy3jcsu/abc?x=1&y=%20")}},
        {QStringLiteral("https://other.host/p7qrmte2hvy3jcsu/abc?x=a|b"),
         {QStringLiteral("https://other.host/p7qrmte2hvy3jcsu/abc?x=a|b"),
          QStringLiteral("https://m1.test/p7qrmte2hvy3jcsu/abc?x=a%7Cb"),
          QStringLiteral("https://m2.test:8443/p7qrmte2hvy3jcsu/abc?x=a%7Cb"),
          QStringLiteral("https://m3.test/p7qrmte2hvy3jcsu/abc?x=a%7Cb")}},
        {QStringLiteral("https://provider.example/sub/abc"), {QStringLiteral("https://provider.example/sub/abc")}},
        {QStringLiteral("http://[bad"), {QStringLiteral("http://[bad")}},
    };
    for (const auto& c : cases) EXPECT_EQ(SubscriptionClient::candidates(c.url), c.expected) << c.url.toStdString();
}

TEST(SubMetaHeaders, Cases) {
    struct Case {
        const char* what;
        QMap<QString, QString> headers;
        SubMeta expected;
    };
    const QString b64Title =
        QStringLiteral("base64:") + QString::fromLatin1(QStringLiteral("Мой VPN").toUtf8().toBase64());
    // Expected fields are title, announce, used, total and expire. The used value is upload plus
    // download: 100 + 200 = 300, while two values of 9223372036854775807 stop at that maximum
    // instead of wrapping negative. Spaces around names and values are ignored. A title that
    // cannot be decoded and an announce of blanks become absent, not empty.
    const std::vector<Case> cases = {
        {"userinfo sums upload and download",
         {{"subscription-userinfo", "upload=100; download=200; total=1000; expire=0"}},
         {std::nullopt, std::nullopt, 300, 1000, 0}},
        {"non-numeric total gives 0, malformed pieces skipped",
         {{"subscription-userinfo", "upload=5;total=lots; expire = 1765800000 ;junk;a=b=c"}},
         {std::nullopt, std::nullopt, 5, 0, 1765800000}},
        {"base64 title decoded, plain announce kept",
         {{"profile-title", b64Title}, {"announce", "Скидки!"}},
         {QStringLiteral("Мой VPN"), QStringLiteral("Скидки!"), 0, 0, 0}},
        {"sums that would overflow stop at the largest value",
         {{"subscription-userinfo", "upload=9223372036854775807; download=9223372036854775807; total=1"}},
         {std::nullopt, std::nullopt, std::numeric_limits<qint64>::max(), 1, 0}},
        {"base64 title that fails gives none", {{"profile-title", "base64:!!!"}, {"announce", "   "}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SubMeta::fromHeaders(c.headers), c.expected) << c.what;
}

TEST(SubMetaJson, RoundTripKeepsMemberOrder) {
    const SubMeta m{QStringLiteral("T"), std::nullopt, 1, 2, 3};
    // Compared as text because ordered_json writes members in the order they were inserted, where
    // plain nlohmann::json would sort them by name.
    EXPECT_EQ(m.toJson().dump(), R"({"title":"T","announce":null,"used":1,"total":2,"expire":3})");
    EXPECT_EQ(SubMeta::fromJson(m.toJson()), m);
    // Odd stored values must not throw: 2.9 is cut to 2, null becomes 0, a numeric title is
    // dropped, and 1e300, far beyond 64 bits, becomes 0.
    EXPECT_EQ(SubMeta::fromJson(nlohmann::ordered_json::parse(R"({"used":2.9,"total":null,"title":5,"expire":1e300})")),
              (SubMeta{std::nullopt, std::nullopt, 2, 0, 0}));
}

TEST(WithRelays, Variants) {
    // The order of the table matters: de1 is its second entry and its relay is expected on port
    // 9002.
    Settings s({}, {QStringLiteral("nl1.talvora.test:443"), QStringLiteral("de1.talvora.test:8443")});
    const QString inTable = QStringLiteral(
        "vless://id@de1.talvora.test:8443?security=reality&sni=de1.talvora.test#%F0%9F%87%A9%F0%9F%87%AA%20Berlin");
    // Same host and port as the first table entry except for the capitals, and it gets no relay:
    // the host is matched as written.
    const QString upperHost = QStringLiteral("vless://id@NL1.talvora.test:443?type=tcp#NL");
    const QString trojan = QStringLiteral("trojan://pw@nl1.talvora.test:443#T");
    const QString notListed = QStringLiteral("vless://id@fr1.talvora.test:443#FR");
    ControllerHarness h;
    const QList<ServerLink> out = SubscriptionClient::extract(
        inTable + QLatin1Char('\n') + upperHost + QLatin1Char('\n') + trojan + QLatin1Char('\n') + notListed);
    ASSERT_EQ(out.size(), 5);  // only the listed vless with a lower-case host gets a relay
    const ServerLink& relay = out[4];
    EXPECT_EQ(relay.name, QStringLiteral("🇩🇪 Berlin · РФ"));
    EXPECT_EQ(relay.host, QStringLiteral("127.0.0.9"));
    EXPECT_EQ(relay.port, 9002);
    // Address and port change to the relay, but sni keeps the real server's name, since the TLS
    // handshake is still meant for that server.
    EXPECT_EQ(relay.raw, QStringLiteral("vless://"
                                        "id@127.0.0.9:9002?security=reality&sni=de1.talvora.test#%F0%9F%87%A9%F0%9F%87%"
                                        "AA%20Berlin%20%C2%B7%20%D0%A0%D0%A4"));
}

TEST(Extract, KeepsOnlyShareLinksAndReadsBase64Bodies) {
    ControllerHarness h;
    const QByteArray pasted =
        "\r\n  vless://a@h1:1#A \r\n\r\nhttp://not-a-link\r\n# comment\r\nSS://x@h2:2#B\r\nfoo://x\r\nhy2://p@h3:3\r\n";
    const QList<ServerLink> plain = SubscriptionClient::extract(QString::fromUtf8(pasted));
    ASSERT_EQ(plain.size(), 3);
    EXPECT_EQ(plain[0].name, QStringLiteral("A"));
    EXPECT_EQ(plain[1].name, QStringLiteral("B"));
    EXPECT_EQ(plain[2].name, QStringLiteral("Сервер 3"));

    // A body saved with a byte-order mark: the mark is not part of the first link.
    const QByteArray bom = "\xEF\xBB\xBF";
    const QList<ServerLink> marked = SubscriptionClient::extract(QString::fromUtf8(bom + pasted.trimmed()));
    ASSERT_EQ(marked.size(), 3);
    EXPECT_EQ(marked[0].raw, plain[0].raw);

    const QByteArray b64 = pasted.toBase64();
    QByteArray wrapped;
    // Breaks the Base64 text into 20-character lines with CRLF, so the decoder has to ignore line
    // breaks inside the data.
    for (int i = 0; i < b64.size(); i += 20) wrapped += b64.mid(i, 20) + "\r\n";
    for (const QByteArray& body : {b64, wrapped, bom + b64, bom + wrapped}) {
        const QList<ServerLink> decoded = SubscriptionClient::extract(QString::fromUtf8(body));
        ASSERT_EQ(decoded.size(), 3);
        EXPECT_EQ(decoded[1].raw, plain[1].raw);
    }
    // Text with no links that is not Base64 either is an error, not an empty list, so a load can
    // fail and keep the old servers.
    EXPECT_THROW(SubscriptionClient::extract(QStringLiteral("no links and not base64 !")), AppError);
}

// The operator's URL on server 0 and three mirrors on servers 1-3.
struct Mirrors {
    TestHttpServer s[4];
    std::unique_ptr<Settings> settings;
    QString path = kPrefix + QStringLiteral("token");
    Mirrors() {
        QStringList bases;
        // Server 0 is left out of the mirror list, which makes four distinct candidates: its own
        // URL and three mirrors.
        for (int i = 1; i < 4; ++i) bases << QStringLiteral("http://127.0.0.1:%1").arg(s[i].port());
        settings = std::make_unique<Settings>(bases);
    }
    void answer(int i, TestHttpServer::Answer a) { s[i].on(path.toUtf8(), std::move(a)); }
    QString url() const { return s[0].url(path); }
};

// The first 200 wins among the four candidates. The 404 and 500 come without delay and must not
// end the race; server 2 answers after 100 ms, long before the 5 seconds of server 0, whose URL
// was asked for.
TEST(GetSub, FastTwoHundredBeatsSlowOneAndFailuresLoseToSuccess) {
    Mirrors m;
    m.answer(0, {200, {}, "slow", 5000});
    m.answer(1, {404, {}, "", 0});
    m.answer(2, {200, {{"Profile-Title", "fast"}}, "fast", 100});
    m.answer(3, {500, {}, "", 0});
    ControllerHarness h;
    const SubResponse r = waitOrThrow(AppControllerTestAccess::client(*h.c).get(m.url()));
    EXPECT_EQ(r.body, "fast");
    EXPECT_EQ(r.headers.value(QStringLiteral("profile-title")), QStringLiteral("fast"));
}

// The error kept is the earliest to arrive, not that of the first URL: answers come at 0, 2000,
// 2500 and 3000 ms, and the 503 is at 0. It cannot be reported before the others have failed too,
// since a later 200 would still win.
TEST(GetSub, AllFailGivesTheFirstFailureInTime) {
    Mirrors m;
    // Seconds apart, so the 503 is first however loaded the machine is.
    m.answer(0, {404, {}, "", 3000});
    m.answer(1, {503, {}, "", 0});
    m.answer(2, {404, {}, "", 2500});
    m.answer(3, {403, {}, "", 2000});
    ControllerHarness h;
    try {
        waitOrThrow(AppControllerTestAccess::client(*h.c).get(m.url()));
        FAIL() << "expected a failure";
    } catch (const AppError& e) {
        EXPECT_EQ(e.text(), QStringLiteral("Сервер подписки ответил 503"));
    }
}

TEST(GetSub, SendsTheAppHeadersAndFollowsRedirects) {
    TestHttpServer server;
    server.on("/start", {302, {{"Location", server.url(QStringLiteral("/final")).toUtf8()}}, "", 0});
    server.on("/final", {200, {}, "vless://a@h:1#A", 0});
    ControllerHarness h;
    // Quotes, the check mark and the control character are dropped, not replaced, which leaves
    // three spaces in a row. The cut to 60 characters comes after that, or fewer would remain.
    h.options.osVersion = [] {
        return QStringLiteral(
            "\"Windows 10 Pro\" 10.0 (Build 19045) ✓ \x01 with a long tail that goes past the sixty characters");
    };
    // The controller is built again so that the changed osVersion takes effect, then initialised
    // so that there is a store to keep the device id.
    h.c = std::make_unique<AppController>(h.options);
    h.init();
    const SubResponse r = waitOrThrow(AppControllerTestAccess::client(*h.c).get(server.url(QStringLiteral("/start"))));
    EXPECT_EQ(r.body, "vless://a@h:1#A");
    ASSERT_EQ(server.requests.size(), 2);
    for (const auto& req : server.requests) {
        EXPECT_EQ(req.headers.value("user-agent"), "TalvoraVPN/1.0");
        EXPECT_EQ(req.headers.value("x-device-os"), "Windows");
        EXPECT_EQ(req.headers.value("x-device-model"), "PC");
        EXPECT_EQ(req.headers.value("x-ver-os").toStdString(),
                  "Windows 10 Pro 10.0 (Build 19045)   with a long tail that go");  // 60 characters
        EXPECT_EQ(req.headers.value("x-hwid").size(), 16);
    }
    // The device id is stored once and reused.
    EXPECT_EQ(server.requests[0].headers.value("x-hwid"), server.requests[1].headers.value("x-hwid"));
    EXPECT_EQ(h.c->store()->getString(QStringLiteral("hwid")),
              QString::fromLatin1(server.requests[0].headers.value("x-hwid")));
}

TEST(GetSub, WithoutAStoreEveryRequestGetsANewDeviceId) {
    Mirrors m;
    // The 200 ms delay gives the servers time to receive their requests before the first success
    // ends the race; otherwise the two compared below might have none.
    for (int i = 0; i < 4; ++i) m.answer(i, {200, {}, "x", 200});
    ControllerHarness h({}, false);
    h.init();
    ASSERT_EQ(h.c->store(), nullptr);
    waitOrThrow(AppControllerTestAccess::client(*h.c).get(m.url()));
    EXPECT_NE(m.s[0].requests.value(0).headers.value("x-hwid"), m.s[1].requests.value(0).headers.value("x-hwid"));
}

TEST(GetSub, AnOversizedBodyIsRefused) {
    TestHttpServer server;
    // 17 MiB shows that a limit exists below that size. The path has no operator prefix, so no
    // mirror can turn the refusal into a success.
    server.on("/big", {200, {}, QByteArray(17 * 1024 * 1024, 'a'), 0});
    ControllerHarness h;
    EXPECT_THROW(waitOrThrow(AppControllerTestAccess::client(*h.c).get(server.url(QStringLiteral("/big")))), AppError);
}

TEST(Load, CarriesLatencyAndSelectionOverByKeyAndStoresTheResult) {
    TestHttpServer server;
    ControllerHarness h;
    h.init();
    server.on("/sub", {200, {{"subscription-userinfo", "upload=1; download=2; total=10"}}, links({"A", "B", "C"}), 0});
    ASSERT_TRUE(QCoro::waitFor(h.c->addSource(server.url(QStringLiteral("/sub")))));
    AppControllerTestAccess::setPings(*h.c, {{0, 50}, {2, 70}});
    AppControllerTestAccess::setSelected(*h.c, 2);

    // The servers move; C stays selected and keeps its latency, D is new.
    server.on(
        "/sub",
        {200,
         {},
         links({"C", "A", "D"}).replace("C.example:1001", "C.example:1003").replace("A.example:1002", "A.example:1001"),
         0});
    // The replaced ports give C and A the ones they had, 1003 and 1001, so their keys still match.
    // In the new order C, A, D the 70 of C moves from 2 to 0, the 50 of A from 0 to 1, and D
    // starts without a latency.
    EXPECT_EQ(QCoro::waitFor(h.c->refresh()), QStringLiteral("Подписка обновлена: серверов 3"));
    EXPECT_EQ(h.c->pings(), (QMap<int, int>{{0, 70}, {1, 50}}));
    EXPECT_EQ(h.c->selected(), 0);
    EXPECT_TRUE(h.c->events().last().endsWith(QStringLiteral(" обновление: выбор «C|c.example|1003», найден #0")));
    EXPECT_EQ(h.c->meta(), SubMeta{});  // the new answer carries no metadata

    // The cache is the body as received, meta is JSON text inside a string, and selRaw is the
    // name|host|port key of the selection, not an index, so it still finds the server after a
    // reorder.
    const QJsonObject stored = h.stored();
    EXPECT_EQ(stored.value(QStringLiteral("cache")).toString(),
              QString::fromUtf8(server.requests.size() ? links({"C", "A", "D"})
                                                             .replace("C.example:1001", "C.example:1003")
                                                             .replace("A.example:1002", "A.example:1001")
                                                       : ""));
    EXPECT_EQ(stored.value(QStringLiteral("meta")).toString(),
              QStringLiteral(R"({"title":null,"announce":null,"used":0,"total":0,"expire":0})"));
    EXPECT_EQ(stored.value(QStringLiteral("selRaw")).toString(), QStringLiteral("C|c.example|1003"));
    EXPECT_EQ(qint64(stored.value(QStringLiteral("updatedAt")).toDouble()), h.c->updatedAt()->toMSecsSinceEpoch());
    EXPECT_EQ(stored.value(QStringLiteral("src")).toString(), server.url(QStringLiteral("/sub")));

    // The selected server disappears: selection resets to 0 and the line says -1.
    server.on("/sub", {200, {}, links({"X"}), 0});
    QCoro::waitFor(h.c->refresh(true));
    EXPECT_EQ(h.c->selected(), 0);
    EXPECT_TRUE(h.c->events().last().endsWith(QStringLiteral("», найден #-1")));
}

TEST(Load, AFailedLoadLeavesEverythingAsItWas) {
    TestHttpServer server;
    server.on("/sub", {200, {{"profile-title", "P"}}, links({"A", "B"}), 0});
    ControllerHarness h;
    h.init();
    ASSERT_TRUE(QCoro::waitFor(h.c->addSource(server.url(QStringLiteral("/sub")))));
    AppControllerTestAccess::setPings(*h.c, {{1, 40}});
    AppControllerTestAccess::setSelected(*h.c, 1);
    const QJsonObject before = h.stored();
    const QList<ServerLink> servers = h.c->servers();

    // An HTTP error, then two bodies that yield no servers: a status of 200 is not enough to
    // replace the old list. The rounds share one controller, so a change left by one would show in
    // the next.
    for (const TestHttpServer::Answer& bad :
         {TestHttpServer::Answer{404, {}, "", 0}, TestHttpServer::Answer{200, {}, "no links here!", 0},
          TestHttpServer::Answer{200, {}, "aGVsbG8=", 0}}) {
        server.on("/sub", bad);
        const auto msg = QCoro::waitFor(h.c->refresh());
        ASSERT_TRUE(msg.has_value());
        EXPECT_TRUE(msg->startsWith(QStringLiteral("Не удалось обновить: "))) << msg->toStdString();
        EXPECT_EQ(h.c->servers().size(), servers.size());
        EXPECT_EQ(h.c->meta().title, QStringLiteral("P"));
        EXPECT_EQ(h.c->pings(), (QMap<int, int>{{1, 40}}));
        EXPECT_EQ(h.c->selected(), 1);
        EXPECT_EQ(h.stored(), before);
        EXPECT_FALSE(h.c->loading());
    }
    server.on("/sub", {404, {}, "", 0});
    EXPECT_EQ(QCoro::waitFor(h.c->refresh()), QStringLiteral("Не удалось обновить: Сервер подписки ответил 404"));
    // With true the refresh is silent: the same failure gives no message.
    EXPECT_EQ(QCoro::waitFor(h.c->refresh(true)), std::nullopt);
}

// A provider's body with one link nested thousands of levels deep: the start-up refresh (on a
// Windows-sized stack) loads the other links and stores the body, so the next start has a cache.
TEST(Startup, ADeeplyNestedLinkInTheSubscriptionCostsOnlyThatLink) {
    runOnSmallStack([] {
        const QByteArray deep(8000, '[');
        // The brackets are balanced, so depth is the trouble here, not syntax. The name sits in
        // the nested ps member, which is why the link later appears under a fallback name with its
        // place, 2.
        const QByteArray deepVmess =
            "vmess://" + (R"({"add":"d.example","port":1,"ps":)" + deep + "1" + QByteArray(8000, ']') + "}").toBase64();
        const QByteArray deepExtra = "vless://id@x.example:2?type=xhttp&extra=" + deep.toPercentEncoding() + "#X";
        const QByteArray body = links({"A"}) + deepVmess + "\n" + deepExtra + "\n" + links({"B"});
        TestHttpServer server;
        server.on("/sub", {200, {}, body, 0});
        // The source is stored beforehand, so init() itself runs the refresh; turning pingOnStart
        // off keeps latency checks out of it.
        ControllerHarness h({{"src", server.url(QStringLiteral("/sub"))}, {"pingOnStart", false}});
        h.init();
        QStringList names;
        for (const ServerLink& s : h.c->servers()) names << s.name;
        EXPECT_EQ(names, (QStringList{QStringLiteral("A"), QStringLiteral("Сервер 2"), QStringLiteral("X"),
                                      QStringLiteral("B")}));
        EXPECT_EQ(h.stored().value(QStringLiteral("cache")).toString(), QString::fromUtf8(body));
    });
}

TEST(AddSource, PastedKeysAndTheirErrors) {
    ControllerHarness h;
    h.init();
    EXPECT_FALSE(QCoro::waitFor(h.c->addSource(QStringLiteral("   "))));
    // These letters all belong to the Base64 alphabet, and the complaint is about missing servers,
    // not about decoding.
    EXPECT_FALSE(QCoro::waitFor(h.c->addSource(QStringLiteral("https is not a key"))));
    EXPECT_EQ(h.c->error(), QStringLiteral("Не удалось прочитать ключ: В ключе не найдено серверов"));
    EXPECT_FALSE(h.c->loading());
    // Text without "://" that is not Base64: the decoder's error, every word intact.
    EXPECT_FALSE(QCoro::waitFor(h.c->addSource(QStringLiteral("просто текст"))));
    EXPECT_EQ(h.c->error(), QStringLiteral("Не удалось прочитать ключ: Invalid base64 data"));

    EXPECT_TRUE(QCoro::waitFor(h.c->addSource(QStringLiteral("  vless://a@h:1#A\nvless://b@h:2#B  "))));
    EXPECT_FALSE(h.c->error().has_value());
    EXPECT_EQ(h.c->source(), QStringLiteral("vless://a@h:1#A\nvless://b@h:2#B"));
    EXPECT_EQ(h.stored().value(QStringLiteral("src")).toString(), h.c->source());
    EXPECT_EQ(QCoro::waitFor(h.c->refresh()), QStringLiteral("Ключ добавлен без подписки: обновлять нечего"));
}

TEST(Startup, RefreshesOnlyAnHttpSourceWhenAllowed) {
    TestHttpServer server;
    server.on("/sub", {200, {}, links({"A"}), 0});
    struct Case {
        QJsonObject stored;
        bool fetched;
        int servers;
    };
    // The first case has no autoUpdate value and still fetches, so it counts as on. With it off
    // nothing is fetched and, as no cache is stored, no server appears. A pasted key needs no
    // request: its one server is read from src.
    const std::vector<Case> cases = {
        {{{"src", server.url(QStringLiteral("/sub"))}, {"pingOnStart", false}}, true, 1},
        {{{"src", server.url(QStringLiteral("/sub"))}, {"autoUpdate", false}, {"pingOnStart", false}}, false, 0},
        {{{"src", "vless://a@h:1#A"}, {"autoUpdate", true}, {"pingOnStart", false}}, false, 1},
    };
    for (const auto& c : cases) {
        server.requests.clear();
        ControllerHarness h(c.stored);
        h.init();
        EXPECT_EQ(!server.requests.isEmpty(), c.fetched);
        EXPECT_EQ(h.c->servers().size(), c.servers);
    }
}

TEST(ClearAll, ForgetsTheSourceButKeepsSettingsAndDeviceId) {
    ControllerHarness h({{"autoUpdate", false}});
    h.init();
    ASSERT_TRUE(QCoro::waitFor(h.c->addSource(QStringLiteral("vless://a@h:1#A"))));
    const QString id = AppControllerTestAccess::client(*h.c).hwid();
    h.bridge->emitStatus(QStringLiteral("CONNECTED"));
    QCoro::waitFor(h.c->clearAll());
    EXPECT_TRUE(h.bridge->calls.contains(QStringLiteral("stopVless")));
    EXPECT_TRUE(h.c->servers().isEmpty());
    EXPECT_TRUE(h.c->source().isEmpty());
    EXPECT_FALSE(h.c->updatedAt().has_value());
    const QJsonObject stored = h.stored();
    for (const char* gone : {"src", "cache", "meta", "updatedAt", "selRaw"})
        EXPECT_FALSE(stored.contains(QLatin1String(gone)));
    // The default of true makes the check fail if the setting was erased, instead of passing on a
    // missing value.
    EXPECT_EQ(stored.value(QStringLiteral("autoUpdate")).toBool(true), false);
    EXPECT_EQ(stored.value(QStringLiteral("hwid")).toString(), id);
}

}  // namespace
