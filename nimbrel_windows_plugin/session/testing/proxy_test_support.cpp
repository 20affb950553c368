/*
 * Builds a throwaway environment for proxy tests and pushes real traffic through it. A temporary
 * folder is wired in through environment variables and the host directory, both process-wide
 * state, so the objects that change them must be destroyed in reverse order of construction. The
 * traffic path starts in PostThroughSocks, enters a core's SOCKS inbound as described by
 * ClientConfig, goes over vmess to V2rayServer and ends at WebServer. Byte counts taken at both
 * ends of that path tell a test whether everything arrived. Small blocking socket helpers carry
 * both the client and the server side.
 */
#include "session/testing/proxy_test_support.h"

#include "common/hive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace nimbrel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned. An
    // unset variable leaves old_ empty, so the destructor can tell "unset" from "set to an empty
    // string".
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        setenv(name_.c_str(), old_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

StandinMachine::StandinMachine() {
    std::string pattern = (fs::temp_directory_path() / "nimbrel-proxy-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    fs::create_directories(dir_ / "root");
    fs::create_directories(dir_ / "tmp");
    // TMPDIR is redirected only after dir_ was made in the original temporary folder; from here on
    // temp_directory_path() leads into dir_.
    root_ = std::make_unique<ScopedEnv>("STANDIN_ROOT", (dir_ / "root").string());
    tmp_ = std::make_unique<ScopedEnv>("TMPDIR", (dir_ / "tmp").string());
    native::SetHostDirectoryForTesting(native::Wide(TALVORA_DIST_DIR));
}

StandinMachine::~StandinMachine() {
    native::SetHostDirectoryForTesting(L"");
    // The variables are restored before the folder goes, so neither is left naming a deleted path.
    // The error_code overload of remove_all reports a failed removal without throwing out of the
    // destructor.
    tmp_.reset();
    root_.reset();
    std::error_code error;
    fs::remove_all(dir_, error);
}

// Returns bare file names, not paths. A temporary folder that cannot be opened gives an empty
// list, because the error_code constructor then yields an end iterator.
std::vector<std::string> StandinMachine::PrivateFiles() const {
    std::vector<std::string> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(temp(), error))
        if (entry.path().filename().string().rfind("nimbrel-", 0) == 0) out.push_back(entry.path().filename());
    return out;
}

std::vector<std::pair<std::string, std::string>> ProxyValues() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL", "AutoDetect"}) {
        if (auto value = standin::hive::get(kInternetSettings, name)) out.emplace_back(name, value->display());
    }
    return out;
}

// AutoConfigURL and AutoDetect are left untouched, so on a hive that held none of these values
// ProxyValues then gives three entries.
void WriteCorporateProxy() {
    standin::hive::set(kInternetSettings, "ProxyEnable", standin::hive::Value::dword(1));
    standin::hive::set(kInternetSettings, "ProxyServer", standin::hive::Value::sz("proxy.corp.example:3128"));
    standin::hive::set(kInternetSettings, "ProxyOverride", standin::hive::Value::sz("*.corp.example;<local>"));
}

FakeCore::FakeCore(const fs::path& parent, const std::string& script) : dir_(parent / "fake-host") {
    fs::create_directories(dir_);
    const fs::path core = dir_ / "xray";
    {
        std::ofstream out(core, std::ios::trunc);
        out << "#!/bin/sh\n" << script << "\n";
    }
    fs::permissions(core, fs::perms::owner_all);
    native::SetHostDirectoryForTesting(native::Wide(dir_.string()));
}

FakeCore::~FakeCore() {
    // Goes back to the build's install folder, not to whatever was set before. That matches the
    // state StandinMachine sets up, so a FakeCore belongs inside the lifetime of one.
    native::SetHostDirectoryForTesting(native::Wide(TALVORA_DIST_DIR));
    std::error_code error;
    fs::remove_all(dir_, error);
}

