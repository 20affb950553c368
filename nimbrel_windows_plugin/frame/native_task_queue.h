#pragma once
// The plugin's one worker thread: slow method calls run here, one at a time, in the order
// they were submitted.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#define NIMBREL_EXPORT __declspec(dllexport)
#else
#define NIMBREL_EXPORT __attribute__((visibility("default")))
#endif

namespace nimbrel {

class NIMBREL_EXPORT NativeTaskQueue {
public:
    // Starts the worker; throws std::system_error (resource unavailable, try again) when no
    // thread can be created.
    NativeTaskQueue();
    // Stops the queue; ends the process if it cannot.
    ~NativeTaskQueue();
    NativeTaskQueue(const NativeTaskQueue&) = delete;
    NativeTaskQueue& operator=(const NativeTaskQueue&) = delete;

    // Queues a task; once the queue is stopping the task is destroyed without running.
    void Submit(std::function<void()> task);
    // Drops the waiting tasks, waits for a running one and ends the worker. Throws
    // std::system_error (resource deadlock) when called from the worker itself.
    void Stop();

private:
    void Run();

    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace nimbrel
