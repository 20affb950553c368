/*
 * Turns EncodableValue trees into bytes and back, and frames them as method calls and reply
 * envelopes. A value is one tag byte followed by its payload: nothing for null and booleans, a
 * little-endian number, or a count and then the items, with no padding between them. Writer
 * appends to a growing buffer, while Reader walks the caller's bytes and checks what is left
 * before it takes anything. Both are local to one call, and the decoding functions accept a
 * message only when it is used up to its last byte.
 */
#include "plugin_host/standard_codec.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace plugin_host {
namespace {

// Writer and Reader share these numbers, and they are the wire format: changing one makes bytes
// encoded earlier, or by a peer with the old numbers, unreadable.
enum Tag : uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kDouble = 5,
    kString = 6,
    kBytes = 7,
    kInt32List = 8,
    kInt64List = 9,
    kDoubleList = 10,
    kList = 11,
    kMap = 12,
};

class Writer {
public:
    std::vector<uint8_t> out;

    void Byte(uint8_t b) { out.push_back(b); }
    // Writes seven bits per byte, lowest group first, with the top bit set while more follow. 300
    // becomes AC 02: 0x2C with the top bit, then 2. The do-while makes zero still write one byte.
    void Size(uint64_t n) {
        do {
            uint8_t b = n & 0x7F;
            n >>= 7;
            if (n != 0) b |= 0x80;
            out.push_back(b);
        } while (n != 0);
    }
    template <typename T>
    void Fixed(T v) {
        using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        // Shifting the bit pattern, rather than copying memory, gives the same low-byte-first
        // order on any machine: int32 -2 becomes FE FF FF FF.
        U bits = std::bit_cast<U>(v);
        for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
    }
    template <typename T>
    void FixedList(uint8_t tag, const std::vector<T>& list) {
        Byte(tag);
        Size(list.size());
        for (T v : list) Fixed(v);
    }

