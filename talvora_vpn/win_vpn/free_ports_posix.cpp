// Frees the core's two local ports from a core left running by an earlier session: every process
// named "xray" that listens on either port is ended; processes of any other name are left alone.
// Linux has no Get-NetTCPConnection: listening sockets are read from /proc/net/tcp{,6} and
// matched to their owners through /proc/<pid>/fd.
#include "win_vless.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSet>
#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr auto kWaitLimit = 8s;
constexpr auto kAfterPause = 200ms;
constexpr auto kPoll = 50ms;

// Inodes of sockets listening on one of `ports` (any local address).
QSet<quint64> listeningInodes(const QSet<quint16>& ports) {
    QSet<quint64> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(table));
        if (!f.open(QIODevice::ReadOnly)) continue;
        f.readLine();  // header
        while (!f.atEnd()) {
            const QList<QByteArray> cols = f.readLine().simplified().split(' ');
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (cols.size() < 10 || cols[3] != "0A") continue;  // 0A: LISTEN
            const QByteArray local = cols[1];
            bool ok = false;
            const quint16 port = quint16(local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16));
            if (!ok || !ports.contains(port)) continue;
            const quint64 inode = cols[9].toULongLong(&ok);
            if (ok && inode != 0) inodes.insert(inode);
        }
    }
    return inodes;
}

QString commOf(const QString& pid) {
    QFile f(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).trimmed();
}

// Processes we may see that hold one of `inodes` open.
QList<pid_t> owners(const QSet<quint64>& inodes) {
    QList<pid_t> out;
    if (inodes.isEmpty()) return out;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t id = pid_t(pid.toInt(&numeric));
        if (!numeric) continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString& fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char buf[64];
            const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(fd)).constData(), buf, sizeof buf - 1);
            if (n <= 0) continue;
            const QString target = QString::fromLatin1(buf, n);
            static const QString prefix = QStringLiteral("socket:[");
            if (!target.startsWith(prefix)) continue;
            bool ok = false;
            const quint64 inode = target.mid(prefix.size()).chopped(1).toULongLong(&ok);
            if (ok && inodes.contains(inode)) {
                out.append(id);
                break;
            }
        }
    }
    return out;
}

}  // namespace

QCoro::Task<void> WinVless::_freePorts() {
    const QSet<quint16> ports{kSocksPort, kHttpPort};
    QSet<quint64> ended;
    for (pid_t pid : owners(listeningInodes(ports))) {
        if (commOf(QString::number(pid)) != QStringLiteral("xray")) continue;
        if (::kill(pid, SIGKILL) == 0) ended.insert(quint64(pid));
    }
    if (ended.isEmpty()) co_return;

    // Wait until no ended core still listens (a killed child may linger unreaped, but its
    // sockets close with it).
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        bool listening = false;
        for (pid_t pid : owners(listeningInodes(ports)))
            if (ended.contains(quint64(pid))) listening = true;
        if (!listening) break;
        if (clock.elapsed() >= std::chrono::milliseconds(kWaitLimit).count()) co_return;  // a time-out skips the pause
        co_await QCoro::sleepFor(kPoll);
    }
    co_await QCoro::sleepFor(kAfterPause);
}
