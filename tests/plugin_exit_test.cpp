// The plugin's sessions end with the host, whichever way the process goes. A real host process
// (the app's Qt host, the real plugin library, the stand-in core and hive) starts a proxy-only
// session and then leaves: by quitting its event loop (the window's close), by the self-update's
// exit, by the end of the user's session (the signal the platform gives, then the process ended
// at once) and by a plain exit() from inside the loop. Afterwards the user's proxy is back, no
// core of that run is left, and the library's process-wide session manager found nothing to
// stop when it was destroyed with the library.
#include "session/testing/proxy_test_support.h"
#include "support/child_process.h"
#include "tests/support/core_processes.h"
#include "tests/support/eventually.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nimbrel::testing::ProxyValues;

// What the session manager says when the library goes with a session never shut down.
constexpr const char* kLeftRunning = "[Nimbrel] Warning: session manager destroyed with a session still running";

using test_support::CoresOfThisRun;

// The exit status of the child once it has ended, or nullopt after `limit` (it is killed then).
std::optional<int> waitExit(test_support::Child& child, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(child.pid, &status, WNOHANG) == child.pid) {
            child.pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(20ms);
    }
    child.stop();
    return std::nullopt;
}

struct ExitCase {
    const char* mode;
    const char* how;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.mode; }

class PluginExit : public ::testing::TestWithParam<ExitCase> {};

TEST_P(PluginExit, RestoresTheUsersProxyAndLeavesNothingForTheLibrarysTeardown) {
    const ExitCase& c = GetParam();
    nimbrel::testing::StandinMachine machine;
    nimbrel::testing::WriteCorporateProxy();
    const auto corporate = ProxyValues();

    // An install folder of its own: the plugin runs the core found beside the host executable.
    const fs::path install = machine.dir() / "install";
    fs::create_directories(install);
    fs::copy_file(fs::path(TALVORA_BUILD_DIR) / "tests_bin" / "plugin_exit_host", install / "plugin_exit_host");
    fs::copy(fs::path(TALVORA_DIST_DIR) / "xray", install / "xray", fs::copy_options::recursive);

    const uint16_t socks_port = nimbrel::testing::FreePort();
    const nlohmann::ordered_json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"tag", "socks-in"},
           {"listen", "127.0.0.1"},
           {"port", socks_port},
           {"protocol", "socks"},
           {"settings", {{"udp", false}}}}}},
        {"outbounds", {{{"tag", "block"}, {"protocol", "blackhole"}}}}};
    const fs::path config_file = machine.dir() / "client.json";
    std::ofstream(config_file) << config.dump();

    const std::string marker = "TALVORA_EXIT_TEST=" + machine.dir().string();
    const fs::path log = machine.dir() / "host.log";
    test_support::Child host(test_support::spawnLogged({(install / "plugin_exit_host").string(), c.mode,
                                                        std::string(TALVORA_DIST_DIR "/nimbrel_windows_plugin.so"),
                                                        config_file.string()},
                                                       log, {marker}));
    ASSERT_GT(host.pid, 0);
    const auto status = waitExit(host, 60s);
    const std::string output = test_support::slurp(log);
    ASSERT_EQ(status, 0) << c.how << "\n" << output;
    ASSERT_NE(output.find("exit-host: session up\n"), std::string::npos) << c.how << "\n" << output;

    EXPECT_EQ(output.find(kLeftRunning), std::string::npos) << c.how << "\n" << output;
    EXPECT_EQ(ProxyValues(), corporate) << c.how << "\n" << output;
    // A core stopped by the session ends; the system reaps it when the machine gets to it.
    std::vector<pid_t> cores;
    EXPECT_TRUE(test_support::Eventually([&] { return (cores = CoresOfThisRun(marker)).empty(); }, 30s)) << c.how;
    for (pid_t pid : cores) ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, PluginExit,
    ::testing::Values(ExitCase{"quit", "the event loop quits (the window's close)"},
                      ExitCase{"installer", "the self-update's exit before the installer runs"},
                      ExitCase{"session-end", "the session ends: aboutToQuit, then the process is ended"},
                      ExitCase{"exit", "exit() from inside the event loop"}),
    [](const ::testing::TestParamInfo<ExitCase>& param) {
        std::string name = param.param.mode;
        std::erase(name, '-');
        return name;
    });

}  // namespace
