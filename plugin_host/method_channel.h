#pragma once
#include "plugin_host/binary_messenger.h"
#include "plugin_host/standard_codec.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace plugin_host {

// The answer to one method call. Exactly one answer is sent: the first of Success, Error or
// NotImplemented wins and later ones are ignored. Destroying the object unanswered sends nothing.
class MethodResult {
public:
    virtual ~MethodResult() = default;
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void Success(const EncodableValue& result);
    void Success();
    void Error(const std::string& code, const std::string& message = "", const EncodableValue* details = nullptr);
    void NotImplemented();

    bool answered() const { return answered_.load(); }

protected:
    MethodResult() = default;
    virtual void SuccessInternal(const EncodableValue* result) = 0;
    virtual void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) = 0;
    virtual void NotImplementedInternal() = 0;

private:
    bool Claim() { return !answered_.exchange(true); }
    std::atomic<bool> answered_{false};
};

// A result whose answer is handed to callbacks; used by hosts and tests.
class MethodResultFunctions : public MethodResult {
public:
    using SuccessFn = std::function<void(const EncodableValue*)>;
    using ErrorFn = std::function<void(const std::string&, const std::string&, const EncodableValue*)>;
    using NotImplementedFn = std::function<void()>;
    MethodResultFunctions(SuccessFn on_success, ErrorFn on_error, NotImplementedFn on_not_implemented)
        : on_success_(std::move(on_success)),
          on_error_(std::move(on_error)),
          on_not_implemented_(std::move(on_not_implemented)) {}

protected:
    void SuccessInternal(const EncodableValue* result) override {
        if (on_success_) on_success_(result);
    }
    void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) override {
        if (on_error_) on_error_(code, message, details);
    }
    void NotImplementedInternal() override {
        if (on_not_implemented_) on_not_implemented_();
    }

private:
    SuccessFn on_success_;
    ErrorFn on_error_;
    NotImplementedFn on_not_implemented_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, std::unique_ptr<MethodResult> result)>;

// A named channel of method calls. The handler stays registered with the messenger after the
// channel object is gone (the messenger owns it), as the toolkit's channels do.
class MethodChannel {
public:
    MethodChannel(BinaryMessenger* messenger, std::string name, const StandardMethodCodec* codec);

    void SetMethodCallHandler(MethodCallHandler handler) const;

private:
    BinaryMessenger* messenger_;
    std::string name_;
    const StandardMethodCodec* codec_;
};

}  // namespace plugin_host
