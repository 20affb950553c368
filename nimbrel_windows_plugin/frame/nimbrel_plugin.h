#pragma once
// The object through which the host talks to the plugin: the "nimbrel" method channel, the
// "nimbrel/status" event stream, the worker that runs slow calls and the hand-off of their
// answers back to the UI thread.
#include "frame/native_task_queue.h"
#include "session/v2ray_manager.h"

#include "plugin_host/event_channel.h"
#include "plugin_host/method_channel.h"
#include "plugin_host/plugin_registrar.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel {

class NimbrelPlugin : public plugin_host::Plugin {
public:
    using NativeWindow = plugin_host::NativeWindow;
    using LResult = plugin_host::LResult;

    // `manager` runs the sessions; the process-wide one unless a caller brings its own.
    explicit NimbrelPlugin(plugin_host::PluginRegistrar* registrar,
                           V2rayManager& manager = V2rayManager::GetInstance());
    ~NimbrelPlugin() override;
    NimbrelPlugin(const NimbrelPlugin&) = delete;
    NimbrelPlugin& operator=(const NimbrelPlugin&) = delete;

    // "[Nimbrel] " + message to standard output and to the debugger.
    static void Log(const std::string& message);

    // Queues f for the UI thread and posts the hand-off message. Any thread.
    void PostToUiThread(std::function<void()> f);
    // The window-procedure delegate: runs everything queued when the hand-off message arrives.
    std::optional<LResult> RunUiTasks(NativeWindow window, plugin_host::WindowMessage message, plugin_host::WParam w,
                                      plugin_host::LParam l);
    std::unique_ptr<plugin_host::StreamHandlerError> OnStatusListen(const plugin_host::EncodableValue* arguments,
                                                                    std::unique_ptr<plugin_host::EventSink>&& sink);
    std::unique_ptr<plugin_host::StreamHandlerError> OnStatusCancel(const plugin_host::EncodableValue* arguments);
    // Computes and sends one status (status thread).
    void UpdateStatus();
    void SendStatus(const plugin_host::EncodableList& status);

private:
    // Answers one call of the "nimbrel" channel through the handler of its method.
    void HandleMethodCall(const plugin_host::MethodCall& call, std::unique_ptr<plugin_host::MethodResult> result);
    // A method's handler; `arguments` is the call's map, or null when the call brought none.
    using MethodHandler = void (NimbrelPlugin::*)(const plugin_host::EncodableMap* arguments,
                                                  std::unique_ptr<plugin_host::MethodResult> result);
    void RequestPermission(const plugin_host::EncodableMap* arguments,
                           std::unique_ptr<plugin_host::MethodResult> result);
    void InitializeVless(const plugin_host::EncodableMap* arguments, std::unique_ptr<plugin_host::MethodResult> result);
    void StartVless(const plugin_host::EncodableMap* arguments, std::unique_ptr<plugin_host::MethodResult> result);
    void StopVless(const plugin_host::EncodableMap* arguments, std::unique_ptr<plugin_host::MethodResult> result);
    void GetServerDelay(const plugin_host::EncodableMap* arguments, std::unique_ptr<plugin_host::MethodResult> result);
    void GetConnectedServerDelay(const plugin_host::EncodableMap* arguments,
                                 std::unique_ptr<plugin_host::MethodResult> result);
    void GetCoreVersion(const plugin_host::EncodableMap* arguments, std::unique_ptr<plugin_host::MethodResult> result);
    void GetProviderDebugSnapshot(const plugin_host::EncodableMap* arguments,
                                  std::unique_ptr<plugin_host::MethodResult> result);

    void StartTask(const std::string& config, bool proxy_only,
                   const std::shared_ptr<plugin_host::MethodResult>& result);
    void StopTask(const std::shared_ptr<plugin_host::MethodResult>& result);
    // Reports filters that an earlier run left in force, as a start that stayed protected does.
    void ReportEarlierProtection();
    // (Re)starts the once-a-second status thread; under the operation lock.
    void StartStatusThread();
    void StatusLoop();
    std::string StateText();

    plugin_host::PluginRegistrar* registrar_;
    V2rayManager& manager_;
    std::unique_ptr<plugin_host::EventChannel> event_channel_;
    std::unique_ptr<plugin_host::EventSink> status_sink_;
    std::thread status_thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_status_{false};
    std::mutex stats_mutex_;
    std::mutex sink_mutex_;
    std::chrono::steady_clock::time_point start_time_{};
    int64_t last_up_ = 0;
    int64_t last_down_ = 0;
    int64_t up_delta_ = 0;
    int64_t down_delta_ = 0;
    NativeWindow main_window_ = nullptr;
    int32_t window_proc_id_ = 0;
    uint32_t ui_message_id_ = 0;
    std::mutex ui_tasks_mutex_;
    std::vector<std::function<void()>> ui_tasks_;
    std::mutex operation_mutex_;
    NativeTaskQueue task_queue_;  // last: its worker starts once everything above exists
};

}  // namespace nimbrel

// Registration with the host's registrar object: the plugin belongs to the registrar from now on.
void NimbrelPluginRegisterWithRegistrar(plugin_host::PluginRegistrar* registrar);
// Registration with the host's C handle (the library's export): finds or creates the registrar
// object of that handle and registers with it.
extern "C" NIMBREL_EXPORT void NimbrelPluginRegisterWithRegistrar(PluginHostRegistrarRef registrar);
