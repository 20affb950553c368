// A crash while connected, with real processes: a program holding a connection through WinVless
// (the real core, the registry stand-in, the user's preferences store) is killed with SIGKILL.
// Its core must end with it, and the next start of talvora_app must give the user back the proxy
// they had, without touching one that someone else set in the meantime.
#include "win_vpn/win_vless.h"

#include "support/loopback_v2ray.h"
#include "support/standin_env.h"
#include "tests/support/core_processes.h"
#include "tests/support/wait_until.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/types.h>

using namespace std::chrono_literals;
using standin::hive::Value;
using test_support::ProxyValues;

namespace {

using test_support::waitUntil;

class CrashRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        env_ = QProcessEnvironment::systemEnvironment();  // STANDIN_ROOT and APPDATA of standin_
        env_.insert(QStringLiteral("HOME"), home_.path());
        env_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.path());
        env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }

    // The user's preferences store, as the app keeps it.
    std::optional<std::string> savedProxyInStore() const {
        QFile f(home_.path() + QStringLiteral("/Talvora/Talvora-VPN.json"));
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        const auto doc = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
        if (!doc.is_object() || !doc.contains(WinVless::kSavedProxyKey)) return std::nullopt;
        return doc[WinVless::kSavedProxyKey].dump();
    }

    test_support::StandinEnv standin_;
    QTemporaryDir home_;
    QProcessEnvironment env_;
};

TEST_F(CrashRecovery, KilledWhileConnectedThenStartedAgain) {
    test_support::WebServer web;
    test_support::VmessServer server(standin_.path(), web.port());
    ASSERT_TRUE(test_support::waitForPort(server.port, server.process)) << server.process.readAll().toStdString();

    const ProxyValues corporate{Value::dword(1), Value::sz("corp.proxy:3128"), Value::sz("*.corp.local;<local>")};
    const ProxyValues other{Value::dword(1), Value::sz("other.proxy:8080"), Value::sz("<local>")};
    const ProxyValues ours{Value::dword(1), Value::sz("127.0.0.1:29809"), Value::sz(WinVless::kBypassList.toStdString())};
    struct Case {
        const char* what;
        ProxyValues before;
        std::optional<ProxyValues> setAfterTheCrash;  // by someone else, before the next start
        ProxyValues afterNextStart;
    };
    const Case cases[] = {
        {"corporate proxy comes back", corporate, std::nullopt, corporate},
        {"no proxy before: switched off, no server", {}, std::nullopt, {Value::dword(0), std::nullopt, ours.override_}},
        {"someone else's proxy after the crash is left alone", corporate, other, other},
    };
    const QByteArray marker = "APPDATA=" + standin_.appData().toUtf8();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::writeProxy(c.before);

        QProcess holder;
        holder.setProcessEnvironment(env_);
        holder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        holder.start(QStringLiteral(TALVORA_BUILD_DIR "/tests_bin/bridge_holder"), {server.link()});
        QByteArray out;
        ASSERT_TRUE(waitUntil(
            [&] {
                holder.waitForReadyRead(50);
                out += holder.readAllStandardOutput();
                return out.contains("\n") || holder.state() == QProcess::NotRunning;
            },
            60s));
        ASSERT_EQ(out, "CONNECTED\n");
        ASSERT_EQ(test_support::readProxy(), ours);
        ASSERT_TRUE(savedProxyInStore()) << "kept before the proxy was changed";
        const std::vector<pid_t> cores = test_support::CoresOfThisRun(marker.toStdString());
        ASSERT_EQ(cores.size(), 1);

        ::kill(pid_t(holder.processId()), SIGKILL);
        ASSERT_TRUE(holder.waitForFinished(10000));
        // The core ends with its app however loaded the machine is; the bound only stops a hang.
        EXPECT_TRUE(waitUntil([&] { return !test_support::ProcessRunning(cores.front()); }, 30s)) << "the core outlived its app";
        EXPECT_EQ(test_support::readProxy(), ours) << "nothing restored the proxy at the crash";

        if (c.setAfterTheCrash) test_support::writeProxy(*c.setAfterTheCrash);
        QProcess app;
        app.setProcessEnvironment(env_);
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.setStandardOutputFile(QProcess::nullDevice());
        app.start(QStringLiteral(TALVORA_DIST_DIR "/talvora_app"));
        ASSERT_TRUE(app.waitForStarted(30000));
        const bool settled = waitUntil([&] { return !savedProxyInStore() || app.state() != QProcess::Running; }, 60s);
        app.kill();
        app.waitForFinished(30000);
        EXPECT_TRUE(settled) << "the start-up did not forget the kept values";
        EXPECT_EQ(savedProxyInStore(), std::nullopt);
        EXPECT_EQ(test_support::readProxy(), c.afterNextStart);
    }
}

}  // namespace
