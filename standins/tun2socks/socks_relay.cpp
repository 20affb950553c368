/*
 * Relays TCP connections and UDP datagrams through a SOCKS5 server from a single epoll loop.
 * Relay::Run accepts and receives; an accepted connection becomes a TcpConn and a pair of UDP
 * source and target a UdpFlow, and both first drive a Handshake as their socket to the server
 * becomes ready. After that Pump moves TCP bytes both ways, while UDP datagrams go through the
 * relay address the server named. Descriptors are watched edge-triggered, so handlers drain them
 * or remember their readiness. Closed objects are parked until the current batch of events has
 * been handled.
 */
#include "socks_relay.h"

#include "socks5.h"
#include "support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace standin::tun2socks {

namespace {

constexpr std::size_t kRelayBuffer = 256 * 1024;  // per direction, the most a connection holds
constexpr int kHandshakeSeconds = 10;
constexpr int kUdpIdleSeconds = 60;
constexpr std::size_t kUdpMaxFlows = 1024;
constexpr std::size_t kUdpMaxPending = 32;  // datagrams queued while an association is set up

// ---------------------------------------------------------------------------------------------
// The event loop

struct Watcher {
    virtual ~Watcher() = default;
    virtual void OnEvent(std::uint32_t events) = 0;
};

class Relay;

// Reaches the SOCKS server and runs the exchange up to the request's reply.
class Handshake {
public:
    // kPending asks for another Advance at the next readiness. kFailed is final: calling again
    // returns it again.
    enum class Step { kPending, kDone, kFailed };

    Handshake(const Config& config, std::uint8_t command, Endpoint target)
        : config_(config), command_(command), target_(target) {}

    // Starts a non-blocking connect to the SOCKS server: the socket, or -1 (with errno) when that
    // fails at once.
    int Connect() {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        SetInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
        const sockaddr_in sa = ToSockaddr(Endpoint{config_.proxy_address, config_.proxy_port});
        // EINPROGRESS is the normal outcome on a non-blocking socket. The result comes later as
        // writability, when Advance reads it from SO_ERROR.
        if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
            // close may change errno, which the callers put in their messages.
            const int e = errno;
            ::close(s);
            errno = e;
            return -1;
        }
        return s;
    }

    // Advances on readiness of `fd`. On kDone the reply is in reply(); bytes that followed it are
    // in leftover(). On kFailed, error() says why.
    Step Advance(int fd, bool readable, bool writable);

    const socks5::Reply& reply() const { return reply_; }
    const std::string& error() const { return error_; }
    // Meaningful only after kDone. The reply stays at the front of buf_, so with 30 bytes received
    // and a 10-byte IPv4 reply, the 20 bytes from buf_ + 10 came after it.
    const std::uint8_t* leftover() const { return buf_ + reply_.length; }
    std::size_t leftoverSize() const { return len_ - reply_.length; }
    bool done() const { return state_ == State::kDone; }

private:
    enum class State { kConnecting, kMethod, kAuth, kReply, kDone, kFailed };

    // All or nothing, since there is no state for resuming a partial write. The messages are small
    // (authentication takes at most 3 + 255 + 255 = 513 bytes), and one goes out only when the one
    // before it has been answered. MSG_NOSIGNAL turns a closed connection into EPIPE instead of a
    // signal.
    bool Send(int fd, const socks5::Bytes& bytes) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(bytes.size())) return true;
        error_ = n < 0 ? Errno("SOCKS server") : "SOCKS server took a partial request";
        return false;
    }
    Step Fail(std::string why) {
        error_ = std::move(why);
        state_ = State::kFailed;
        return Step::kFailed;
    }

    const Config& config_;
    std::uint8_t command_;
    Endpoint target_;
    State state_ = State::kConnecting;
    // Holds the longest possible reply, 4 + 1 + 255 + 2 = 262 bytes with a full-length domain
    // name, with room to spare.
    std::uint8_t buf_[1024];
    std::size_t len_ = 0;
    socks5::Reply reply_;
    std::string error_;
};

[[noreturn]] void CredentialsRefused(const Config& config, const std::string& why) {
    Die(kExitCredentials,
        "the SOCKS5 server at " + Text(Endpoint{config.proxy_address, config.proxy_port}) + " " + why);
}

