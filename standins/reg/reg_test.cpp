// The reg stand-in, run as a program against a private hive: reg's output layout and exit codes.
#include "common/hive.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

const std::string kKey = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

struct Result {
    int code;
    std::string out;
};

class RegProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("reg-test-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("STANDIN_ROOT", root_.c_str(), 1);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Arguments are single-quoted for the shell; none of ours holds a quote.
    Result reg(const std::vector<std::string>& args) {
        std::string cmd = "'" TALVORA_DIST_DIR "/standins/reg'";
        for (const auto& a : args) cmd += " '" + a + "'";
        cmd += " 2>/dev/null </dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        std::string out;
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        const int status = ::pclose(p);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
    }

    fs::path root_;
};

TEST_F(RegProgram, QueryPrintsRegLayoutWithCrlf) {
    ASSERT_EQ(reg({"add", kKey, "/v", "ProxyServer", "/t", "REG_SZ", "/d", "10.0.0.1:3128", "/f"}).code, 0);
    ASSERT_EQ(reg({"add", kKey, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f"}).code, 0);

    const Result r = reg({"query", kKey, "/v", "ProxyEnable"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out,
              "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\r\n"
              "    ProxyEnable    REG_DWORD    0x1\r\n\r\n");
    EXPECT_NE(reg({"query", kKey, "/v", "ProxyServer"}).out.find("    ProxyServer    REG_SZ    10.0.0.1:3128\r\n"),
              std::string::npos);
    // Names and keys are looked up without regard to case, as on Windows.
    EXPECT_EQ(reg({"query", "hkey_current_user\\software\\microsoft\\windows\\currentversion\\internet settings", "/v",
                   "proxyenable"})
                  .code,
              0);
}

TEST_F(RegProgram, ExitCodes) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
    };
    ASSERT_EQ(reg({"add", kKey, "/v", "Present", "/d", "x", "/f"}).code, 0);
    const Case cases[] = {
        {"missing value", {"query", kKey, "/v", "Missing"}, 1},
        {"missing key", {"query", "HKCU\\Software\\Nowhere", "/v", "Present"}, 1},
        {"present value", {"query", kKey, "/v", "Present"}, 0},
        {"other hive", {"query", "HKLM\\Software", "/v", "Present"}, 1},
        {"unknown switch", {"query", kKey, "/x"}, 1},
        {"dword out of range", {"add", kKey, "/v", "N", "/t", "REG_DWORD", "/d", "4294967296", "/f"}, 1},
        {"unknown type", {"add", kKey, "/v", "N", "/t", "REG_FOO", "/d", "1", "/f"}, 1},
        {"overwrite without /f refused (no answer)", {"add", kKey, "/v", "Present", "/d", "y"}, 1},
        {"delete missing value", {"delete", kKey, "/v", "Missing", "/f"}, 1},
        {"unknown operation", {"copy", kKey}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(reg(c.args).code, c.code) << c.what;
    EXPECT_EQ(standin::hive::get(kKey, "Present")->text, "x");  // the refused overwrite changed nothing
}

TEST_F(RegProgram, DeleteRemovesOnlyThatValue) {
    standin::hive::set(kKey, "ProxyServer", standin::hive::Value::sz("127.0.0.1:29809"));
    standin::hive::set(kKey, "ProxyOverride", standin::hive::Value::sz("<local>"));
    EXPECT_EQ(reg({"delete", kKey, "/v", "ProxyServer", "/f"}).code, 0);
    EXPECT_FALSE(standin::hive::get(kKey, "ProxyServer"));
    EXPECT_EQ(standin::hive::get(kKey, "ProxyOverride")->text, "<local>");
    EXPECT_EQ(reg({"query", kKey, "/v", "ProxyServer"}).code, 1);
}

// A hive file someone broke, and names that are not UTF-8: reg answers, it does not crash.
TEST_F(RegProgram, BrokenHiveAndOddNamesDoNotCrash) {
    const std::string canon = "HKEY_CURRENT_USER" + kKey.substr(4);
    fs::create_directories(standin::hive::hiveFile().parent_path());
    FILE* f = std::fopen(standin::hive::hiveFile().c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs(nlohmann::json{{"keys", {{canon, "not an object"}}}}.dump().c_str(), f);
    std::fclose(f);
    ASSERT_TRUE(standin::hive::existingKey(kKey)) << "the broken key is really there";

    EXPECT_EQ(reg({"query", kKey, "/v", "ProxyServer"}).code, 1);
    EXPECT_EQ(reg({"delete", kKey, "/v", "ProxyServer", "/f"}).code, 1);
    ASSERT_EQ(reg({"add", kKey, "/v", "ProxyServer", "/d", "x", "/f"}).code, 0);
    ASSERT_TRUE(standin::hive::get(kKey, "ProxyServer"));
    EXPECT_EQ(standin::hive::get(kKey, "ProxyServer")->text, "x");
    EXPECT_EQ(reg({"add", kKey, "/v", "Odd\xff\xfe", "/d", "y\xc3", "/f"}).code, 0);
    ASSERT_TRUE(standin::hive::get(kKey, "ProxyServer")) << "the hive stays readable";
}

TEST_F(RegProgram, DwordAcceptsDecimalAndHexAndPrintsHex) {
    ASSERT_EQ(reg({"add", kKey, "/v", "A", "/t", "REG_DWORD", "/d", "0x1F", "/f"}).code, 0);
    ASSERT_EQ(reg({"add", kKey, "/v", "B", "/t", "REG_DWORD", "/d", "0", "/f"}).code, 0);
    EXPECT_EQ(standin::hive::get(kKey, "A")->number, 31u);
    EXPECT_NE(reg({"query", kKey, "/v", "B"}).out.find("    B    REG_DWORD    0x0\r\n"), std::string::npos);
}

}  // namespace
