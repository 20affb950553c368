// Drives the plugin through its channels as the app does: a host with a UI thread delivers
// method calls, answers, status events and the posted hand-off messages. The session engines
// are fakes behind the manager.
#include "frame/nimbrel_plugin.h"

#include "frame/debug_output.h"
#include "frame/diagnostics_log.h"
#include "plugin_host/ui_thread_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using plugin_host::EncodableList;
using plugin_host::EncodableMap;
using plugin_host::EncodableValue;
using plugin_host::Envelope;

// The fakes record this text without parsing it, so tests can compare it byte for byte. It is a
// JSON object because a VPN start with bypass subnets refuses a config such as "[]".
const std::string kConfig = R"({"inbounds":[],"outbounds":[{"tag":"proxy","protocol":"vless","settings":{}}]})";

// A latch a fake engine can wait on.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    // A test sets closed before the call that should block; otherwise Pass returns at once. Once
    // open is set it stays set, so later passes go straight through.
    bool closed = false, open = false, entered = false;
    void Pass() {
        std::unique_lock lock(m);
        // Announced before the wait, and also on a gate that is not closed, so WaitEntered tells
        // the test that a thread has reached this point.
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !closed || open; });
    }
    void WaitEntered() {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    void Open() {
        std::lock_guard lock(m);
        open = true;
        cv.notify_all();
    }
};

// State shared by both fakes and the test thread. The single calls list keeps the order across the
// two engines, which lets a test check that one was stopped before the other started. The flags
// are atomic because the test changes them while plugin threads read them.
struct Engines {
    std::mutex m;
    std::vector<std::string> calls;
    std::atomic<bool> start_result{true};
    std::atomic<bool> protect_on_failure{false};
    std::atomic<bool> running{false};
    std::atomic<bool> protecting{false};
    // Filters that a process which died left in force, found when the engine is asked.
    std::atomic<bool> earlier_filters{false};
    std::atomic<int64_t> up{0}, down{0};
    Gate gate;
    void Add(std::string s) {
        std::lock_guard lock(m);
        calls.push_back(std::move(s));
    }
    // Returns a copy, so the caller can index it while other threads go on adding calls.
    std::vector<std::string> Calls() {
        std::lock_guard lock(m);
        return calls;
    }
};

// Both fakes report the same running flag, so only the call list tells which engine was started.
struct FakeProxy : ProxyEngine {
    Engines* e;
    explicit FakeProxy(Engines* engines) : e(engines) {}
    bool Start(const std::string& config) override {
        // Recorded before the gate, so a start that is held back is already visible in the list.
        e->Add("proxy.Start " + config);
        e->gate.Pass();
        // Read after the gate, so the result is the one set when the start is let go, not when it
        // was called.
        e->running = e->start_result.load();
        return e->running;
    }
    void Stop() override {
        e->Add("proxy.Stop");
        e->running = false;
    }
    bool IsRunning() override { return e->running; }
    void GetTrafficStats(int64_t& up, int64_t& down) override {
        up = e->up;
        down = e->down;
    }
    std::string GetCoreVersion() override { return "Xray 1.8.24"; }
};

struct FakeVpn : VpnEngine {
    Engines* e;
    explicit FakeVpn(Engines* engines) : e(engines) {}
    bool Start(const std::string& config) override {
        e->Add("vpn.Start " + config);
        e->gate.Pass();
        e->running = e->start_result.load();
        // Running and protecting are separate: with start_result false and protect_on_failure
        // true, Start returns false and IsRunning is false, yet IsProtecting is true. That is the
        // state of a failed start whose filters stay in force.
        e->protecting = e->running || e->protect_on_failure;
        return e->running;
    }
    void Stop() override {
        e->Add("vpn.Stop");
        e->running = false;
        e->protecting = false;
    }
    // Unlike Stop, this leaves protecting as it was.
    void Shutdown() override {
        e->Add("vpn.Shutdown");
        e->running = false;
    }
    bool IsRunning() override { return e->running; }
    bool IsProtecting() override { return e->protecting; }
    void GetTrafficStats(int64_t& up, int64_t& down) override {
        up = e->up;
        down = e->down;
    }
    void LearnProtection() override {
        // The exchange lets the leftover filters be found once. After a Stop has cleared
        // protecting, asking again does not bring it back.
        if (e->earlier_filters.exchange(false)) e->protecting = true;
    }
};