// Goes as far as the bytes at hand allow. The first call with `writable` set settles the connect
// and sends the greeting; later calls read what has come and step through the states, each parsing
// one answer and sending the next request.
Handshake::Step Handshake::Advance(int fd, bool readable, bool writable) {
    if (state_ == State::kDone) return Step::kDone;
    if (state_ == State::kFailed) return Step::kFailed;
    if (state_ == State::kConnecting) {
        if (!writable) return Step::kPending;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            // SO_ERROR hands over the connect's outcome as a value, so it is copied to errno for
            // Errno to describe.
            errno = err;
            return Fail(Errno("cannot reach the SOCKS server"));
        }
        if (!Send(fd, socks5::Greeting())) return Fail(error_);
        state_ = State::kMethod;
        return Step::kPending;
    }
    if (!readable) return Step::kPending;
    // Reads until the socket would block, because bytes left behind would cause no new
    // edge-triggered event. A full buffer also ends the loop; the rest then stays in the socket.
    for (;;) {
        const ssize_t n = ::recv(fd, buf_ + len_, sizeof buf_ - len_, 0);
        if (n > 0) {
            len_ += static_cast<std::size_t>(n);
            if (len_ == sizeof buf_) break;
            continue;
        }
        if (n == 0) return Fail("the SOCKS server closed the connection during the handshake");
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return Fail(Errno("SOCKS server"));
    }
    // Loops because one read may bring more than one answer. Usually the next state finds too few
    // bytes and returns kPending.
    for (;;) {
        switch (state_) {
            case State::kMethod: {
                const auto p = socks5::ParseMethodChoice(buf_, len_);
                if (p == socks5::Parse::kIncomplete) return Step::kPending;
                if (p == socks5::Parse::kMalformed) return Fail("the SOCKS server does not speak SOCKS5");
                // Credentials are fixed for the life of the program: a server that will not take
                // them never will, so the program ends and says why.
                if (p == socks5::Parse::kRefused)
                    CredentialsRefused(config_, "does not accept user name/password authentication");
                // Drops the two bytes just parsed, so the next answer starts at buf_[0], where the
                // parsers expect it.
                std::memmove(buf_, buf_ + 2, len_ - 2);
                len_ -= 2;
                if (!Send(fd, socks5::AuthRequest(config_.user, config_.password))) return Fail(error_);
                state_ = State::kAuth;
                break;
            }
            case State::kAuth: {
                const auto p = socks5::ParseAuthReply(buf_, len_);
                if (p == socks5::Parse::kIncomplete) return Step::kPending;
                if (p == socks5::Parse::kMalformed)
                    return Fail("the SOCKS server sent a malformed authentication reply");
                if (p == socks5::Parse::kRefused) CredentialsRefused(config_, "refused the user name and password");
                std::memmove(buf_, buf_ + 2, len_ - 2);
                len_ -= 2;
                if (!Send(fd, socks5::Request(command_, target_))) return Fail(error_);
                state_ = State::kReply;
                break;
            }
            case State::kReply: {
                const auto p = socks5::ParseReply(buf_, len_, reply_);
                if (p == socks5::Parse::kIncomplete) return Step::kPending;
                if (p == socks5::Parse::kMalformed) return Fail("the SOCKS server sent a malformed reply");
                // ParseReply returns kOk for a well-formed refusal too, so the code has to be
                // checked here.
                if (reply_.code != 0) return Fail("the SOCKS server answered: " + socks5::ReplyText(reply_.code));
                state_ = State::kDone;
                return Step::kDone;
            }
            default:
                return Step::kFailed;
        }
    }
}

// One direction of a relayed TCP connection.
// Data moves through a pipe with splice, so the kernel hands pages from one socket to the other
// without copying them through this process; the pipe holds at most kRelayBuffer. Bytes that came
// with the SOCKS reply, or all of them when no pipe could be had, go through `buf` instead.
struct Direction {
    Direction() = default;
    // The object owns raw descriptors, and a copy would close them a second time.
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;
    ~Direction() {
        CloseFd(pipe[0]);
        CloseFd(pipe[1]);
    }
    std::unique_ptr<std::uint8_t[]> buf;
    // Bytes from off up to len wait to be written; both go back to 0 once all are out.
    std::size_t off = 0, len = 0;
    int pipe[2] = {-1, -1};
    std::size_t piped = 0;  // bytes in the pipe
    // eof and shut are separate because data read before the FIN may still be waiting to go out.
    bool eof = false;       // the source sent FIN
    bool shut = false;      // the FIN was passed on
};

class TcpConn;

