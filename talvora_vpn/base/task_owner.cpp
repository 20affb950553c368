#include "base/task_owner.h"

void TaskOwner::start(QCoro::Task<void> task) { track(std::move(task), shared_); }

// Counts the task while it runs. Touches only the shared state, never the owner: the owner may be
// gone when the task ends.
QCoro::Task<void> TaskOwner::track(QCoro::Task<void> task, std::shared_ptr<Shared> shared) {
    ++shared->running;
    try {
        co_await std::move(task);
    } catch (...) {
        // Nobody awaits a background task; a failure it did not report itself is dropped.
    }
    --shared->running;
}
