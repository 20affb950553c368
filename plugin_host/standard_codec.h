#pragma once
// Binary codec for EncodableValue and the method/event envelopes built on it.
//
// Wire form (all integers little-endian): one type byte, then
//   0 null | 1 true | 2 false | 3 int32 (4 bytes) | 4 int64 (8) | 5 double (8)
//   6 string: size, UTF-8 bytes | 7-10 byte/int32/int64/double list: count, elements
//   11 list: count, values | 12 map: count, key/value pairs
// where size and count are unsigned LEB128. Decoding never trusts a count: it must fit in the
// bytes that remain, so hostile input cannot make the decoder allocate more than it was given.
#include "plugin_host/encodable_value.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plugin_host {

// Lists and maps may nest at most this deep; real channel traffic is a few levels.
inline constexpr int kMaxNestingDepth = 64;

std::vector<uint8_t> EncodeValue(const EncodableValue& value);

// Decodes exactly one value that spans the whole input. False with a reason on any fault.
bool DecodeValue(const uint8_t* data, size_t size, EncodableValue* out, std::string* error = nullptr);

class MethodCall {
public:
    MethodCall(std::string method, std::unique_ptr<EncodableValue> arguments)
        : method_(std::move(method)), arguments_(std::move(arguments)) {}
    const std::string& method_name() const { return method_; }
    // Never null: a call without arguments carries a null value.
    const EncodableValue* arguments() const { return arguments_.get(); }

private:
    std::string method_;
    std::unique_ptr<EncodableValue> arguments_;
};

// A decoded answer to a method call, or an event of an event channel.
struct Envelope {
    enum class Kind { kSuccess, kError, kNotImplemented };
    Kind kind = Kind::kNotImplemented;
    EncodableValue value;    // the success value
    std::string error_code;  // error only
    std::string error_message;
    EncodableValue error_details;
};

class StandardMethodCodec {
public:
    static const StandardMethodCodec& GetInstance();

    std::vector<uint8_t> EncodeMethodCall(const std::string& method, const EncodableValue& arguments) const;
    std::unique_ptr<MethodCall> DecodeMethodCall(const uint8_t* data, size_t size) const;

    std::vector<uint8_t> EncodeSuccessEnvelope(const EncodableValue* result) const;
    std::vector<uint8_t> EncodeErrorEnvelope(const std::string& code, const std::string& message,
                                             const EncodableValue* details) const;
    // The empty message is the "not implemented" answer (and, on an event channel, end of stream).
    std::optional<Envelope> DecodeEnvelope(const uint8_t* data, size_t size) const;
};

}  // namespace plugin_host