struct TcpSide : Watcher {
    TcpConn* conn = nullptr;
    int fd = -1;
    // Last known readiness: set by events, cleared once a call would block. Edge-triggered epoll
    // does not repeat itself, so a flag cleared too early could leave the connection stuck.
    bool readable = false, writable = false;
    void OnEvent(std::uint32_t events) override;
};

class TcpConn {
public:
    TcpConn(Relay& relay, int client, Endpoint source, Endpoint target);
    ~TcpConn();
    void Start();
    void OnEvent(TcpSide& side, std::uint32_t events);
    // The deadline covers the handshake alone; an established connection may stay idle for as long
    // as its ends keep it open.
    bool Expired(std::time_t now) const { return !handshake_.done() && now >= deadline_; }
    void Abort(const std::string& why);
    int clientFd() const { return client_.fd; }

private:
    // Moves data from `from` to `to` until one of them would block; false after an error.
    bool Pump(TcpSide& from, TcpSide& to, Direction& d);
    bool WriteStalled(TcpSide& to, const char* call, bool& retry);
    void Run();
    void Finish(bool reset);

    Relay& relay_;
    Endpoint source_, target_;
    TcpSide client_, proxy_;
    Handshake handshake_;
    Direction up_, down_;
    std::time_t deadline_;
    // Finish sets this first, so that later events of the same round do nothing.
    bool dead_ = false;
};

struct UdpFlow;

struct UdpSide : Watcher {
    UdpFlow* flow = nullptr;
    bool control = false;
    void OnEvent(std::uint32_t events) override;
};

struct UdpFlow {
    // The association is requested with an all-zero endpoint, because the socket that will send
    // the datagrams does not exist yet.
    UdpFlow(Relay& r, const Config& config, Endpoint s, Endpoint t)
        : relay(r), source(s), target(t), handshake(config, socks5::kCmdUdpAssociate, Endpoint{}) {}
    Relay& relay;
    Endpoint source, target;
    Handshake handshake;
    int control = -1;  // the association's TCP connection to the SOCKS server
    int socket = -1;   // datagrams to and from the SOCKS relay address
    int reply = -1;    // sends answers to the source from the target's address (private namespace)
    UdpSide controlSide, socketSide;
    // Already encoded and in arrival order; OnUdpControl sends them once `socket` exists.
    std::deque<socks5::Bytes> pending;
    std::time_t lastActive = 0;
    std::time_t deadline = 0;  // for the handshake
};

class Relay {
public:
    Relay(const Config& config, Inner inner, int outerNs, int innerNs)
        : config_(config), inner_(inner), outerNs_(outerNs), innerNs_(innerNs) {}
    [[noreturn]] void Run();

    // Asks for both directions at once, so the interest set need not change as buffers fill and
    // drain. In exchange, a handler must read or write until EAGAIN, or keep a flag that says it
    // has not.
    void Add(int fd, Watcher* w) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        // Stored as a Watcher*, the type Run casts back to. `w` must outlive the round in which
        // its descriptor is removed.
        ev.data.ptr = w;
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) Die(kExitFailure, Errno("epoll_ctl"));
    }
    void Remove(int fd) { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }
    void Closed(TcpConn* c);
    void Closed(UdpFlow* f);
    // Whether connections may take pipes (two more descriptors per direction) without crowding
    // out new connections.
    bool PipesAllowed() const { return conns_.size() * 6 + 3 * kUdpMaxFlows + 100 < fdLimit_; }
    const Config& config() const { return config_; }

    void OnUdpDatagram(const sockaddr_in& from, const sockaddr_in& to, const std::uint8_t* data, std::size_t size);
    void OnUdpControl(UdpFlow& f, std::uint32_t events);
    void OnUdpSocket(UdpFlow& f);

private:
    struct Callback : Watcher {
        std::function<void(std::uint32_t)> fn;
        void OnEvent(std::uint32_t events) override { fn(events); }
    };
    void Accept();
    void ReadUdp();
    void Tick();
    void StartAssociation(UdpFlow& f);
    void SendDatagram(UdpFlow& f, const socks5::Bytes& datagram);

    // Held by reference here and in each Handshake, so the Config must outlive the relay.
    const Config& config_;
    Inner inner_;
    int outerNs_, innerNs_;
    int epoll_ = -1;
    std::size_t maxConns_ = 1000;
    std::size_t fdLimit_ = 1024;
    // Keyed by the raw pointer so that a connection can find its owner from `this` when it closes.
    std::unordered_map<TcpConn*, std::unique_ptr<TcpConn>> conns_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<UdpFlow>> flows_;
    std::vector<std::unique_ptr<TcpConn>> deadConns_;
    std::vector<std::unique_ptr<UdpFlow>> deadFlows_;
    bool acceptPaused_ = false;
};

