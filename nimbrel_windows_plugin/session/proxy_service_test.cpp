// The proxy-only engine with real processes: the stand-in core (or a fake one where the core must
// misbehave), a loopback V2Ray server, and the per-user proxy in a private stand-in hive.
#include "session/proxy_service.h"

#include "frame/diagnostics_log.h"
#include "session/saved_proxy.h"
#include "session/testing/proxy_test_support.h"
#include "common/hive.h"
#include "tests/support/child_process.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProxyValues;

using Values = std::vector<std::pair<std::string, std::string>>;

// Comparisons with ProxyValues use the whole vector, so an extra, missing or reordered entry fails
// a test just as a wrong value does.
const Values kCorporate = {
    {"ProxyEnable", "0x1"}, {"ProxyServer", "proxy.corp.example:3128"}, {"ProxyOverride", "*.corp.example;<local>"}};

// Gives an empty string when the hive holds no such value, which ProxiedPort then reports as port
// 0.
std::string ProxyServerValue() {
    for (const auto& [name, value] : ProxyValues())
        if (name == "ProxyServer") return value;
    return {};
}

// The SOCKS port the system proxy names ("socks=localhost:<port>"), 0 when it names none.
uint16_t ProxiedPort() {
    const std::string server = ProxyServerValue();
    const std::string prefix = "socks=localhost:";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // "proxy.corp.example:3128" gives 0, while "socks=localhost:10808" goes on to the number.
    if (server.rfind(prefix, 0) != 0) return 0;
    // Drops the 16 characters of the prefix and parses the rest, so "socks=localhost:10808" gives
    // 10808. With no digits after the colon std::stoi throws, which fails the test.
    return static_cast<uint16_t>(std::stoi(server.substr(prefix.size())));
}

using test_support::Eventually;

// The order of the members matters: server takes its folder from machine and its port from web, so
// both must be constructed first, and they are destroyed after it. GoogleTest builds a new fixture
// object for each test, so these three are not shared between tests.
class ProxyServiceTest : public ::testing::Test {
protected:
    testing::StandinMachine machine;
    testing::WebServer web{64 * 1024};
    testing::V2rayServer server{machine.dir(), web.port()};
};

TEST_F(ProxyServiceTest, CoreKilledFromOutsideEndsForwardingButOnlyStopRestoresTheProxy) {
    ASSERT_TRUE(server.ready());
    testing::WriteCorporateProxy();
    ProxyService service;
    // The log is reached through a single instance, so it is emptied before the session starts;
    // the line searched for after the kill then cannot come from something logged earlier.
    DiagnosticsLog::Instance().Reset();
    ASSERT_TRUE(service.Start(testing::ClientConfig(testing::FreePort(), server)));
    EXPECT_TRUE(service.IsRunning());
    EXPECT_TRUE(machine.PrivateFiles().empty()) << "the core has read its file";
    // The port is taken from the system proxy and not from the configuration, so the request below
    // goes where the user's programs would be sent.
    const uint16_t port = ProxiedPort();
    ASSERT_NE(port, 0) << ProxyServerValue();
    // The expected count is the size given to the fixture's web server, 65536 bytes. It proves
    // that the session really forwarded before the core is killed, so the later checks do not pass
    // on a session that never worked.
    EXPECT_EQ(testing::PostThroughSocks(port, "", "", "kill.talvora.invalid", 1000), 64u * 1024);

    // Read while the core is alive, because CoreProcessId gives 0 once there is none.
    const uint32_t pid = service.CoreProcessId();
    ASSERT_TRUE(testing::ProcessAlive(pid));
    // SIGKILL cannot be caught, so the core gets no chance to shut down in order and the service
    // has to find out for itself.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    // Noticed without a Stop; how soon depends on the machine's load, so it is recorded, not bounded.
    ASSERT_TRUE(Eventually([&] { return !service.IsRunning(); }));
    const auto noticed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    RecordProperty("noticed_after_ms", static_cast<int>(noticed.count()));

    // Polled separately, because IsRunning turning false does not by itself prove that the log
    // line has been written yet.
    ASSERT_TRUE(Eventually([] {
        return DiagnosticsLog::Instance().Snapshot().find("[runtime] Proxy forwarding stopped") != std::string::npos;
    }));
    EXPECT_EQ(ProxiedPort(), port) << "the system proxy still names the dead core until Stop";

    service.Stop();
    EXPECT_EQ(ProxyValues(), kCorporate);
    // Starting from -1 shows that GetTrafficStats writes both values: a call that left them
    // untouched would fail, and so would totals kept from the 64 KiB sent earlier.
    int64_t up = -1, down = -1;
    service.GetTrafficStats(up, down);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(down, 0);
}

