/*
 * Answers method calls that arrive as binary messages. MethodChannel registers a function that
 * decodes a message and passes the call to the handler together with a ChannelResult. The handler
 * may answer at once or keep the result and answer later. MethodResult lets the first answer
 * through, and ChannelResult encodes it and calls the reply.
 */
#include "plugin_host/method_channel.h"

#include <cstdio>

namespace plugin_host {

// Claim exchanges an atomic flag, so when two threads answer at the same time just one reaches the
// virtual call.
void MethodResult::Success(const EncodableValue& result) {
    if (Claim()) SuccessInternal(&result);
}

void MethodResult::Success() {
    if (Claim()) SuccessInternal(nullptr);
}

void MethodResult::Error(const std::string& code, const std::string& message, const EncodableValue* details) {
    if (Claim()) ErrorInternal(code, message, details);
}

void MethodResult::NotImplemented() {
    if (Claim()) NotImplementedInternal();
}

namespace {

// Encodes the answer and hands it to the messenger's reply.
class ChannelResult : public MethodResult {
public:
    ChannelResult(BinaryReply reply, const StandardMethodCodec* codec) : reply_(std::move(reply)), codec_(codec) {}

protected:
    void SuccessInternal(const EncodableValue* result) override {
        auto bytes = codec_->EncodeSuccessEnvelope(result);
        Send(bytes);
    }
    void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) override {
        auto bytes = codec_->EncodeErrorEnvelope(code, message, details);
        Send(bytes);
    }
    void NotImplementedInternal() override {
        // Moving the reply into a local releases it once the answer is sent, even if the result
        // object lives on.
        BinaryReply reply = std::move(reply_);
        reply_ = nullptr;
        if (reply) reply(nullptr, 0);
    }

private:
    void Send(const std::vector<uint8_t>& bytes) {
        BinaryReply reply = std::move(reply_);
        reply_ = nullptr;
        if (reply) reply(bytes.data(), bytes.size());
    }

    BinaryReply reply_;
    const StandardMethodCodec* codec_;
};

}  // namespace

MethodChannel::MethodChannel(BinaryMessenger* messenger, std::string name, const StandardMethodCodec* codec)
    : messenger_(messenger), name_(std::move(name)), codec_(codec) {}

void MethodChannel::SetMethodCallHandler(MethodCallHandler handler) const {
    if (!handler) {
        messenger_->SetMessageHandler(name_, nullptr);
        return;
    }
    // Copied into locals so that the lambda does not capture `this`: it may outlive the channel
    // object.
    const StandardMethodCodec* codec = codec_;
    std::string name = name_;
    messenger_->SetMessageHandler(
        name_, [handler = std::move(handler), codec, name](const uint8_t* message, size_t size, BinaryReply reply) {
            auto call = codec->DecodeMethodCall(message, size);
            if (!call) {
                std::fprintf(stderr, "Unable to decode a method call on channel %s\n", name.c_str());
                // The caller gets the same empty reply as for NotImplemented; only the log line
                // tells them apart.
                reply(nullptr, 0);
                return;
            }
            handler(*call, std::make_unique<ChannelResult>(std::move(reply), codec));
        });
}

}  // namespace plugin_host