// Collects the "[Nimbrel] " lines through the debugger channel.
struct LogCapture {
    std::mutex m;
    std::vector<std::string> lines;
    LogCapture() {
        // The listener can be called from the plugin's worker threads as well as the UI thread, so
        // lines is touched under the lock.
        debug_output::SetListener([this](const std::string& text) {
            std::lock_guard lock(m);
            lines.push_back(text);
        });
    }
    // The listener holds a pointer to this object and has to be removed before the members go.
    ~LogCapture() { debug_output::SetListener(nullptr); }
    // Matches the whole line including prefix and newline, so a longer message that merely begins
    // with the same words is not counted.
    size_t Count(const std::string& line) {
        std::lock_guard lock(m);
        return std::count(lines.begin(), lines.end(), "[Nimbrel] " + line + "\n");
    }
    // Returns the matching lines without their frame. The prefix takes 10 characters and the
    // newline one more: "[Nimbrel] Plugin initialized\n" has 29, and substr(10, 18) leaves "Plugin
    // initialized".
    std::vector<std::string> Matching(const std::string& prefix) {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& l : lines)
            if (l.rfind("[Nimbrel] " + prefix, 0) == 0) out.push_back(l.substr(10, l.size() - 11));
        return out;
    }
};

// Status events as the app receives them, on the UI thread.
struct StatusEvents {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> events;
    void Add(const Envelope& e) {
        // An event that is not a list is kept as an empty entry, and an element that is not a
        // string as "?". Nothing is dropped, so indexes match the order of arrival, and predicates
        // must check the size before they index.
        std::vector<std::string> status;
        if (const auto* list = e.value.GetIf<EncodableList>())
            for (const auto& v : *list) status.push_back(v.GetIf<std::string>() ? *v.GetIf<std::string>() : "?");
        std::lock_guard lock(m);
        events.push_back(status);
        cv.notify_all();
    }
    // Waits for an event that satisfies pred among those after index `from`; returns its index.
    std::optional<size_t> WaitFor(size_t from, const std::function<bool(const std::vector<std::string>&)>& pred) {
        std::unique_lock lock(m);
        std::optional<size_t> found;
        // The predicate is checked before the first wait, so an event that arrived earlier is
        // found at once. After 30 seconds without a match the result is empty, which callers must
        // test before using it as an index.
        cv.wait_for(lock, 30s, [&] {
            for (size_t i = from; i < events.size(); ++i)
                if (pred(events[i])) return (found = i).has_value();
            return false;
        });
        return found;
    }
    std::vector<std::vector<std::string>> Snapshot() {
        std::lock_guard lock(m);
        return events;
    }
};

// The status sent when no session runs. In the six texts the tests read index 1 and 2 as the
// growth of the upload and download totals, 3 and 4 as the totals themselves, and 5 as the state.
const std::vector<std::string> kIdle = {"0", "0", "0", "0", "0", "DISCONNECTED"};

EncodableValue Args(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
    EncodableMap map;
    for (const auto& [k, v] : members) map[EncodableValue(k)] = v;
    return EncodableValue(std::move(map));
}

class PluginTest : public ::testing::Test {
protected:
    // The options reach the host through here because ui is built with the fixture, before SetUp
    // could change anything.
    explicit PluginTest(plugin_host::Host::Options options = {}) : ui(options) {}

    void SetUp() override {
        // The plugin is created on the UI thread, the thread its channel calls and window messages
        // arrive on. RunSync returns when that is done, so the test body can use the pointers.
        ui.RunSync([&] {
            registrar = plugin_host::PluginRegistrarManager::GetInstance().GetRegistrar(ui.registrar());
            auto owned = std::make_unique<NimbrelPlugin>(registrar, manager);
            // The registrar owns the plugin; this raw pointer is only good until the host is shut
            // down.
            plugin = owned.get();
            registrar->AddPlugin(std::move(owned));
        });
    }

