#pragma once
// Test pieces for the proxy-only session, plain C++ (no Qt): a private stand-in machine (hive and
// temporary folder), fake cores, a loopback web server, a SOCKS5 client and a loopback V2Ray
// server whose only way out is that web server.
#include "native/native.h"
#include "plugin_host/host.h"

#include <chrono>
#include <condition_variable>
#include <functional>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

inline const std::string kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh folder with STANDIN_ROOT (the hive) and TMPDIR (where private files go) inside it, and
// the host directory pointed at the build's install folder.
class StandinMachine {
public:
    StandinMachine();
    ~StandinMachine();
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path temp() const { return dir_ / "tmp"; }
    // Private configuration files now in the temporary folder.
    std::vector<std::string> PrivateFiles() const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<ScopedEnv> root_, tmp_;
};

// The user's proxy values as the hive holds them: name -> display text (absent names left out).
std::vector<std::pair<std::string, std::string>> ProxyValues();
// A corporate proxy in the hive: enabled, server, bypass list.
void WriteCorporateProxy();

// A host folder holding an executable "xray" with the given shell script body; the host directory
// points at it for the object's lifetime.
class FakeCore {
public:
    explicit FakeCore(const std::filesystem::path& parent, const std::string& script);
    ~FakeCore();
    const std::filesystem::path& dir() const { return dir_; }

private:
    std::filesystem::path dir_;
};

// Accepts HTTP requests on 127.0.0.1: reads the head and a Content-Length body, answers with
// `answer_bytes` bytes and closes.
class WebServer {
public:
    explicit WebServer(std::size_t answer_bytes);
    ~WebServer();
    uint16_t port() const { return port_; }
    std::size_t received_body_bytes() const { return received_.load(); }

private:
    void Serve(int fd);
    int listener_ = -1;
    uint16_t port_ = 0;
    std::size_t answer_bytes_;
    std::atomic<std::size_t> received_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// One HTTP POST of `upload_bytes` through a SOCKS5 proxy on 127.0.0.1:socks_port to host:80;
// the number of body bytes answered, or nullopt on any failure.
std::optional<std::size_t> PostThroughSocks(uint16_t socks_port, const std::string& user, const std::string& password,
                                            const std::string& host, std::size_t upload_bytes);

// A vmess server on loopback whose only outbound is the web server, whatever a client asks for.
class V2rayServer {
public:
    V2rayServer(const std::filesystem::path& dir, uint16_t web_port);
    ~V2rayServer();
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }
    const std::string& id() const { return id_; }

private:
    std::unique_ptr<native::ProcessHandle> process_;
    uint16_t port_ = 0;
    std::string id_;
    bool ready_ = false;
};

// Status events as the app receives them.
struct StatusEvents {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> events;
    void Add(const plugin_host::Envelope& e) {
        std::vector<std::string> status;
        if (const auto* list = e.value.GetIf<plugin_host::EncodableList>())
            for (const auto& v : *list) status.push_back(v.GetIf<std::string>() ? *v.GetIf<std::string>() : "?");
        std::lock_guard lock(m);
        events.push_back(status);
        cv.notify_all();
    }
    // The first event after index `from` that satisfies pred.
    std::optional<std::vector<std::string>> WaitFor(size_t from,
                                                    const std::function<bool(const std::vector<std::string>&)>& pred) {
        std::unique_lock lock(m);
        std::optional<std::vector<std::string>> found;
        cv.wait_for(lock, std::chrono::seconds(30), [&] {
            for (size_t i = from; i < events.size(); ++i)
                if (events[i].size() == 6 && pred(events[i])) return (found = events[i]).has_value();
            return false;
        });
        return found;
    }
    size_t Count() {
        std::lock_guard lock(m);
        return events.size();
    }
};

// A loopback port nobody listens on right now.
uint16_t FreePort();
// True while a TCP connect to 127.0.0.1:port succeeds.
bool Accepts(uint16_t port);
// True when the process exists (and is no zombie).
bool ProcessAlive(uint32_t pid);

// A caller's proxy-only configuration: a SOCKS inbound (with credentials when `user` is not
// empty) and a vmess outbound to the server.
std::string ClientConfig(uint16_t socks_port, const V2rayServer& server, const std::string& user = {},
                         const std::string& password = {});

}  // namespace nimbrel::testing
