/*
 * Drives V2rayManager through fake engines and checks three things: the answers it gives, the
 * exact order of engine calls, and the text of the diagnostics log. Both fakes write into one
 * shared call list, so an expectation can compare order across engines, not just within one. Tests
 * steer the fakes through their public flags, then clear the list before the step under test. The
 * log is process-wide and outlives each fixture; the exact snapshot comparisons work because a
 * start clears it first.
 */
#include "session/v2ray_manager.h"

#include "frame/diagnostics_log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace nimbrel {
namespace {

// A small configuration the manager accepts as a JSON object. The fakes never parse it; they only
// echo it into the call list, which shows that the text reaches the engine unchanged.
const std::string kConfig = R"({"outbounds":[{"protocol":"freedom"}]})";

struct Calls {
    std::vector<std::string> list;
    void Add(std::string s) { list.push_back(std::move(s)); }
};

// State queries are not recorded, so a test may ask IsRunning or read the traffic counters without
// disturbing the expected call list. GetCoreVersion is recorded. The traffic figures 11 and 22
// differ from the VPN fake's 33 and 44, so the numbers alone tell which engine answered.
struct FakeProxy : ProxyEngine {
    Calls* calls;
    bool start_result = true;
    bool running = false;
    bool throw_on_start = false;
    explicit FakeProxy(Calls* c) : calls(c) {}
    bool Start(const std::string& config) override {
        calls->Add("proxy.Start " + config);
        // Thrown after the call is recorded but before running changes, so the fake stays stopped.
        if (throw_on_start) throw std::runtime_error("boom");
        running = start_result;
        return start_result;
    }
    void Stop() override {
        calls->Add("proxy.Stop");
        running = false;
    }
    bool IsRunning() override { return running; }
    void GetTrafficStats(int64_t& up, int64_t& down) override {
        up = 11;
        down = 22;
    }
    std::string GetCoreVersion() override {
        calls->Add("proxy.GetCoreVersion");
        return "Xray 1.8.4";
    }
};

struct FakeVpn : VpnEngine {
    Calls* calls;
    bool start_result = true;
    bool running = false;
    bool protecting = false;
    explicit FakeVpn(Calls* c) : calls(c) {}
    bool Start(const std::string& config) override {
        calls->Add("vpn.Start " + config);
        running = start_result;
        // Set even when start_result is false: a failed start can still leave protection behind,
        // and it lasts until a Stop that releases it.
        protecting = true;
        return start_result;
    }
    void Stop() override {
        calls->Add("vpn.Stop");
        running = false;
        if (stop_releases) protecting = false;
    }
    void Shutdown() override {
        calls->Add("vpn.Shutdown");
        running = false;
    }
    bool IsRunning() override { return running; }
    bool IsProtecting() override { return protecting; }
    void GetTrafficStats(int64_t& up, int64_t& down) override {
        up = 33;
        down = 44;
    }
    // What the filtering engine would say about an earlier run; learnt on the first ask.
    bool earlier_filters = false;
    // When false, Stop ends the run but IsProtecting stays true, which stands for filters that
    // cannot be removed.
    bool stop_releases = true;
    int asked = 0;
    // Moves the earlier run's filters into protecting once and then forgets them. Without the
    // reset, a later ask would raise protection again after Stop had released it.
    void LearnProtection() override {
        ++asked;
        if (earlier_filters) protecting = true;
        earlier_filters = false;
    }
};

class ManagerTest : public ::testing::Test {
protected:
    // Declared before the manager so that it is destroyed after it: the manager's destructor still
    // calls the engines, and they write to this list.
    Calls calls;
    // The manager owns both engines; these raw pointers are only for steering the fakes and stay
    // valid as long as the manager lives. They must be declared before it, since its initializer
    // reads them.
    FakeProxy* proxy = new FakeProxy(&calls);
    FakeVpn* vpn = new FakeVpn(&calls);
    V2rayManager manager{std::unique_ptr<ProxyEngine>(proxy), std::unique_ptr<VpnEngine>(vpn)};

