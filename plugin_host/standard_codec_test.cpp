/*
 * Checks the binary codec by encoding values, calls and envelopes and decoding them again, and by
 * feeding the decoder bytes it must refuse. RoundTrip carries the tests of accepted plain values,
 * while the refusal tests spell out their bytes after the wire form. The global operator new and
 * delete are replaced for the whole test program, and two atomics let one test measure a single
 * decode. The random test uses a fixed seed and judges an accepted message by encoding and
 * decoding it once more.
 */
#include "plugin_host/standard_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>

// Counts what the decoder asks of the heap while a test says so.
namespace {
// Off outside the measured decode, so that allocations by gtest and by the test's own setup stay
// out of the total.
std::atomic<bool> g_counting{false};
// Sum of the bytes requested while counting is on. Releases are not subtracted, so the total is at
// least the peak of what those requests held at once.
std::atomic<size_t> g_requested{0};
}  // namespace

// The replacements stay out of line: inlined into a new-expression or a container, the malloc()
// and free() inside would look to the compiler like memory crossing between allocator families,
// which it reports as a mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_requested.fetch_add(n, std::memory_order_relaxed);
    // malloc(0) may return null without having failed, but operator new must not return null, so a
    // request for zero bytes becomes one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace plugin_host {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and fit only void functions. After
// a failed decode the caller still gets a value to compare.
EncodableValue RoundTrip(const EncodableValue& v) {
    auto bytes = EncodeValue(v);
    EncodableValue out;
    std::string error;
    EXPECT_TRUE(DecodeValue(bytes.data(), bytes.size(), &out, &error)) << error;
    return out;
}

TEST(StandardCodec, EveryTypeRoundTrips) {
    // Picks the edges of each type: the lowest integers, infinity, empty text and containers,
    // four-byte UTF-8. The string with a zero inside is built with its length, as a plain literal
    // would end at the zero. The last map has a string, an integer and a list as keys.
    const std::vector<EncodableValue> values = {
        EncodableValue(),
        EncodableValue(true),
        EncodableValue(false),
        EncodableValue(int32_t{-7}),
        EncodableValue(std::numeric_limits<int32_t>::min()),
        EncodableValue(int64_t{1} << 40),
        EncodableValue(std::numeric_limits<int64_t>::min()),
        EncodableValue(-0.5),
        EncodableValue(std::numeric_limits<double>::infinity()),
        EncodableValue(""),
        EncodableValue("Привет, 世界 \xF0\x9F\x87\xB7\xF0\x9F\x87\xBA"),
        EncodableValue(std::string("a\0b", 3)),
        EncodableValue(std::vector<uint8_t>{0, 255, 128}),
        EncodableValue(std::vector<int32_t>{-1, 0, 1 << 30}),
        EncodableValue(std::vector<int64_t>{std::numeric_limits<int64_t>::max(), -2}),
        EncodableValue(std::vector<double>{1.25, -3e300}),
        EncodableValue(EncodableList{}),
        EncodableValue(EncodableMap{}),
        EncodableValue(EncodableList{EncodableValue("x"), EncodableValue(EncodableList{EncodableValue(int32_t{1})})}),
        EncodableValue(EncodableMap{{EncodableValue("remark"), EncodableValue("r")},
                                    {EncodableValue(int32_t{5}), EncodableValue(EncodableMap{})},
                                    {EncodableValue(EncodableList{}), EncodableValue()}}),
    };
    for (const auto& v : values) {
        EncodableValue back = RoundTrip(v);
        // Checked apart from the value, so that a failure shows whether the type itself changed on
        // the way.
        EXPECT_EQ(back.index(), v.index());
        EXPECT_TRUE(back == v);
    }
    // NaN compares unequal to itself; check its bits survive.
    EncodableValue nan = RoundTrip(EncodableValue(std::nan("")));
    ASSERT_TRUE(nan.Is<double>());
    EXPECT_TRUE(std::isnan(nan.Get<double>()));
}

TEST(StandardCodec, LargeCountsUseMultiByteSizes) {
    // Both sizes pass 127, the most one LEB128 byte holds: 70000 is written F0 A2 04 and 300 is
    // written AC 02.
    std::string big(70000, 'z');
    EncodableList list(300, EncodableValue(int32_t{3}));
    EXPECT_TRUE(RoundTrip(EncodableValue(big)) == EncodableValue(big));
    EXPECT_TRUE(RoundTrip(EncodableValue(list)) == EncodableValue(list));
}