void TcpSide::OnEvent(std::uint32_t events) { conn->OnEvent(*this, events); }

TcpConn::TcpConn(Relay& relay, int client, Endpoint source, Endpoint target)
    : relay_(relay),
      source_(source),
      target_(target),
      handshake_(relay.config(), socks5::kCmdConnect, target),
      deadline_(std::time(nullptr) + kHandshakeSeconds) {
    client_.conn = proxy_.conn = this;
    client_.fd = client;
    SetInt(client, IPPROTO_TCP, TCP_NODELAY, 1);
}

// Separate from the constructor because a failed connect ends in Relay::Closed, which looks the
// object up in conns_. The relay must therefore own it before this runs.
void TcpConn::Start() {
    relay_.Add(client_.fd, &client_);
    proxy_.fd = handshake_.Connect();
    if (proxy_.fd < 0) return Abort(Errno("cannot reach the SOCKS server"));
    relay_.Add(proxy_.fd, &proxy_);
}

TcpConn::~TcpConn() {
    CloseWithReset(client_.fd);
    CloseWithReset(proxy_.fd);
}

// Hang-ups and errors set both flags, so whichever call comes next runs and collects the error.
// EPOLLRDHUP counts as readable because the FIN is found by reading.
void TcpConn::OnEvent(TcpSide& side, std::uint32_t events) {
    if (dead_) return;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) side.readable = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) side.writable = true;
    Run();
}

void TcpConn::Run() {
    // Client events during the handshake only set flags. Nothing is read from the client until the
    // handshake is done, so its early data waits in the kernel.
    if (!handshake_.done()) {
        const auto step = handshake_.Advance(proxy_.fd, proxy_.readable, proxy_.writable);
        if (step == Handshake::Step::kFailed) return Abort(handshake_.error());
        // The handshake reads until the socket would block and writes only into an empty buffer.
        proxy_.readable = false;
        if (step == Handshake::Step::kPending) return;
        Log(LogLevel::kDebug, "%s -> %s connected", Text(source_).c_str(), Text(target_).c_str());
        // Queues the bytes that followed the reply ahead of anything Pump reads later, which keeps
        // the stream in order. They come from a 1024-byte buffer and so fit.
        if (handshake_.leftoverSize() > 0) {
            down_.buf.reset(new std::uint8_t[kRelayBuffer]);
            std::memcpy(down_.buf.get(), handshake_.leftover(), handshake_.leftoverSize());
            down_.len = handshake_.leftoverSize();
        }
        proxy_.readable = true;  // more may have arrived since; the pump finds out
    }
    // A false result means the connection is already aborted and its descriptors are given up, so
    // nothing more may be done with it here.
    if (!Pump(client_, proxy_, up_) || !Pump(proxy_, client_, down_)) return;
    // One FIN alone leaves the other direction running; the connection ends when both have been
    // passed on.
    if (up_.shut && down_.shut) Finish(false);
}

// A write towards `to` that moved nothing: true when the connection goes on (with `retry` set when
// the call was interrupted and may be made again at once, else `to` waits to become writable);
// false when it failed and the connection is aborted.
bool TcpConn::WriteStalled(TcpSide& to, const char* call, bool& retry) {
    // Works from errno, so it must directly follow the failed call.
    retry = errno == EINTR;
    if (retry) return true;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        to.writable = false;
        return true;
    }
    Abort(Errno(call));
    return false;
}