    void Value(const EncodableValue& v) {
        // The type held by the variant picks the Write overload; lists and maps come back here for
        // their elements.
        std::visit([this](const auto& x) { Write(x); }, v.variant());
    }

private:
    void Write(std::monostate) { Byte(kNull); }
    void Write(bool b) { Byte(b ? kTrue : kFalse); }
    void Write(int32_t v) {
        Byte(kInt32);
        Fixed(v);
    }
    void Write(int64_t v) {
        Byte(kInt64);
        Fixed(v);
    }
    void Write(double v) {
        Byte(kDouble);
        Fixed(v);
    }
    void Write(const std::string& s) {
        Byte(kString);
        Size(s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    void Write(const std::vector<uint8_t>& b) {
        Byte(kBytes);
        Size(b.size());
        out.insert(out.end(), b.begin(), b.end());
    }
    void Write(const std::vector<int32_t>& l) { FixedList(kInt32List, l); }
    void Write(const std::vector<int64_t>& l) { FixedList(kInt64List, l); }
    void Write(const std::vector<double>& l) { FixedList(kDoubleList, l); }
    void Write(const EncodableList& l) {
        Byte(kList);
        Size(l.size());
        for (const auto& e : l) Value(e);
    }
    void Write(const EncodableMap& m) {
        Byte(kMap);
        Size(m.size());
        for (const auto& [k, e] : m) {
            Value(k);
            Value(e);
        }
    }
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}

    size_t remaining() const { return static_cast<size_t>(end_ - p_); }
    const std::string& error() const { return error_; }

    // Keeps the first reason only, so the innermost failure is the one reported. Returning false
    // lets callers fail and leave in one statement.
    bool Fail(const char* why) {
        if (error_.empty()) error_ = why;
        return false;
    }

    bool Byte(uint8_t* b) {
        if (p_ == end_) return Fail("truncated");
        *b = *p_++;
        return true;
    }

    // A count of items each at least `unit` bytes long: it must fit in what is left.
    bool Count(size_t unit, size_t* n) {
        uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            // Shifts run 0, 7, ... 63, so ten bytes are the most a count may take; an eleventh
            // would shift past the 64 bits of v.
            if (shift > 63) return Fail("size too long");
            uint8_t b;
            if (!Byte(&b)) return false;
            // At shift 63 only bit 0 of the byte still fits. A tenth byte of 0x02 would stand for
            // bit 64, which the shift below would silently drop.
            if (shift == 63 && (b & 0x7E) != 0) return Fail("size overflow");
            v |= static_cast<uint64_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        // Dividing avoids the overflow that v * unit could have. With 10 bytes left and a unit of
        // 4 the limit is 2, so a count of 3 is refused before anything is allocated for it. It
        // also keeps the cast to size_t lossless.
        if (v > remaining() / unit) return Fail("size exceeds message");
        *n = static_cast<size_t>(v);
        return true;
    }

    template <typename T>
    bool Fixed(T* v) {
        using U = std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>;
        if (remaining() < sizeof(T)) return Fail("truncated");
        U bits = 0;
        // Each byte is widened to U first; left as a promoted int it could not be shifted by 32 or
        // more.
        for (size_t i = 0; i < sizeof(T); ++i) bits |= static_cast<U>(p_[i]) << (8 * i);
        p_ += sizeof(T);
        *v = std::bit_cast<T>(bits);
        return true;
    }

    // A counted run of bytes: the text of a string or the items of a byte list.
    template <typename T>
    bool ByteRun(EncodableValue* out) {
        size_t n;
        // Once this passes, p_ + n lies within the message. The bytes are taken as they stand,
        // with no check of the text's encoding.
        if (!Count(1, &n)) return false;
        *out = T(p_, p_ + n);
        p_ += n;
        return true;
    }

    template <typename T>
    bool FixedList(EncodableValue* out) {
        size_t n;
        if (!Count(sizeof(T), &n)) return false;
        std::vector<T> list(n);
        // Count has already proved that n whole items are present, so the result of Fixed needs no
        // check, and the list is no larger than the bytes that back it.
        for (auto& v : list) Fixed(&v);
        *out = std::move(list);
        return true;
    }

    // Decodes one value, calling itself for the elements of lists and maps. `depth` is the number
    // of containers around this value, 0 at the top; the limit on it bounds the recursion, and so
    // the stack a message can use. Scalars are accepted even at the limit, containers are not.
    bool Value(EncodableValue* out, int depth) {
        uint8_t tag;
        if (!Byte(&tag)) return false;
        switch (tag) {
            case kNull:
                *out = EncodableValue();
                return true;
            case kTrue:
                *out = true;
                return true;
            case kFalse:
                *out = false;
                return true;
            case kInt32: {
                int32_t v;
                if (!Fixed(&v)) return false;
                *out = v;
                return true;
            }
            case kInt64: {
                int64_t v;
                if (!Fixed(&v)) return false;
                *out = v;
                return true;
            }
            case kDouble: {
                double v;
                if (!Fixed(&v)) return false;
                *out = v;
                return true;
            }
            case kString:
                return ByteRun<std::string>(out);
            case kBytes:
                return ByteRun<std::vector<uint8_t>>(out);
            case kInt32List:
                return FixedList<int32_t>(out);
            case kInt64List:
                return FixedList<int64_t>(out);
            case kDoubleList:
                return FixedList<double>(out);
            case kList: {
                if (depth >= kMaxNestingDepth) return Fail("nested too deeply");
                size_t n;
                // The smallest element is a lone tag byte, such as null, hence a unit of 1.
                if (!Count(1, &n)) return false;
                // No reserve: every level of a nest would hold its claimed size at once, so
                // memory grows only with the elements actually decoded.
                EncodableList list;
                for (size_t i = 0; i < n; ++i) {
                    list.emplace_back();
                    if (!Value(&list.back(), depth + 1)) return false;
                }
                *out = std::move(list);
                return true;
            }
            case kMap: {
                if (depth >= kMaxNestingDepth) return Fail("nested too deeply");
                size_t n;
                // An entry takes at least two bytes, the tag of its key and the tag of its value.
                if (!Count(2, &n)) return false;
                EncodableMap map;
                for (size_t i = 0; i < n; ++i) {
                    EncodableValue key, value;
                    if (!Value(&key, depth + 1) || !Value(&value, depth + 1)) return false;
                    // emplace keeps the earlier entry when the key exists, so without this check a
                    // repeated key would lose its second value unnoticed.
                    if (!map.emplace(std::move(key), std::move(value)).second) return Fail("duplicate map key");
                }
                *out = std::move(map);
                return true;
            }
            default:
                return Fail("unknown type");
        }
    }

private:
    // The bytes are borrowed, so the caller's buffer must outlive the Reader. p_ never passes
    // end_, which remaining() relies on.
    const uint8_t* p_;
    const uint8_t* end_;
    std::string error_;
};

// These lead a reply and are separate from the value tags: 00 01 is a success envelope holding
// true.
constexpr uint8_t kSuccessEnvelope = 0;
constexpr uint8_t kErrorEnvelope = 1;

}  // namespace

