/*
 * Runs submitted functions one after another on a single thread. Submit appends to the deque under
 * lock_ and wakes Run, which takes the front task and releases the lock before calling it, so a
 * long task does not hold up submitters. stopping_ is never reset, so a stopped queue stays
 * stopped.
 */
#include "frame/native_task_queue.h"

#include <cstdio>
#include <exception>
#include <system_error>

namespace nimbrel {

NativeTaskQueue::NativeTaskQueue() {
    try {
        worker_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "cannot start the native worker thread");
    }
}

NativeTaskQueue::~NativeTaskQueue() {
    try {
        Stop();
    } catch (...) {
        std::terminate();
    }
    if (worker_.joinable()) std::terminate();
}

void NativeTaskQueue::Submit(std::function<void()> task) {
    std::unique_lock lock(lock_);
    if (stopping_) {
        // Destroyed outside the lock: whatever it owns may take its own locks on the way out.
        lock.unlock();
        task = nullptr;
        return;
    }
    tasks_.push_back(std::move(task));
    lock.unlock();
    wake_.notify_one();
}

void NativeTaskQueue::Stop() {
    std::deque<std::function<void()>> dropped;
    std::thread worker;
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
        dropped.swap(tasks_);
        // When this throws, stopping_ is already set and the waiting tasks are taken out, so the
        // worker still ends after its current task. worker_ keeps the thread, which lets a later
        // Stop from another thread join it.
        if (worker_.joinable() && worker_.get_id() == std::this_thread::get_id())
            throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                                    "the native worker cannot stop itself");
        worker = std::move(worker_);
    }
    dropped.clear();
    wake_.notify_all();
    if (worker.joinable()) worker.join();
}

void NativeTaskQueue::Run() {
    for (;;) {
        // Declared inside the loop so that a finished task's captures are destroyed before the
        // next wait.
        std::function<void()> task;
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // One failing task must not take the worker (and the process) down with it.
        try {
            if (task) task();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[Nimbrel] Exception in native task: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "[Nimbrel] Unknown exception in native task\n");
        }
    }
}

}  // namespace nimbrel
