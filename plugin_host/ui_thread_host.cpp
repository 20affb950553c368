/*
 * Runs a Host on a dedicated thread that takes tasks from a mutex-guarded queue in the order
 * posted. Host's own callbacks, RunSync and InvokeMethod go through Post, and once stopping_ is
 * set Post drops what it is given.
 */
#include "plugin_host/ui_thread_host.h"

#include <memory>

namespace plugin_host {

UiThreadHost::UiThreadHost(Host::Options options)
    : host_([this](std::function<void()> f) { Post(std::move(f)); }, options), thread_([this] { Loop(); }) {}

// Must not run on the UI thread, which cannot join itself. The host shuts down first, while Loop
// still serves the queue; tasks left after that are discarded unrun.
UiThreadHost::~UiThreadHost() {
    Shutdown();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void UiThreadHost::Shutdown() {
    if (OnUiThread())
        host_.Shutdown();
    else
        RunSync([this] { host_.Shutdown(); });
}

void UiThreadHost::Post(std::function<void()> f) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        queue_.push_back(std::move(f));
    }
    wake_.notify_one();
}

void UiThreadHost::RunSync(const std::function<void()>& f) {
    if (OnUiThread()) {
        f();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    Post([&] {
        f();
        done.set_value();
    });
    finished.wait();
}

std::future<Envelope> UiThreadHost::InvokeMethod(const std::string& channel, const std::string& method,
                                                 const EncodableValue& arguments) {
    // Shared because std::function needs copyable captures, which a promise is not.
    auto promise = std::make_shared<std::promise<Envelope>>();
    auto future = promise->get_future();
    Post([this, channel, method, arguments, promise] {
        host_.InvokeMethod(channel, method, arguments, [promise](Envelope e) { promise->set_value(std::move(e)); });
    });
    return future;
}

void UiThreadHost::Loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        // Runs with the mutex released, so a task can call Post itself.
        task();
    }
}

}  // namespace plugin_host