    // Sends one call and blocks the test thread until it is answered. A missing answer is recorded
    // as a failure and replaced by an empty envelope, so the test goes on to its other checks.
    Envelope Call(const std::string& method, const EncodableValue& args = EncodableValue()) {
        auto future = ui.InvokeMethod("nimbrel", method, args);
        auto answer = plugin_host::WaitFor(future);
        EXPECT_TRUE(answer) << method << " was not answered";
        return answer.value_or(Envelope{});
    }

    void Listen() {
        // The callback writes to the fixture's status member, which outlives ui by the order of
        // the members below.
        ui.RunSync([&] { ui.host().Listen("nimbrel/status", EncodableValue(), [&](Envelope e) { status.Add(e); }); });
    }

    // Accepted calls such as startVless and stopVless answer with the value false. Success
    // therefore shows in the kind of the envelope, not in its value.
    static void ExpectSuccessFalse(const Envelope& e) {
        EXPECT_EQ(e.kind, Envelope::Kind::kSuccess);
        EXPECT_TRUE(e.value == EncodableValue(false));
    }

    // Declared first so that it hears the messages of the plugin's whole life, from construction
    // to destruction.
    LogCapture log;
    // Must come before manager, whose fakes keep a raw pointer to it.
    Engines engines;
    V2rayManager manager{std::make_unique<FakeProxy>(&engines), std::make_unique<FakeVpn>(&engines)};
    StatusEvents status;
    plugin_host::UiThreadHost ui;  // last: shut down (plugin destroyed) before the rest goes
    plugin_host::PluginRegistrar* registrar = nullptr;
    NimbrelPlugin* plugin = nullptr;
};

TEST_F(PluginTest, ConstructionRegistersChannelsMessageAndDelegate) {
    // The handle is logged as a decimal number, so the expected text is built from the host's own
    // view window.
    EXPECT_EQ(log.Count("Main window handle obtained: " +
                        std::to_string(reinterpret_cast<uintptr_t>(ui.host().view_window()))),
              1u);
    EXPECT_EQ(log.Matching("Window message ID registered: ").size(), 1u);
    EXPECT_EQ(log.Count("Window proc delegate registered successfully"), 1u);
    EXPECT_EQ(log.Count("Plugin initialized"), 1u);
    EXPECT_TRUE(ui.host().HasPluginHandler("nimbrel"));
    EXPECT_TRUE(ui.host().HasPluginHandler("nimbrel/status"));
    EXPECT_EQ(ui.host().window_proc_delegate_count(), 1u);
}

