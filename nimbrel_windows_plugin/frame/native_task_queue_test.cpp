/*
 * Exercises the queue from the test thread, with promises and futures as the points where it meets
 * the worker.
 */
#include "frame/native_task_queue.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <system_error>
#include <vector>

namespace nimbrel {
namespace {

// Records whether a task ran and whether the task object was destroyed.
struct Tracker {
    std::atomic<int> ran{0};
    std::atomic<int> destroyed{0};
    std::function<void()> Task() {
        // A shared_ptr runs its deleter even for a null pointer. All copies of the returned
        // function share this guard, so destroyed rises once per Task() call, however often the
        // function is copied.
        auto guard = std::shared_ptr<void>(nullptr, [this](void*) { ++destroyed; });
        return [this, guard] { ++ran; };
    }
};

TEST(NativeTaskQueue, RunsTasksOneAtATimeInOrderOnItsWorker) {
    NativeTaskQueue queue;
    std::vector<int> order;
    std::set<std::thread::id> threads;
    std::promise<void> done;
    for (int i = 0; i < 200; ++i)
        queue.Submit([&, i] {
            order.push_back(i);  // no lock: tasks never overlap
            threads.insert(std::this_thread::get_id());
        });
    queue.Submit([&] { done.set_value(); });
    // Waiting on the future also makes the worker's writes to order and threads visible here, so
    // both can be read without a lock.
    done.get_future().wait();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST(NativeTaskQueue, StopDropsWaitingTasksAndWaitsForTheRunningOne) {
    NativeTaskQueue queue;
    std::promise<void> started, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> running_finished{false};
    queue.Submit([&] {
        started.set_value();
        released.wait();
        running_finished = true;
    });
    Tracker waiting;
    queue.Submit(waiting.Task());
    queue.Submit(waiting.Task());
    // The first task must be off the queue before Stop is called; otherwise Stop could drop it
    // along with the waiting ones.
    started.get_future().wait();

    // Stop blocks until release is set, so it needs a thread of its own.
    auto stopper = std::async(std::launch::async, [&] { queue.Stop(); });
    // Stop cannot return while the running task still runs.
    EXPECT_EQ(stopper.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    release.set_value();
    stopper.get();
    EXPECT_TRUE(running_finished);
    EXPECT_EQ(waiting.ran, 0);
    EXPECT_EQ(waiting.destroyed, 2);

    Tracker late;
    queue.Submit(late.Task());
    EXPECT_EQ(late.ran, 0);
    EXPECT_EQ(late.destroyed, 1);
    queue.Stop();  // a second stop finds no worker
}

TEST(NativeTaskQueue, StopFromTheWorkerIsADeadlockError) {
    NativeTaskQueue queue;
    std::promise<std::error_code> code;
    queue.Submit([&] {
        try {
            queue.Stop();
            // Reached only if Stop returns; the zero code then fails the comparison below.
            code.set_value({});
        } catch (const std::system_error& e) {
            code.set_value(e.code());
        }
    });
    EXPECT_EQ(code.get_future().get(), std::errc::resource_deadlock_would_occur);
}

TEST(NativeTaskQueue, AThrowingTaskDoesNotEndTheWorker) {
    NativeTaskQueue queue;
    std::promise<void> after;
    queue.Submit([] { throw std::runtime_error("task failed"); });
    // Run skips an empty function instead of calling it. The task after it can only run if the
    // worker outlived the throw.
    queue.Submit(std::function<void()>());
    queue.Submit([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace nimbrel
