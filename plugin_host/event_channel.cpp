/*
 * Serves one named event stream on top of a binary messenger. SetStreamHandler installs a message
 * function that decodes "listen" and "cancel" calls, passes them to the stream handler and replies
 * with an envelope. On "listen" the stream handler is given a sink, which encodes its events and
 * sends them under the same channel name. A shared flag remembers between calls whether a stream
 * is active.
 */
#include "plugin_host/event_channel.h"

#include <memory>

namespace plugin_host {
namespace {

// Keeps its own copy of the name and plain pointers to messenger and codec, so it does not need
// the EventChannel object but must not be used after the other two are gone.
class ChannelSink : public EventSink {
public:
    ChannelSink(const BinaryMessenger* messenger, std::string name, const StandardMethodCodec* codec)
        : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

protected:
    void SuccessInternal(const EncodableValue* event) override {
        auto bytes = codec_->EncodeSuccessEnvelope(event);
        messenger_->Send(name_, bytes.data(), bytes.size());
    }
    void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) override {
        auto bytes = codec_->EncodeErrorEnvelope(code, message, details);
        messenger_->Send(name_, bytes.data(), bytes.size());
    }
    void EndOfStreamInternal() override { messenger_->Send(name_, nullptr, 0); }

private:
    const BinaryMessenger* messenger_;
    std::string name_;
    const StandardMethodCodec* codec_;
};

}  // namespace

EventChannel::EventChannel(BinaryMessenger* messenger, std::string name, const StandardMethodCodec* codec)
    : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

EventChannel::~EventChannel() {
    // If this object has no handler set, the name is left alone, as it may be in use by another
    // channel object.
    if (registered_) messenger_->SetMessageHandler(name_, nullptr);
}

void EventChannel::SetStreamHandler(std::unique_ptr<StreamHandler> handler) {
    if (!handler) {
        messenger_->SetMessageHandler(name_, nullptr);
        registered_ = false;
        return;
    }
    // A captured unique_ptr would make the lambda impossible to copy. With shared pointers, copies
    // of it work on the same handler and the same flag.
    std::shared_ptr<StreamHandler> shared(std::move(handler));
    auto listening = std::make_shared<bool>(false);
    const BinaryMessenger* messenger = messenger_;
    const StandardMethodCodec* codec = codec_;
    std::string name = name_;
    messenger_->SetMessageHandler(
        name_, [shared, listening, messenger, codec, name](const uint8_t* message, size_t size, BinaryReply reply) {
            auto call = codec->DecodeMethodCall(message, size);
            if (!call) {
                reply(nullptr, 0);
                return;
            }
            std::vector<uint8_t> answer;
            if (call->method_name() == "listen") {
                // A new listener replaces the old one: the old stream is cancelled first.
                if (*listening) shared->OnCancel(nullptr);
                // Events sent from inside OnListen go out before the answer to "listen" does.
                auto error = shared->OnListen(call->arguments(), std::make_unique<ChannelSink>(messenger, name, codec));
                // On failure the flag is cleared even if an older stream was active: that one was
                // cancelled above, so a following "cancel" gets the "No active stream" error.
                if (error) {
                    answer =
                        codec->EncodeErrorEnvelope(error->error_code, error->error_message, error->error_details.get());
                    *listening = false;
                } else {
                    answer = codec->EncodeSuccessEnvelope(nullptr);
                    *listening = true;
                }
            } else if (call->method_name() == "cancel") {
                if (!*listening) {
                    answer = codec->EncodeErrorEnvelope("error", "No active stream to cancel", nullptr);
                } else {
                    *listening = false;
                    // The stream counts as ended even when OnCancel reports an error, so a second
                    // "cancel" is refused without reaching the handler.
                    auto error = shared->OnCancel(call->arguments());
                    answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                                error->error_details.get())
                                   : codec->EncodeSuccessEnvelope(nullptr);
                }
            } else {
                reply(nullptr, 0);
                return;
            }
            reply(answer.data(), answer.size());
        });
    registered_ = true;
}

}  // namespace plugin_host
