/*
 * Connects a host's method and event channels to a V2rayManager. A call is checked where it is
 * delivered; slow work goes to task_queue_, whose worker passes the reply to PostToUiThread, which
 * stores it and posts a window message that makes RunUiTasks deliver it. A status thread, started
 * once a session runs or still protects, sends six texts through status_sink_ about once a second.
 * operation_mutex_ covers start, stop and the check for earlier protection, stats_mutex_ the
 * counters and sink_mutex_ the sink; where the last two are held together, stats_mutex_ is taken
 * first.
 */
#include "frame/nimbrel_plugin.h"

#include "frame/debug_output.h"
#include "native/native.h"
#include "xray_config/xray_config.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>
#include <variant>

namespace nimbrel {

using plugin_host::EncodableList;
using plugin_host::EncodableMap;
using plugin_host::EncodableValue;
using plugin_host::MethodResult;

namespace {

constexpr const char* kUiMessageName = "NIMBREL_INVOKE_UI_CALLBACK";

// Uses the six positions that UpdateStatus fills: seconds, upload delta, download delta, upload
// total, download total and state, all as text.
EncodableList IdleStatus() {
    return EncodableList{EncodableValue("0"), EncodableValue("0"), EncodableValue("0"),
                         EncodableValue("0"), EncodableValue("0"), EncodableValue("DISCONNECTED")};
}

// Gives null both for an absent key and for a value that is not a text. The pointer leads into the
// map, so a handler must copy the text before it queues work.
const std::string* StringMember(const EncodableMap& map, const char* key) {
    auto it = map.find(EncodableValue(key));
    return it == map.end() ? nullptr : it->second.GetIf<std::string>();
}

bool HasMember(const EncodableMap& map, const char* key) { return map.count(EncodableValue(key)) != 0; }

// What a "startVless" call asks for once its arguments are read and checked.
struct StartArguments {
    std::string config;  // with the bypass routing applied, unless proxy_only
    bool proxy_only = false;
};

// The error reply that refuses a call's arguments.
struct ArgumentError {
    std::string code;
    std::string message;
};

// Reads "startVless": "remark" and "config" must be texts; "proxy_only" counts only as a true
// boolean; outside proxy-only mode "bypass_subnets" (absent, null or a list of texts) is applied
// to the configuration's routing.
std::variant<StartArguments, ArgumentError> DecodeStartArguments(const EncodableMap* map) {
    if (map == nullptr) return ArgumentError{"INVALID_ARGUMENTS", "Invalid arguments for startVless"};
    // An absent key and a value of the wrong type get different messages: without "config" the
    // reply is "Missing remark or config", while a number under "config" passes here and is
    // refused below as "Invalid arguments for startVless".
    if (!HasMember(*map, "remark") || !HasMember(*map, "config"))
        return ArgumentError{"INVALID_ARGUMENTS", "Missing remark or config"};
    const std::string* config = StringMember(*map, "config");
    if (StringMember(*map, "remark") == nullptr || config == nullptr)
        return ArgumentError{"INVALID_ARGUMENTS", "Invalid arguments for startVless"};
    auto proxy_only_it = map->find(EncodableValue("proxy_only"));
    StartArguments start{*config,
                         proxy_only_it != map->end() && proxy_only_it->second.Is<bool>() &&
                             proxy_only_it->second.Get<bool>()};
    // Proxy-only mode leaves the configuration as it came and does not look at "bypass_subnets",
    // so a malformed list is not refused here.
    if (start.proxy_only) return start;
    std::vector<std::string> subnets;
    auto bypass = map->find(EncodableValue("bypass_subnets"));
    // An absent or null list leaves subnets empty, but ApplyBypass still runs and can still refuse
    // the configuration.
    if (bypass != map->end() && !bypass->second.IsNull()) {
        const auto* list = bypass->second.GetIf<EncodableList>();
        if (list == nullptr) return ArgumentError{"INCOMPATIBLE_ROUTING", "bypassSubnets must be IPv4 CIDRs"};
        for (const auto& item : *list) {
            const auto* text = item.GetIf<std::string>();
            if (text == nullptr) return ArgumentError{"INCOMPATIBLE_ROUTING", "bypassSubnets must be IPv4 CIDRs"};
            subnets.push_back(*text);
        }
    }
    auto applied = xray_config::ApplyBypass(start.config, subnets);
    if (!applied)
        return ArgumentError{"INCOMPATIBLE_ROUTING", "Invalid VPN routing configuration or IPv4 bypass CIDRs"};
    start.config = std::move(*applied);
    return start;
}

}  // namespace

void NimbrelPlugin::Log(const std::string& message) {
    // The UI, worker and status threads all log. One lock around both outputs keeps lines whole
    // and in the same order in each.
    static std::mutex mutex;
    std::string line = "[Nimbrel] " + message + "\n";
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    debug_output::Write(line);
}

NimbrelPlugin::NimbrelPlugin(plugin_host::PluginRegistrar* registrar, V2rayManager& manager)
    : registrar_(registrar), manager_(manager) {
    // Without a registrar there are no channels, window or message id. Functions given to
    // PostToUiThread then stay in ui_tasks_ until RunUiTasks is called directly.
    if (registrar_ == nullptr) {
        Log("Plugin initialized");
        return;
    }
    const auto& codec = plugin_host::StandardMethodCodec::GetInstance();
    {
        plugin_host::MethodChannel channel(registrar_->messenger(), "nimbrel", &codec);
        channel.SetMethodCallHandler([this](const plugin_host::MethodCall& call, std::unique_ptr<MethodResult> result) {
            HandleMethodCall(call, std::move(result));
        });
    }  // the handler stays with the messenger

    event_channel_ = std::make_unique<plugin_host::EventChannel>(registrar_->messenger(), "nimbrel/status", &codec);
    event_channel_->SetStreamHandler(std::make_unique<plugin_host::StreamHandlerFunctions>(
        [this](const EncodableValue* arguments, std::unique_ptr<plugin_host::EventSink>&& sink) {
            return OnStatusListen(arguments, std::move(sink));
        },
        [this](const EncodableValue* arguments) { return OnStatusCancel(arguments); }));

    if (plugin_host::PluginView* view = registrar_->GetView()) {
        main_window_ = view->GetNativeWindow();
        if (main_window_ != nullptr)
            Log("Main window handle obtained: " + std::to_string(reinterpret_cast<uintptr_t>(main_window_)));
        else
            Log("Warning: Main window handle is null");
    } else {
        Log("Warning: No view available from registrar");
    }

    // A missing window or message id does not fail construction; PostToUiThread checks both before
    // it posts.
    ui_message_id_ = registrar_->RegisterMessageId(kUiMessageName);
    if (ui_message_id_ != 0)
        Log("Window message ID registered: " + std::to_string(ui_message_id_));
    else
        Log("Error: Failed to register window message");

    window_proc_id_ = registrar_->RegisterTopLevelWindowProcDelegate(
        [this](NativeWindow window, plugin_host::WindowMessage message, plugin_host::WParam w, plugin_host::LParam l) {
            return RunUiTasks(window, message, w, l);
        });
    if (window_proc_id_ != 0)
        Log("Window proc delegate registered successfully");
    else
        Log("Warning: Failed to register window proc delegate");

    Log("Plugin initialized");
}

NimbrelPlugin::~NimbrelPlugin() {
    // The queue stops first: this waits for a running start and drops queued ones, so no new
    // status thread can appear after the join below.
    task_queue_.Stop();
    stop_status_.exchange(true);
    if (status_thread_.joinable()) status_thread_.join();
    // Shut down only after the worker and the status thread have ended, since both call the
    // manager.
    manager_.Shutdown();
    // The delegate captures this, so it has to be unregistered before the members are destroyed.
    if (window_proc_id_ != 0 && registrar_ != nullptr) {
        registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_id_);
        window_proc_id_ = 0;
    }
    {
        std::lock_guard lock(sink_mutex_);
        status_sink_.reset();
    }
    // The rest goes with the members: queued UI tasks unanswered, then the event channel.
}