TEST_F(PluginTest, ArgumentChecksAnswerAtOnceAndQueueNothing) {
    struct Case {
        const char* what;
        std::string method;
        EncodableValue args;
        Envelope::Kind kind;
        std::string code, message;
    };
    const auto kError = Envelope::Kind::kError;
    // A key that is absent and a key of the wrong type give different messages: no config yields
    // "Missing remark or config", while a null config yields "Invalid arguments for startVless".
    // The routing cases pass those checks first and then fail on their subnets or config, for
    // example on a prefix of 33 where IPv4 allows at most 32.
    const std::vector<Case> cases = {
        {"arguments that are a list", "startVless",
         EncodableValue(EncodableList{EncodableValue("remark"), EncodableValue(kConfig)}), kError, "INVALID_ARGUMENTS",
         "Invalid arguments for startVless"},
        {"no arguments", "startVless", EncodableValue(), kError, "INVALID_ARGUMENTS",
         "Invalid arguments for startVless"},
        {"config without remark", "startVless", Args({{"config", kConfig}}), kError, "INVALID_ARGUMENTS",
         "Missing remark or config"},
        {"remark without config", "startVless", Args({{"remark", "r"}}), kError, "INVALID_ARGUMENTS",
         "Missing remark or config"},
        {"remark that is not a string", "startVless", Args({{"remark", int32_t{1}}, {"config", kConfig}}), kError,
         "INVALID_ARGUMENTS", "Invalid arguments for startVless"},
        {"config that is null", "startVless", Args({{"remark", "r"}, {"config", EncodableValue()}}), kError,
         "INVALID_ARGUMENTS", "Invalid arguments for startVless"},
        {"bypass with a text and a number", "startVless",
         Args({{"remark", "r"},
               {"config", kConfig},
               {"bypass_subnets", EncodableList{EncodableValue("10.0.0.0/8"), EncodableValue(int32_t{7})}}}),
         kError, "INCOMPATIBLE_ROUTING", "bypassSubnets must be IPv4 CIDRs"},
        {"bypass that is a number", "startVless",
         Args({{"remark", "r"}, {"config", kConfig}, {"bypass_subnets", int32_t{5}}}), kError, "INCOMPATIBLE_ROUTING",
         "bypassSubnets must be IPv4 CIDRs"},
        {"bypass /33", "startVless",
         Args({{"remark", "r"}, {"config", kConfig}, {"bypass_subnets", EncodableList{EncodableValue("10.0.0.0/33")}}}),
         kError, "INCOMPATIBLE_ROUTING", "Invalid VPN routing configuration or IPv4 bypass CIDRs"},
        {"proxy_only as a string means VPN mode", "startVless",
         Args({{"remark", "r"},
               {"config", kConfig},
               {"proxy_only", "true"},
               {"bypass_subnets", EncodableList{EncodableValue("10.0.0.0/33")}}}),
         kError, "INCOMPATIBLE_ROUTING", "Invalid VPN routing configuration or IPv4 bypass CIDRs"},
        {"VPN config that is no object", "startVless",
         Args({{"remark", "r"}, {"config", "[]"}, {"bypass_subnets", EncodableList{EncodableValue("10.0.0.0/8")}}}),
         kError, "INCOMPATIBLE_ROUTING", "Invalid VPN routing configuration or IPv4 bypass CIDRs"},
        {"initializeVless with a list", "initializeVless", EncodableValue(EncodableList{}), kError, "INVALID_ARGUMENTS",
         "Invalid arguments for initializeVless"},
        {"getServerDelay with url only", "getServerDelay", Args({{"url", "http://127.0.0.1/"}}), kError,
         "INVALID_ARGUMENTS", "Invalid arguments for getServerDelay"},
        {"getConnectedServerDelay without url", "getConnectedServerDelay", Args({}), kError, "INVALID_ARGUMENTS",
         "Invalid arguments for getConnectedServerDelay"},
        {"getConnectedServerDelay with a number url", "getConnectedServerDelay", Args({{"url", int32_t{3}}}), kError,
         "INVALID_ARGUMENTS", "Invalid arguments for getConnectedServerDelay"},
        {"lower-case method name", "getconnectedserverdelay", Args({{"url", "u"}}), Envelope::Kind::kNotImplemented, "",
         ""},
        {"method name with a trailing space", "stopVless ", EncodableValue(), Envelope::Kind::kNotImplemented, "", ""},
    };
    // All cases run against one plugin, so a refused call must leave nothing behind that changes
    // the next answer. The case text is added to each expectation to tell which row failed.
    for (const auto& c : cases) {
        Envelope answer = Call(c.method, c.args);
        EXPECT_EQ(answer.kind, c.kind) << c.what;
        EXPECT_EQ(answer.error_code, c.code) << c.what;
        EXPECT_EQ(answer.error_message, c.message) << c.what;
        EXPECT_TRUE(answer.error_details.IsNull()) << c.what;
    }
    // Refusals come before any work is queued: no engine was called and not even the start message
    // was logged.
    EXPECT_TRUE(engines.Calls().empty());
    EXPECT_EQ(log.Count("Starting Xray..."), 0u);
}

TEST_F(PluginTest, ImmediateMethods) {
    Envelope init = Call("initializeVless", Args({{"anything", int32_t{1}}}));
    ExpectSuccessFalse(init);
    EXPECT_EQ(log.Count("initializeVless called"), 1u);

    Envelope version = Call("getCoreVersion");
    EXPECT_TRUE(version.value == EncodableValue("Xray 1.8.24"));
    EXPECT_EQ(log.Count("getCoreVersion: Xray 1.8.24"), 1u);

    // The diagnostics log is one object for the whole process, so it is emptied first; lines left
    // by other tests would otherwise show up in the snapshot.
    DiagnosticsLog::Instance().Reset();
    DiagnosticsLog::Instance().Append("runtime", "line");
    // The number passed here has no effect on the answer.
    Envelope snapshot = Call("getProviderDebugSnapshot", EncodableValue(int32_t{9}));
    EXPECT_TRUE(snapshot.value == EncodableValue(std::string(DiagnosticsLog::kSnapshotHeader) + "\n[runtime] line\n"));

    Envelope permission = Call("requestPermission", EncodableValue("ignored"));
    // The expected value follows the account that runs the tests, so this holds both for root and
    // for an ordinary user.
    EXPECT_TRUE(permission.value == EncodableValue(geteuid() == 0));
}

