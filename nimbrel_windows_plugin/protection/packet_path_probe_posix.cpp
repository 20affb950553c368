// POSIX backend of the packet-path probe: BSD sockets (there is no library to initialise).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "native/native.h"
#include "protection/packet_path_probe.h"

namespace nimbrel {

namespace {

// The 750 ms splits into 0 s and 750000 µs, since tv_usec has to stay below one million. The limit
// applies to each single recv or send, not to a whole exchange.
void SetTimeouts(int fd) {
    timeval tv{};
    tv.tv_sec = probe::kTimeoutMs / 1000;
    tv.tv_usec = (probe::kTimeoutMs % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Receives exactly `size` bytes; a closed connection, an error or a timeout ends it.
bool ReceiveExact(int fd, char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = recv(fd, data, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A send may take only part of the text, so the loop resumes at `done`. MSG_NOSIGNAL makes a
// connection closed by the peer come back as an error instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SetBlocking(int fd, bool blocking) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

}  // namespace

// The join comes before the close because the server thread uses listener_ and token_ without a
// lock. It notices running_ at its next wake-up, at most about kAcceptPollMs later.
PacketPathProbe::~PacketPathProbe() {
    running_.store(false);
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    sockets_initialised_ = false;
    token_.clear();
}

bool PacketPathProbe::Start() {
    // A listener left by an attempt that failed after socket() also refuses another Start; the
    // destructor closes it.
    if (running_.load() || listener_ >= 0) return false;
    sockets_initialised_ = true;
    token_ = native::RandomHex(32);
    if (token_.empty()) return false;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (listener_ < 0) return false;
    // The counterpart of exclusive address use: nobody may share the port with us. A listener
    // without SO_REUSEPORT already refuses that on Linux; nothing to set.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    inet_pton(AF_INET, probe::kListenAddress, &address.sin_addr);
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    // The listener must not block: ServeClients accepts until nothing is waiting, and a blocking
    // accept would then stall every client and the shutdown.
    if (listen(listener_, probe::kBacklog) != 0 || !SetBlocking(listener_, false)) return false;
    socklen_t length = sizeof address;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    port_ = ntohs(address.sin_port);
    // Set before the thread exists, because ServeClients tests it on entry and would otherwise
    // return at once. The port and token are already final here, so the thread can read them
    // unlocked.
    running_.store(true);
    try {
        server_ = std::thread([this] { Serve(); });
    } catch (...) {
        running_.store(false);
        return false;
    }
    return true;
}

// One thread serves every client through poll. Each round drops or advances the known clients
// first and accepts new ones last, so waiting[i + 1] matches clients[i] throughout the pass.
void PacketPathProbe::ServeClients() {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed at accept and never extended by arriving bytes. The descriptor is
    // closed by hand, either when the client is dropped or when the loop ends.
    struct Client {
        int fd;
        Clock::time_point deadline;
        probe::Exchange exchange;
    };
    std::vector<Client> clients;
    std::vector<pollfd> waiting;
    while (running_.load()) {
        // The listener is watched only while there is room; the rest wait in the backlog.
        const bool room = clients.size() < probe::kMaxClients;
        waiting.clear();
        // poll skips a negative descriptor, so a full house keeps slot 0 for the listener without
        // shifting the clients' slots.
        waiting.push_back({room ? listener_ : -1, POLLIN, 0});
        auto wake = Clock::now() + std::chrono::milliseconds(probe::kAcceptPollMs);
        for (const Client& client : clients) {
            waiting.push_back({client.fd, static_cast<short>(client.exchange.Answering() ? POLLOUT : POLLIN), 0});
            wake = std::min(wake, client.deadline);
        }
        // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on zero timeouts. The floor of
        // 0 matters because poll takes a negative timeout as endless.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
        const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long long>(wait, 0)));
        if (ready < 0 && errno != EINTR) {
            // Not expected; never spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(probe::kAcceptPollMs));
            continue;
        }
        const auto now = Clock::now();
        std::vector<Client> kept;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& client = clients[i];
            // After a timeout or an interrupted poll the events count as none, but the deadlines
            // are still checked.
            const short events = ready > 0 ? waiting[i + 1].revents : 0;
            bool keep = now < client.deadline;
            if (keep && (events & (POLLERR | POLLNVAL)) != 0) keep = false;
            if (keep && !client.exchange.Answering() && (events & (POLLIN | POLLHUP)) != 0) {
                char buffer[128];
                // With 40 of 64 token bytes received, at most 24 more are read, so `received`
                // never outgrows the token and the subtraction in Wanted cannot wrap.
                const std::size_t wanted = std::min(sizeof buffer, client.exchange.Wanted(token_));
                const ssize_t n = recv(client.fd, buffer, wanted, MSG_DONTWAIT);
                if (n > 0) {
                    keep = client.exchange.Take(buffer, static_cast<std::size_t>(n), token_);
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    keep = false;
                }
            }
            // A client whose token was completed just above was polled for POLLIN only, so its
            // answer normally starts in the next round, once POLLOUT is asked for.
            if (keep && client.exchange.Answering() && (events & POLLOUT) != 0) {
                const std::string& answer = client.exchange.answer;
                const ssize_t n = send(client.fd, answer.data() + client.exchange.sent,
                                       answer.size() - client.exchange.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    client.exchange.sent += static_cast<std::size_t>(n);
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    keep = false;
                }
                if (client.exchange.Done()) keep = false;
            }
            if (keep) {
                kept.push_back(std::move(client));
            } else {
                close(client.fd);
            }
        }
        clients = std::move(kept);
        // Everything waiting is taken at once, so a burst of clients does not overflow the backlog.
        if (room && ready > 0 && (waiting[0].revents & POLLIN) != 0) {
            while (clients.size() < probe::kMaxClients) {
                // On Linux an accepted socket does not inherit the listener's non-blocking mode,
                // so it is requested here.
                const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (connection < 0) break;
                clients.push_back({connection, Clock::now() + std::chrono::milliseconds(probe::kTimeoutMs), {}});
            }
        }
    }
    for (const Client& client : clients) close(client.fd);
}

bool PacketPathProbe::Check(const char* address) const {
    if (!running_.load() || address == nullptr) return false;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return false;
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port_);
    // inet_pton takes dotted IPv4 only, so "localhost" or "::1" fails without any lookup.
    bool connected = inet_pton(AF_INET, address, &destination.sin_addr) == 1;
    if (connected && SetBlocking(fd, false)) {
        if (connect(fd, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
            connected = false;
            if (errno == EINPROGRESS) {
                pollfd writable{fd, POLLOUT, 0};
                int error = -1;
                socklen_t length = sizeof error;
                // A failed connect also wakes poll, so SO_ERROR has the last word on whether the
                // connection stands.
                connected = poll(&writable, 1, probe::kTimeoutMs) == 1 &&
                            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
            }
        }
    } else {
        connected = false;
    }
    bool result = false;
    // Blocking again, so that the timeouts set next govern the transfers; a non-blocking recv
    // would return before the answer arrived.
    if (connected && SetBlocking(fd, true)) {
        SetTimeouts(fd);
        const std::string expected = token_ + probe::kAnswerSuffix;
        std::string answer(expected.size(), '\0');
        // Exactly 67 bytes are expected for a 64-character token plus "-ok"; an early close by the
        // service makes ReceiveExact fail.
        result = SendAll(fd, token_) && ReceiveExact(fd, answer.data(), answer.size()) && answer == expected;
    }
    close(fd);
    return result;
}

}  // namespace nimbrel
