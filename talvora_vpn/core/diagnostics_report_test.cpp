#include "core/diagnostics_report.h"

#include "core/app_controller.h"
#include "tests/support/controller_access.h"
#include "tests/support/controller_harness.h"

#include <gtest/gtest.h>

namespace {

std::string joined(const QStringList& lines) {
    QString out;
    for (const QString& l : lines) out += l + u'\n';
    return out.toStdString();
}

std::string reportOf(AppController& c) { return QCoro::waitFor(c.debugReport()).toStdString(); }

const QString kReality = QStringLiteral(
    "vless://11111111-2222-3333-4444-555555555555@r.talvora.invalid:443?security=reality&sni=www.example.com"
    "&pbk=PUBKEY&sid=ab12&type=tcp&spx=&fp=chrome&support-x25519mlkem768=true#Reality");

TEST(DiagnosticsReport, VlessWithSecretsMaskedAndNoStore) {
    ControllerHarness h({}, /*withStore=*/false);
    h.init();
    AppController& c = *h.c;
    AppControllerTestAccess::setServers(c, {ServerLink::parse(kReality, 1)});
    h.bridge->tail = QStringLiteral("line one\nline two");
    const std::string report = reportOf(c);
    EXPECT_EQ(report, joined({DiagnosticsReport::headLine(), QStringLiteral("Состояние: VpnState.off | сырое: "),
                              QStringLiteral("Выбран: #0 Reality; сохранён: null"),
                              QStringLiteral("Сервер: VLESS · tcp · reality"),
                              QStringLiteral("Параметры: security=reality, sni=www.example.com, pbk=…, sid=…, "
                                             "type=tcp, fp=chrome"),
                              QStringLiteral("Убраны при очистке: spx, support-x25519mlkem768"),
                              QStringLiteral("Ядро: xray (Windows)"), QStringLiteral("Снимок: DISCONNECTED"),
                              QStringLiteral("xray: line one\nline two"), QStringLiteral("— События —")}) +
                          joined(c.events()));
    EXPECT_EQ(report.find("PUBKEY"), std::string::npos);
    EXPECT_EQ(report.find("ab12"), std::string::npos);
    EXPECT_EQ(report.find("11111111-2222"), std::string::npos);
}

TEST(DiagnosticsReport, VmessHasAnEmptyParameterListAndTheStoredSelection) {
    const QString vmess =
        QStringLiteral("vmess://") +
        QString::fromLatin1(
            QByteArray(
                R"({"v":"2","ps":"Berlin","add":"b.talvora.invalid","port":"443","id":"x","net":"ws","tls":"tls"})")
                .toBase64());
    const QString other = QStringLiteral("trojan://pw@127.0.0.1:1#Other");
    ControllerHarness h({{"cache", other + u'\n' + vmess}, {"pingOnStart", false}});
    h.init();
    AppController& c = *h.c;
    c.select(1);
    AppControllerTestAccess::setRawState(c, QStringLiteral("DISCONNECTED"));
    const std::string report = reportOf(c);
    EXPECT_EQ(report,
              joined({DiagnosticsReport::headLine(), QStringLiteral("Состояние: VpnState.off | сырое: DISCONNECTED"),
                      QStringLiteral("Выбран: #1 Berlin; сохранён: Berlin|b.talvora.invalid|443"),
                      QStringLiteral("Сервер: VMESS · ws · tls"), QStringLiteral("Параметры: "),
                      QStringLiteral("Ядро: xray (Windows)"), QStringLiteral("Снимок: DISCONNECTED"),
                      QStringLiteral("xray: "), QStringLiteral("— События —")}) +
                  joined(c.events()));
}

TEST(DiagnosticsReport, NoServersGoesFromStateToCore) {
    ControllerHarness h;
    h.init();
    const QString report = QCoro::waitFor(h.c->debugReport());
    const QStringList lines = report.split(u'\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Talvora-VPN 1.0.0 (сборка 53) · ")));
    EXPECT_EQ(lines[1].toStdString(), "Состояние: VpnState.off | сырое: ");
    EXPECT_EQ(lines[2].toStdString(), "Ядро: xray (Windows)");
    EXPECT_TRUE(report.endsWith(QStringLiteral("— События —\n") + QString::fromStdString(joined(h.c->events()))));
}

TEST(DiagnosticsReport, ABridgeThatNeverAnswersStillGivesTheReport) {
    ControllerHarness h;
    h.init();
    h.bridge->hangs = true;
    const std::string report = reportOf(*h.c);
    EXPECT_EQ(report, joined({DiagnosticsReport::headLine(), QStringLiteral("Состояние: VpnState.off | сырое: "),
                              QStringLiteral("Ядро: н/д"), QStringLiteral("Снимок: н/д (нет ответа за 3 с)"),
                              QStringLiteral("xray: "), QStringLiteral("— События —")}) +
                          joined(h.c->events()));
}

TEST(DiagnosticsReport, ParameterLines) {
    struct Case {
        const char* what;
        QString link;
        QStringList lines;
    };
    const std::vector<Case> cases = {
        {"nine shown, the rest masked",
         QStringLiteral("vless://id@h:1?type=grpc&security=tls&fp=x&sni=s&flow=f&encryption=none&mode=gun&alpn=h2"
                        "&headerType=none&serviceName=secret&host=cdn.example&path=%2Fp#n"),
         {QStringLiteral("Параметры: type=grpc, security=tls, fp=x, sni=s, flow=f, encryption=none, mode=gun, "
                         "alpn=h2, headerType=none, serviceName=…, host=…, path=…")}},
        {"no query", QStringLiteral("trojan://pw@h:1#n"), {QStringLiteral("Параметры: ")}},
        {"a broken escape",
         QStringLiteral("vless://id@h:1?sni=%zz#n"),
         {QStringLiteral("Параметры: не разобрать (bad escape in the query)")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DiagnosticsReport::paramLines(c.link).join(u'\n').toStdString(), c.lines.join(u'\n').toStdString());
    }
}

}  // namespace

namespace {

TEST(DiagnosticsReport, FullTunnelAddsThePluginLogWithItsSecretsMasked) {
    ControllerHarness h({}, /*withStore=*/false);
    h.init();
    AppController& c = *h.c;
    h.bridge->tunnelLog = QStringLiteral(
        "--- Windows Xray/tun2socks diagnostics ---\n"
        "[runtime] vless 11111111-2222-3333-4444-555555555555 to r.talvora.invalid\n"
        "[tun2socks] proxy: socks5://user7:pw9@127.0.0.1:10808\n");
    EXPECT_EQ(reportOf(c).find("— Полный туннель —"), std::string::npos);  // proxy mode: not asked
    h.bridge->full = true;
    const std::string report = reportOf(c);
    const std::string expected =
        "— Полный туннель —\n--- Windows Xray/tun2socks diagnostics ---\n"
        "[runtime] vless … to r.talvora.invalid\n[tun2socks] proxy: socks5://…@127.0.0.1:10808\n— События —\n";
    EXPECT_NE(report.find(expected), std::string::npos) << report;
}

// In the full tunnel the bridge's snapshot is the plugin's log too: no line of the report carries
// its secrets as they are.
TEST(DiagnosticsReport, FullTunnelSnapshotLineIsMaskedAsWell) {
    ControllerHarness h({}, /*withStore=*/false);
    h.init();
    h.bridge->full = true;
    h.bridge->snapshot = h.bridge->tunnelLog = QStringLiteral(
        "[runtime] vless 11111111-2222-3333-4444-555555555555\n[tun2socks] proxy: socks5://user7:pw9@127.0.0.1:10808\n");
    const std::string report = reportOf(*h.c);
    EXPECT_NE(report.find("Снимок: [runtime] vless …\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("11111111-2222-3333-4444-555555555555"), std::string::npos) << report;
    EXPECT_EQ(report.find("user7:pw9"), std::string::npos) << report;
}

TEST(DiagnosticsReport, MaskSecretsTable) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"id 0e4cf1c1-45a4-4b7e-9f0e-2b8b6d9c2020 ok", "id … ok"},
        {R"({"id":"plain-secret","port":443})", R"({"id":…,"port":443})"},
        {R"("password": "p w", "user": "u")", R"("password": …, "user": …)"},
        {"pbk=PUBKEY&sid=ab12&type=tcp", "pbk=…&sid=…&type=tcp"},
        {"publicKey: ABC, shortId: 12", "publicKey: …, shortId: …"},
        {"vless://secret@host:443?type=tcp", "vless://…@host:443?type=tcp"},
        {"socks5://a:b@127.0.0.1:1080", "socks5://…@127.0.0.1:1080"},
        {"nothing hidden: 127.0.0.1:1080 tcp", "nothing hidden: 127.0.0.1:1080 tcp"},
        {"ident=7 valid=1 keyboard", "ident=7 valid=1 keyboard"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DiagnosticsReport::maskSecrets(QString::fromUtf8(c.in)).toStdString(), c.out) << c.in;
}

}  // namespace
