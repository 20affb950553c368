// Frees the core's two local ports from a core left running by an earlier session (see
// os/free_ports.h): the system program where the platform has one, else the app's own search.
#include "win_vless.h"

#include "process_start.h"
#include "win_vpn/os/free_ports.h"

#include <QCoroProcess>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <chrono>

using namespace std::chrono_literals;

namespace {

constexpr auto kWaitLimit = 8s;
constexpr auto kAfterPause = 200ms;
constexpr auto kPoll = 50ms;

QCoro::Task<void> runFreePortsProgram(talvora::os::ProgramCall call) {
    QProcess program;
    program.setProgram(QString::fromStdString(call.program));
    QStringList arguments;
    for (const std::string& a : call.arguments) arguments << QString::fromStdString(a);
    program.setArguments(arguments);
    program.setStandardInputFile(QProcess::nullDevice());
    const bool started = co_await win_vpn_detail::startProcess(program, QIODevice::ReadOnly);
    if (!started) co_return;
    const bool finished = co_await qCoro(program).waitForFinished(kWaitLimit);
    if (!finished) {
        program.kill();
        program.waitForFinished(1000);
        co_return;
    }
    co_await QCoro::sleepFor(kAfterPause);
}

}  // namespace

QCoro::Task<void> WinVless::_freePorts() {
    const std::vector<std::uint16_t> ports{kSocksPort, kHttpPort};
    if (const auto call = talvora::os::freePortsProgram(ports)) {
        co_await runFreePortsProgram(*call);
        co_return;
    }
    const std::vector<long> ended = talvora::os::endXrayListeners(ports);
    if (ended.empty()) co_return;

    // Wait until no ended core still listens (a killed child may linger unreaped, but its
    // sockets close with it).
    QElapsedTimer clock;
    clock.start();
    while (talvora::os::stillListening(ended, ports)) {
        if (clock.elapsed() >= std::chrono::milliseconds(kWaitLimit).count()) co_return;  // a time-out skips the pause
        co_await QCoro::sleepFor(kPoll);
    }
    co_await QCoro::sleepFor(kAfterPause);
}
