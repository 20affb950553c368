#pragma once
// A host with a UI thread of its own and no window system: posted window messages are queued
// and delivered on that thread to the window-procedure delegates. Used where no Qt event loop
// runs (the plugin's own tests); everything the plugin sees matches the app's Qt host.
#include "plugin_host/host.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

namespace plugin_host {

class UiThreadHost {
public:
    explicit UiThreadHost(Host::Options options = {});
    // Shuts the host down on the UI thread (destroying the plugin), then ends the thread.
    ~UiThreadHost();
    UiThreadHost(const UiThreadHost&) = delete;
    UiThreadHost& operator=(const UiThreadHost&) = delete;

    Host& host() { return host_; }
    PluginHostRegistrarRef registrar() const { return host_.registrar(); }

    // Queues f for the UI thread.
    void Post(std::function<void()> f);
    // Runs f on the UI thread and waits for it.
    void RunSync(const std::function<void()>& f);
    bool OnUiThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // Waits until everything queued so far has run.
    void Drain() {
        RunSync([] {});
    }

    // Calls a method from the UI thread; the future holds the answer.
    std::future<Envelope> InvokeMethod(const std::string& channel, const std::string& method,
                                       const EncodableValue& arguments);

    void Shutdown();

private:
    void Loop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    Host host_;
    std::thread thread_;
};

// Waits for a future, giving up after `limit` so a broken build fails instead of hanging.
template <typename T>
std::optional<T> WaitFor(std::future<T>& f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (f.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return f.get();
}

}  // namespace plugin_host
