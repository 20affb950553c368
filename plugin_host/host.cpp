/*
 * Runs the host's end of the plugin boundary. The constructor fills a C function table whose
 * entries cast their `host` argument back to this object. Messages, replies and posted window
 * messages from the plugin are queued through the executor, while messages to the plugin call its
 * callback directly. One mutex guards the handlers, the lists and `alive_`; callbacks are copied
 * out under it and called after it is released, so that they may call back into the table.
 * Shutdown ends delivery in both directions.
 */
#include "plugin_host/host.h"

#include <algorithm>
#include <memory>

// Completes the type that the C header declares at global scope, so it has to stand outside the
// namespace. SendToPlugin allocates one for a message, and the plugin holds it until it passes it
// to CRespond or CDropResponse.
struct PluginHostResponse {
    std::function<void(std::vector<uint8_t>)> on_reply;
};

namespace plugin_host {
namespace {
constexpr uint32_t kErrorInvalidWindowHandle = 1400;
}

Host::Host(Executor post_to_ui, Options options) : post_to_ui_(std::move(post_to_ui)), options_(options) {
    // The address of a member is non-null and differs between live hosts, so it can serve as a
    // window id that is compared here but not dereferenced.
    if (options_.has_view && options_.view_window == nullptr) options_.view_window = &view_token_;
    // A host without a view ends up with a null window, which CPostWindowMessage refuses.
    if (!options_.has_view) options_.view_window = nullptr;
    api_.host = this;
    api_.send = &Host::CSend;
    api_.respond = &Host::CRespond;
    api_.drop_response = &Host::CDropResponse;
    api_.set_message_callback = &Host::CSetMessageCallback;
    api_.has_view = &Host::CHasView;
    api_.view_window = &Host::CViewWindow;
    api_.register_window_proc = &Host::CRegisterWindowProc;
    api_.unregister_window_proc = &Host::CUnregisterWindowProc;
    api_.register_window_message = &Host::CRegisterWindowMessage;
    api_.post_window_message = &Host::CPostWindowMessage;
    api_.set_destruction_handler = &Host::CSetDestructionHandler;
}

Host::~Host() { Shutdown(); }

// Locks twice and runs the destruction handlers in between, unlocked, because they call back into
// functions that take the mutex, such as CSetMessageCallback. The swap keeps a handler from
// running twice: a second call finds `alive_` false and the list empty, and returns.
void Host::Shutdown() {
    std::vector<Destruction> handlers;
    {
        std::lock_guard lock(mutex_);
        if (!alive_ && destruction_handlers_.empty()) return;
        handlers.swap(destruction_handlers_);
    }
    // The plugin may still send while it winds down; those messages are still accepted here
    // and dropped only once the registrar is gone.
    for (auto& d : handlers) d.callback(d.user_data);
    std::lock_guard lock(mutex_);
    alive_ = false;
    plugin_handlers_.clear();
    app_handlers_.clear();
    delegates_.clear();
}

void Host::Post(std::function<void()> f) { post_to_ui_(std::move(f)); }

// --- C table ---

int Host::CSend(void* host, const char* channel, const uint8_t* message, size_t size) {
    Host* self = Self(host);
    {
        std::lock_guard lock(self->mutex_);
        if (!self->alive_) return 0;
    }
    // The copy lets the caller reuse its buffer at once. A null message of size 0, as sent at the
    // end of a stream, becomes an empty vector.
    Bytes bytes(message, message + size);
    self->Post([self, name = std::string(channel), bytes = std::move(bytes)]() mutable {
        std::function<void(Bytes)> handler;
        {
            // Checked again because Shutdown may have run between queueing and delivery.
            std::lock_guard lock(self->mutex_);
            if (!self->alive_) return;
            auto it = self->app_handlers_.find(name);
            if (it == self->app_handlers_.end()) return;
            handler = it->second;
        }
        handler(std::move(bytes));
    });
    return 1;
}

void Host::CRespond(void* host, PluginHostResponseRef response, const uint8_t* data, size_t size) {
    Host* self = Self(host);
    // Takes the response back from the plugin, which must not use the handle again. After Shutdown
    // it is still freed, but its callback is not called.
    std::unique_ptr<PluginHostResponse> owned(response);
    Bytes bytes(data, data + size);
    // std::function needs a copyable target, so the unique_ptr becomes a shared_ptr for the
    // capture.
    self->Post(
        [self, owned = std::shared_ptr<PluginHostResponse>(std::move(owned)), bytes = std::move(bytes)]() mutable {
            {
                std::lock_guard lock(self->mutex_);
                if (!self->alive_) return;
            }
            if (owned->on_reply) owned->on_reply(std::move(bytes));
        });
}

void Host::CDropResponse(void*, PluginHostResponseRef response) { delete response; }

void Host::CSetMessageCallback(void* host, const char* channel, PluginHostMessageCallback cb, void* ud) {
    Host* self = Self(host);
    std::lock_guard lock(self->mutex_);
    if (cb == nullptr)
        self->plugin_handlers_.erase(channel);
    else
        self->plugin_handlers_[channel] = Handler{cb, ud};
}

int Host::CHasView(void* host) { return Self(host)->options_.has_view ? 1 : 0; }

void* Host::CViewWindow(void* host) { return Self(host)->options_.view_window; }

int32_t Host::CRegisterWindowProc(void* host, PluginHostWindowProcCallback cb, void* ud) {
    Host* self = Self(host);
    std::lock_guard lock(self->mutex_);
    if (!self->alive_ || cb == nullptr) return 0;
    // Ids count up from 1, which leaves 0 free to mean failure.
    int32_t id = self->next_delegate_id_++;
    self->delegates_.push_back(Delegate{id, cb, ud});
    return id;
}

void Host::CUnregisterWindowProc(void* host, int32_t id) {
    Host* self = Self(host);
    std::lock_guard lock(self->mutex_);
    std::erase_if(self->delegates_, [id](const Delegate& d) { return d.id == id; });
}

// Gives one number per name: the first name gets 0xC000, the next 0xC001, and asking for the first
// again returns 0xC000. Once the counter stands at 0xFFFF a new name is taken out again and gets
// 0, so 0xFFFE is the last number given; known names still get theirs.
uint32_t Host::CRegisterWindowMessage(void* host, const char* name) {
    Host* self = Self(host);
    if (name == nullptr || *name == '\0') return 0;
    std::lock_guard lock(self->mutex_);
    auto [it, inserted] = self->window_messages_.emplace(name, self->next_window_message_);
    if (inserted) {
        if (self->next_window_message_ == 0xFFFF) {
            self->window_messages_.erase(it);
            return 0;
        }
        ++self->next_window_message_;
    }
    return it->second;
}

int Host::CPostWindowMessage(void* host, void* window, uint32_t message, uintptr_t w, intptr_t l, uint32_t* error) {
    Host* self = Self(host);
    {
        std::lock_guard lock(self->mutex_);
        // Null needs its own test, since it would equal view_window on a host without a view.
        if (!self->alive_ || window == nullptr || window != self->options_.view_window) {
            if (error) *error = kErrorInvalidWindowHandle;
            return 0;
        }
    }
    self->Post([self, window, message, w, l] {
        // The poster has already returned by now, so the delegates' result is discarded.
        intptr_t result = 0;
        self->DispatchWindowMessage(window, message, w, l, &result);
    });
    return 1;
}

// Handlers add up instead of replacing each other; Shutdown runs them in the order they were
// added.
void Host::CSetDestructionHandler(void* host, PluginHostDestroyCallback cb, void* ud) {
    Host* self = Self(host);
    std::lock_guard lock(self->mutex_);
    if (cb != nullptr) self->destruction_handlers_.push_back(Destruction{cb, ud});
}

// --- app side ---

bool Host::HasPluginHandler(const std::string& channel) const {
    std::lock_guard lock(mutex_);
    return plugin_handlers_.count(channel) != 0;
}

void Host::SendToPlugin(const std::string& channel, Bytes message, std::function<void(Bytes)> on_reply) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        if (!alive_) return;
        auto it = plugin_handlers_.find(channel);
        if (it != plugin_handlers_.end()) handler = it->second;
    }
    // The empty reply is queued as CRespond would queue a real one, so the caller sees the same
    // timing with or without a plugin handler.
    if (handler.callback == nullptr) {
        Post([self = this, on_reply = std::move(on_reply)] {
            {
                std::lock_guard lock(self->mutex_);
                if (!self->alive_) return;
            }
            if (on_reply) on_reply({});
        });
        return;
    }
    // The plugin now owns the response. The message bytes last only until the callback returns, so
    // it must copy what it wants to keep.
    auto* response = new PluginHostResponse{std::move(on_reply)};
    handler.callback(handler.user_data, message.data(), message.size(), response);
}