void NimbrelPlugin::HandleMethodCall(const plugin_host::MethodCall& call, std::unique_ptr<MethodResult> result) {
    // The channel's methods in the order they are checked; anything else is not implemented.
    static constexpr std::pair<std::string_view, MethodHandler> kMethods[] = {
        {"requestPermission", &NimbrelPlugin::RequestPermission},
        {"initializeVless", &NimbrelPlugin::InitializeVless},
        {"startVless", &NimbrelPlugin::StartVless},
        {"stopVless", &NimbrelPlugin::StopVless},
        {"getServerDelay", &NimbrelPlugin::GetServerDelay},
        {"getConnectedServerDelay", &NimbrelPlugin::GetConnectedServerDelay},
        {"getCoreVersion", &NimbrelPlugin::GetCoreVersion},
        {"getProviderDebugSnapshot", &NimbrelPlugin::GetProviderDebugSnapshot},
    };
    const EncodableValue* arguments = call.arguments();
    // Absent arguments and arguments that are not a map both become null. Handlers that need keys
    // refuse null; the others ignore it.
    const EncodableMap* map = arguments ? arguments->GetIf<EncodableMap>() : nullptr;
    for (const auto& [name, handler] : kMethods) {
        if (call.method_name() == name) {
            (this->*handler)(map, std::move(result));
            return;
        }
    }
    result->NotImplemented();
}

