// The proxy-only engine with real processes: the stand-in core (or a fake one where the core must
// misbehave), a loopback V2Ray server, and the per-user proxy in a private stand-in hive.
#include "session/proxy_service.h"

#include "frame/diagnostics_log.h"
#include "session/proxy_test_support.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>

namespace nimbrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ProxyValues;

using Values = std::vector<std::pair<std::string, std::string>>;

const Values kCorporate = {
    {"ProxyEnable", "0x1"}, {"ProxyServer", "proxy.corp.example:3128"}, {"ProxyOverride", "*.corp.example;<local>"}};

std::string ProxyServerValue() {
    for (const auto& [name, value] : ProxyValues())
        if (name == "ProxyServer") return value;
    return {};
}

// The SOCKS port the system proxy names ("socks=localhost:<port>"), 0 when it names none.
uint16_t ProxiedPort() {
    const std::string server = ProxyServerValue();
    const std::string prefix = "socks=localhost:";
    if (server.rfind(prefix, 0) != 0) return 0;
    return static_cast<uint16_t>(std::stoi(server.substr(prefix.size())));
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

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
    DiagnosticsLog::Instance().Reset();
    ASSERT_TRUE(service.Start(testing::ClientConfig(testing::FreePort(), server)));
    EXPECT_TRUE(service.IsRunning());
    EXPECT_TRUE(machine.PrivateFiles().empty()) << "the core has read its file";
    const uint16_t port = ProxiedPort();
    ASSERT_NE(port, 0) << ProxyServerValue();
    EXPECT_EQ(testing::PostThroughSocks(port, "", "", "kill.talvora.invalid", 1000), 64u * 1024);

    const uint32_t pid = service.CoreProcessId();
    ASSERT_TRUE(testing::ProcessAlive(pid));
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return !service.IsRunning(); }));
    const auto noticed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    RecordProperty("noticed_after_ms", static_cast<int>(noticed.count()));
    EXPECT_LT(noticed, 1000ms) << "within about one monitor pass";

    ASSERT_TRUE(Eventually([] {
        return DiagnosticsLog::Instance().Snapshot().find("[runtime] Proxy forwarding stopped") != std::string::npos;
    }));
    EXPECT_EQ(ProxiedPort(), port) << "the system proxy still names the dead core until Stop";

    service.Stop();
    EXPECT_EQ(ProxyValues(), kCorporate);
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
    const std::string script =
        "if [ \"$1\" = run ]; then n=0; for f in \"$TMPDIR\"/nimbrel-*; do [ -e \"$f\" ] && n=$((n+1)); done\n"
        "echo \"files=$n $(" TALVORA_DIST_DIR "/standins/reg query '" +
        testing::kInternetSettings + "' /v ProxyServer | /bin/grep -o 'REG_SZ.*' | /usr/bin/tr -d '\\r')\" >> '" +
        record.string() + "'; fi\nexec " TALVORA_DIST_DIR "/xray/xray \"$@\"";
    testing::FakeCore core(machine.dir(), script);

    ProxyService service;
    const std::string config = testing::ClientConfig(testing::FreePort(), server);
    ASSERT_TRUE(service.Start(config));
    const uint32_t first = service.CoreProcessId();
    ASSERT_TRUE(service.Start(config));
    EXPECT_FALSE(testing::ProcessAlive(first));
    EXPECT_TRUE(service.IsRunning());
    EXPECT_TRUE(machine.PrivateFiles().empty());

    std::ifstream in(record);
    std::vector<std::string> launches;
    for (std::string line; std::getline(in, line);) launches.push_back(line);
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
    ASSERT_TRUE(service.SetSystemProxy("localhost", 2222));
    EXPECT_EQ(ProxyServerValue(), "socks=localhost:2222");
    service.Stop();
    EXPECT_EQ(ProxyValues(), kCorporate);
    ASSERT_TRUE(service.ClearSystemProxy()) << "nothing saved any more";
}

// A core that misbehaves during readiness: Start fails, the core is gone, no private file is
// left, the user's proxy is untouched.
TEST(ProxyServiceReadiness, CoreThatNeverAnswersOrExitsFailsTheStartCleanly) {
    struct Case {
        const char* what;
        const char* script;
    };
    const Case cases[] = {
        {"never opens its SOCKS port", "exec /bin/sleep 60"},
        {"exits during readiness", "/bin/sleep 0.3; exit 3"},
        {"exits at once", "exit 1"},
    };
    for (const auto& c : cases) {
        testing::StandinMachine machine;
        testing::WriteCorporateProxy();
        const fs::path pid_file = machine.dir() / "core.pid";
        testing::FakeCore core(machine.dir(), "echo $$ > '" + pid_file.string() + "'\n" + c.script);
        ProxyService service;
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
    testing::FakeCore core(machine.dir(), "echo $$ > '" + pid_file.string() + "'\n/bin/sleep 1.5\ntouch '" +
                                              opened.string() + "'\nexec " TALVORA_DIST_DIR "/xray/xray \"$@\"");
    ProxyService service(300ms);
    const uint16_t socks = testing::FreePort();
    EXPECT_FALSE(service.Start(testing::ClientConfig(socks, server)));
    EXPECT_TRUE(DiagnosticsLog::Instance().Snapshot().find("Proxy start did not finish in time") != std::string::npos);
    // Past the moment the late core would have answered and the worker would have set the proxy.
    std::this_thread::sleep_for(2500ms);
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
        testing::FakeCore core(machine.dir(), "exit 0");
        fs::remove(core.dir() / "xray");
        EXPECT_FALSE(service.Start(R"({"inbounds":[{"port":1080,"protocol":"socks"}]})")) << "no core";
    }
    EXPECT_TRUE(machine.PrivateFiles().empty());
    EXPECT_TRUE(ProxyValues().empty());
}

}  // namespace
}  // namespace nimbrel