void Host::SetAppHandler(const std::string& channel, std::function<void(Bytes)> handler) {
    std::lock_guard lock(mutex_);
    if (handler)
        app_handlers_[channel] = std::move(handler);
    else
        app_handlers_.erase(channel);
}

namespace {
// Turns bytes that do not decode into an error envelope, so that callers have one type to handle.
Envelope DecodeOrError(const Host::Bytes& bytes) {
    auto envelope = StandardMethodCodec::GetInstance().DecodeEnvelope(bytes.data(), bytes.size());
    if (envelope) return std::move(*envelope);
    Envelope bad;
    bad.kind = Envelope::Kind::kError;
    bad.error_code = "MALFORMED_REPLY";
    bad.error_message = "The reply could not be decoded";
    return bad;
}
}  // namespace

void Host::InvokeMethod(const std::string& channel, const std::string& method, const EncodableValue& arguments,
                        std::function<void(Envelope)> on_answer) {
    SendToPlugin(channel, StandardMethodCodec::GetInstance().EncodeMethodCall(method, arguments),
                 [on_answer = std::move(on_answer)](Bytes reply) {
                     if (on_answer) on_answer(DecodeOrError(reply));
                 });
}

// Events that the plugin sends while it handles "listen" are queued ahead of its answer, so
// on_event can run before on_answer. The event handler stays set even if the answer is an error.
void Host::Listen(const std::string& channel, const EncodableValue& arguments, std::function<void(Envelope)> on_event,
                  std::function<void(Envelope)> on_answer) {
    SetAppHandler(channel, [on_event = std::move(on_event)](Bytes event) {
        if (on_event) on_event(DecodeOrError(event));
    });
    InvokeMethod(channel, "listen", arguments, std::move(on_answer));
}

