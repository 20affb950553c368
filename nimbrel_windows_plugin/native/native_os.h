// The operating-system primitives under the shared helpers of native.cpp; one implementation
// per platform (native_win.cpp, native_posix.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::native::os {

#ifdef _WIN32
inline constexpr wchar_t kSeparator = L'\\';
#else
inline constexpr wchar_t kSeparator = L'/';
#endif

enum class PathKind { kUnreadable, kReparsePoint, kDirectory, kRegularFile, kOther };

// What lies at `path`, without following a link or reparse point there.
PathKind Inspect(const std::wstring& path);
// Folder of the running executable, when it can be read.
std::optional<std::wstring> ExecutableDirectory();
// The file name under which this platform ships a program that Windows calls `name`.
std::wstring ProgramFileName(std::wstring_view name);
// Fills `size` bytes from the system's cryptographic random generator.
bool FillRandom(std::uint8_t* data, std::size_t size);

}  // namespace nimbrel::native::os
