// Owning wrappers for Windows handles, shared by the plugin and the app: each closes what it
// holds exactly once, on every path out of a function, like the POSIX side's descriptors.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <utility>

namespace win {

// `Traits` names the handle type, its empty value, what counts as a live handle and how one is
// closed.
template <typename Traits>
class Unique {
public:
    using Handle = typename Traits::Handle;

    Unique() = default;
    explicit Unique(Handle handle) : handle_(handle) {}
    ~Unique() { Close(); }
    Unique(Unique&& other) noexcept : handle_(other.Release()) {}
    Unique& operator=(Unique&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;

    Handle Get() const { return handle_; }
    bool Valid() const { return Traits::Valid(handle_); }
    explicit operator bool() const { return Valid(); }

    // For calls that hand out a new handle through a pointer; whatever was held is closed first.
    Handle* Out() {
        Close();
        return &handle_;
    }
    // Gives the handle up without closing it.
    Handle Release() { return std::exchange(handle_, Traits::Empty()); }
    // Closes the held handle and takes `handle` in its place.
    void Reset(Handle handle = Traits::Empty()) {
        Close();
        handle_ = handle;
    }
    // Closes now; false when closing failed (a file's last write can fail only here). Holding
    // nothing counts as closed.
    bool Close() {
        const Handle handle = Release();
        return !Traits::Valid(handle) || Traits::Close(handle);
    }

private:
    Handle handle_ = Traits::Empty();
};

// Kernel objects: files, pipes, processes, threads, jobs, events, tokens. Creation calls report
// failure either as null or as INVALID_HANDLE_VALUE; neither is ever closed.
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Empty() { return nullptr; }
    static bool Valid(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    static bool Close(Handle handle) { return CloseHandle(handle) != FALSE; }
};
using UniqueHandle = Unique<KernelHandleTraits>;

// Winsock sockets.
struct SocketTraits {
    using Handle = SOCKET;
    static Handle Empty() { return INVALID_SOCKET; }
    static bool Valid(Handle socket) { return socket != INVALID_SOCKET; }
    static bool Close(Handle socket) { return closesocket(socket) == 0; }
};
using UniqueSocket = Unique<SocketTraits>;

// Memory the system allocated for the caller and LocalFree releases (security descriptors, SID
// strings).
template <typename T>
struct LocalMemoryTraits {
    using Handle = T;
    static Handle Empty() { return nullptr; }
    static bool Valid(Handle memory) { return memory != nullptr; }
    static bool Close(Handle memory) { return LocalFree(memory) == nullptr; }
};
template <typename T>
using UniqueLocal = Unique<LocalMemoryTraits<T>>;

}  // namespace win