namespace {

int Connect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // The limit applies to each blocking call, not to the whole exchange. An expired recv or send
    // returns -1, which the helpers below treat as failure, so a silent peer cannot hang a test
    // forever.
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take only part of the data, so the loop advances by what was accepted. MSG_NOSIGNAL
// turns a write to a closed connection into an error instead of a SIGPIPE that would end the
// process.
bool SendAll(int fd, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// False also covers a peer that closes early (recv returns 0); data may then be partly filled.
bool ReceiveExact(int fd, void* data, std::size_t size) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads up to the end of an HTTP head; what followed it stays in `rest`.
bool ReadHead(int fd, std::string& head, std::string& rest) {
    std::string buffer;
    char chunk[4096];
    // The whole buffer is searched each round because the blank line may be split across two
    // reads. Once more than 65536 bytes are held without it, the next read gives up.
    while (buffer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || buffer.size() > 65536) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const auto end = buffer.find("\r\n\r\n") + 4;
    head = buffer.substr(0, end);
    rest = buffer.substr(end);
    return true;
}

// Matching on a lower-case copy makes the header name case-insensitive, and the leading line break
// keeps it from matching inside another header's name. The 17 skipped characters are the line
// break (2), the name (14) and the colon (1); strtoull skips the space after it. A missing header
// counts as 0.
std::size_t ContentLength(const std::string& head) {
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Reads and counts `size` bytes, `already` of which are in hand.
bool Drain(int fd, std::size_t size, std::size_t already) {
    char chunk[65536];
    // With size 10 and already 4, 6 bytes are left to read. The comparison keeps the unsigned
    // subtraction from wrapping when more is in hand than the body needs.
    std::size_t left = size > already ? size - already : 0;
    while (left > 0) {
        const ssize_t n = recv(fd, chunk, std::min(left, sizeof chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

WebServer::WebServer(std::size_t answer_bytes) : answer_bytes_(answer_bytes) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The address has port 0, so the system picks a free port, and getsockname reads back which
    // one.
    if (bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::abort();
    }
    port_ = ntohs(address.sin_port);
    // One thread serves connections one after another; further clients wait in the listen backlog.
    thread_ = std::thread([this] {
        while (!stopping_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stopping_) {
                close(fd);
                return;
            }
            Serve(fd);
            close(fd);
        }
    });
}

WebServer::~WebServer() {
    // The order matters: the flag is set first, shutdown then wakes a blocked accept4, and the
    // descriptor is closed only after the join, so the thread cannot use a number that has been
    // reused. A request being served is finished first, so the join can wait for it.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
}

void WebServer::Serve(int fd) {
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string head, rest;
    if (!ReadHead(fd, head, rest)) return;
    const std::size_t length = ContentLength(head);
    if (!Drain(fd, length, rest.size())) return;
    // Counted only once the full body has arrived, and before the answer is sent, so a client that
    // has its answer can rely on the count including its upload.
    received_ += length;
    const std::string answer_head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer_bytes_) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, answer_head.data(), answer_head.size())) return;
    const std::string chunk(65536, 'd');
    for (std::size_t left = answer_bytes_; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        if (!SendAll(fd, chunk.data(), n)) return;
        left -= n;
    }
}

// Runs the SOCKS5 steps in order: method choice, optional login, CONNECT, then plain HTTP over the
// same socket. The user, password and host lengths are each sent as one byte, so each must be at
// most 255 characters.
std::optional<std::size_t> PostThroughSocks(uint16_t socks_port, const std::string& user, const std::string& password,
                                            const std::string& host, std::size_t upload_bytes) {
    const int fd = Connect(socks_port);
    if (fd < 0) return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};

    // Offers exactly one method, 0x00 (no login) or 0x02 (user and password), and the proxy must
    // choose that one; a refusal fails the call.
    const uint8_t method = user.empty() ? 0x00 : 0x02;
    const uint8_t greeting[3] = {0x05, 0x01, method};
    uint8_t reply[2];
    if (!SendAll(fd, greeting, 3) || !ReceiveExact(fd, reply, 2) || reply[0] != 0x05 || reply[1] != method)
        return std::nullopt;
    if (!user.empty()) {
        std::string auth = {'\x01', static_cast<char>(user.size())};
        auth += user;
        auth.push_back(static_cast<char>(password.size()));
        auth += password;
        if (!SendAll(fd, auth.data(), auth.size()) || !ReceiveExact(fd, reply, 2) || reply[1] != 0x00)
            return std::nullopt;
    }
    // Address type 3 sends the host as a name, leaving its resolution to the proxy. The
    // initializer list keeps the zero byte, which a C string literal would end at.
    std::string request = {'\x05', '\x01', '\x00', '\x03', static_cast<char>(host.size())};
    request += host;
    request += {'\x00', '\x50'};  // port 80
    uint8_t answer[10];
    if (!SendAll(fd, request.data(), request.size()) || !ReceiveExact(fd, answer, 4) || answer[1] != 0x00)
        return std::nullopt;
    // The bound address: IPv4 (4 bytes) or a name, then the port.
    std::size_t bound = answer[3] == 0x01 ? 4 : answer[3] == 0x04 ? 16 : 0;
    if (answer[3] == 0x03) {
        uint8_t length;
        if (!ReceiveExact(fd, &length, 1)) return std::nullopt;
        bound = length;
    }
    // The address and 2 port bytes must be consumed, 6 bytes for IPv4, or they would stand in
    // front of the HTTP answer and break the status check.
    std::vector<uint8_t> skip(bound + 2);
    if (!ReceiveExact(fd, skip.data(), skip.size())) return std::nullopt;

    const std::string head = "POST /upload HTTP/1.1\r\nHost: " + host +
                             "\r\nContent-Length: " + std::to_string(upload_bytes) + "\r\nConnection: close\r\n\r\n";
    if (!SendAll(fd, head.data(), head.size())) return std::nullopt;
    const std::string chunk(65536, 'u');
    for (std::size_t left = upload_bytes; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        if (!SendAll(fd, chunk.data(), n)) return std::nullopt;
        left -= n;
    }
    std::string answer_head, rest;
    if (!ReadHead(fd, answer_head, rest) || answer_head.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    const std::size_t length = ContentLength(answer_head);
    if (!Drain(fd, length, rest.size())) return std::nullopt;
    // This is the announced length, returned only after Drain has seen that many bytes arrive.
    return length;
}

// The port is reserved only until close, so another process could take it before the caller binds
// it. Returns 0 when binding fails.
uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        port = ntohs(address.sin_port);
    }
    close(fd);
    return port;
}