// Each turn does the first thing that applies: write out the buffer, empty the pipe, pass on the
// FIN, or read more. Reading only when both stores are empty keeps the bytes in order and bounds
// what is held, so a slow receiver slows the sender down.
bool TcpConn::Pump(TcpSide& from, TcpSide& to, Direction& d) {
    for (;;) {
        if (d.len > d.off) {
            if (!to.writable) return true;
            const ssize_t n = ::send(to.fd, d.buf.get() + d.off, d.len - d.off, MSG_NOSIGNAL);
            if (n > 0) {
                // With 1000 bytes buffered, a send of 600 sets off to 600 and the next turn sends
                // the remaining 400.
                d.off += static_cast<std::size_t>(n);
                if (d.off == d.len) d.off = d.len = 0;
                continue;
            }
            bool retry = false;
            if (!WriteStalled(to, "send", retry)) return false;
            if (retry) continue;
            return true;
        }
        if (d.piped > 0) {
            if (!to.writable) return true;
            const ssize_t n = ::splice(d.pipe[0], nullptr, to.fd, nullptr, d.piped, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                d.piped -= static_cast<std::size_t>(n);
                continue;
            }
            bool retry = false;
            if (!WriteStalled(to, "splice", retry)) return false;
            if (retry) continue;
            return true;
        }
        // Reached only with nothing left to write, so the FIN follows the last byte. `shut` keeps
        // later calls from repeating the shutdown.
        if (d.eof) {
            if (!d.shut) {
                ::shutdown(to.fd, SHUT_WR);
                d.shut = true;
            }
            d.buf.reset();
            return true;
        }
        if (!from.readable) {
            d.buf.reset();  // idle: no memory held
            return true;
        }
        // A direction that holds a buffer, for instance after leftover bytes, stays with recv
        // until it goes idle and frees it; the next read may then set up a pipe. A pipe once made
        // is kept for the life of the connection.
        if (d.pipe[0] < 0 && !d.buf && relay_.PipesAllowed()) {
            // Failing to get a pipe is not an error: the descriptors go back to -1 and the buffer
            // is used instead.
            if (::pipe2(d.pipe, O_NONBLOCK | O_CLOEXEC) == 0)
                ::fcntl(d.pipe[1], F_SETPIPE_SZ, static_cast<int>(kRelayBuffer));
            else
                d.pipe[0] = d.pipe[1] = -1;
        }
        ssize_t n;
        if (d.pipe[0] >= 0) {
            // The pipe is empty here, so EAGAIN means the socket has nothing more for now.
            n = ::splice(from.fd, nullptr, d.pipe[1], nullptr, kRelayBuffer, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                d.piped = static_cast<std::size_t>(n);
                continue;
            }
        } else {
            if (!d.buf) d.buf.reset(new std::uint8_t[kRelayBuffer]);
            n = ::recv(from.fd, d.buf.get(), kRelayBuffer, 0);
            if (n > 0) {
                d.len = static_cast<std::size_t>(n);
                d.off = 0;
                continue;
            }
        }
        if (n == 0) {
            d.eof = true;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Goes round again instead of returning, so that the idle branch above frees the
            // buffer.
            from.readable = false;
            continue;
        }
        if (errno == EINTR) continue;
        // A reset (or another error) on one side resets the other.
        Abort(Errno("receive"));
        return false;
    }
}

void TcpConn::Abort(const std::string& why) {
    if (dead_) return;
    Log(LogLevel::kInfo, "%s -> %s: %s", Text(source_).c_str(), Text(target_).c_str(), why.c_str());
    Finish(true);
}

// Gives up both sockets at once but not the object: Closed moves it to deadConns_, so callers
// still on the stack can return through it. A descriptor leaves epoll before it is closed, while
// its number still means this socket.
void TcpConn::Finish(bool reset) {
    dead_ = true;
    for (TcpSide* s : {&client_, &proxy_}) {
        if (s->fd < 0) continue;
        relay_.Remove(s->fd);
        if (reset)
            CloseWithReset(s->fd);
        else
            CloseFd(s->fd);
    }
    relay_.Closed(this);
}

void UdpSide::OnEvent(std::uint32_t events) {
    if (control)
        flow->relay.OnUdpControl(*flow, events);
    else
        flow->relay.OnUdpSocket(*flow);
}

void Relay::Closed(TcpConn* c) {
    auto it = conns_.find(c);
    if (it == conns_.end()) return;
    deadConns_.push_back(std::move(it->second));
    conns_.erase(it);
}

// Searches by value because the map is keyed by endpoints. A flow that was closed before is not
// found, and the call does nothing.
void Relay::Closed(UdpFlow* f) {
    for (auto it = flows_.begin(); it != flows_.end(); ++it) {
        if (it->second.get() != f) continue;
        for (int* fd : {&f->control, &f->socket, &f->reply}) {
            // `reply` only sends and was never added to epoll, so there is nothing to remove for
            // it.
            if (*fd >= 0 && fd != &f->reply) Remove(*fd);
            CloseFd(*fd);
        }
        deadFlows_.push_back(std::move(it->second));
        flows_.erase(it);
        return;
    }
}

