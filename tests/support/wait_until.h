#pragma once
// Waiting for a condition on the Qt event loop (the app's tests). The limit only stops a test that
// would otherwise hang: how soon the condition holds depends on the machine's load and is never
// asserted. Plain C++ tests use eventually.h.
#include <QElapsedTimer>
#include <QTest>

#include <chrono>
#include <functional>

namespace test_support {

// Runs the event loop until `done` holds; false when it still does not after `limit`.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count()) return done();
        QTest::qWait(10);
    }
    return true;
}

inline bool waitUntil(const std::function<bool()>& done, int limitMs) {
    return waitUntil(done, std::chrono::milliseconds(limitMs));
}

}  // namespace test_support