bool Accepts(uint16_t port) {
    const int fd = Connect(port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool ProcessAlive(uint32_t pid) {
    if (pid == 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state letter follows the process name in parentheses, and the name may itself contain
    // some, so the last one counts: in "42 (my (x)) S 1" it is at index 10 and the state at index
    // 12.
    const auto close_paren = text.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < text.size() && text[close_paren + 2] != 'Z';
}

V2rayServer::V2rayServer(const fs::path& dir, uint16_t web_port) : port_(FreePort()) {
    const std::string hex = native::RandomHex(16);
    // Cuts 32 hex digits into the 8-4-4-4-12 form of a UUID, for example
    // 00112233-4455-6677-8899-aabbccddeeff.
    id_ = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
          hex.substr(20, 12);
    const nlohmann::ordered_json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"listen", "127.0.0.1"},
           {"port", port_},
           {"protocol", "vmess"},
           {"settings", {{"clients", {{{"id", id_}, {"alterId", 0}}}}}}}}},
        {"outbounds",
         {{{"protocol", "freedom"}, {"settings", {{"redirect", "127.0.0.1:" + std::to_string(web_port)}}}}}}};
    const fs::path file = dir / "v2ray-server.json";
    {
        std::ofstream out(file, std::ios::trunc);
        out << config.dump();
    }
    process_ = native::Launch(L"/usr/bin/v2ray", {L"-config", native::Wide(file.string())}, false);
    // Polls up to 200 times with 50 ms pauses, about 10 seconds, and stops early if the process
    // failed to launch or has exited. In those cases ready_ stays false, so callers check ready()
    // first.
    for (int i = 0; i < 200 && process_ && process_->IsRunning(); ++i) {
        if (Accepts(port_)) {
            ready_ = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
}

V2rayServer::~V2rayServer() {
    if (process_) process_->Close();
}

std::string ClientConfig(uint16_t socks_port, const V2rayServer& server, const std::string& user,
                         const std::string& password) {
    nlohmann::ordered_json socks_settings = {{"udp", false}};
    if (!user.empty()) {
        socks_settings["auth"] = "password";
        // The outermost braces make a JSON array holding one account object; the same nesting is
        // used for the lists below.
        socks_settings["accounts"] = {{{"user", user}, {"pass", password}}};
    }
    const nlohmann::ordered_json config = {
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         {{{"tag", "socks-in"},
           {"listen", "127.0.0.1"},
           {"port", socks_port},
           {"protocol", "socks"},
           {"settings", socks_settings}}}},
        {"outbounds",
         {{{"tag", "proxy"},
           {"protocol", "vmess"},
           {"settings",
            {{"vnext",
              {{{"address", "127.0.0.1"},
                {"port", server.port()},
                {"users", {{{"id", server.id()}, {"alterId", 0}, {"security", "auto"}}}}}}}}}}}}};
    return config.dump();
}

}  // namespace nimbrel::testing