TEST_F(PluginTest, AcceptedStartsHandTheRightTextToTheRightEngine) {
    // proxy_only: the subnets are not even looked at and the text goes unchanged.
    ExpectSuccessFalse(
        Call("startVless",
             Args({{"remark", "r"}, {"config", kConfig}, {"proxy_only", true}, {"bypass_subnets", int32_t{5}}})));
    // VPN without subnets (or null): the text goes unchanged.
    ExpectSuccessFalse(
        Call("startVless", Args({{"remark", "r"}, {"config", kConfig}, {"bypass_subnets", EncodableValue()}})));
    // VPN with a subnet: a direct route is added first.
    ExpectSuccessFalse(Call("startVless", Args({{"remark", "r"},
                                                {"config", kConfig},
                                                {"proxy_only", false},
                                                {"bypass_subnets", EncodableList{EncodableValue("10.0.0.0/8")}}})));
    auto calls = engines.Calls();
    // Three starts make four engine calls, because going from proxy to VPN mode stops the proxy
    // first. The second VPN start comes with no recorded stop of the first.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "proxy.Start " + kConfig);
    EXPECT_EQ(calls[1], "proxy.Stop");
    EXPECT_EQ(calls[2], "vpn.Start " + kConfig);
    // This text was rewritten to hold the added route, so only the parts that matter are looked
    // for instead of the whole string.
    EXPECT_NE(calls[3].find("\"ip\":[\"10.0.0.0/8\"]"), std::string::npos) << calls[3];
    EXPECT_NE(calls[3].find("nimbrel-subnet-direct"), std::string::npos) << calls[3];
    ExpectSuccessFalse(Call("stopVless"));
    EXPECT_EQ(engines.Calls().back(), "vpn.Stop");
    EXPECT_EQ(log.Count("stopVless called"), 1u);
    // Nobody listened: the running sessions computed and sent nothing.
    EXPECT_TRUE(log.Matching("UpdateStatus:").empty());
    EXPECT_TRUE(log.Matching("Status sent successfully").empty());
    // Stopping reports the idle status even when nobody listens, and that one attempt is what
    // leaves the warning.
    EXPECT_EQ(log.Count("Warning: status_sink_ is null, cannot send status"), 1u);
}

TEST_F(PluginTest, FailedStartsAnswerByProtectionState) {
    struct Case {
        bool proxy_only;
        bool protect_on_failure;
        std::string message;
    };
    // The message depends on whether protection is in force after the failure. The protecting case
    // has to be last: nothing stops it before the stream is checked below, so CONNECTING is still
    // being reported then.
    const std::vector<Case> cases = {
        {true, false, "VPN setup failed. Check configuration, administrator rights and bundled runtime files."},
        {false, false, "VPN setup failed. Check configuration, administrator rights and bundled runtime files."},
        {false, true,
         "VPN forwarding is unavailable; traffic protection remains active. Check diagnostics, retry or explicitly "
         "stop."},
    };
    engines.start_result = false;
    // Listening starts before the failures, so the first event is the idle one; the search below
    // passes over it by its state.
    Listen();
    for (const auto& c : cases) {
        engines.protect_on_failure = c.protect_on_failure;
        Envelope answer =
            Call("startVless", Args({{"remark", "r"}, {"config", kConfig}, {"proxy_only", c.proxy_only}}));
        EXPECT_EQ(answer.kind, Envelope::Kind::kError);
        EXPECT_EQ(answer.error_code, "VPN_START_FAILED");
        EXPECT_EQ(answer.error_message, c.message);
    }
    // Protection stays in force: the stream reports CONNECTING until an explicit stop.
    ASSERT_TRUE(status.WaitFor(0, [](const auto& s) { return s.size() == 6 && s[5] == "CONNECTING"; }));
    // The explicit stop is accepted although no start succeeded, since protection is still on.
    ExpectSuccessFalse(Call("stopVless"));
}