TEST_F(ProxyServiceTest, SecondStartStopsAndRestoresBeforeItWritesItsFile) {
    ASSERT_TRUE(server.ready());
    testing::WriteCorporateProxy();
    // The core records, as it starts, the private files present and the proxy the user has.
    const fs::path record = machine.dir() / "launches";
    // The shell script acts on "run" only, so other calls such as a version query add no line. An
    // unmatched pattern stays as literal text in the shell, and the -e test keeps that from
    // counting as one file. The final exec replaces the shell with the core under the same process
    // id, so the id the service holds is the core's own.
    const std::string script =
        "if [ \"$1\" = run ]; then n=0; for f in \"$TMPDIR\"/nimbrel-*; do [ -e \"$f\" ] && n=$((n+1)); done\n"
        "echo \"files=$n $(" TALVORA_DIST_DIR "/standins/reg query '" +
        testing::kInternetSettings + "' /v ProxyServer | /bin/grep -o 'REG_SZ.*' | /usr/bin/tr -d '\\r')\" >> '" +
        record.string() + "'; fi\nexec " TALVORA_DIST_DIR "/xray/xray \"$@\"";
    // Declared before the service and so destroyed after it, which keeps the script in place for
    // as long as the service may use it.
    testing::FakeCore core(machine.dir(), script);

    ProxyService service;
    const std::string config = testing::ClientConfig(testing::FreePort(), server);
    ASSERT_TRUE(service.Start(config));
    const uint32_t first = service.CoreProcessId();
    ASSERT_TRUE(service.Start(config));
    // The id was saved before the second Start, so this shows that the first core was ended and
    // not left running beside the new one.
    EXPECT_FALSE(testing::ProcessAlive(first));
    EXPECT_TRUE(service.IsRunning());
    EXPECT_TRUE(machine.PrivateFiles().empty());

    std::ifstream in(record);
    std::vector<std::string> launches;
    for (std::string line; std::getline(in, line);) launches.push_back(line);
    // Two lines mean one launch per Start. If the first private file were still there, the second
    // line would say files=2; if the proxy had not been restored before the launch, it would show
    // a socks=localhost value in place of the corporate server.
    EXPECT_EQ(launches, (std::vector<std::string>{"files=1 REG_SZ    proxy.corp.example:3128",
                                                  "files=1 REG_SZ    proxy.corp.example:3128"}));
    service.Stop();
    EXPECT_EQ(ProxyServerValue(), "proxy.corp.example:3128");
}

TEST_F(ProxyServiceTest, SetSystemProxyTwiceKeepsTheFirstSavedValuesAndIdleStopTouchesNothing) {
    testing::WriteCorporateProxy();
    ProxyService service;
    service.Stop();
    EXPECT_EQ(ProxyValues(), kCorporate) << "an idle Stop leaves the user's settings alone";

    ASSERT_TRUE(service.SetSystemProxy("localhost", 1111));
    // The second call finds the session's own proxy in place. Saving the current values again
    // would make Stop put back socks=localhost:1111 and lose the corporate settings.
    ASSERT_TRUE(service.SetSystemProxy("localhost", 2222));
    EXPECT_EQ(ProxyServerValue(), "socks=localhost:2222");
    service.Stop();
    EXPECT_EQ(ProxyValues(), kCorporate);
    ASSERT_TRUE(service.ClearSystemProxy()) << "nothing saved any more";
}

