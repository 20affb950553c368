#pragma once
#include "plugin_host/binary_messenger.h"
#include "plugin_host/standard_codec.h"

#include <functional>
#include <memory>
#include <string>

namespace plugin_host {

// Sends events to the current listener of an event channel; may be used from any thread.
class EventSink {
public:
    virtual ~EventSink() = default;
    void Success(const EncodableValue& event) { SuccessInternal(&event); }
    void Success() { SuccessInternal(nullptr); }
    void Error(const std::string& code, const std::string& message = "", const EncodableValue* details = nullptr) {
        ErrorInternal(code, message, details);
    }
    void EndOfStream() { EndOfStreamInternal(); }

protected:
    virtual void SuccessInternal(const EncodableValue* event) = 0;
    virtual void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) = 0;
    virtual void EndOfStreamInternal() = 0;
};

struct StreamHandlerError {
    std::string error_code;
    std::string error_message;
    std::unique_ptr<EncodableValue> error_details;
};

class StreamHandler {
public:
    virtual ~StreamHandler() = default;
    virtual std::unique_ptr<StreamHandlerError> OnListen(const EncodableValue* arguments,
                                                         std::unique_ptr<EventSink>&& events) = 0;
    virtual std::unique_ptr<StreamHandlerError> OnCancel(const EncodableValue* arguments) = 0;
};

class StreamHandlerFunctions : public StreamHandler {
public:
    using ListenFn =
        std::function<std::unique_ptr<StreamHandlerError>(const EncodableValue*, std::unique_ptr<EventSink>&&)>;
    using CancelFn = std::function<std::unique_ptr<StreamHandlerError>(const EncodableValue*)>;
    StreamHandlerFunctions(ListenFn on_listen, CancelFn on_cancel)
        : on_listen_(std::move(on_listen)), on_cancel_(std::move(on_cancel)) {}
    std::unique_ptr<StreamHandlerError> OnListen(const EncodableValue* arguments,
                                                 std::unique_ptr<EventSink>&& events) override {
        return on_listen_ ? on_listen_(arguments, std::move(events)) : nullptr;
    }
    std::unique_ptr<StreamHandlerError> OnCancel(const EncodableValue* arguments) override {
        return on_cancel_ ? on_cancel_(arguments) : nullptr;
    }

private:
    ListenFn on_listen_;
    CancelFn on_cancel_;
};

// A named stream of events. The listener side sends "listen" and "cancel" method calls; events
// travel as success or error envelopes, the end of the stream as an empty message.
// Unlike a method channel, destroying the channel removes its handler: the stream handler
// usually points into the object that owns the channel.
class EventChannel {
public:
    EventChannel(BinaryMessenger* messenger, std::string name, const StandardMethodCodec* codec);
    ~EventChannel();
    EventChannel(const EventChannel&) = delete;
    EventChannel& operator=(const EventChannel&) = delete;

    void SetStreamHandler(std::unique_ptr<StreamHandler> handler);

private:
    BinaryMessenger* messenger_;
    std::string name_;
    const StandardMethodCodec* codec_;
    bool registered_ = false;
};

}  // namespace plugin_host