// Removing the app handler first also discards events already queued, because CSend looks the
// handler up at delivery.
void Host::Cancel(const std::string& channel, std::function<void(Envelope)> on_answer) {
    SetAppHandler(channel, nullptr);
    InvokeMethod(channel, "cancel", EncodableValue(), std::move(on_answer));
}

// Walks a copy of the list, since callbacks run unlocked and may add or remove delegates. One
// added during the pass sees the next message first.
bool Host::DispatchWindowMessage(void* window, uint32_t message, uintptr_t w, intptr_t l, intptr_t* result) {
    std::vector<Delegate> delegates;
    {
        std::lock_guard lock(mutex_);
        if (!alive_) return false;
        delegates = delegates_;
    }
    for (const Delegate& d : delegates) {
        {
            // A delegate removed by an earlier one in this pass must not be called.
            std::lock_guard lock(mutex_);
            bool present =
                std::any_of(delegates_.begin(), delegates_.end(), [&](const Delegate& x) { return x.id == d.id; });
            if (!present) continue;
        }
        intptr_t r = 0;
        if (d.callback(d.user_data, window, message, w, l, &r)) {
            if (result) *result = r;
            return true;
        }
    }
    return false;
}

size_t Host::window_proc_delegate_count() const {
    std::lock_guard lock(mutex_);
    return delegates_.size();
}

}  // namespace plugin_host