// The process hosting a proxy-only session is killed, so its Stop never runs. The next load of
// the plugin puts the user's corporate proxy back exactly; a proxy that someone else set after
// the kill is left alone. Either way the record is gone afterwards.
TEST_F(ProxyServiceTest, AKilledSessionsProxyIsPutBackAtTheNextLoadUnlessChangedMeanwhile) {
    ASSERT_TRUE(server.ready());
    // Both passes use the same machine and hive, so each one writes the starting values again and
    // removes the log of the pass before.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed meanwhile" : "left as the kill left it");
        // All four values: flags (proxy, configuration script, detection), server, bypass, script.
        testing::WriteCorporateProxy();
        ASSERT_TRUE(standin::hive::set(testing::kInternetSettings, "AutoConfigURL",
                                       standin::hive::Value::sz("http://wpad.corp.example/proxy.pac")));
        ASSERT_TRUE(standin::hive::set(testing::kInternetSettings, "AutoDetect", standin::hive::Value::dword(1)));
        // Taken from the hive because kCorporate lacks the script and detection values added just
        // above.
        const Values corporate = ProxyValues();

        const fs::path config = machine.dir() / "host-config.json";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the host process is spawned.
        std::ofstream(config) << testing::ClientConfig(testing::FreePort(), server);
        const fs::path log = machine.dir() / "host.log";
        // A log left by the first pass would already contain "started" and could end the wait
        // below before the new host has done anything.
        fs::remove(log);
        // The session runs in a process of its own, so that it can be killed without a destructor
        // running and without taking the test down with it.
        test_support::Child host(
            test_support::spawnLogged({SESSION_HOST, config.string(), machine.dir().string(), "proxy"}, log));
        ASSERT_GT(host.pid, 0);
        // Waits for the word alone and checks the result on the next line, so a failed start is
        // reported with its log at once and not after 30 seconds.
        ASSERT_TRUE(Eventually([&] { return test_support::slurp(log).find("started") != std::string::npos; }, 30s));
        ASSERT_NE(test_support::slurp(log).find("started 1"), std::string::npos) << test_support::slurp(log);
        const uint16_t port = ProxiedPort();
        ASSERT_NE(port, 0) << ProxyServerValue();
        // The saved record must exist while the session still runs, since after a kill it is what
        // the next load has to work from.
        ASSERT_TRUE(saved_proxy::Read());
        host.stop();  // SIGKILL: no Stop, no restore
        EXPECT_EQ(ProxiedPort(), port) << "the kill leaves the proxy on the dead core";

        Values expected = corporate;
        if (changed) {
            ASSERT_TRUE(standin::hive::set(testing::kInternetSettings, "ProxyServer",
                                           standin::hive::Value::sz("other.example:8080")));
            // Only the server was changed; the other values are still as the killed session left
            // them. The expectation is therefore read back from the hive, as neither the corporate
            // values nor a fixed list would match.
            expected = ProxyValues();
        }
        DiagnosticsLog::Instance().Reset();
        // Construction alone has to do the repair: no Start is called, and the values are checked
        // on the next line.
        ProxyService next;  // what the plugin's next load creates
        EXPECT_EQ(ProxyValues(), expected);
        EXPECT_FALSE(saved_proxy::Read());
        EXPECT_TRUE(DiagnosticsLog::Instance().Snapshot().find(
                        changed ? "[runtime] Proxy settings were changed after an earlier proxy-only session; left as "
                                  "they are\n"
                                : "[runtime] Proxy settings of an earlier proxy-only session put back\n") !=
                    std::string::npos)
            << DiagnosticsLog::Instance().Snapshot();
        next.Stop();
        EXPECT_EQ(ProxyValues(), expected) << "an idle stop touches nothing";
    }
}

TEST(SavedProxyRecord, RoundTripsAndRefusesWhatIsNoRecord) {
    saved_proxy::Record record;
    record.previous.flags = wininet::kProxyTypeProxy | wininet::kProxyTypeAutoProxyUrl;
    record.previous.proxy_server = L"proxy.corp.example:3128";
    record.previous.proxy_bypass = L"*.corp.example;<local>";
    // The escaped letter lies outside ASCII, so the round trip also covers the conversion between
    // wide text and the encoded form.
    record.previous.auto_config_url = L"http://wpad.corp.example/\u00e9.pac";
    record.ours = L"socks=localhost:10808";
    EXPECT_EQ(saved_proxy::Decode(saved_proxy::Encode(record)), record);
    // Covers text that is not the expected object, flags just outside 32 unsigned bits (-1 and
    // 4294967296, which is 2 to the power of 32), a number where text belongs, an empty "ours" and
    // a missing field. In the raw string the \xff stays four plain characters, and JSON has no
    // such escape.
    for (const std::string bad : {
             "", "[]", "{}", "not json", R"({"flags":-1,"server":"","bypass":"","auto_config_url":"","ours":"x"})",
             R"({"flags":4294967296,"server":"","bypass":"","auto_config_url":"","ours":"x"})",
             R"({"flags":1,"server":5,"bypass":"","auto_config_url":"","ours":"x"})",
             R"({"flags":1,"server":"","bypass":"","auto_config_url":"","ours":""})",
             R"({"flags":1,"server":"\xff","bypass":"","auto_config_url":"","ours":"x"})",
             R"({"flags":1,"server":"","bypass":"","ours":"x"})"}) {
        EXPECT_FALSE(saved_proxy::Decode(bad)) << bad;
    }
    EXPECT_FALSE(saved_proxy::Decode(std::string(saved_proxy::kLimit + 1, ' ')));

    struct Case {
        std::uint32_t flags;
        std::wstring current, ours;
        bool mine;
    };
    const std::wstring ours = L"socks=localhost:10808";
    for (const Case& c : std::vector<Case>{
             {wininet::kProxyTypeProxy, ours, ours, true},
             {wininet::kProxyTypeProxy | wininet::kProxyTypeDirect, L"socks=127.0.0.1:1", L"socks=127.0.0.1:1", true},
             {wininet::kProxyTypeDirect, ours, ours, false},
             {wininet::kProxyTypeProxy, L"socks=localhost:10809", ours, false},
             {wininet::kProxyTypeProxy, L"proxy.corp.example:3128", L"proxy.corp.example:3128", false},
             {wininet::kProxyTypeProxy, L"socks=localhost:0", L"socks=localhost:0", false},
             {wininet::kProxyTypeProxy, L"socks=localhost:65536", L"socks=localhost:65536", false},
             {wininet::kProxyTypeProxy, L"socks=localhost:", L"socks=localhost:", false},
             {wininet::kProxyTypeProxy, L"socks=10.0.0.1:1080", L"socks=10.0.0.1:1080", false}}) {
        wininet::ConnectionOptions current;
        current.flags = c.flags;
        current.proxy_server = c.current;
        EXPECT_EQ(saved_proxy::IsOurs(current, c.ours), c.mine) << native::Narrow(c.current);
    }
}