TEST(StandardCodec, HostileBytesAreRefused) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // The loop runs 65 times, so 65 one-element lists surround a null: one level more than
    // kMaxNestingDepth allows, with nothing else wrong.
    std::vector<uint8_t> deep_list;
    for (int i = 0; i <= kMaxNestingDepth; ++i) {
        deep_list.push_back(11);
        deep_list.push_back(1);
    }
    deep_list.push_back(0);
    // Each entry has one fault. The 2^63 count is nine empty 7-bit groups and then bit 63; times
    // four bytes per int32 it would wrap to 0 in 64 bits, so a check by multiplication would let
    // it through. In the overflowing size the tenth byte has seven bits where only one still fits.
    // The count of the null list is 2^32 - 1 with a single byte behind it. The duplicate key is
    // true, given once with null and once with false.
    const std::vector<Case> cases = {
        {"empty input", {}},
        {"unknown type", {99}},
        {"int32 cut short", {3, 1, 2}},
        {"int64 cut short", {4, 1, 2, 3, 4, 5, 6, 7}},
        {"double cut short", {5, 0}},
        {"string longer than the message", {6, 10, 'a', 'b'}},
        {"size of 2^63 elements", {8, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
        {"size that overflows 64 bits", {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
        {"size without an end", {6, 0xFF, 0xFF}},
        {"int64 list that does not fit", {9, 2, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"list of 4 billion nulls", {11, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0}},
        {"map missing its value", {12, 1, 0}},
        {"map with a duplicate key", {12, 2, 1, 0, 1, 2}},
        {"nesting beyond the bound", deep_list},
        {"trailing bytes", {0, 0}},
    };
    for (const auto& c : cases) {
        // Starts with a known value to prove that a refused message leaves the caller's output as
        // it was.
        EncodableValue out("untouched");
        std::string error;
        EXPECT_FALSE(DecodeValue(c.bytes.data(), c.bytes.size(), &out, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
        EXPECT_TRUE(out == EncodableValue("untouched")) << c.what;
    }
}

// Every level of nested lists claims as many elements as bytes remain, then the innermost
// breaks off: a decoder that sized its lists from the claims would hold the whole message
// many times over at once before noticing.
TEST(StandardCodec, ClaimedListSizesDoNotMultiplyMemory) {
    // Every level claims 65536 elements, and at least that many bytes follow each claim, so the
    // claims pass the check against the remaining input.
    constexpr size_t kPadding = 1 << 16;
    std::vector<uint8_t> bytes;
    for (int level = 0; level < kMaxNestingDepth; ++level) {
        bytes.push_back(11);
        size_t claim = kPadding;
        // LEB128, low seven bits first, with the high bit set while more follow: 65536 becomes 80
        // 80 04.
        do {
            uint8_t b = claim & 0x7F;
            claim >>= 7;
            bytes.push_back(claim ? (b | 0x80) : b);
        } while (claim);
    }
    // Stands inside 64 lists, a depth that is still allowed, so the unknown type is what stops the
    // decoder and not the nesting bound.
    bytes.push_back(99);  // no such type
    bytes.resize(bytes.size() + kPadding, 0);

    EncodableValue out;
    g_requested = 0;
    g_counting = true;
    const bool decoded = DecodeValue(bytes.data(), bytes.size(), &out);
    g_counting = false;
    EXPECT_FALSE(decoded);
    // The message is 64 * 4 + 1 + 65536 = 65793 bytes, so the limit is 263172. Reserving 65536
    // elements on 64 levels would take over 4 million bytes even at one byte per element.
    EXPECT_LT(g_requested.load(), 4 * bytes.size());
}

TEST(StandardCodec, NestingUpToTheBoundIsAccepted) {
    EncodableValue v;
    // Each turn wraps the value in one more list, giving 64 levels around a null: the deepest
    // nesting allowed, one short of the list refused above.
    for (int i = 0; i < kMaxNestingDepth; ++i) v = EncodableValue(EncodableList{v});
    EXPECT_TRUE(RoundTrip(v) == v);
}

// Mutated and cut messages: each is refused or decodes to a value that encodes and decodes again
// to itself, and the mutations reach both sides.
TEST(StandardCodec, RandomAndMutatedBytesNeverCrash) {
    // The constant seed gives the same sequence on every run, so the mutation number in a failure
    // message is enough to find the input again.
    std::mt19937 rng(12345);
    auto sample = EncodeValue(EncodableValue(
        EncodableMap{{EncodableValue("config"), EncodableValue("{\"a\":1}")},
                     {EncodableValue("bypass_subnets"), EncodableValue(EncodableList{EncodableValue("10.0.0.0/8")})},
                     {EncodableValue("n"), EncodableValue(std::vector<double>{1, 2})}}));
    int accepted = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        std::vector<uint8_t> bytes = sample;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
        // The new length is anything from 0 to the full size, so the empty message and the uncut
        // one both occur.
        bytes.resize(rng() % (bytes.size() + 1));
        EncodableValue out;
        if (DecodeValue(bytes.data(), bytes.size(), &out)) {
            ++accepted;
            const std::vector<uint8_t> encoded = EncodeValue(out);
            EncodableValue again;
            ASSERT_TRUE(DecodeValue(encoded.data(), encoded.size(), &again)) << "mutation " << i;
            // Compared as bytes: a mutated double may be NaN, which never equals itself.
            EXPECT_EQ(EncodeValue(again), encoded) << "mutation " << i;
        } else {
            ++refused;
        }
        // The results are ignored: an arbitrary message may be accepted or refused here, and the
        // calls only have to return.
        StandardMethodCodec::GetInstance().DecodeMethodCall(bytes.data(), bytes.size());
        StandardMethodCodec::GetInstance().DecodeEnvelope(bytes.data(), bytes.size());
    }
    // Guards the test itself: if all mutations fell on one side, the other branch would go
    // unexercised without notice.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

TEST(StandardMethodCodec, CallsAndEnvelopesRoundTrip) {
    const auto& codec = StandardMethodCodec::GetInstance();
    auto bytes = codec.EncodeMethodCall("startVless",
                                        EncodableValue(EncodableMap{{EncodableValue("remark"), EncodableValue("x")}}));
    auto call = codec.DecodeMethodCall(bytes.data(), bytes.size());
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method_name(), "startVless");
    EXPECT_TRUE(*FindMember(call->arguments(), "remark") == EncodableValue("x"));

    // A null result pointer is sent as a null value, which keeps it distinct from the empty "not
    // implemented" message below.
    auto ok = codec.EncodeSuccessEnvelope(nullptr);
    auto okDecoded = codec.DecodeEnvelope(ok.data(), ok.size());
    ASSERT_TRUE(okDecoded);
    EXPECT_EQ(okDecoded->kind, Envelope::Kind::kSuccess);
    EXPECT_TRUE(okDecoded->value.IsNull());

    auto err = codec.EncodeErrorEnvelope("INVALID_ARGUMENTS", "Missing remark or config", nullptr);
    auto errDecoded = codec.DecodeEnvelope(err.data(), err.size());
    ASSERT_TRUE(errDecoded);
    EXPECT_EQ(errDecoded->kind, Envelope::Kind::kError);
    EXPECT_EQ(errDecoded->error_code, "INVALID_ARGUMENTS");
    EXPECT_EQ(errDecoded->error_message, "Missing remark or config");
    EXPECT_TRUE(errDecoded->error_details.IsNull());

    auto none = codec.DecodeEnvelope(nullptr, 0);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->kind, Envelope::Kind::kNotImplemented);

    // In order: a null where the method name belongs, a name without arguments, and a byte left
    // over after complete arguments.
    const std::vector<uint8_t> bad_calls[] = {{0, 0}, {6, 1, 'm'}, {6, 1, 'm', 0, 0}};
    for (const auto& b : bad_calls) EXPECT_FALSE(codec.DecodeMethodCall(b.data(), b.size()));
    // In order: an unknown leading byte, a success without its value, an error made of three nulls
    // and so without a string code, and a success with a byte left over.
    const std::vector<uint8_t> bad_envelopes[] = {{2}, {0}, {1, 0, 0, 0}, {0, 0, 0}};
    for (const auto& b : bad_envelopes) EXPECT_FALSE(codec.DecodeEnvelope(b.data(), b.size()));
}

}  // namespace
}  // namespace plugin_host