std::vector<uint8_t> EncodeValue(const EncodableValue& value) {
    Writer w;
    w.Value(value);
    // `out` is a member, not a local variable, so without the move it would be copied.
    return std::move(w.out);
}

bool DecodeValue(const uint8_t* data, size_t size, EncodableValue* out, std::string* error) {
    Reader r(data, size);
    EncodableValue v;
    // The trailing-bytes test runs only after a successful decode. Fail returns false, which makes
    // `ok` false and records the reason in the same step.
    bool ok = r.Value(&v, 0) && (r.remaining() == 0 || r.Fail("trailing bytes"));
    // Decoding went into a local value, so *out keeps its old content on failure, however far the
    // message was read.
    if (!ok) {
        if (error) *error = r.error();
        return false;
    }
    *out = std::move(v);
    return true;
}

const StandardMethodCodec& StandardMethodCodec::GetInstance() {
    static const StandardMethodCodec codec;
    return codec;
}

std::vector<uint8_t> StandardMethodCodec::EncodeMethodCall(const std::string& method,
                                                           const EncodableValue& arguments) const {
    Writer w;
    // The name and the arguments follow each other with no envelope byte; DecodeMethodCall reads
    // them in this order.
    w.Value(EncodableValue(method));
    w.Value(arguments);
    return std::move(w.out);
}

std::unique_ptr<MethodCall> StandardMethodCodec::DecodeMethodCall(const uint8_t* data, size_t size) const {
    Reader r(data, size);
    EncodableValue name;
    auto arguments = std::make_unique<EncodableValue>();
    // Null stands for any malformed call, including a well-formed first value that is not a
    // string; no reason is passed on.
    if (!r.Value(&name, 0) || !name.Is<std::string>()) return nullptr;
    if (!r.Value(arguments.get(), 0) || r.remaining() != 0) return nullptr;
    return std::make_unique<MethodCall>(std::string(name.Get<std::string>()), std::move(arguments));
}

std::vector<uint8_t> StandardMethodCodec::EncodeSuccessEnvelope(const EncodableValue* result) const {
    Writer w;
    w.Byte(kSuccessEnvelope);
    // A null pointer is sent as an encoded null, so the envelope still has its value: 00 00.
    w.Value(result ? *result : EncodableValue());
    return std::move(w.out);
}

std::vector<uint8_t> StandardMethodCodec::EncodeErrorEnvelope(const std::string& code, const std::string& message,
                                                              const EncodableValue* details) const {
    Writer w;
    w.Byte(kErrorEnvelope);
    w.Value(EncodableValue(code));
    w.Value(EncodableValue(message));
    w.Value(details ? *details : EncodableValue());
    return std::move(w.out);
}

std::optional<Envelope> StandardMethodCodec::DecodeEnvelope(const uint8_t* data, size_t size) const {
    Envelope e;
    // An empty reply is a valid answer, unlike the nullopt returned for malformed bytes.
    if (size == 0) return e;  // not implemented
    Reader r(data, size);
    uint8_t kind = 0;
    if (!r.Byte(&kind)) return std::nullopt;
    if (kind == kSuccessEnvelope) {
        e.kind = Envelope::Kind::kSuccess;
        if (!r.Value(&e.value, 0) || r.remaining() != 0) return std::nullopt;
        return e;
    }
    if (kind != kErrorEnvelope) return std::nullopt;
    e.kind = Envelope::Kind::kError;
    EncodableValue code, message;
    // All three values must be present, so an error without details still carries a null in the
    // last place.
    if (!r.Value(&code, 0) || !r.Value(&message, 0) || !r.Value(&e.error_details, 0) || r.remaining() != 0)
        return std::nullopt;
    const auto* c = code.GetIf<std::string>();
    const auto* m = message.GetIf<std::string>();
    // The code and the message must be strings, while the details may be of any type.
    if (c == nullptr || m == nullptr) return std::nullopt;
    e.error_code = *c;
    e.error_message = *m;
    return e;
}

}  // namespace plugin_host