// A proxy set by someone else while the session runs is not overwritten by its Stop; the record
// is gone all the same. Without a change, the Stop puts the user's values back and removes it.
TEST_F(ProxyServiceTest, StopLeavesAProxySetBySomeoneElseDuringTheSession) {
    ASSERT_TRUE(server.ready());
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "changed during the session" : "unchanged");
        // Written before the service is built and again in each pass, so the second pass does not
        // begin with what the first one left in the hive.
        testing::WriteCorporateProxy();
        ProxyService service;
        ASSERT_TRUE(service.Start(testing::ClientConfig(testing::FreePort(), server)));
        const auto record = saved_proxy::Read();
        ASSERT_TRUE(record);
        struct stat status {};
        ASSERT_EQ(::stat((machine.dir() / "root" / "LocalAppData" / "Nimbrel" / "saved-proxy.json").c_str(), &status), 0);
        // The mask drops the file type bits and keeps the permissions; 0600 is read and write for
        // the owner and nothing for group or others.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << "the record is the user's alone";
        EXPECT_EQ(record->ours, L"socks=localhost:" + std::to_wstring(ProxiedPort()));
        EXPECT_EQ(record->previous.proxy_server, L"proxy.corp.example:3128");
        Values expected = kCorporate;
        if (changed) {
            ASSERT_TRUE(standin::hive::set(testing::kInternetSettings, "ProxyServer",
                                           standin::hive::Value::sz("other.example:8080")));
            // The session's other values are still in place at this point, so reading them back
            // makes the test demand that Stop touches none of them, not just the server.
            expected = ProxyValues();
        }
        service.Stop();
        EXPECT_EQ(ProxyValues(), expected);
        EXPECT_FALSE(saved_proxy::Read());
    }
}

