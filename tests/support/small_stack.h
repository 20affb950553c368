#pragma once
// Runs a piece of a test on a thread whose stack is as small as the main thread's on Windows
// (1 MiB by default), so input that recurses once per nesting level fails here as it would there.
// A QThread, so the piece may run event loops, timers and sockets of its own.
#include <QThread>

#include <cstddef>
#include <functional>
#include <memory>

inline constexpr std::size_t kWindowsMainStack = 1024 * 1024;

inline void runOnSmallStack(std::function<void()> fn, std::size_t bytes = kWindowsMainStack) {
    std::unique_ptr<QThread> thread(QThread::create(std::move(fn)));
    thread->setStackSize(uint(bytes));
    thread->start();
    thread->wait();
}
