#pragma once
// The owner of an object's coroutines that nobody awaits.
//
// A QCoro task cannot be stopped from outside: once started it runs on by itself, and whatever it
// waits for (a reply, a timer, a socket) resumes it later, also after the object that started it
// is gone. Ending such tasks is therefore cooperative. Every coroutine of the object keeps a Life
// of the owner on its frame and checks it after each co_await that may outlast the object; once
// the owner is cancelled the coroutine returns without touching the object. cancel() ends that
// life at once and never waits for a task; the object cuts short the waits that would otherwise
// keep a cancelled task suspended for long (requests in flight, say).
#include <QCoroTask>
#include <memory>

class TaskOwner {
    struct Shared {
        bool cancelled = false;
        int running = 0;
    };

public:
    // The owner's life as a coroutine sees it: true until the owner is cancelled. Outlives the
    // owner, so a coroutine resuming after the object is gone can still ask.
    class Life {
    public:
        explicit operator bool() const { return !shared_->cancelled; }
        // Tasks started through the owner that have not ended yet.
        int running() const { return shared_->running; }

    private:
        friend class TaskOwner;
        explicit Life(std::shared_ptr<const Shared> shared) : shared_(std::move(shared)) {}
        std::shared_ptr<const Shared> shared_;
    };

    TaskOwner() = default;
    ~TaskOwner() { cancel(); }
    TaskOwner(const TaskOwner&) = delete;
    TaskOwner& operator=(const TaskOwner&) = delete;

    Life life() const { return Life(shared_); }
    bool cancelled() const { return shared_->cancelled; }
    int running() const { return shared_->running; }

    // Keeps a started task in view until it ends. Nobody awaits it: what it throws is dropped.
    void start(QCoro::Task<void> task);

    // Ends the owner's life. Running tasks see it at their next check; nothing is waited for.
    void cancel() { shared_->cancelled = true; }

private:
    static QCoro::Task<void> track(QCoro::Task<void> task, std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};