void NimbrelPlugin::RequestPermission(const EncodableMap*, std::unique_ptr<MethodResult> result) {
    result->Success(EncodableValue(native::IsAdministrator()));
}

void NimbrelPlugin::InitializeVless(const EncodableMap* map, std::unique_ptr<MethodResult> result) {
    if (map == nullptr) {
        result->Error("INVALID_ARGUMENTS", "Invalid arguments for initializeVless");
        return;
    }
    Log("initializeVless called");
    result->Success(EncodableValue(false));
}

void NimbrelPlugin::StartVless(const EncodableMap* map, std::unique_ptr<MethodResult> result) {
    auto decoded = DecodeStartArguments(map);
    if (auto* refused = std::get_if<ArgumentError>(&decoded)) {
        result->Error(refused->code, refused->message);
        return;
    }
    auto& start = std::get<StartArguments>(decoded);
    // std::function needs a copyable callable and a unique_ptr capture is not, so the reply object
    // moves into a shared_ptr. If the queue is already stopping, the task is destroyed and the
    // reply object goes with it, unanswered.
    std::shared_ptr<MethodResult> shared(std::move(result));
    task_queue_.Submit([this, config = std::move(start.config), proxy_only = start.proxy_only, shared] {
        StartTask(config, proxy_only, shared);
    });
}

void NimbrelPlugin::StopVless(const EncodableMap*, std::unique_ptr<MethodResult> result) {
    Log("stopVless called");
    std::shared_ptr<MethodResult> shared(std::move(result));
    task_queue_.Submit([this, shared] { StopTask(shared); });
}

void NimbrelPlugin::GetServerDelay(const EncodableMap* map, std::unique_ptr<MethodResult> result) {
    const std::string* config = map ? StringMember(*map, "config") : nullptr;
    const std::string* url = map ? StringMember(*map, "url") : nullptr;
    if (config == nullptr || url == nullptr) {
        result->Error("INVALID_ARGUMENTS", "Invalid arguments for getServerDelay");
        return;
    }
    std::shared_ptr<MethodResult> shared(std::move(result));
    // Both texts are copied into the task because the pointers lead into the call's map, which
    // need not outlive this method. The measurement takes its turn in the same queue as starts and
    // stops, so a stop submitted after it waits for it to finish.
    task_queue_.Submit([this, config = *config, url = *url, shared] {
        int32_t delay = manager_.GetServerDelay(config, url);
        PostToUiThread([shared, delay] { shared->Success(EncodableValue(delay)); });
    });
}

void NimbrelPlugin::GetConnectedServerDelay(const EncodableMap* map, std::unique_ptr<MethodResult> result) {
    const std::string* url = map ? StringMember(*map, "url") : nullptr;
    if (url == nullptr) {
        result->Error("INVALID_ARGUMENTS", "Invalid arguments for getConnectedServerDelay");
        return;
    }
    std::shared_ptr<MethodResult> shared(std::move(result));
    task_queue_.Submit([this, url = *url, shared] {
        int32_t delay = manager_.GetConnectedServerDelay(url);
        PostToUiThread([shared, delay] { shared->Success(EncodableValue(delay)); });
    });
}

void NimbrelPlugin::GetCoreVersion(const EncodableMap*, std::unique_ptr<MethodResult> result) {
    std::string version = manager_.GetCoreVersion();
    Log("getCoreVersion: " + version);
    result->Success(EncodableValue(version));
}

void NimbrelPlugin::GetProviderDebugSnapshot(const EncodableMap*, std::unique_ptr<MethodResult> result) {
    result->Success(EncodableValue(manager_.GetProviderDebugSnapshot()));
}