// Takes connections until the backlog is empty or maxConns_ is reached. Those left waiting cause
// no new event by themselves, so acceptPaused_ tells Run to call this again once connections have
// been freed.
void Relay::Accept() {
    while (conns_.size() < maxConns_) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd =
            ::accept4(inner_.tcpListener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED concerns one connection that went away while it waited; the next may be
            // good.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            acceptPaused_ = errno == EMFILE || errno == ENFILE;
            if (acceptPaused_) Log(LogLevel::kWarning, "%s", Errno("accept").c_str());
            return;
        }
        sockaddr_in local{};
        len = sizeof local;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);  // with TPROXY: the original destination
        auto conn = std::make_unique<TcpConn>(*this, fd, FromSockaddr(peer), FromSockaddr(local));
        // Taken before the unique_ptr is moved into the map, after which `conn` is empty.
        TcpConn* raw = conn.get();
        conns_.emplace(raw, std::move(conn));
        raw->Start();
    }
    // At the limit the rest wait in the backlog until connections end.
    acceptPaused_ = true;
}

void Relay::ReadUdp() {
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        sockaddr_in from{};
        alignas(cmsghdr) char control[256];
        iovec iov{buf.data(), buf.size()};
        // Set up anew for each datagram, because recvmsg overwrites the name and control lengths
        // with what it used.
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(inner_.udpListener, &msg, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        const sockaddr_in* to = nullptr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_ORIGDSTADDR)
                to = reinterpret_cast<const sockaddr_in*>(CMSG_DATA(c));
        // Without the original destination there is no target to relay to, so the datagram is
        // dropped.
        if (to) OnUdpDatagram(from, *to, buf.data(), static_cast<std::size_t>(n));
    }
}

void Relay::OnUdpDatagram(const sockaddr_in& from, const sockaddr_in& to, const std::uint8_t* data, std::size_t size) {
    const Endpoint source = FromSockaddr(from), target = FromSockaddr(to);
    const auto key = std::make_pair((std::uint64_t(source.address) << 16) | source.port,
                                    (std::uint64_t(target.address) << 16) | target.port);
    auto it = flows_.find(key);
    if (it == flows_.end()) {
        if (flows_.size() >= kUdpMaxFlows) {
            // Make room by ending the flow that has been quiet longest.
            auto oldest = flows_.begin();
            for (auto i = flows_.begin(); i != flows_.end(); ++i)
                if (i->second->lastActive < oldest->second->lastActive) oldest = i;
            Closed(oldest->second.get());
        }
        auto flow = std::make_unique<UdpFlow>(*this, config_, source, target);
        UdpFlow& f = *flow;
        f.controlSide.flow = f.socketSide.flow = &f;
        f.controlSide.control = true;
        f.lastActive = std::time(nullptr);
        f.deadline = f.lastActive + kHandshakeSeconds;
        it = flows_.emplace(key, std::move(flow)).first;
        StartAssociation(f);
        // A failed StartAssociation closes the flow, which erases the entry and invalidates `it`.
        // Looking the key up again shows whether it survived; if not, this datagram is dropped.
        it = flows_.find(key);
        if (it == flows_.end()) return;
    }
    UdpFlow& f = *it->second;
    f.lastActive = std::time(nullptr);
    socks5::Bytes datagram = socks5::EncodeUdp(target, data, size);
    // Until the association stands, datagrams queue up; with 32 waiting, the 33rd is dropped.
    if (f.socket >= 0)
        SendDatagram(f, datagram);
    else if (f.pending.size() < kUdpMaxPending)
        f.pending.push_back(std::move(datagram));
}

void Relay::StartAssociation(UdpFlow& f) {
    // The answering socket lives in the private namespace, bound to the target's address.
    std::string error;
    // A socket belongs to the network namespace its thread is in when it is created. The switch
    // back must come before Connect, whose socket has to reach the SOCKS server from the outer
    // namespace. Staying in the wrong one would affect every later socket, so a failure ends the
    // program.
    if (::setns(innerNs_, CLONE_NEWNET) != 0) Die(kExitFailure, Errno("setns"));
    f.reply = TransparentSocket(SOCK_DGRAM, f.target, error);
    if (::setns(outerNs_, CLONE_NEWNET) != 0) Die(kExitFailure, Errno("setns"));
    if (f.reply < 0) {
        Log(LogLevel::kWarning, "%s", error.c_str());
        return Closed(&f);
    }
    f.control = f.handshake.Connect();
    if (f.control < 0) {
        Log(LogLevel::kInfo, "UDP %s: %s", Text(f.target).c_str(), Errno("cannot reach the SOCKS server").c_str());
        return Closed(&f);
    }
    Add(f.control, &f.controlSide);
}