TEST_F(PluginTest, DelayCallAfterStartIsAnsweredAfterTheStart) {
    // Closed before the call is made, so the start is certain to be held inside the engine.
    engines.gate.closed = true;
    std::mutex m;
    std::vector<std::string> answers;
    std::promise<void> both;
    // Both calls are made within one UI task, which fixes their order of arrival.
    ui.Post([&] {
        ui.host().InvokeMethod("nimbrel", "startVless",
                               Args({{"remark", "r"}, {"config", kConfig}, {"proxy_only", true}}), [&](Envelope e) {
                                   std::lock_guard lock(m);
                                   answers.push_back(e.value == EncodableValue(false) ? "start:false" : "start:?");
                               });
        ui.host().InvokeMethod("nimbrel", "getConnectedServerDelay", Args({{"url", "http://127.0.0.1:1/"}}),
                               [&](Envelope e) {
                                   std::lock_guard lock(m);
                                   // The type is recorded with the value: the answer must be a
                                   // 32-bit -1, and a 64-bit one would read "/other".
                                   answers.push_back("delay:" + std::to_string(e.value.LongValue()) +
                                                     (e.value.Is<int32_t>() ? "/int32" : "/other"));
                                   // Only the delay answer fulfils the promise. If it came first,
                                   // the list would lack or follow with the start entry and the
                                   // comparison at the end would fail.
                                   both.set_value();
                               });
    });
    engines.gate.WaitEntered();
    // With the start known to be held, draining the UI thread delivers whatever could have been
    // answered by now, so an empty list really means that nothing was.
    ui.Drain();
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(answers.empty());  // the delay waits behind the running start
    }
    engines.gate.Open();
    ASSERT_EQ(both.get_future().wait_for(30s), std::future_status::ready);
    std::lock_guard lock(m);
    EXPECT_EQ(answers, (std::vector<std::string>{"start:false", "delay:-1/int32"}));
}

TEST_F(PluginTest, ListenerGetsIdleAtOnceThenLiveStatusAndExactlyOneIdleAfterStop) {
    Listen();
    // Makes sure the initial event has been handled before it is counted. It takes index 0, so the
    // searches for live events begin at 1.
    ui.Drain();
    ASSERT_EQ(status.Snapshot().size(), 1u);
    EXPECT_EQ(status.Snapshot()[0], kIdle);
    EXPECT_EQ(log.Count("Sending initial DISCONNECTED status"), 1u);

    // Set before the start so that the first live event already carries these totals, with a
    // growth counted from zero: 5000 - 0 = 5000.
    engines.up = 5000;
    engines.down = 700;
    ExpectSuccessFalse(Call("startVless", Args({{"remark", "r"}, {"config", kConfig}, {"proxy_only", true}})));
    // A second start without a stop replaces the status thread rather than adding one.
    ExpectSuccessFalse(Call("startVless", Args({{"remark", "r"}, {"config", kConfig}, {"proxy_only", true}})));
    auto first = status.WaitFor(1, [](const auto& s) { return s.size() == 6 && s[3] == "5000"; });
    ASSERT_TRUE(first);
    auto s = status.Snapshot()[*first];
    EXPECT_EQ(s[1], "5000");
    EXPECT_EQ(s[4], "700");
    EXPECT_EQ(s[5], "CONNECTED");

    // Totals that fall give a negative growth.
    engines.up = 100;
    // The search begins after the first live event and stops at the first total of 100, because
    // only that event carries the change: 100 - 5000 = -4900. The download total stayed at 700, so
    // its growth is 0.
    auto fell = status.WaitFor(*first + 1, [](const auto& sent) { return sent.size() == 6 && sent[3] == "100"; });
    ASSERT_TRUE(fell);
    EXPECT_EQ(status.Snapshot()[*fell][1], "-4900");
    EXPECT_EQ(status.Snapshot()[*fell][2], "0");

    ExpectSuccessFalse(Call("stopVless"));
    // Counted as soon as the stop is answered. The idle event must already be the last one here,
    // which shows that it is delivered before the answer.
    size_t after_stop = status.Snapshot().size();
    EXPECT_EQ(status.Snapshot().back(), kIdle);
    // No status thread is left: nothing periodic arrives any more.
    std::this_thread::sleep_for(2500ms);
    // The pause covers more than two of the one-second status periods, so a thread that had
    // survived the stop or the second start would have added events.
    EXPECT_EQ(status.Snapshot().size(), after_stop);
    EXPECT_FALSE(log.Matching("Status sent successfully: [0, 0, 0, 0, 0, DISCONNECTED]").empty());
}

