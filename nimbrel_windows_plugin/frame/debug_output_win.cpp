/*
 * Passes text to the Windows debugger, which reads it up to the first NUL byte.
 */
#include "frame/debug_output.h"

#include <windows.h>

namespace nimbrel::debug_output {

void Write(const std::string& text) { ::OutputDebugStringA(text.c_str()); }

}  // namespace nimbrel::debug_output