void Relay::OnUdpControl(UdpFlow& f, std::uint32_t events) {
    if (f.control < 0) return;
    if (f.handshake.done()) {
        // The association lasts as long as this connection; anything else on it ends it.
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) Closed(&f);
        return;
    }
    const bool readable = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
    const bool writable = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
    const auto step = f.handshake.Advance(f.control, readable, writable);
    if (step == Handshake::Step::kFailed) {
        Log(LogLevel::kInfo, "UDP %s: %s", Text(f.target).c_str(), f.handshake.error().c_str());
        return Closed(&f);
    }
    if (step == Handshake::Step::kPending) return;
    Endpoint relayAt = f.handshake.reply().bound;
    if (relayAt.address == 0) relayAt.address = config_.proxy_address;
    f.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = ToSockaddr(relayAt);
    // Connecting a UDP socket sends nothing. It fixes the peer, so send needs no address and the
    // kernel passes on datagrams from that peer alone.
    if (f.socket < 0 || ::connect(f.socket, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        Log(LogLevel::kInfo, "UDP %s: %s", Text(f.target).c_str(), Errno("cannot reach the UDP relay").c_str());
        return Closed(&f);
    }
    Add(f.socket, &f.socketSide);
    // Empties the queue in arrival order before any new datagram is handled; from here on
    // OnUdpDatagram finds f.socket set and sends directly.
    while (!f.pending.empty()) {
        SendDatagram(f, f.pending.front());
        f.pending.pop_front();
    }
}

void Relay::SendDatagram(UdpFlow& f, const socks5::Bytes& datagram) {
    // A full socket buffer drops the datagram, as a congested network would.
    ::send(f.socket, datagram.data(), datagram.size(), MSG_NOSIGNAL);
}

void Relay::OnUdpSocket(UdpFlow& f) {
    std::uint8_t buf[65536];
    const sockaddr_in to = ToSockaddr(f.source);
    for (;;) {
        const ssize_t n = ::recv(f.socket, buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        Endpoint from;
        std::size_t offset = 0;
        if (!socks5::DecodeUdp(buf, static_cast<std::size_t>(n), from, offset)) continue;
        // Datagrams that fail to decode do not count as activity, so they cannot keep an idle flow
        // alive.
        f.lastActive = std::time(nullptr);
        ::sendto(f.reply, buf + offset, static_cast<std::size_t>(n) - offset, 0, reinterpret_cast<const sockaddr*>(&to),
                 sizeof to);
    }
}

void Relay::Tick() {
    const std::time_t now = std::time(nullptr);
    // Collected first and closed afterwards, because closing erases entries from the map being
    // walked. The same goes for the flows below.
    std::vector<TcpConn*> expired;
    for (auto& [raw, conn] : conns_)
        if (conn->Expired(now)) expired.push_back(raw);
    for (TcpConn* c : expired) c->Abort("the SOCKS server did not answer in time");
    std::vector<UdpFlow*> idle;
    // A flow last active at second 100 ends at the first tick from second 160 on. The handshake
    // deadline is checked separately, since datagrams that keep arriving would otherwise hold a
    // stuck association open.
    for (auto& [key, flow] : flows_)
        if ((!flow->handshake.done() && now >= flow->deadline) || now - flow->lastActive >= kUdpIdleSeconds)
            idle.push_back(flow.get());
    for (UdpFlow* f : idle) Closed(f);
}

void Relay::Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) Die(kExitFailure, Errno("epoll_create1"));
    rlimit nofile{};
    ::getrlimit(RLIMIT_NOFILE, &nofile);
    // Raises the soft descriptor limit to the hard one, which a process may do without privileges;
    // both limits below are worked out from the result.
    if (nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    // Two descriptors per connection, with room for UDP flows and our own.
    const rlim_t fds = nofile.rlim_cur == RLIM_INFINITY ? 1 << 20 : nofile.rlim_cur;
    fdLimit_ = static_cast<std::size_t>(fds);
    // A limit of 65536 gives (65536 - 3072 - 100) / 2 = 31182 connections. The threshold of 4296
    // lies above the 3172 subtracted, so the unsigned difference cannot wrap; at or below it, 64
    // is used.
    maxConns_ = fds > 4 * kUdpMaxFlows + 200 ? (fds - 3 * kUdpMaxFlows - 100) / 2 : 64;

    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
    // signalfd reports only signals that are blocked, so these three must be blocked before Run
    // for the handler below to see them.
    const int sfd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    const int tfd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec every{{1, 0}, {1, 0}};
    ::timerfd_settime(tfd, 0, &every, nullptr);

    // epoll keeps raw pointers to these locals. They stay valid because Run never leaves its loop.
    Callback onSignal, onTimer, onAccept, onUdp;
    // Ends the process without running destructors; the kernel closes the sockets.
    onSignal.fn = [](std::uint32_t) { ::_exit(0); };
    onTimer.fn = [&](std::uint32_t) {
        std::uint64_t ticks;
        // Seconds missed while the loop was busy arrive as one count, so Tick runs once for all of
        // them.
        while (::read(tfd, &ticks, sizeof ticks) > 0) {
        }
        Tick();
    };
    onAccept.fn = [&](std::uint32_t) { Accept(); };
    onUdp.fn = [&](std::uint32_t) { ReadUdp(); };
    Add(sfd, &onSignal);
    Add(tfd, &onTimer);
    Add(inner_.tcpListener, &onAccept);
    Add(inner_.udpListener, &onUdp);

    std::vector<epoll_event> events(256);
    for (;;) {
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            Die(kExitFailure, Errno("epoll_wait"));
        }
        for (int i = 0; i < n; ++i) static_cast<Watcher*>(events[i].data.ptr)->OnEvent(events[i].events);
        // Objects closed during this round are freed only now: later events of the round may
        // still point at them (their handlers see them closed and do nothing).
        const bool freed = !deadConns_.empty();
        deadConns_.clear();
        deadFlows_.clear();
        // Accept is retried after the dead connections are destroyed, when conns_ has shrunk and
        // their pipes have been closed too.
        if (acceptPaused_ && freed) Accept();
    }
}

}  // namespace

