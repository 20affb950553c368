#pragma once
// The host side of the plugin boundary: implements the C registrar table for one plugin
// registrar and serves it on a UI thread given by an executor. The app's Qt host and the test
// host both build on it; it needs no window system (posted window messages go through its own
// queue to the registered window-procedure delegates).
#include "plugin_host/host_api.h"
#include "plugin_host/standard_codec.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace plugin_host {

class Host {
public:
    // Runs a function later on the UI thread, in call order; callable from any thread.
    using Executor = std::function<void(std::function<void()>)>;
    using Bytes = std::vector<uint8_t>;

    struct Options {
        bool has_view = true;
        // The view's native window; when null (and has_view) the host makes up an opaque id.
        void* view_window = nullptr;
    };

    Host(Executor post_to_ui, Options options);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // The handle given to the plugin's registration function.
    PluginHostRegistrarRef registrar() const { return &api_; }
    void* view_window() const { return options_.view_window; }

    // UI thread: destroys the registrar (its destruction handlers run and take the plugins with
    // them); afterwards nothing more is delivered in either direction. Safe to call twice.
    void Shutdown();

    // --- app side, UI thread ---
    bool HasPluginHandler(const std::string& channel) const;
    // Delivers a message to the plugin's handler now; the reply arrives later on the UI thread
    // (an empty reply when no handler exists). A reply the plugin drops never arrives.
    void SendToPlugin(const std::string& channel, Bytes message, std::function<void(Bytes)> on_reply);
    // Receives what the plugin sends on `channel` (events); an empty function removes it.
    void SetAppHandler(const std::string& channel, std::function<void(Bytes)> handler);

    void InvokeMethod(const std::string& channel, const std::string& method, const EncodableValue& arguments,
                      std::function<void(Envelope)> on_answer);
    // Starts listening on an event channel: events (and an empty envelope at the end of the
    // stream) go to on_event; on_answer gets the answer to the "listen" call.
    void Listen(const std::string& channel, const EncodableValue& arguments, std::function<void(Envelope)> on_event,
                std::function<void(Envelope)> on_answer = {});
    void Cancel(const std::string& channel, std::function<void(Envelope)> on_answer = {});

    // The window system's part: hands a message of the top-level window to the delegates in
    // registration order until one handles it. UI thread. True when one did.
    bool DispatchWindowMessage(void* window, uint32_t message, uintptr_t w, intptr_t l, intptr_t* result);

    size_t window_proc_delegate_count() const;

private:
    struct Handler {
        PluginHostMessageCallback callback = nullptr;
        void* user_data = nullptr;
    };
    struct Delegate {
        int32_t id;
        PluginHostWindowProcCallback callback;
        void* user_data;
    };
    struct Destruction {
        PluginHostDestroyCallback callback;
        void* user_data;
    };

    static Host* Self(void* host) { return static_cast<Host*>(host); }
    static int CSend(void* host, const char* channel, const uint8_t* message, size_t size);
    static void CRespond(void* host, PluginHostResponseRef response, const uint8_t* data, size_t size);
    static void CDropResponse(void* host, PluginHostResponseRef response);
    static void CSetMessageCallback(void* host, const char* channel, PluginHostMessageCallback cb, void* ud);
    static int CHasView(void* host);
    static void* CViewWindow(void* host);
    static int32_t CRegisterWindowProc(void* host, PluginHostWindowProcCallback cb, void* ud);
    static void CUnregisterWindowProc(void* host, int32_t id);
    static uint32_t CRegisterWindowMessage(void* host, const char* name);
    static int CPostWindowMessage(void* host, void* window, uint32_t message, uintptr_t w, intptr_t l, uint32_t* error);
    static void CSetDestructionHandler(void* host, PluginHostDestroyCallback cb, void* ud);

    void Post(std::function<void()> f);

    Executor post_to_ui_;
    Options options_;
    char view_token_ = 0;
    PluginHostRegistrarApi api_{};

    mutable std::mutex mutex_;
    bool alive_ = true;
    std::map<std::string, Handler> plugin_handlers_;
    std::map<std::string, std::function<void(Bytes)>> app_handlers_;
    std::vector<Delegate> delegates_;
    int32_t next_delegate_id_ = 1;
    std::map<std::string, uint32_t> window_messages_;
    uint32_t next_window_message_ = 0xC000;  // where registered messages start on Windows
    std::vector<Destruction> destruction_handlers_;
};

}  // namespace plugin_host
