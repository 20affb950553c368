// Windows backend of the packet-path probe: Winsock 2.2.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "native/native.h"
#include "protection/packet_path_probe.h"
#include "shared/win/unique_handle.h"

namespace nimbrel {

namespace {

// Runs a small challenge server and its matching client to learn whether a TCP path through a
// given address really reaches this process. Start makes a random token, binds a listener to a
// port the system picks and starts the thread that serves clients. Check connects to that port
// through the address it is given, sends the token and accepts nothing but the token followed by a
// fixed suffix. Token and port are written before the thread starts and stay unchanged until the
// destructor has joined it, so both sides read them without a lock. Waits are bounded, by socket
// timeouts on the client side and by one deadline per client on the server side.
void SetTimeouts(SOCKET s) {
    const DWORD timeout = probe::kTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
}

// Receives exactly `size` bytes; a closed connection, an error or a timeout ends it.
bool ReceiveExact(SOCKET s, char* data, std::size_t size) {
    while (size > 0) {
        // recv takes an int length and may return fewer bytes than asked, so the loop advances by
        // n. A size of 70000 asks for 65536 first and, if all of that arrives, for the remaining
        // 4464.
        const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
        const int n = recv(s, data, chunk, 0);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SendAll(SOCKET s, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t left = text.size() - done;
        const int chunk = left > 65536 ? 65536 : static_cast<int>(left);
        const int n = send(s, text.data() + done, chunk, 0);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool SetBlocking(SOCKET s, bool blocking) {
    // FIONBIO reads any nonzero value as non-blocking, hence the inverted 0 and 1.
    u_long mode = blocking ? 0 : 1;
    return ioctlsocket(s, FIONBIO, &mode) == 0;
}

// Whether the client end of `connection` (an accepted loopback connection to `port`) belongs to
// process `allowed`. Every client passes when `allowed` is 0 or when the system cannot name the
// owner; one that the connection table shows in another process does not.
bool FromAllowedProcess(SOCKET connection, std::uint16_t port, std::uint32_t allowed) {
    if (allowed == 0) return true;
    sockaddr_in peer{};
    int length = sizeof peer;
    if (getpeername(connection, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) {
        return true;
    }
    std::vector<unsigned char> table;
    DWORD size = 0;
    DWORD code = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the two calls; a few rounds settle it.
    for (int round = 0; round < 4 && code == ERROR_INSUFFICIENT_BUFFER; ++round) {
        // In the first round size is 0 and the pointer null, so the call only reports the bytes it
        // needs; the next round allocates that many. If the table has grown since, size is updated
        // again.
        table.resize(size);
        code = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    if (code != NO_ERROR || table.size() < sizeof(MIB_TCPTABLE_OWNER_PID)) return true;
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    // The number of rows that physically fit behind the header. It caps dwNumEntries, so the scan
    // stays inside the buffer whatever count the table states.
    const std::size_t room = (table.size() - offsetof(MIB_TCPTABLE_OWNER_PID, table)) / sizeof(MIB_TCPROW_OWNER_PID);
    const std::size_t count = std::min<std::size_t>(rows->dwNumEntries, room);
    for (std::size_t i = 0; i < count; ++i) {
        // The port fields are 32 bits wide and hold the port in network order in their low 16
        // bits. They are therefore cut to u_short and compared with sin_port as it stands, while
        // our own port goes through htons.
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        // The client's row: its local end is the peer we accepted, its remote end our listener.
        if (row.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            static_cast<u_short>(row.dwRemotePort) == htons(port)) {
            return row.dwOwningPid == allowed;
        }
    }
    return true;
}

}  // namespace

PacketPathProbe::~PacketPathProbe() {
    running_.store(false);
    // The serving loop tests running_ on each round, so the join returns soon after the flag
    // falls. The listener and the token are used by that thread and may go only after it;
    // WSACleanup follows once the listener is closed.
    if (server_.joinable()) server_.join();
    listener_.Close();
    if (sockets_initialised_) WSACleanup();
    sockets_initialised_ = false;
    token_.clear();
}

// Allows one attempt per object once WSAStartup has succeeded: a later failure leaves
// sockets_initialised_ set, so a second call returns false and the destructor does the cleanup.
bool PacketPathProbe::Start() {
    if (running_.load() || sockets_initialised_) return false;
    WSADATA data{};
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    sockets_initialised_ = true;
    token_ = native::RandomHex(32);
    if (token_.empty()) return false;
    listener_.Reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener_) return false;
    const SOCKET listener = listener_.Get();
    const BOOL exclusive = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose a free port, which getsockname reads back below for Check and
    // for the owner test.
    address.sin_port = 0;
    if (inet_pton(AF_INET, probe::kListenAddress, &address.sin_addr) != 1) return false;
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    // The listener must not block, because the serving loop calls accept until it fails.
    if (listen(listener, probe::kBacklog) != 0 || !SetBlocking(listener, false)) return false;
    int length = sizeof address;
    if (getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
    port_ = ntohs(address.sin_port);
    // Set before the thread exists, as the serving loop would end at once if it found the flag
    // false.
    running_.store(true);
    try {
        server_ = std::thread([this] { Serve(); });
    } catch (...) {
        running_.store(false);
        return false;
    }
    return true;
}

void PacketPathProbe::ServeClients() {
    using Clock = std::chrono::steady_clock;
    // One accepted connection. The deadline is fixed at accept and never extended, so a client
    // that trickles bytes gains no time.
    struct Client {
        win::UniqueSocket socket;
        Clock::time_point deadline;
        probe::Exchange exchange;
    };
    static_assert(probe::kMaxClients < FD_SETSIZE, "every client and the listener fit one select");
    const SOCKET listener = listener_.Get();
    std::vector<Client> clients;
    while (running_.load()) {
        // The listener is watched only while there is room; the rest wait in the backlog.
        const bool room = clients.size() < probe::kMaxClients;
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        if (room) FD_SET(listener, &readable);
        // The wait ends at the nearest client deadline or after the poll interval, whichever comes
        // first; the interval bounds how long a stop request goes unseen.
        auto wake = Clock::now() + std::chrono::milliseconds(probe::kAcceptPollMs);
        for (const Client& client : clients) {
            FD_SET(client.socket.Get(), client.exchange.Answering() ? &writable : &readable);
            wake = std::min(wake, client.deadline);
        }
        // Rounding up keeps select from waking just short of a deadline and spinning; a deadline
        // already past gives 0. A wait of 1500000 microseconds becomes 1 s and 500000 us below.
        const auto wait = std::max<long long>(
            std::chrono::ceil<std::chrono::microseconds>(wake - Clock::now()).count(), 0);
        timeval timeout{static_cast<long>(wait / 1000000), static_cast<long>(wait % 1000000)};
        int ready = 0;
        if (readable.fd_count + writable.fd_count > 0) {
            ready = select(0, &readable, &writable, nullptr, &timeout);
        } else {
            // select refuses empty sets; a full house with nothing to watch only waits.
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
        }
        if (ready == SOCKET_ERROR) {
            // Not expected; never spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(probe::kAcceptPollMs));
            continue;
        }
        const auto now = Clock::now();
        // Clients that stay are moved here; the others are destroyed with the old vector, which
        // also ends their socket ownership.
        std::vector<Client> kept;
        for (Client& client : clients) {
            const SOCKET s = client.socket.Get();
            bool keep = now < client.deadline;
            if (keep && !client.exchange.Answering() && ready > 0 && FD_ISSET(s, &readable)) {
                char buffer[128];
                const std::size_t wanted = std::min(sizeof buffer, client.exchange.Wanted(token_));
                const int n = recv(s, buffer, static_cast<int>(wanted), 0);
                if (n > 0) {
                    keep = client.exchange.Take(buffer, static_cast<std::size_t>(n), token_);
                } else if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) {
                    keep = false;
                }
            }
            // A request completed just above also gets here, but its socket was not in the
            // writable set, so its answer starts in the next round.
            if (keep && client.exchange.Answering() && ready > 0 && FD_ISSET(s, &writable)) {
                const std::string& answer = client.exchange.answer;
                const int n = send(s, answer.data() + client.exchange.sent,
                                   static_cast<int>(answer.size() - client.exchange.sent), 0);
                if (n > 0) {
                    // send may take only part of the answer; sent is where the next round
                    // continues.
                    client.exchange.sent += static_cast<std::size_t>(n);
                } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
                    keep = false;
                }
                if (client.exchange.Done()) keep = false;
            }
            if (keep) kept.push_back(std::move(client));
        }
        clients = std::move(kept);
        // Everything waiting is taken at once, so a burst of clients does not overflow the backlog.
        if (room && ready > 0 && FD_ISSET(listener, &readable)) {
            while (clients.size() < probe::kMaxClients) {
                win::UniqueSocket connection(accept(listener, nullptr, nullptr));
                if (!connection) break;
                // A connection that fails either test goes out of scope unanswered. The permitted
                // process is loaded for each connection, so a change applies from the next accept
                // on.
                if (SetBlocking(connection.Get(), false) &&
                    FromAllowedProcess(connection.Get(), port_, peer_process_.load())) {
                    clients.push_back(
                        {std::move(connection), Clock::now() + std::chrono::milliseconds(probe::kTimeoutMs), {}});
                }
            }
        }
    }
}

bool PacketPathProbe::Check(const char* address) const {
    if (!running_.load() || address == nullptr) return false;
    const win::UniqueSocket owned(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!owned) return false;
    const SOCKET s = owned.Get();
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_port = htons(port_);
    bool connected = inet_pton(AF_INET, address, &destination.sin_addr) == 1;
    // Connecting in non-blocking mode lets select bound the wait. A writable socket alone is no
    // proof of success, so SO_ERROR has to be 0 as well.
    if (connected && SetBlocking(s, false)) {
        if (connect(s, reinterpret_cast<const sockaddr*>(&destination), sizeof destination) != 0) {
            connected = false;
            if (WSAGetLastError() == WSAEWOULDBLOCK) {
                fd_set writable;
                FD_ZERO(&writable);
                FD_SET(s, &writable);
                timeval timeout{0, probe::kTimeoutMs * 1000};
                int error = -1;
                int length = sizeof error;
                connected = select(0, nullptr, &writable, nullptr, &timeout) == 1 &&
                            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) == 0 &&
                            error == 0;
            }
        }
    } else {
        connected = false;
    }
    bool result = false;
    // Back to blocking mode, since the send and receive timeouts set next act on blocking calls.
    if (connected && SetBlocking(s, true)) {
        SetTimeouts(s);
        // Comparing the whole token and suffix rules out another service that happens to answer on
        // the same port.
        const std::string expected = token_ + probe::kAnswerSuffix;
        std::string answer(expected.size(), '\0');
        result = SendAll(s, token_) && ReceiveExact(s, answer.data(), answer.size()) && answer == expected;
    }
    return result;
}

}  // namespace nimbrel