// Runs on the queue's worker, so the reply goes back through PostToUiThread.
void NimbrelPlugin::StartTask(const std::string& config, bool proxy_only, const std::shared_ptr<MethodResult>& result) {
    std::lock_guard operation(operation_mutex_);
    Log("Starting Xray...");
    const bool started = manager_.Start(config, proxy_only);
    const bool protecting = manager_.IsProtecting();
    // A failed start may leave protection in force, and that counts as running too. With started
    // false and protecting true, the status thread starts and the caller still gets
    // VPN_START_FAILED. The flag must be set before the thread starts, because StatusLoop ends as
    // soon as it reads false.
    running_.exchange(started || protecting);
    if (running_.load()) StartStatusThread();
    if (started) {
        // Success carries false here, as it does in StopTask; a failed start is told through
        // Error, not through the value.
        PostToUiThread([result] { result->Success(EncodableValue(false)); });
    } else if (protecting) {
        PostToUiThread([result] {
            result->Error("VPN_START_FAILED",
                          "VPN forwarding is unavailable; traffic protection remains active. Check diagnostics, "
                          "retry or explicitly stop.");
        });
    } else {
        PostToUiThread([result] {
            result->Error("VPN_START_FAILED",
                          "VPN setup failed. Check configuration, administrator rights and bundled runtime files.");
        });
    }
}

void NimbrelPlugin::StartStatusThread() {
    {
        // A status thread from an earlier start may still be inside UpdateStatus reading
        // start_time_, hence the lock.
        std::lock_guard stats(stats_mutex_);
        start_time_ = std::chrono::steady_clock::now();
    }
    // A thread whose loop has ended stays joinable until it is joined, and assigning to a joinable
    // std::thread ends the process.
    if (status_thread_.joinable()) {
        stop_status_.exchange(true);
        status_thread_.join();
    }
    // Cleared after the old thread is joined, so that one cannot miss its stop, and before the new
    // one starts, so that one does not leave at once.
    stop_status_.exchange(false);
    status_thread_ = std::thread([this] { StatusLoop(); });
}

void NimbrelPlugin::ReportEarlierProtection() {
    std::lock_guard operation(operation_mutex_);
    // While running_ is set, a status thread has already been started and the manager is not
    // asked. This keeps a listener that connects again from restarting the thread and its clock.
    if (running_.load() || !manager_.InspectProtection()) return;
    Log("Traffic protection of an earlier run is in force");
    running_.exchange(true);
    StartStatusThread();
}

void NimbrelPlugin::StopTask(const std::shared_ptr<MethodResult>& result) {
    std::lock_guard operation(operation_mutex_);
    // The status thread is joined before the manager stops, so no late update can follow the idle
    // status sent below. The join can last about a second, as the loop sees the flag only after
    // its sleep.
    stop_status_.exchange(true);
    if (status_thread_.joinable()) status_thread_.join();
    manager_.Stop();
    running_.exchange(false);
    {
        std::lock_guard stats(stats_mutex_);
        // With the totals back at zero, a first reading of 500 in the next session gives a delta
        // of 500 instead of a difference from the old total.
        last_up_ = last_down_ = up_delta_ = down_delta_ = 0;
    }
    SendStatus(IdleStatus());
    PostToUiThread([result] { result->Success(EncodableValue(false)); });
}

void NimbrelPlugin::PostToUiThread(std::function<void()> f) {
    {
        std::lock_guard lock(ui_tasks_mutex_);
        // Stored before the message is posted, so the handler finds the function when the message
        // arrives.
        ui_tasks_.push_back(std::move(f));
    }
    // The function stays queued here, and also when posting fails below; the next hand-off message
    // that arrives runs it.
    if (main_window_ == nullptr || ui_message_id_ == 0 || registrar_ == nullptr) {
        Log("Warning: Cannot post to UI thread, window handle or message ID invalid");
        return;
    }
    uint32_t error = 0;
    if (!registrar_->PostWindowMessage(main_window_, ui_message_id_, 0, 0, &error))
        Log("Error: PostMessage failed with error: " + std::to_string(error));
}

std::optional<NimbrelPlugin::LResult> NimbrelPlugin::RunUiTasks(NativeWindow, plugin_host::WindowMessage message,
                                                                plugin_host::WParam, plugin_host::LParam) {
    if (message != ui_message_id_) return std::nullopt;
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard lock(ui_tasks_mutex_);
        // Taking the whole list lets the tasks run without the lock, so a task may itself call
        // PostToUiThread. One message can serve several posts: if three functions are queued
        // before the first message is handled, it runs all three and the other two messages find
        // none.
        tasks.swap(ui_tasks_);
    }
    Log("Window proc delegate called for message " + std::to_string(message) + ", executing " +
        std::to_string(tasks.size()) + " tasks");
    for (auto& task : tasks) {
        // Each task has its own try block, so one that throws does not keep the rest from running.
        try {
            task();  // an empty function throws std::bad_function_call
        } catch (const std::exception& e) {
            Log(std::string("Exception in UI callback: ") + e.what());
        } catch (...) {
            Log("Unknown exception in UI callback");
        }
    }
    return LResult{0};
}

