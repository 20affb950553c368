#pragma once
/* The C boundary between the host application and a plugin library.
 *
 * Only plain C types cross it, so the host and the plugin may be built apart (different C++
 * runtimes on Windows). The host hands the plugin one PluginHostRegistrarRef; every call goes
 * through its function table with the table's `host` as first argument.
 *
 * Threads: set_message_callback, has_view, view_window, the window-procedure calls and
 * set_destruction_handler are made on the host's UI thread. send, respond, drop_response and
 * post_window_message may be made from any thread; the host delivers their effect on its UI
 * thread, in the order the calls were made. Message callbacks, window procedures and the
 * destruction handler are invoked on the UI thread. */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One incoming message awaiting its reply; owned by the host until respond or drop_response. */
typedef struct PluginHostResponse* PluginHostResponseRef;

typedef void (*PluginHostMessageCallback)(void* user_data, const uint8_t* message, size_t size,
                                          PluginHostResponseRef response);
/* Returns non-zero when the message was handled; *result then holds the window procedure's result. */
typedef int (*PluginHostWindowProcCallback)(void* user_data, void* window, uint32_t message, uintptr_t wparam,
                                            intptr_t lparam, intptr_t* result);
typedef void (*PluginHostDestroyCallback)(void* user_data);

typedef struct PluginHostRegistrarApi {
    void* host;

    /* Messenger. */
    int (*send)(void* host, const char* channel, const uint8_t* message, size_t size);
    void (*respond)(void* host, PluginHostResponseRef response, const uint8_t* data, size_t size);
    void (*drop_response)(void* host, PluginHostResponseRef response);
    /* A null callback removes the channel's handler. */
    void (*set_message_callback)(void* host, const char* channel, PluginHostMessageCallback callback, void* user_data);

    /* The view: whether there is one, and its native top-level window (HWND on Windows). */
    int (*has_view)(void* host);
    void* (*view_window)(void* host);

    /* Top-level window-procedure delegates; ids are non-zero, 0 means failure. */
    int32_t (*register_window_proc)(void* host, PluginHostWindowProcCallback callback, void* user_data);
    void (*unregister_window_proc)(void* host, int32_t id);

    /* Window messages where the platform has none (on Windows the plugin calls Win32 itself).
     * register returns 0 on failure; post returns non-zero on success, else sets *error. */
    uint32_t (*register_window_message)(void* host, const char* name);
    int (*post_window_message)(void* host, void* window, uint32_t message, uintptr_t wparam, intptr_t lparam,
                               uint32_t* error);

    /* Called once, on the UI thread, when the host destroys this registrar. */
    void (*set_destruction_handler)(void* host, PluginHostDestroyCallback callback, void* user_data);
} PluginHostRegistrarApi;

typedef const PluginHostRegistrarApi* PluginHostRegistrarRef;

#ifdef __cplusplus
}
#endif
