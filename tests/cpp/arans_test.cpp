// The adaptive rANS byte coder: stream bytes, decoder refusals, round trips.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arans_internal.h"

namespace quillaret {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Taking `a` by value leaves the caller's vector alone, so shared pieces such as `nine_ff` can be
// reused across cases, and calls can be nested to build longer streams.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const std::uint8_t b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Deterministic generator, identical on every platform.
struct SplitMix {
    // Every seeded input rests on this generator, so a change to its constants or shifts alters
    // the inputs behind the fixed sizes and hashes below. The unsigned arithmetic wraps modulo
    // 2^64 by definition, which keeps the sequence the same everywhere.
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

Bytes random_bytes(std::size_t len, std::uint64_t seed) {
    SplitMix rng{seed};
    Bytes out(len);
    // One 64-bit draw is spent per byte and only its low 8 bits are kept. Using more of each draw
    // would be faster but would change the data that the recorded hashes depend on.
    for (auto& b : out) b = static_cast<std::uint8_t>(rng.next());
    return out;
}

// Serialised int16 values with a heavy-tailed, mostly small magnitude: the
// coder's real workload (noisy low bytes, high bytes mostly 00 or FF).
Bytes coefficient_bytes(std::size_t len, std::uint64_t seed) {
    SplitMix rng{seed};
    Bytes out(len);
    for (std::size_t i = 0; i < len; i += 2) {
        const std::uint64_t r = rng.next();
        // The number of trailing zero bits gives width 0 half the time, 1 a quarter of the time,
        // and so on. The OR sets bit 14, which caps the width at 14.
        const int width = std::countr_zero(r | (1ull << 14));  // geometric
        // The magnitude comes from bits 16 upwards, clear of the low bits that chose the width.
        // Width 3 gives 0 to 7; width 0 makes the mask 0, so the value is 0.
        const int magnitude = static_cast<int>((r >> 16) & ((1u << width) - 1));
        // The top bit chooses the sign, and the cast yields two's complement: -3 becomes 0xFFFD,
        // stored low byte first as FD FF.
        const auto value = static_cast<std::uint16_t>((r >> 63) ? -magnitude : magnitude);
        out[i] = static_cast<std::uint8_t>(value);
        // With an odd `len` the last value contributes only its low byte, so the check keeps the
        // write inside the buffer.
        if (i + 1 < len) out[i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return out;
}

Bytes runs(std::size_t len) {
    Bytes out(len);
    // Each value lasts 37 bytes and then rises by 11 modulo 256: bytes 0 to 36 are 0, bytes 37 to
    // 73 are 11, and run 24 wraps from 264 to 8. As 11 is odd, all 256 values appear before the
    // pattern repeats after 9,472 bytes.
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<std::uint8_t>((i / 37) * 11);
    return out;
}

// Puts the two header bytes in front of a hand-written remainder: the plane length, the size of
// the coded even plane, the planes and perhaps a trailing byte. Nothing is checked, so malformed
// streams can be built too.
Bytes framed(std::uint8_t flag, std::uint8_t s, const Bytes& rest) { return concat({flag, s}, rest); }

// 64-bit FNV-1a: XOR first, then multiply. Swapping the two steps gives a different hash and would
// invalidate all the recorded values.
std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001B3ull;
    return h;
}

TEST(AransMessage, FixedTexts) {
    EXPECT_STREQ(message(AransError::Truncated), "Stream truncated");
    EXPECT_STREQ(message(AransError::InvalidLength), "Inconsistent or oversized length in stream");
}

// The "abcdefg" stream shows the layout: flag 01 for an odd length, 3 context bits, plane length
// 3, even-plane size 6, six bytes for a, c, e, six for b, d, f, then the unpaired 0x67 as it is.
// "abcdef" differs only in its flag and in lacking that last byte. In "six zeros" both planes are
// equal, so the same six bytes appear twice.
TEST(AransStream, KnownEncodings) {
    const struct {
        const char* name;
        Bytes input;
        Bytes stream;
    } cases[] = {
        {"empty", {}, {}},
        {"one byte", {0x7F}, {0x7F}},
        {"five bytes", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
        {"abcdefg",
         {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67},
         {0x01, 0x03, 0x03, 0x06, 0xE6, 0x34, 0xCC, 0x00, 0x00, 0x31, 0x01, 0x37, 0xBA, 0x00, 0x80, 0x37, 0x67}},
        {"abcdef",
         {0x61, 0x62, 0x63, 0x64, 0x65, 0x66},
         {0x00, 0x03, 0x03, 0x06, 0xE6, 0x34, 0xCC, 0x00, 0x00, 0x31, 0x01, 0x37, 0xBA, 0x00, 0x80, 0x37}},
        {"six zeros",
         {0, 0, 0, 0, 0, 0},
         {0x00, 0x03, 0x03, 0x06, 0xF4, 0x07, 0x3C, 0x00, 0x70, 0xA0, 0xF4, 0x07, 0x3C, 0x00, 0x70, 0xA0}},
        {"int16 1, -1, 2",
         {0x01, 0x00, 0xFF, 0xFF, 0x02, 0x00},
         {0x00, 0x03, 0x03, 0x06, 0x03, 0x02, 0x1C, 0x01, 0x00, 0xF8, 0x03, 0x01, 0x18, 0x01, 0x00, 0xF8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(encode_stream(c.input)), hex(c.stream));
        // Decodes the literal stream rather than the encoder's output, so the decoder is held to
        // the format by itself and a matching mistake on both sides cannot cancel out.
        const auto decoded = decode_stream(c.stream);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, c.input);
    }
}

// Fixes the exact output for inputs coded with both context sizes, so that any
// change to the model or the coder's arithmetic shows up even where the round
// trip still works.
TEST(AransStream, LargerEncodingsAreStable) {
    // The hashes cover the input generators as well as the coder, so a changed generator fails
    // here too. By length, the 9,001-byte input uses 3 context bits and the others 8.
    const struct {
        Bytes input;
        std::size_t size;
        std::uint64_t hash;
    } cases[] = {
        {coefficient_bytes(9'001, 1), 1'835, 8811938407015300452ull},
        {coefficient_bytes(100'000, 2), 20'213, 11276108467632060845ull},
        {random_bytes(20'000, 3), 20'146, 5062387364502196395ull},
        {runs(50'001), 10'016, 6205273626772507552ull},
    };
    for (const auto& c : cases) {
        const Bytes stream = encode_stream(c.input);
        EXPECT_EQ(stream.size(), c.size) << c.input.size();
        EXPECT_EQ(fnv1a(stream), c.hash) << c.input.size();
    }
}

// The switch depends on the whole input's length, not the plane's: 16,383 bytes still get 3
// context bits and 16,384 get 8.
TEST(AransStream, ContextBitsFollowInputLength) {
    const struct {
        std::size_t len;
        std::uint8_t s;
    } cases[] = {{6, 3}, {16'383, 3}, {16'384, 8}, {16'385, 8}};
    for (const auto& c : cases) {
        const Bytes stream = encode_stream(coefficient_bytes(c.len, c.len));
        // 12 is the smallest size for an input of 6 bytes or more: flag, context bits, one byte
        // each for plane length and even-plane size, and at least 4 bytes for each of two planes.
        ASSERT_GE(stream.size(), 12u);
        EXPECT_EQ(stream[1], c.s) << c.len;
        EXPECT_EQ(stream[0], c.len & 1) << c.len;
    }
}

// The stored length is half the input length, rounded down, in 7-bit groups from the lowest up.
// For 33,001 bytes, n is 16,500 = 1 * 16,384 + 0 * 128 + 116, giving F4 80 01, where bit 7 marks
// that more bytes follow. The pair 127 and 128 straddles the step from one byte to two.
TEST(AransStream, PlaneLengthIsShortestLeb128) {
    const struct {
        std::size_t input_len;
        std::uint64_t n;
        Bytes leb;
    } cases[] = {
        {254, 127, {0x7F}},
        {256, 128, {0x80, 0x01}},
        {16'384, 8'192, {0x80, 0x40}},
        {33'001, 16'500, {0xF4, 0x80, 0x01}},
    };
    for (const auto& c : cases) {
        const Bytes stream = encode_stream(runs(c.input_len));
        ASSERT_GT(stream.size(), 2 + c.leb.size());
        EXPECT_EQ(hex(Bytes(stream.begin() + 2, stream.begin() + 2 + static_cast<std::ptrdiff_t>(c.leb.size()))),
                  hex(c.leb));
        // The length field starts right after the two header bytes. `read_leb128` moves `pos` past
        // what it read, which is how the next field is found.
        std::uint64_t pos = 2;
        const auto n = read_leb128(stream, pos);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(*n, c.n);
        EXPECT_EQ(pos, 2 + c.leb.size());
    }
}

TEST(AransLeb128, ReadsValuesAndRefusesBadOnes) {
    // Nine groups of 7 bits fill bits 0 to 62, so the tenth byte can only supply bit 63. 7E has
    // its lowest bit clear and leaves 2^63 - 1; 7F sets it and gives 2^64 - 1. The tenth byte's
    // other value bits are ignored, but a set bit 7 is refused.
    const Bytes nine_ff(9, 0xFF);
    const struct {
        const char* name;
        Bytes bytes;
        std::uint64_t start;
        std::expected<std::uint64_t, AransError> value;
        std::uint64_t end;  // position afterwards, when a value was read
    } cases[] = {
        {"zero", {0x00}, 0, 0, 1},
        {"one byte", {0x7F, 0x99}, 0, 127, 1},
        {"two bytes", {0x80, 0x01}, 0, 128, 2},
        {"from an offset", {0xAA, 0xF4, 0x80, 0x01, 0x00}, 1, 16'500, 4},
        {"non-shortest form", {0x80, 0x80, 0x00}, 0, 0, 3},
        {"nine FF then 7E", concat(nine_ff, {0x7E}), 0, 0x7FFF'FFFF'FFFF'FFFFull, 10},
        {"tenth byte adds only bit 63", concat(nine_ff, {0x7F}), 0, ~0ull, 10},
        {"tenth byte with bit 7", concat(nine_ff, {0x80}), 0, std::unexpected(AransError::InvalidLength), 0},
        {"ends inside the value", {0x80, 0x80}, 0, std::unexpected(AransError::Truncated), 0},
        {"starts at the end", {0x01}, 1, std::unexpected(AransError::Truncated), 0},
        {"starts past the end", {0x01}, 7, std::unexpected(AransError::Truncated), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t pos = c.start;
        const auto value = read_leb128(c.bytes, pos);
        // Both sides must agree on success before either is unwrapped. In refused cases `end` is a
        // filler and is not compared.
        ASSERT_EQ(value.has_value(), c.value.has_value());
        if (value) {
            EXPECT_EQ(*value, *c.value);
            EXPECT_EQ(pos, c.end);
        } else {
            EXPECT_EQ(value.error(), c.value.error());
        }
    }
}

// Truncated means that the stream has too few bytes for what it declares; InvalidLength means that
// a header value is itself out of range. An even size of 5 with 4 bytes left is Truncated, while
// nine FF and 01, which read as 2^64 - 1, are InvalidLength. The largest plane length accepted is
// 2^28.
TEST(AransStream, DecoderRefusals) {
    const Bytes nine_ff(9, 0xFF);
    // A correctly coded even plane, 4 bytes long, so that the case using it gets past that plane
    // and fails on the 3-byte odd plane.
    const Bytes one_byte_plane = encode_plane(Bytes{0x5A}, 3);
    const struct {
        const char* name;
        Bytes stream;
        AransError error;
    } cases[] = {
        {"context bits 9", framed(0, 9, {0x01, 0x04, 0, 0, 1, 0, 0, 0, 1, 0}), AransError::InvalidLength},
        {"context bits 255", framed(0, 255, {0x01, 0x04, 0, 0, 1, 0}), AransError::InvalidLength},
        {"plane length 2^28 + 1", framed(0, 3, {0x81, 0x80, 0x80, 0x80, 0x01, 0x00}), AransError::InvalidLength},
        // 2^28 passes the length check; the planes then run out.
        {"plane length 2^28, empty planes", framed(0, 3, {0x80, 0x80, 0x80, 0x80, 0x01, 0x00}), AransError::Truncated},
        {"plane length 2^28, tiny planes",
         framed(0, 8, {0x80, 0x80, 0x80, 0x80, 0x01, 0x04, 0, 0, 1, 0, 0, 0, 1, 0}), AransError::Truncated},
        {"ten-byte plane length with bit 7 set", framed(0, 3, concat(nine_ff, {0x80, 0x00})), AransError::InvalidLength},
        {"plane length 2^63 - 1", framed(0, 3, concat(nine_ff, {0x7E, 0x00})), AransError::InvalidLength},
        {"plane length runs off the end", framed(0, 3, {0x80, 0x80, 0x80, 0x80}), AransError::Truncated},
        {"even size runs off the end", framed(0, 3, {0x01, 0x80, 0x80, 0x80}), AransError::Truncated},
        {"even size overflows", framed(0, 3, concat({0x01}, concat(nine_ff, {0x01}))), AransError::InvalidLength},
        {"even plane past the end", framed(0, 3, {0x01, 0x05, 0, 0, 1, 0}), AransError::Truncated},
        // The trailing byte is not part of the planes.
        {"even plane over the trailing byte", framed(1, 3, {0x01, 0x04, 0, 0, 1, 0}), AransError::Truncated},
        {"even plane under 4 bytes", framed(0, 3, {0x01, 0x03, 0, 0, 1, 0, 0, 0, 1, 0}), AransError::Truncated},
        {"odd plane under 4 bytes", framed(0, 3, concat(concat({0x01, 0x04}, one_byte_plane), {0, 0, 1})),
         AransError::Truncated},
        {"plane needs a word it lacks", framed(0, 3, {0x02, 0x04, 0, 0, 1, 0, 0, 0, 1, 0}), AransError::Truncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_stream(c.stream);
        // The streamed text is evaluated only when the assertion fails, that is when a value
        // exists, so dereferencing here is valid.
        ASSERT_FALSE(decoded.has_value()) << hex(*decoded);
        EXPECT_EQ(decoded.error(), c.error);
    }
}

// Only the lowest flag bit decides whether there is a trailing byte. That byte is taken from the
// very end of the stream: flag 1 with plane length 0 yields the final BB. Appended bytes are
// therefore tried only on even-length inputs; with an odd length they would displace the real
// trailing byte.
TEST(AransStream, DecoderLeniencies) {
    const Bytes abcdef = {0x61, 0x62, 0x63, 0x64, 0x65, 0x66};
    const Bytes abcdefg = concat(abcdef, {0x67});
    // Six bytes is the shortest input that gets a header, so index 0 really is the flag here. A
    // shorter input would be stored as it is and the write would change its data.
    Bytes flag02 = encode_stream(abcdef);
    flag02[0] = 0x02;
    Bytes flag03 = encode_stream(abcdefg);
    flag03[0] = 0x03;
    const Bytes large = coefficient_bytes(40'000, 7);
    const struct {
        const char* name;
        Bytes stream;
        Bytes decoded;
    } cases[] = {
        {"plane length 0, flag 0", framed(0, 3, {0x00, 0x00, 0xAA, 0xBB}), {}},
        {"plane length 0, flag 1", framed(1, 3, {0x00, 0x00, 0xAA, 0xBB}), {0xBB}},
        {"plane length 0, planes ignored", framed(0, 8, {0x00, 0x02, 0xAA, 0xBB, 0xCC}), {}},
        {"flag 02 acts as 00", flag02, abcdef},
        {"flag 03 acts as 01", flag03, abcdefg},
        {"appended bytes", concat(encode_stream(abcdef), {0x12, 0x34, 0x56}), abcdef},
        {"appended bytes, large", concat(encode_stream(large), Bytes(99, 0xEE)), large},
        {"any short stream is itself", {0x00, 0x09, 0xFF, 0xFF}, {0x00, 0x09, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decode_stream(c.stream);
        ASSERT_TRUE(decoded.has_value()) << message(decoded.error());
        EXPECT_EQ(*decoded, c.decoded);
    }
}

TEST(AransStream, RoundTripsEveryShortLength) {
    // The range covers both parities, the step from stored to framed streams between 5 and 6
    // bytes, and the growth of the plane length field to two bytes at input length 256.
    for (std::size_t len = 0; len <= 300; ++len) {
        for (const Bytes& input : {random_bytes(len, len), coefficient_bytes(len, len + 1000), runs(len)}) {
            const auto decoded = decode_stream(encode_stream(input));
            ASSERT_TRUE(decoded.has_value()) << len;
            ASSERT_EQ(*decoded, input) << len;
        }
    }
}

TEST(AransStream, RoundTripsLargeInputs) {
    // The first four lengths surround the change of context size, on both parities; the last one
    // gives planes of 500,000 bytes.
    for (const std::size_t len : {16'382u, 16'383u, 16'384u, 16'385u, 65'537u, 1'000'000u}) {
        for (const Bytes& input : {random_bytes(len, len), coefficient_bytes(len, len + 1), runs(len), Bytes(len, 0)}) {
            const auto decoded = decode_stream(encode_stream(input));
            ASSERT_TRUE(decoded.has_value()) << len;
            ASSERT_EQ(*decoded, input) << len;
        }
    }
}

// The size estimate lies within its stated margin of the coded size. The
// inputs pull it apart wherever it could go wrong: planes of very different
// cost (a plane priced twice or swapped for the other misses by half the
// size), a successor chain only the 8-bit context predicts (the wrong
// context width misses by most of the size), one rare bit (the cheapest
// decisions, where the table's rounding weighs most), random bytes (the
// dearest), lengths below the framed minimum (stored as they are, so exact),
// around the context switch and across encoder blocks.
TEST(AransEstimate, WithinItsMarginOfTheCodedSize) {
    auto planes = [](std::size_t len) {  // even bytes random, odd bytes 0
        Bytes out = random_bytes(len, 5);
        for (std::size_t i = 1; i < len; i += 2) out[i] = 0;
        return out;
    };
    auto successors = [](std::size_t len) {  // each byte fixed by the one before
        // `next` maps each byte value to one fixed successor. The property survives the split into
        // planes: a byte two places on is next[next[b]], still determined by b alone.
        Bytes next = random_bytes(256, 6), out(len);
        for (std::size_t i = 1; i < len; ++i) out[i] = next[out[i - 1]];
        return out;
    };
    auto rare_bit = [](std::size_t len) {
        Bytes out = random_bytes(len, 7);
        // About one byte in 256 becomes 1 and the rest 0, so seven of the eight bits are constant
        // and the lowest is rarely set.
        for (auto& b : out) b = b == 0 ? 1 : 0;
        return out;
    };
    const struct {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", {}},
        {"five bytes", {1, 2, 3, 4, 5}},
        {"six bytes", {0, 0, 0, 0, 0, 0}},
        {"seven random bytes", random_bytes(7, 1)},
        {"coefficients, short", coefficient_bytes(101, 2)},
        {"coefficients, 3 context bits", coefficient_bytes(16'383, 3)},
        {"coefficients, 8 context bits", coefficient_bytes(16'384, 4)},
        {"coefficients, several blocks", coefficient_bytes(2 * (3 * kEncodeBlock + 5) + 1, 8)},
        {"random bytes", random_bytes(100'000, 9)},
        {"zeros", Bytes(1'000'000, 0)},
        {"runs", runs(50'001)},
        {"one random plane", planes(200'000)},
        {"successor chain", successors(65'536)},
        {"one rare bit", rare_bit(1'000'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The estimate is in bits and covers the whole stream, header included, so the coded byte
        // count is multiplied by 8 before comparing.
        const double coded = 8.0 * static_cast<double>(encode_stream(c.input).size());
        const double estimate = estimated_stream_bits(c.input);
        EXPECT_LE(std::fabs(coded - estimate), estimate_margin(estimate)) << coded << " bits against " << estimate;
        if (c.input.size() < 6) {
            EXPECT_EQ(coded, estimate);
        }
    }
}

// The encoder codes each plane in blocks of kEncodeBlock bytes, last block
// first, restarting the model at each from a saved copy. The output must be
// the very bytes of coding the plane in one go: these checksums were made
// that way (a kEncodeBlock above the plane length does it). The lengths span
// several blocks, with a remainder of 5 or 1 bytes or none.
TEST(AransEncoder, BlocksLeaveTheOutputUnchanged) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Together these require `kEncodeBlock` to divide 1 MiB and be at most 512 KiB. A new block
    // size outside that stops compilation instead of quietly leaving the multi-block path or a
    // remainder untested.
    static_assert((3 * kMiB + 5) / kEncodeBlock >= 3 && (3 * kMiB + 5) % kEncodeBlock == 5);
    static_assert((2 * kMiB + 1) / kEncodeBlock >= 3 && (2 * kMiB + 1) % kEncodeBlock == 1);
    static_assert((2 * kMiB) / kEncodeBlock >= 3 && (2 * kMiB) % kEncodeBlock == 0);
    const struct {
        const char* name;
        Bytes input;
        // The single-plane cases can pair any context size with any length: the plane of runs is
        // over 2 MiB yet uses 3 bits, where `encode_stream` would choose 8.
        bool whole_stream;      // else a single plane
        unsigned context_bits;  // for a single plane
        std::size_t size;
        std::uint64_t hash;
    } cases[] = {
        {"coefficients, odd length", coefficient_bytes(2 * (3 * kMiB + 5) + 1, 11), true, 8, 1'222'284,
         15024154215975444919ull},
        {"random, whole blocks", random_bytes(4 * kMiB, 12), true, 8, 4'292'838, 2047814499947342517ull},
        {"plane of runs", runs(2 * kMiB + 1), false, 3, 951'696, 1271933400515244315ull},
        {"plane of coefficients", coefficient_bytes(3 * kMiB + 5, 13), false, 8, 576'490, 17336763902403960570ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes coded = c.whole_stream ? encode_stream(c.input) : encode_plane(c.input, c.context_bits);
        EXPECT_EQ(coded.size(), c.size);
        EXPECT_EQ(fnv1a(coded), c.hash);
        // A coded plane does not record how many bytes it holds, so `decode_plane` must be given
        // the original count. A stream carries it in its header.
        const auto decoded =
            c.whole_stream ? decode_stream(coded) : decode_plane(coded, c.input.size(), c.context_bits);
        ASSERT_TRUE(decoded.has_value());
        // Comparing inside EXPECT_TRUE keeps a failure from printing multi-megabyte vectors.
        EXPECT_TRUE(*decoded == c.input);
    }
}

// Planes just under, at and just over one and two blocks.
TEST(AransEncoder, RoundTripsAtBlockEdges) {
    for (const std::size_t n : {kEncodeBlock - 1, kEncodeBlock, kEncodeBlock + 1, 2 * kEncodeBlock - 1,
                                2 * kEncodeBlock + 1}) {
        // Both planes get exactly `n` bytes. For odd `n` the extra 1 adds an unpaired trailing
        // byte, so the edge lengths also run with an odd total.
        const Bytes input = coefficient_bytes(2 * n + (n & 1), n);
        const auto decoded = decode_stream(encode_stream(input));
        ASSERT_TRUE(decoded.has_value()) << n;
        EXPECT_TRUE(*decoded == input) << n;
    }
}

TEST(AransStream, EveryCutIsTruncatedUnlessShort) {
    for (const Bytes& input : {coefficient_bytes(6, 1), coefficient_bytes(7, 2), random_bytes(33, 3),
                               coefficient_bytes(1'501, 4), random_bytes(600, 5), runs(2'000)}) {
        const Bytes stream = encode_stream(input);
        for (std::size_t cut = 0; cut < stream.size(); ++cut) {
            const Bytes head(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
            const auto decoded = decode_stream(head);
            // Up to 5 bytes the decoder takes the input as stored data and returns it unchanged,
            // so a cut this short cannot be detected.
            if (cut <= 5) {
                ASSERT_TRUE(decoded.has_value()) << cut;
                EXPECT_EQ(*decoded, head);
            } else {
                // For odd-length inputs, losing just the last byte makes the final plane byte pass
                // for the trailing one, which leaves the odd plane short; that too must come out
                // as Truncated.
                ASSERT_FALSE(decoded.has_value()) << input.size() << " cut to " << cut;
                EXPECT_EQ(decoded.error(), AransError::Truncated) << input.size() << " cut to " << cut;
            }
        }
    }
}

// The decoder accepts every context size 0..8, not only the two the stream
// encoder picks.
TEST(AransPlane, EveryContextSizeRoundTrips) {
    const Bytes plane = coefficient_bytes(3'001, 9);
    for (unsigned s = 0; s <= 8; ++s) {
        SCOPED_TRACE(s);
        const Bytes coded = encode_plane(plane, s);
        // Coded planes grow two bytes at a time from a 4-byte minimum, hence the even size.
        ASSERT_EQ(coded.size() % 2, 0u);
        const auto decoded = decode_plane(coded, plane.size(), s);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, plane);

        // The stream is assembled by hand because `encode_stream` would pick 3 context bits for
        // this length. 3,073 = 24 * 128 + 1, hence 81 18.
        Bytes stream = framed(0, static_cast<std::uint8_t>(s), {0x81, 0x18});  // n = 3,073
        const Bytes tail = coefficient_bytes(3'073 * 2, 10 + s);
        Bytes even, odd;
        for (std::size_t i = 0; i < tail.size(); i += 2) {
            even.push_back(tail[i]);
            odd.push_back(tail[i + 1]);
        }
        const Bytes coded_even = encode_plane(even, s);
        // These bounds guarantee that the size takes exactly two LEB128 bytes, which the two
        // pushes below rely on. A size of 1,000 becomes E8 07: 104 + 7 * 128.
        ASSERT_GE(coded_even.size(), 128u);
        ASSERT_LT(coded_even.size(), 128u * 128u);
        stream.push_back(static_cast<std::uint8_t>(coded_even.size() | 0x80));
        stream.push_back(static_cast<std::uint8_t>(coded_even.size() >> 7));
        // The odd plane follows without a size of its own; it starts where the even plane's stated
        // size ends.
        stream = concat(concat(stream, coded_even), encode_plane(odd, s));
        const auto whole = decode_stream(stream);
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(*whole, tail);
    }
}

TEST(AransPlane, EdgeCases) {
    // An empty plane is coded as no bytes at all, not even the 4-byte state, and decoding zero
    // bytes needs no input.
    EXPECT_TRUE(encode_plane({}, 3).empty());
    const auto none = decode_plane({}, 0, 3);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    const Bytes three = {1, 0, 0};
    // Decoding even one byte needs the full 4-byte state, so three bytes are refused.
    EXPECT_EQ(decode_plane(three, 1, 3).error(), AransError::Truncated);
    // A single byte needs no word: the state alone carries it.
    const Bytes coded = encode_plane(Bytes{0x5A}, 8);
    EXPECT_EQ(coded.size(), 4u);
    EXPECT_EQ(*decode_plane(coded, 1, 8), Bytes{0x5A});
    // Room for an absurd count cannot be reserved.
    const Bytes state = {0, 0, 1, 0};
    // The state is complete here, so the count is what gets refused, as InvalidLength rather than
    // Truncated. `decode_plane` must handle this itself, since the 2^28 limit checked above
    // applies to the length in a stream header.
    EXPECT_EQ(decode_plane(state, ~0ull, 3).error(), AransError::InvalidLength);
}

}  // namespace
}  // namespace quillaret