std::unique_ptr<plugin_host::StreamHandlerError> NimbrelPlugin::OnStatusListen(
    const EncodableValue*, std::unique_ptr<plugin_host::EventSink>&& sink) {
    Log("Event channel listener connected");
    {
        std::lock_guard lock(sink_mutex_);
        status_sink_ = std::move(sink);
    }
    Log("Sending initial DISCONNECTED status");
    {
        // The lock was released for the log line, so the sink is checked again before use.
        std::lock_guard lock(sink_mutex_);
        if (status_sink_) status_sink_->Success(EncodableValue(IdleStatus()));
    }
    // Filters of a process that died keep the machine blocked: the stream says so (on the worker,
    // after any queued start or stop, since asking the filtering engine takes a moment).
    task_queue_.Submit([this] { ReportEarlierProtection(); });
    return nullptr;
}

std::unique_ptr<plugin_host::StreamHandlerError> NimbrelPlugin::OnStatusCancel(const EncodableValue*) {
    Log("Event channel listener disconnected");
    std::lock_guard lock(sink_mutex_);
    status_sink_.reset();
    return nullptr;
}

void NimbrelPlugin::StatusLoop() {
    while (!stop_status_.load() && running_.load()) {
        // An exception that left the thread function would end the process.
        try {
            UpdateStatus();
        } catch (...) {
            Log("Status update failed");
        }
        // The second is counted from the end of the update, so a round lasts one second plus the
        // time the update took.
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    }
}

std::string NimbrelPlugin::StateText() {
    // Running is asked first, so "CONNECTING" means that protection is in force without a running
    // session, as after a failed start that stayed protected.
    if (manager_.IsRunning()) return "CONNECTED";
    if (manager_.IsProtecting()) return "CONNECTING";
    return "DISCONNECTED";
}

void NimbrelPlugin::UpdateStatus() {
    {
        std::lock_guard lock(sink_mutex_);
        // Without a listener the counters are not read and the last totals stay. If last_up_ is
        // 1000 and the next reading with a listener is 6000, that single delta is 5000 and covers
        // the whole gap. The lock ends with this block because SendStatus takes it again and
        // std::mutex is not recursive.
        if (!status_sink_ || !running_.load()) return;
    }
    std::lock_guard stats(stats_mutex_);
    const auto now = std::chrono::steady_clock::now();
    int64_t up = 0, down = 0;
    manager_.GetTrafficStats(up, down);
    // The difference is taken before the total is replaced: with last_up_ at 1000 and a reading of
    // 1500, the delta is 500 and last_up_ becomes 1500.
    up_delta_ = up - last_up_;
    down_delta_ = down - last_down_;
    last_up_ = up;
    last_down_ = down;
    // duration_cast drops the fraction, so 2.9 seconds are reported as 2.
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_time_).count();
    EncodableList status{EncodableValue(std::to_string(seconds)),     EncodableValue(std::to_string(up_delta_)),
                         EncodableValue(std::to_string(down_delta_)), EncodableValue(std::to_string(last_up_)),
                         EncodableValue(std::to_string(last_down_)),  EncodableValue(StateText())};
    Log("UpdateStatus: duration=" + std::to_string(seconds) + " up=" + std::to_string(up_delta_) +
        " down=" + std::to_string(down_delta_));
    SendStatus(status);
}

void NimbrelPlugin::SendStatus(const EncodableList& status) {
    // Held through the call to the sink, so OnStatusCancel cannot destroy it and OnStatusListen
    // cannot replace it in the middle of a send.
    std::lock_guard lock(sink_mutex_);
    if (!status_sink_) {
        Log("Warning: status_sink_ is null, cannot send status");
        return;
    }
    // Exceptions end here as log lines. In StopTask an escaping one would skip the reply that is
    // posted after the idle status.
    try {
        std::string display = "[";
        for (size_t i = 0; i < status.size(); ++i) {
            if (i) display += ", ";
            const auto* text = status[i].GetIf<std::string>();
            // The placeholder affects only the log line; the sink gets the list unchanged.
            display += text ? *text : "?";
        }
        display += "]";
        status_sink_->Success(EncodableValue(status));
        Log("Status sent successfully: " + display);
    } catch (const std::exception& e) {
        Log(std::string("Error sending status: ") + e.what());
    } catch (...) {
        Log("Unknown error sending status");
    }
}

}  // namespace nimbrel

// The registrar is dereferenced here, so it must not be null, although the constructor accepts
// null.
void NimbrelPluginRegisterWithRegistrar(plugin_host::PluginRegistrar* registrar) {
    registrar->AddPlugin(std::make_unique<nimbrel::NimbrelPlugin>(registrar));
}