// Filters left by a process that died: a listener hears the idle status, then protecting every
// second (as after a start that stayed protected), until a stop removes them.
TEST_F(PluginTest, ListenerHearsOfFiltersLeftByAnEarlierRun) {
    // Set before listening, since connecting a listener is what makes the plugin ask the engine
    // about leftover filters.
    engines.earlier_filters = true;
    Listen();
    const auto protecting = status.WaitFor(1, [](const auto& s) { return s.size() == 6 && s[5] == "CONNECTING"; });
    ASSERT_TRUE(protecting);
    EXPECT_EQ(status.Snapshot()[0], kIdle);
    // A second such event shows that the status is repeated and not sent just once.
    EXPECT_TRUE(status.WaitFor(*protecting + 1, [](const auto& s) { return s.size() == 6 && s[5] == "CONNECTING"; }));
    ExpectSuccessFalse(Call("stopVless"));
    // No start was made in this run, yet the stop still reaches the VPN engine, which is what
    // removes the leftover filters.
    EXPECT_EQ(engines.Calls().back(), "vpn.Stop");
    EXPECT_EQ(status.Snapshot().back(), kIdle);
}

TEST_F(PluginTest, SecondListenerReplacesTheFirstAndCancelStopsEvents) {
    Listen();
    // A local object that the stream's callback refers to, so the stream has to be cancelled
    // before the test body ends.
    StatusEvents second;
    ui.RunSync([&] { ui.host().Listen("nimbrel/status", EncodableValue(), [&](Envelope e) { second.Add(e); }); });
    ui.Drain();
    // The new listener gets its own initial idle event, exactly one, although the plugin had sent
    // one to the first listener before.
    EXPECT_EQ(second.Snapshot(), (std::vector<std::vector<std::string>>{kIdle}));
    EXPECT_EQ(log.Count("Event channel listener connected"), 2u);
    EXPECT_EQ(log.Count("Event channel listener disconnected"), 1u);  // the old stream went first

    ui.RunSync([&] { ui.host().Cancel("nimbrel/status"); });
    ui.Drain();
    ExpectSuccessFalse(Call("stopVless"));
    // After the cancel the stop finds no sink and logs the warning instead of sending its idle
    // status.
    EXPECT_EQ(log.Count("Warning: status_sink_ is null, cannot send status"), 1u);
}

TEST_F(PluginTest, OneMessageServesEveryTaskQueuedBeforeIt) {
    std::vector<int> ran;
    Gate hold;
    hold.closed = true;
    ui.Post([&] { hold.Pass(); });  // keeps the UI thread busy while the posts pile up
    // Without this wait the UI thread could serve the first post before the others are queued, and
    // the task counts below would vary from run to run.
    hold.WaitEntered();
    plugin->PostToUiThread([&] { ran.push_back(1); });
    plugin->PostToUiThread([&] { throw std::runtime_error("bad callback"); });
    // Calling an empty std::function throws std::bad_function_call, a std::exception, so it is
    // logged like the runtime_error and not as an unknown exception.
    plugin->PostToUiThread(std::function<void()>());
    plugin->PostToUiThread([&] { ran.push_back(2); });
    // An int is not a std::exception and takes the other catch path.
    plugin->PostToUiThread([&] { throw 42; });
    plugin->PostToUiThread([&] { ran.push_back(3); });
    hold.Open();
    ui.Drain();
    // The vector needs no lock: the tasks run on the UI thread and it is read after the drain. The
    // values show that a throwing task does not stop those queued after it.
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    auto runs = log.Matching("Window proc delegate called for message ");
    // Six posts send six messages. The first message takes all six tasks, and the five that follow
    // find the queue empty, which must be harmless.
    ASSERT_EQ(runs.size(), 6u);
    EXPECT_NE(runs[0].find(", executing 6 tasks"), std::string::npos) << runs[0];
    for (size_t i = 1; i < runs.size(); ++i)
        EXPECT_NE(runs[i].find(", executing 0 tasks"), std::string::npos) << runs[i];
    EXPECT_EQ(log.Count("Exception in UI callback: bad callback"), 1u);
    EXPECT_EQ(log.Matching("Exception in UI callback: ").size(), 2u);  // the empty function too
    EXPECT_EQ(log.Count("Unknown exception in UI callback"), 1u);
}