// Runs the first two steps of the handshake on a blocking socket and then closes it without
// sending a request. It returns only if the server accepted the credentials; any other outcome
// ends the program with a message.
void CheckCredentials(const Config& config) {
    const Endpoint server{config.proxy_address, config.proxy_port};
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) Die(kExitFailure, Errno("socket"));
    // The five seconds apply to each blocking call, not to the whole check. A recv that runs out
    // of time fails with EAGAIN, which `exchange` reports as no answer.
    timeval timeout{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const sockaddr_in sa = ToSockaddr(server);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        Die(kExitFailure, Errno(("cannot reach the SOCKS5 server at " + Text(server)).c_str()));
    // Sends one message and reads exactly two bytes, the size of both answers expected here, so
    // `in` must have room for two. The loop covers an answer that arrives one byte at a time.
    auto exchange = [&](const socks5::Bytes& out, std::uint8_t* in) {
        if (::send(s, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            Die(kExitFailure, Errno(("SOCKS5 server at " + Text(server)).c_str()));
        std::size_t got = 0;
        while (got < 2) {
            const ssize_t n = ::recv(s, in + got, 2 - got, 0);
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0)
                Die(kExitFailure,
                    "the SOCKS5 server at " + Text(server) + " closed the connection during the handshake");
            Die(kExitFailure, errno == EAGAIN ? "the SOCKS5 server at " + Text(server) + " did not answer the handshake"
                                              : Errno(("SOCKS5 server at " + Text(server)).c_str()));
        }
    };
    std::uint8_t answer[2];
    exchange(socks5::Greeting(), answer);
    // Both bytes are present by now, so kIncomplete cannot come back and needs no case.
    const auto method = socks5::ParseMethodChoice(answer, 2);
    if (method == socks5::Parse::kMalformed)
        Die(kExitFailure, "the server at " + Text(server) + " does not speak SOCKS5");
    if (method == socks5::Parse::kRefused)
        CredentialsRefused(config, "does not accept user name/password authentication");
    exchange(socks5::AuthRequest(config.user, config.password), answer);
    const auto auth = socks5::ParseAuthReply(answer, 2);
    if (auth == socks5::Parse::kMalformed)
        Die(kExitFailure, "the SOCKS5 server at " + Text(server) + " sent a malformed authentication reply");
    if (auth == socks5::Parse::kRefused) CredentialsRefused(config, "refused the user name and password");
    ::close(s);
}

// Does not return: Run loops until the process exits. `config` is used by reference all that time.
void RunRelay(const Config& config, Inner inner, int outerNs, int innerNs) {
    Relay(config, inner, outerNs, innerNs).Run();
}

}  // namespace standin::tun2socks