    std::string Snapshot() { return manager.GetProviderDebugSnapshot(); }
    static std::string Header() { return std::string(DiagnosticsLog::kSnapshotHeader) + "\n"; }
};

TEST_F(ManagerTest, ConfigurationThatIsNoObjectIsRefusedBeforeAnyEngine) {
    DiagnosticsLog::Instance().Append("runtime", "from an earlier session");
    // An array, a number, a truncated object, a duplicate key and an empty text: being parseable
    // is not enough, and a repeated key is refused as well.
    for (const std::string bad : {"[]", "5", "{", "{\"a\":1,\"a\":2}", ""}) {
        for (bool proxy_only : {true, false}) {
            calls.list.clear();
            EXPECT_FALSE(manager.Start(bad, proxy_only)) << bad;
            EXPECT_TRUE(calls.list.empty()) << bad;
            // An exact match in each of the ten rounds (five texts, two modes) shows that even a
            // refused start drops the lines of the round before, and the first round drops the
            // line appended above.
            EXPECT_EQ(Snapshot(), Header() +
                                      (proxy_only ? "[runtime] Starting Windows proxy-only session\n"
                                                  : "[runtime] Starting Windows VPN session\n") +
                                      "[runtime] Invalid Xray configuration JSON\n")
                << bad;
        }
    }
    EXPECT_FALSE(manager.ValidateConfig("[]"));
    EXPECT_TRUE(manager.ValidateConfig(kConfig));
}

// One manager walks through proxy-only, VPN, VPN again, proxy-only and stop. Each step relies on
// the mode the previous one left, so the steps cannot be reordered.
TEST_F(ManagerTest, ModeRoutesStartsAndQueries) {
    ASSERT_TRUE(manager.Start(kConfig, true));
    EXPECT_EQ(calls.list, std::vector<std::string>{"proxy.Start " + kConfig});
    EXPECT_TRUE(manager.IsRunning());
    // Values no fake returns, so the check below proves that both were written.
    int64_t up = -1, down = -1;
    manager.GetTrafficStats(up, down);
    EXPECT_EQ(up, 11);
    EXPECT_EQ(down, 22);

    // Proxy-only to VPN: the proxy engine is stopped first.
    calls.list.clear();
    ASSERT_TRUE(manager.Start(kConfig, false));
    EXPECT_EQ(calls.list, (std::vector<std::string>{"proxy.Stop", "vpn.Start " + kConfig}));
    manager.GetTrafficStats(up, down);
    EXPECT_EQ(up, 33);
    EXPECT_TRUE(manager.IsProtecting());

    // VPN to VPN: the manager leaves the hand-over to the VPN engine.
    calls.list.clear();
    ASSERT_TRUE(manager.Start(kConfig, false));
    EXPECT_EQ(calls.list, std::vector<std::string>{"vpn.Start " + kConfig});

    // The version always comes from the proxy engine.
    EXPECT_EQ(manager.GetCoreVersion(), "Xray 1.8.4");

    // VPN to proxy-only: the VPN engine is stopped before the log is cleared.
    calls.list.clear();
    DiagnosticsLog::Instance().Append("vpn", "vpn session line");
    vpn->protecting = true;
    ASSERT_TRUE(manager.Start(kConfig, true));
    EXPECT_EQ(calls.list, (std::vector<std::string>{"vpn.Stop", "proxy.Start " + kConfig}));
    EXPECT_EQ(Snapshot(), Header() + "[runtime] Starting Windows proxy-only session\n");

    // Protection left behind by a VPN session does not count in proxy-only mode.
    vpn->protecting = true;
    EXPECT_FALSE(manager.IsProtecting());

    calls.list.clear();
    manager.Stop();
    // Only the engine of the current mode is stopped: no vpn.Stop appears, although the VPN fake
    // still says it is protecting.
    EXPECT_EQ(calls.list, std::vector<std::string>{"proxy.Stop"});
    EXPECT_FALSE(manager.IsRunning());
}

// A new process after one that died with its filters in force: the manager learns of them when
// asked, a proxy-only start removes them before the proxy engine starts (or is refused when they
// stay), and the state is reported as protecting meanwhile.
TEST_F(ManagerTest, FiltersOfAnEarlierRunAreLearntAndGoBeforeAProxyOnlyStart) {
    vpn->earlier_filters = true;
    EXPECT_FALSE(manager.IsProtecting()) << "nothing asked yet";
    // The VPN engine was never started here, so this answer can only come from LearnProtection.
    EXPECT_TRUE(manager.InspectProtection());
    EXPECT_TRUE(manager.IsProtecting());

    vpn->stop_releases = false;
    EXPECT_FALSE(manager.Start(kConfig, true));
    // Protection is read again after vpn.Stop; as it is still there, the proxy engine is never
    // reached.
    EXPECT_EQ(calls.list, std::vector<std::string>{"vpn.Stop"});
    EXPECT_EQ(Snapshot(), Header() +
                              "[runtime] Starting Windows proxy-only session\n"
                              "[runtime] Removing the traffic protection of an earlier VPN session\n"
                              "[runtime] Traffic protection could not be removed; proxy-only session not started\n");
    EXPECT_TRUE(manager.IsProtecting()) << "still reported: the machine is still blocked";

    calls.list.clear();
    vpn->stop_releases = true;
    ASSERT_TRUE(manager.Start(kConfig, true));
    // The refused start did not lose the knowledge of the filters, so the retry begins with
    // vpn.Stop again.
    EXPECT_EQ(calls.list, (std::vector<std::string>{"vpn.Stop", "proxy.Start " + kConfig}));
    EXPECT_FALSE(manager.IsProtecting());
    EXPECT_TRUE(manager.IsRunning());
}

TEST_F(ManagerTest, FailedEngineStartLeavesTheFlagButNotRunning) {
    proxy->start_result = false;
    EXPECT_FALSE(manager.Start(kConfig, true));
    EXPECT_FALSE(manager.IsRunning());
    // The flag is still set: the next proxy-only start stops the engine first.
    calls.list.clear();
    proxy->start_result = true;
    EXPECT_TRUE(manager.Start(kConfig, true));
    // The manager marks the proxy engine as started even when Start returns false, so a
    // half-started engine is still cleaned up. An explicit Stop clears the mark, and the last
    // start below has no leading proxy.Stop.
    EXPECT_EQ(calls.list, (std::vector<std::string>{"proxy.Stop", "proxy.Start " + kConfig}));
    manager.Stop();
    calls.list.clear();
    EXPECT_TRUE(manager.Start(kConfig, true));
    EXPECT_EQ(calls.list, std::vector<std::string>{"proxy.Start " + kConfig});
}

TEST_F(ManagerTest, ExceptionFromAnEngineIsCaught) {
    proxy->throw_on_start = true;
    EXPECT_FALSE(manager.Start(kConfig, true));
    // The log gets a fixed line; the exception's own text, "boom", does not appear in it.
    EXPECT_EQ(Snapshot(), Header() +
                              "[runtime] Starting Windows proxy-only session\n"
                              "[runtime] Native configuration or startup rejected\n");
}

// Unlike Stop, which follows the mode, Shutdown reaches the proxy engine even during a VPN
// session.
TEST_F(ManagerTest, ShutdownStopsBothWhateverTheMode) {
    ASSERT_TRUE(manager.Start(kConfig, false));
    calls.list.clear();
    manager.Shutdown();
    EXPECT_EQ(calls.list, (std::vector<std::string>{"proxy.Stop", "vpn.Shutdown"}));
    EXPECT_FALSE(manager.IsRunning());
}

TEST_F(ManagerTest, DelaysAreNeverMeasured) {
    EXPECT_EQ(manager.GetServerDelay(kConfig, "http://127.0.0.1/"), -1);
    EXPECT_EQ(manager.GetConnectedServerDelay("http://127.0.0.1/"), -1);
    ASSERT_TRUE(manager.Start(kConfig, true));
    // A running session makes no difference: the answer is -1 as it was when idle.
    EXPECT_EQ(manager.GetConnectedServerDelay("http://127.0.0.1/"), -1);
    EXPECT_EQ(manager.GetServerDelayAsync(kConfig, "http://127.0.0.1/").get(), -1);
    EXPECT_EQ(manager.ModifyConfigForWindows(" x "), " x ");
}

TEST(ManagerWithoutEngines, BehavesAsIfNothingCouldRun) {
    V2rayManager manager(nullptr, nullptr);
    // Both rounds use the same manager, so the second also shows that Start and the queries still
    // work after Stop and Shutdown.
    for (bool proxy_only : {true, false}) {
        EXPECT_FALSE(manager.Start(kConfig, proxy_only));
        EXPECT_FALSE(manager.IsRunning());
        EXPECT_FALSE(manager.IsProtecting());
        // Nonzero on entry, to show that missing engines give zeros rather than untouched values.
        int64_t up = 5, down = 5;
        manager.GetTrafficStats(up, down);
        EXPECT_EQ(up, 0);
        EXPECT_EQ(down, 0);
        EXPECT_EQ(manager.GetCoreVersion(), "Unknown");
        EXPECT_EQ(manager.GetServerDelay(kConfig, "u"), -1);
        EXPECT_EQ(manager.GetConnectedServerDelay("u"), -1);
        manager.Stop();
        manager.Shutdown();
    }
    // This build's process-wide manager has no engines yet.
    EXPECT_FALSE(V2rayManager::GetInstance().Start(kConfig, true));
    EXPECT_EQ(V2rayManager::GetInstance().GetCoreVersion(), "Unknown");
}

TEST(ManagerLifetime, DestructionStopsProxyThenShutsDownVpnThenDestroysVpnFirst) {
    Calls calls;
    struct P : FakeProxy {
        using FakeProxy::FakeProxy;
        // Here calls is the pointer inherited from the fake, not the test's local of the same
        // name.
        ~P() override { calls->Add("~proxy"); }
    };
    struct V : FakeVpn {
        using FakeVpn::FakeVpn;
        ~V() override { calls->Add("~vpn"); }
    };
    { V2rayManager manager(std::make_unique<P>(&calls), std::make_unique<V>(&calls)); }
    // Both engines get their last call while both still exist; only then are they destroyed, the
    // VPN engine first.
    EXPECT_EQ(calls.list, (std::vector<std::string>{"proxy.Stop", "vpn.Shutdown", "~vpn", "~proxy"}));
}

}  // namespace
}  // namespace nimbrel
