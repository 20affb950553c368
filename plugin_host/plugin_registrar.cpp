/*
 * Wraps the host's C table in C++ objects for plugins. PluginRegistrarManager keeps one
 * PluginRegistrar per table pointer, made on first request and destroyed from the host's
 * destruction handler. A registrar owns its plugins, a messenger and its window procedure
 * delegates. The host calls back through static functions that cast `user_data` to an object on
 * the heap, so such an object must be unregistered with the host before it is freed.
 */
#include "plugin_host/plugin_registrar.h"

#include <atomic>

namespace plugin_host {
namespace {

// Owns one host response handle; drops it if no reply was sent by the time the last copy of
// the reply function goes away.
class PendingReply {
public:
    PendingReply(PluginHostRegistrarRef api, PluginHostResponseRef response) : api_(api), response_(response) {}
    ~PendingReply() {
        // The exchange makes sure the handle is given back exactly once, through respond or
        // drop_response, even if Send is called repeatedly or from several threads.
        if (!done_.exchange(true)) api_->drop_response(api_->host, response_);
    }
    void Send(const uint8_t* data, size_t size) {
        if (!done_.exchange(true)) api_->respond(api_->host, response_, data, size);
    }

private:
    PluginHostRegistrarRef api_;
    PluginHostResponseRef response_;
    std::atomic<bool> done_{false};
};

class HostMessenger : public BinaryMessenger {
public:
    explicit HostMessenger(PluginHostRegistrarRef api) : api_(api) {}
    ~HostMessenger() override {
        // The entries are freed after this body, so the host has to forget their addresses first.
        for (auto& [channel, entry] : handlers_)
            api_->set_message_callback(api_->host, channel.c_str(), nullptr, nullptr);
    }

    void Send(const std::string& channel, const uint8_t* message, size_t size) const override {
        api_->send(api_->host, channel.c_str(), message, size);
    }

    void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override {
        if (!handler) {
            api_->set_message_callback(api_->host, channel.c_str(), nullptr, nullptr);
            handlers_.erase(channel);
            return;
        }
        auto entry = std::make_unique<Entry>();
        entry->api = api_;
        entry->handler = std::make_shared<BinaryMessageHandler>(std::move(handler));
        // The host gets the new entry before the assignment below frees the old one, so it is not
        // left with a dangling address. Removal above follows the same order.
        api_->set_message_callback(api_->host, channel.c_str(), &HostMessenger::OnMessage, entry.get());
        handlers_[channel] = std::move(entry);
    }

private:
    struct Entry {
        PluginHostRegistrarRef api;
        std::shared_ptr<BinaryMessageHandler> handler;
    };

    static void OnMessage(void* user_data, const uint8_t* message, size_t size, PluginHostResponseRef response) {
        // The entry is read only before the handler runs, because a handler that replaces or
        // removes itself frees it.
        auto* entry = static_cast<Entry*>(user_data);
        auto pending = std::make_shared<PendingReply>(entry->api, response);
        // Keep the handler alive even if it replaces itself while it runs.
        std::shared_ptr<BinaryMessageHandler> handler = entry->handler;
        (*handler)(message, size, [pending](const uint8_t* data, size_t n) { pending->Send(data, n); });
    }

    PluginHostRegistrarRef api_;
    std::map<std::string, std::unique_ptr<Entry>> handlers_;
};

int DelegateTrampoline(void* user_data, void* window, uint32_t message, uintptr_t w, intptr_t l, intptr_t* result) {
    auto* delegate = static_cast<WindowProcDelegate*>(user_data);
    std::optional<LResult> r = (*delegate)(static_cast<NativeWindow>(window), message, w, l);
    // An empty optional means not handled: `*result` stays untouched and the host goes on to the
    // next delegate.
    if (!r) return 0;
    *result = *r;
    return 1;
}

}  // namespace

PluginRegistrar::PluginRegistrar(PluginHostRegistrarRef ref)
    : ref_(ref), messenger_(std::make_unique<HostMessenger>(ref)) {
    if (ref_->has_view(ref_->host))
        view_ = std::make_unique<PluginView>(static_cast<NativeWindow>(ref_->view_window(ref_->host)));
}

// Plugins go first, the last added before the earlier ones, while the messenger and the delegate
// map still work for their destructors. The messenger goes last and removes the message callbacks
// that are left.
PluginRegistrar::~PluginRegistrar() {
    while (!plugins_.empty()) plugins_.pop_back();
    for (auto& [id, delegate] : delegates_) ref_->unregister_window_proc(ref_->host, id);
    delegates_.clear();
    messenger_.reset();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) { plugins_.push_back(std::move(plugin)); }

int32_t PluginRegistrar::RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
    // On the heap the delegate keeps its address when the map changes. If the host returns 0 it is
    // simply freed on return.
    auto owned = std::make_unique<WindowProcDelegate>(std::move(delegate));
    int32_t id = ref_->register_window_proc(ref_->host, &DelegateTrampoline, owned.get());
    if (id != 0) delegates_[id] = std::move(owned);
    return id;
}

void PluginRegistrar::UnregisterTopLevelWindowProcDelegate(int32_t id) {
    auto it = delegates_.find(id);
    // An id that this registrar did not hand out is ignored and does not reach the host.
    if (it == delegates_.end()) return;
    ref_->unregister_window_proc(ref_->host, id);
    delegates_.erase(it);
}

PluginRegistrarManager& PluginRegistrarManager::GetInstance() {
    // Allocated and never deleted, so it stays usable while other static objects are destroyed at
    // exit.
    static PluginRegistrarManager& manager = *new PluginRegistrarManager;
    return manager;
}

PluginRegistrar* PluginRegistrarManager::GetRegistrar(PluginHostRegistrarRef ref) {
    // Held across lookup and creation, so two threads asking for the same table get the same
    // registrar and the destruction handler is set once for it. The returned pointer is valid
    // until OnRegistrarDestroyed runs.
    std::lock_guard lock(mutex_);
    auto it = registrars_.find(ref);
    if (it != registrars_.end()) return it->second.get();
    auto registrar = std::make_unique<PluginRegistrar>(ref);
    PluginRegistrar* raw = registrar.get();
    registrars_.emplace(ref, std::move(registrar));
    ref->set_destruction_handler(ref->host, &PluginRegistrarManager::OnRegistrarDestroyed,
                                 const_cast<PluginHostRegistrarApi*>(ref));
    return raw;
}

void PluginRegistrarManager::OnRegistrarDestroyed(void* ref) {
    auto& self = GetInstance();
    std::unique_ptr<PluginRegistrar> doomed;
    {
        std::lock_guard lock(self.mutex_);
        auto it = self.registrars_.find(static_cast<PluginHostRegistrarRef>(ref));
        // A repeated call for the same table ends here, since the first one removed the entry.
        if (it == self.registrars_.end()) return;
        doomed = std::move(it->second);
        self.registrars_.erase(it);
    }
    doomed.reset();  // outside the lock: plugins may take time to wind down
}

}  // namespace plugin_host
