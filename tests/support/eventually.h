#pragma once
// Waiting for a condition instead of for a time (plain C++: the plugin's tests and the Windows
// test programs use it too). The limit only stops a test that would otherwise hang; how soon the
// condition holds depends on the machine's load and is never asserted.
#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

inline bool Eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace test_support
