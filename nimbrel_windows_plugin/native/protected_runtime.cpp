// Platform-independent parts of the protected runtime.
#include "native/protected_runtime.h"

#include <mutex>
#include <optional>

#include "native/native.h"
#include "native/native_os.h"

namespace nimbrel::native {

namespace {

// Guards the override below; as a function-local static it is built on first use, whatever the
// initialization order.
std::mutex& ParentMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::wstring>& ParentOverride() {
    static std::optional<std::wstring> directory;
    return directory;
}

}  // namespace

std::wstring ProtectedRuntime::Executable() const {
    // Empty until Create has made the directory; this check also keeps back() below off an empty
    // string.
    if (root_.empty()) return {};
    std::wstring path = root_;
    if (path.back() != os::kSeparator) path.push_back(os::kSeparator);
    return path + os::ProgramFileName(L"xray.exe");
}

namespace detail {

bool IsRuntimeName(std::wstring_view name) {
    constexpr std::wstring_view kPrefix = L"nimbrel-protected-";
    // The length must be exactly 18 + 64 = 82. SweepLeftovers deletes directories by this match,
    // so loosening it widens what gets removed.
    if (name.size() != kPrefix.size() + 64 || name.substr(0, kPrefix.size()) != kPrefix) return false;
    for (wchar_t c : name.substr(kPrefix.size())) {
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
    }
    return true;
}

void SetRuntimeParentForTesting(const std::wstring& directory) {
    std::lock_guard<std::mutex> lock(ParentMutex());
    if (directory.empty()) {
        ParentOverride().reset();
    } else {
        ParentOverride() = directory;
    }
}

std::wstring RuntimeParent() {
    std::lock_guard<std::mutex> lock(ParentMutex());
    // Returns a copy taken under the lock. Empty means no override, and the POSIX Create then uses
    // "/tmp".
    return ParentOverride().value_or(std::wstring());
}

}  // namespace detail

}  // namespace nimbrel::native
