#pragma once
// Loopback ports for latency measurements over thousands of servers: listening ones, served by a
// thread of their own so that accepting costs the measured event loop nothing (accepted
// connections are closed at once), and closed ones, which refuse.
#include <QHostAddress>
#include <QTcpServer>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace test_support {

class LoopbackListeners {
public:
    explicit LoopbackListeners(int count) {
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) throw std::runtime_error("cannot make a socket");
            fds_.push_back(fd);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof a;
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0 ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
                closeAll();
                throw std::runtime_error("cannot listen on loopback");
            }
            ports.push_back(ntohs(a.sin_port));
        }
        thread_ = std::thread([this] {
            std::vector<pollfd> p;
            for (int fd : fds_) p.push_back({fd, POLLIN, 0});
            while (!stop_) {
                if (::poll(p.data(), p.size(), 20) <= 0) continue;
                for (auto& e : p)
                    if (e.revents & POLLIN)
                        for (int c; (c = ::accept4(e.fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
            }
        });
    }
    ~LoopbackListeners() {
        stop_ = true;
        thread_.join();
        closeAll();
    }
    LoopbackListeners(const LoopbackListeners&) = delete;
    LoopbackListeners& operator=(const LoopbackListeners&) = delete;

    std::vector<quint16> ports;

private:
    void closeAll() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Loopback ports that were free a moment ago and are closed again: a connect is refused.
inline std::vector<quint16> closedLoopbackPorts(int count) {
    std::vector<quint16> out;
    for (int i = 0; i < count; ++i) {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        out.push_back(s.serverPort());
    }
    return out;
}

}  // namespace test_support