TEST_F(PluginTest, DestructionShutsTheManagerDownAndUnregisters) {
    ExpectSuccessFalse(Call("startVless", Args({{"remark", "r"}, {"config", kConfig}})));
    Listen();
    // Shut down here and not by the fixture, so that the calls and the host's registrations can be
    // looked at afterwards.
    ui.Shutdown();
    auto calls = engines.Calls();
    ASSERT_GE(calls.size(), 2u);
    // The running VPN session gets Shutdown as its last call and not Stop, the call that clears
    // protecting in the fake.
    EXPECT_EQ(calls[calls.size() - 2], "proxy.Stop");
    EXPECT_EQ(calls.back(), "vpn.Shutdown");
    EXPECT_EQ(ui.host().window_proc_delegate_count(), 0u);
    EXPECT_FALSE(ui.host().HasPluginHandler("nimbrel"));
    EXPECT_FALSE(ui.host().HasPluginHandler("nimbrel/status"));
}

// The same fixture on a host without a view. The plugin then has no window to post to, so finished
// answers stay in its queue.
class PluginWithoutViewTest : public PluginTest {
protected:
    PluginWithoutViewTest() : PluginTest(plugin_host::Host::Options{.has_view = false}) {}
};

TEST_F(PluginWithoutViewTest, AnswersWaitUntilAHandOffMessageArrives) {
    EXPECT_EQ(log.Count("Warning: No view available from registrar"), 1u);
    auto start =
        ui.InvokeMethod("nimbrel", "startVless", Args({{"remark", "r"}, {"config", kConfig}, {"proxy_only", true}}));
    auto delay = ui.InvokeMethod("nimbrel", "getConnectedServerDelay", Args({{"url", "u"}}));
    // Both tasks ran; their answers could not be posted and wait in the plugin.
    for (int i = 0; i < 3000 && log.Count("Warning: Cannot post to UI thread, window handle or message ID invalid") < 2;
         ++i)
        std::this_thread::sleep_for(10ms);
    // One warning for each of the two finished tasks. The loop before it polls for up to 3000 x 10
    // ms, or 30 seconds, because the tasks finish on a worker thread.
    EXPECT_EQ(log.Count("Warning: Cannot post to UI thread, window handle or message ID invalid"), 2u);
    ui.Drain();
    // Draining the UI thread is not enough: the answers need a message that reaches the delegate.
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);

    // Any registered message reaching the delegate runs them, in order.
    ui.RunSync([&] {
        // Starts at -1 so that the 0 checked below can only have come from the delegate.
        intptr_t result = -1;
        // Registering the same name again gives the same id, so the test can send the plugin's own
        // message itself.
        uint32_t id = registrar->RegisterMessageId("NIMBREL_INVOKE_UI_CALLBACK");
        // A neighbouring id must be left unhandled and must not release the waiting answers.
        EXPECT_FALSE(ui.host().DispatchWindowMessage(nullptr, id + 1, 0, 0, &result));
        EXPECT_TRUE(ui.host().DispatchWindowMessage(nullptr, id, 0, 0, &result));
        EXPECT_EQ(result, 0);
    });
    auto started = plugin_host::WaitFor(start);
    auto delayed = plugin_host::WaitFor(delay);
    ASSERT_TRUE(started && delayed);
    EXPECT_TRUE(started->value == EncodableValue(false));
    EXPECT_TRUE(delayed->value == EncodableValue(int32_t{-1}));
}

}  // namespace
}  // namespace nimbrel