// A core that misbehaves during readiness: Start fails, the core is gone, no private file is
// left, the user's proxy is untouched.
TEST(ProxyServiceReadiness, CoreThatNeverAnswersOrExitsFailsTheStartCleanly) {
    struct Case {
        const char* what;
        const char* script;
    };
    // Each script runs after a line that records the shell's process id. The sleeping case uses
    // exec, so the sleep keeps that recorded id and the check for a surviving process looks at the
    // right one.
    const Case cases[] = {
        {"never opens its SOCKS port", "exec /bin/sleep 60"},
        {"exits during readiness", "/bin/sleep 0.3; exit 3"},
        {"exits at once", "exit 1"},
    };
    for (const auto& c : cases) {
        // A new machine per case, declared first so that it outlives the fake core and the service
        // that depend on it.
        testing::StandinMachine machine;
        testing::WriteCorporateProxy();
        const fs::path pid_file = machine.dir() / "core.pid";
        testing::FakeCore core(machine.dir(), "echo $$ > '" + pid_file.string() + "'\n" + c.script);
        ProxyService service;
        // The fake core never reads this text. It needs a SOCKS inbound because Start refuses a
        // configuration without one, and the core would then not be launched at all.
        const std::string config =
            R"({"inbounds":[{"tag":"socks","port":)" + std::to_string(testing::FreePort()) +
            R"(,"protocol":"socks","settings":{"auth":"password","accounts":[{"user":"u","pass":"p"}]}}],"outbounds":[{"protocol":"freedom"}]})";
        EXPECT_FALSE(service.Start(config)) << c.what;
        EXPECT_FALSE(service.IsRunning()) << c.what;
        EXPECT_TRUE(machine.PrivateFiles().empty()) << c.what;
        EXPECT_EQ(ProxyValues(), kCorporate) << c.what;
        std::ifstream in(pid_file);
        uint32_t pid = 0;
        in >> pid;
        // A missing or empty file leaves 0 here, so this proves that the core was launched and
        // that Start did not fail earlier for another reason.
        EXPECT_NE(pid, 0u) << c.what;
        EXPECT_FALSE(testing::ProcessAlive(pid)) << c.what;
        EXPECT_EQ(service.CoreProcessId(), 0u) << c.what;
    }
}

// A core that opens its port only after the hand-off limit: the caller is told the start failed,
// and nothing of it comes up afterwards (the proxy stays the user's, the core is gone).
TEST(ProxyServiceReadiness, AStartReportedAsFailedChangesNothingAfterwards) {
    testing::StandinMachine machine;
    testing::WebServer web{1024};
    testing::V2rayServer server{machine.dir(), web.port()};
    ASSERT_TRUE(server.ready());
    testing::WriteCorporateProxy();
    const fs::path pid_file = machine.dir() / "core.pid";
    const fs::path opened = machine.dir() / "opened";
    // The marker file is created after the 1.5 second sleep and before the real core takes over,
    // so its presence would show that the script outlived the failed start.
    testing::FakeCore core(machine.dir(), "echo $$ > '" + pid_file.string() + "'\n/bin/sleep 1.5\ntouch '" +
                                              opened.string() + "'\nexec " TALVORA_DIST_DIR "/xray/xray \"$@\"");
    // With 300 ms to hand over and a core that sleeps for 1500 ms, the wait runs out well before
    // the core could open its port.
    ProxyService service(300ms);
    const uint16_t socks = testing::FreePort();
    EXPECT_FALSE(service.Start(testing::ClientConfig(socks, server)));
    EXPECT_TRUE(DiagnosticsLog::Instance().Snapshot().find("Proxy start did not finish in time") != std::string::npos);
    // Past the moment the late core would have answered and the worker would have set the proxy.
    std::this_thread::sleep_for(2500ms);
    // By now at least 2.5 seconds have passed since Start returned, longer than the script's whole
    // sleep of 1.5, so a missing marker means that the script was stopped while it slept.
    EXPECT_FALSE(fs::exists(opened)) << "the late core was left to start";
    EXPECT_FALSE(testing::Accepts(socks));
    EXPECT_EQ(ProxyValues(), kCorporate);
    EXPECT_FALSE(service.IsRunning());
    EXPECT_EQ(service.CoreProcessId(), 0u);
    EXPECT_TRUE(machine.PrivateFiles().empty());
    std::ifstream in(pid_file);
    uint32_t pid = 0;
    in >> pid;
    EXPECT_NE(pid, 0u);
    EXPECT_FALSE(testing::ProcessAlive(pid));
}

TEST(ProxyServiceReadiness, ConfigurationsThatCannotRunStartNothing) {
    testing::StandinMachine machine;
    ProxyService service;
    EXPECT_FALSE(service.Start("not json"));
    EXPECT_FALSE(service.Start(R"({"inbounds":[{"port":1080,"protocol":"http"}]})")) << "no SOCKS inbound";
    {
        // The fake core is set up and its executable then removed, so the search for a core comes
        // up empty. The configuration has a SOCKS inbound this time, so the refusal is not the one
        // tested above.
        testing::FakeCore core(machine.dir(), "exit 0");
        fs::remove(core.dir() / "xray");
        EXPECT_FALSE(service.Start(R"({"inbounds":[{"port":1080,"protocol":"socks"}]})")) << "no core";
    }
    EXPECT_TRUE(machine.PrivateFiles().empty());
    // No corporate proxy was written in this test, so any value found here would have been set by
    // one of the refused starts.
    EXPECT_TRUE(ProxyValues().empty());
}

}  // namespace
}  // namespace nimbrel
