#pragma once
// The debugger's output channel (OutputDebugStringA on Windows).
#include <functional>
#include <string>

namespace nimbrel::debug_output {

void Write(const std::string& text);

#ifndef _WIN32
// Without a Windows debugger, an attached listener plays its part; none by default.
void SetListener(std::function<void(const std::string&)> listener);
#endif

}  // namespace nimbrel::debug_output
