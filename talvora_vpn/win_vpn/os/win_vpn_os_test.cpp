// The bridge's operating-system units on this platform (the Windows check runs it under Wine).
// Ending a stale core off Windows is shown by the bridge's own tests, which run one.
#include "win_vpn/os/free_ports.h"
#include "win_vpn/os/system_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace talvora::os;

TEST(WinVpnOs, TheSystemFolderExists) {
    const std::string folder = systemFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::u8path(folder))) << folder;
}

TEST(WinVpnOs, FreeingThePortsNamesEveryGivenPortAndTheSystemsOwnProgram) {
    const auto call = freePortsProgram({41234, 41235});
#ifdef _WIN32
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->program, systemFolder() + "\\WindowsPowerShell\\v1.0\\powershell.exe");
    ASSERT_EQ(call->arguments.size(), 4u);
    EXPECT_NE(call->arguments[3].find("-LocalPort 41234,41235 "), std::string::npos) << call->arguments[3];
    EXPECT_NE(call->arguments[3].find("ProcessName -eq 'xray'"), std::string::npos);
    EXPECT_TRUE(endXrayListeners({41234, 41235}).empty());
#else
    // The app ends the listeners itself.
    EXPECT_FALSE(call.has_value());
#endif
    EXPECT_FALSE(freePortsProgram({}).has_value());
}

}  // namespace
