#include "core/latency.h"

#include "core/server_list.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Starting thousands of connects costs time of its own; the window must keep drawing while they
// are being started, so starting yields to the event loop after this much work.
constexpr qint64 kStartSliceNs = 4'000'000;

}  // namespace

QCoro::Task<int> TcpPing::measure(QString host, int port, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    if (port < 1 || port > 65535 || host.isEmpty()) co_return -1;

    TcpPing probe;
    int result = -1;
    bool finished = false;
    auto finish = [&](int value) {
        if (finished) return;
        finished = true;
        result = value;
        emit probe.done();
    };
    QTcpSocket socket;
    QTimer limitTimer;
    limitTimer.setSingleShot(true);
    QObject::connect(&limitTimer, &QTimer::timeout, &probe, [&] { finish(-1); });
    QObject::connect(&socket, &QAbstractSocket::hostFound, &probe, [&] { limitTimer.start(limit); });
    QObject::connect(&socket, &QAbstractSocket::connected, &probe, [&] { finish(int(clock.elapsed())); });
    // Refused, unreachable, unresolvable, and also no descriptor left: all a failed measurement.
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, &probe, [&] { finish(-1); });
    socket.connectToHost(host, quint16(port));
    if (!finished) co_await qCoro(&probe, &TcpPing::done);
    QObject::disconnect(&socket, nullptr, &probe, nullptr);
    socket.abort();
    co_return result;
}

QCoro::Task<void> Latency::pingOne(int index) {
    if (index < 0 || index >= _list.size()) co_return;
    const ServerLink& s = _list.at(index);
    int value = -1;
    if (s.host && !s.host->isEmpty() && s.port) {
        const TaskOwner::Life alive = _tasks.life();
        value = co_await TcpPing::measure(*s.host, *s.port);
        if (!alive) co_return;  // the window closed meanwhile
    }
    // The list may have been replaced meanwhile; a value whose index is gone is dropped.
    if (index >= _list.size()) co_return;
    _list.storePing(index, value);
    _hooks.notify();
}

QCoro::Task<void> Latency::pingAll() {
    if (_list.isEmpty() || _list.pinging()) co_return;
    _list.setPinging(true);
    _hooks.notify();
    const TaskOwner::Life alive = _tasks.life();
    std::exception_ptr failure;
    try {
        std::vector<QCoro::Task<void>> running;
        const int count = _list.size();
        running.reserve(size_t(count));
        QElapsedTimer slice;
        slice.start();
        for (int i = 0; i < count; ++i) {
            running.push_back(pingOne(i));
            if (slice.nsecsElapsed() > kStartSliceNs) {
                co_await QCoro::sleepFor(0ms);
                if (!alive) break;
                slice.restart();
            }
        }
        for (auto& t : running) co_await std::move(t);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    _list.setPinging(false);
    _hooks.notify();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> Latency::checkSelected() {
    if (_list.isEmpty()) co_return;
    _list.setChecking(true);
    _hooks.notify();
    const TaskOwner::Life alive = _tasks.life();
    std::exception_ptr failure;
    try {
        co_await pingOne(_list.selected());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive) co_return;
    _list.setChecking(false);
    _hooks.notify();
    if (failure) std::rethrow_exception(failure);
}

int Latency::best(const QList<ServerLink>& servers, const QMap<int, int>& pings) {
    int bestIndex = -1;
    int bestScore = kInitialBest;
    for (int i = 0; i < servers.size(); ++i) {
        const auto it = pings.constFind(i);
        if (it == pings.cend() || *it <= 0) continue;
        const int score = *it + (servers[i].name.endsWith(kRelaySuffix) ? kRelayPenaltyMs : 0);
        if (score < bestScore) {
            bestScore = score;
            bestIndex = i;
        }
    }
    return bestIndex;
}

QCoro::Task<QString> Latency::bestServer() {
    if (_list.isEmpty()) co_return QStringLiteral("Сначала добавьте подписку или ключ");
    const VpnState state = _hooks.state();
    if (state == VpnState::connecting || state == VpnState::disconnecting)
        co_return QStringLiteral("Дождитесь окончания подключения");
    const TaskOwner::Life alive = _tasks.life();
    co_await pingAll();
    if (!alive) co_return QString();
    const int index = best(_list.servers(), _list.pings());
    if (index < 0) co_return QStringLiteral("Ни один сервер не ответил");
    const int ms = _list.pings().value(index);
    if (index == _list.selected())
        co_return QStringLiteral("Уже выбран лучший сервер: ") + QString::number(ms) + QStringLiteral(" мс");
    // Concatenated, not formatted: a server name may itself hold "%1".
    const QString name = _list.at(index).name;
    // select refuses while a connect or a switch runs (it may have started during the
    // measurement): say so instead of reporting a change that did not happen.
    _hooks.select(index);
    if (_list.selected() != index)
        co_return QStringLiteral("Лучший сервер: ") + name + QStringLiteral(", но сейчас идёт подключение");
    co_return QStringLiteral("Выбран лучший сервер: ") + name + QStringLiteral(" (") + QString::number(ms) +
        QStringLiteral(" мс)");
}
