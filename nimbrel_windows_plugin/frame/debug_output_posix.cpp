/*
 * Hands debug text to one process-wide listener and drops it when none is set. The listener runs
 * with the lock held, so it must not call Write or SetListener itself.
 */
#include "frame/debug_output.h"

#include <mutex>

namespace nimbrel::debug_output {
namespace {
std::mutex g_mutex;
std::function<void(const std::string&)> g_listener;
}  // namespace

void Write(const std::string& text) {
    std::lock_guard lock(g_mutex);
    if (g_listener) g_listener(text);
}

void SetListener(std::function<void(const std::string&)> listener) {
    std::lock_guard lock(g_mutex);
    g_listener = std::move(listener);
}

}  // namespace nimbrel::debug_output
