// A proxy-only session as the app would run it: "startVless" through the plugin's channel, the
// real manager and engine, the stand-in core, a loopback V2Ray server whose only way out is a
// loopback web server, and the per-user proxy in a private stand-in hive.
#include "frame/nimbrel_plugin.h"
#include "plugin_host/ui_thread_host.h"
#include "session/proxy_service.h"
#include "session/testing/proxy_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>

namespace nimbrel {
namespace {

using namespace std::chrono_literals;
using plugin_host::EncodableMap;
using plugin_host::EncodableValue;
using plugin_host::Envelope;
using Values = std::vector<std::pair<std::string, std::string>>;

// Passed both to the web server and to the post, and the later check wants both totals to grow by
// it: 4 * 1024 * 1024 = 4194304 bytes.
constexpr std::size_t kTransfer = 4 * 1024 * 1024;
const std::string kBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

using testing::StatusEvents;

int64_t Number(const std::string& text) { return std::stoll(text); }

class ProxySessionChannelTest : public ::testing::Test {
protected:
    // The fatal check comes first, so no plugin is registered without a ready server. RunSync puts
    // the plugin and the status listener in place before a test body makes its first call.
    void SetUp() override {
        ASSERT_TRUE(server.ready());
        ui.RunSync([&] {
            auto* registrar = plugin_host::PluginRegistrarManager::GetInstance().GetRegistrar(ui.registrar());
            registrar->AddPlugin(std::make_unique<NimbrelPlugin>(registrar, manager));
            ui.host().Listen("nimbrel/status", EncodableValue(), [&](Envelope e) { status.Add(e); });
        });
    }

    // An unanswered call is a non-fatal failure and yields an empty Envelope, so the caller's own
    // checks still run instead of reading an empty optional.
    Envelope Call(const std::string& method, EncodableMap args = {}) {
        auto future = ui.InvokeMethod("nimbrel", method, EncodableValue(std::move(args)));
        auto answer = plugin_host::WaitFor(future);
        EXPECT_TRUE(answer) << method << " was not answered";
        return answer.value_or(Envelope{});
    }

    Envelope StartProxyOnly(const std::string& config) {
        return Call("startVless", {{EncodableValue("remark"), EncodableValue("Loopback")},
                                   {EncodableValue("config"), EncodableValue(config)},
                                   {EncodableValue("proxy_only"), EncodableValue(true)}});
    }

    // The order matters: server is built from machine's folder and web's port, so both come before
    // it. Destruction runs backwards, so ui goes while the status and manager that its listener
    // and plugin use still exist.
    testing::StandinMachine machine;
    testing::WebServer web{kTransfer};
    testing::V2rayServer server{machine.dir(), web.port()};
    V2rayManager manager{std::make_unique<ProxyService>(), nullptr};
    StatusEvents status;
    plugin_host::UiThreadHost ui;  // last: the plugin goes first
};

TEST_F(ProxySessionChannelTest, SocksInboundCarriesTrafficCountedInTheStatusAndStopRestoresTheUsersProxy) {
    testing::WriteCorporateProxy();
    const Values corporate = testing::ProxyValues();

    struct Case {
        const char* what;
        std::string user, password;
    };
    // Both rounds share the fixture's manager and servers, so the second also shows that a session
    // can start again after a stop.
    for (const Case& c : {Case{"no authentication", "", ""}, Case{"user name and password", "talvora", "s3cret"}}) {
        const uint16_t socks_port = testing::FreePort();
        const Envelope started = StartProxyOnly(testing::ClientConfig(socks_port, server, c.user, c.password));
        ASSERT_EQ(started.kind, Envelope::Kind::kSuccess) << c.what << ": " << started.error_message;
        EXPECT_TRUE(started.value == EncodableValue(false)) << c.what;  // the channel's answer for "started"
        EXPECT_TRUE(manager.IsRunning()) << c.what;
        EXPECT_TRUE(machine.PrivateFiles().empty()) << c.what;
        // The whole list is compared, so a corporate entry left beside these three would fail as
        // well.
        EXPECT_EQ(testing::ProxyValues(), (Values{{"ProxyEnable", "0x1"},
                                                  {"ProxyServer", "socks=localhost:" + std::to_string(socks_port)},
                                                  {"ProxyOverride", kBypass}}))
            << c.what;

        // Field 5 is the state, fields 3 and 4 the totals taken as the baseline. The check below
        // is fatal because before is dereferenced later.
        const auto before = status.WaitFor(0, [](const auto& e) { return e[5] == "CONNECTED"; });
        ASSERT_TRUE(before) << c.what;
        // Counted before the transfer, so that an event sent while it runs is still looked at.
        const size_t seen = status.Count();
        const size_t uploaded_before = web.received_body_bytes();
        EXPECT_EQ(testing::PostThroughSocks(socks_port, c.user, c.password, "download.talvora.invalid", kTransfer),
                  kTransfer)
            << c.what;
        EXPECT_EQ(web.received_body_bytes() - uploaded_before, kTransfer) << c.what;
        // Without a user there is no password to get wrong. One byte is enough, as the attempt
        // must yield no result at all.
        if (!c.user.empty()) {
            EXPECT_EQ(testing::PostThroughSocks(socks_port, c.user, "wrong", "download.talvora.invalid", 1),
                      std::nullopt)
                << c.what;
        }

        // At least, not equal, since the totals may hold more than the bodies: from a baseline of
        // 100 each must reach 4194404.
        const auto after = status.WaitFor(seen, [&](const auto& e) {
            return e[5] == "CONNECTED" && Number(e[3]) >= Number((*before)[3]) + int64_t(kTransfer) &&
                   Number(e[4]) >= Number((*before)[4]) + int64_t(kTransfer);
        });
        EXPECT_TRUE(after) << c.what << ": totals never grew by the transfer";

        const Envelope version = Call("getCoreVersion");
        EXPECT_TRUE(version.value == EncodableValue("1.8.24")) << c.what;

        // Taken before the call, because the final event may come before stopVless is answered.
        const size_t before_stop = status.Count();
        const Envelope stopped = Call("stopVless");
        EXPECT_TRUE(stopped.value == EncodableValue(false)) << c.what;
        EXPECT_FALSE(manager.IsRunning()) << c.what;
        EXPECT_EQ(testing::ProxyValues(), corporate) << c.what;
        EXPECT_TRUE(status.WaitFor(before_stop, [](const auto& e) {
            return e == std::vector<std::string>{"0", "0", "0", "0", "0", "DISCONNECTED"};
        })) << c.what;
    }
}

}  // namespace
}  // namespace nimbrel
