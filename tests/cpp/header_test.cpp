// Error messages and the 52-byte stream header.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "error.h"
#include "header.h"
#include "wavelet.h"

namespace quillaret {
namespace {

using Tag4 = QuillaretError::Tag4;
using Tag2 = QuillaretError::Tag2;
// Spelled out so the compiler does not see trigraphs.
const std::string kUnknown4(4, '?');
// One question mark per byte of the tag. The whole tag is replaced even when a single byte is bad:
// 'abc' followed by 0xC3 is shown as four question marks.
const std::string kUnknown2(2, '?');

TEST(ErrorMessage, EveryKindWithItsPayload) {
    // The length is passed explicitly because the text contains a zero byte, at which the
    // constructor without a length would stop. Zero and control bytes are valid UTF-8, so the
    // message must carry all four bytes unchanged.
    const std::string nul_tag("a\0b\x01", 4);
    // Pairs each factory's result with its full text. invalid_sample_format shares its wording
    // with invalid_method, so the text alone does not tell those two apart. invalid_scale also
    // reads differently from the refusal check_scale gives for the same number.
    const struct {
        QuillaretError error;
        std::string message;
    } cases[] = {
        {QuillaretError::invalid_method({'C', 'F', '5', '3'}), "Invalid compression method 'CF53'"},
        {QuillaretError::invalid_magic({'A', 'B', 'C', 'D'}), "Magic should be 'QLRT' but it was 'ABCD'"},
        {QuillaretError::invalid_magic({0xFF, 0xFF, 0xFF, 0xFF}), "Magic should be 'QLRT' but it was '" + kUnknown4 + "'"},
        {QuillaretError::invalid_magic({'a', 0, 'b', 1}), "Magic should be 'QLRT' but it was '" + nul_tag + "'"},
        // A two-byte UTF-8 character cut by the end of the tag is not valid text.
        {QuillaretError::invalid_magic({'a', 'b', 'c', 0xC3}), "Magic should be 'QLRT' but it was '" + kUnknown4 + "'"},
        {QuillaretError::invalid_magic({0xC3, 0xA9, 'x', 'y'}), "Magic should be 'QLRT' but it was '\xC3\xA9xy'"},
        // Overlong encodings and surrogates are not UTF-8 either.
        {QuillaretError::invalid_magic({0xC0, 0x80, 'x', 'y'}), "Magic should be 'QLRT' but it was '" + kUnknown4 + "'"},
        {QuillaretError::invalid_magic({0xED, 0xA0, 0x80, 'y'}), "Magic should be 'QLRT' but it was '" + kUnknown4 + "'"},
        {QuillaretError::invalid_sample_format({'f', '4'}), "Invalid compression method 'f4'"},
        {QuillaretError::invalid_version({2, 0}), "Invalid header version '" + std::string{'\x02', '\0'} + "'"},
        {QuillaretError::invalid_version({0xFF, 0xFF}), "Invalid header version '" + kUnknown2 + "'"},
        {QuillaretError::wavelet("Buffer was too small for provided level"), "Buffer was too small for provided level"},
        {QuillaretError::io("deflate failed"), "deflate failed"},
        {QuillaretError::out_of_memory(5), "Out of memory, can't allocate additional 5"},
        {QuillaretError::invalid_header(), "Header is invalid"},
        {QuillaretError::unsupported_configuration("Can't compress empty data"),
         "Unsupported compression configuration 'Can't compress empty data'"},
        {QuillaretError::decompress_failed("Stream truncated"), "Can't decompress data, reason: Stream truncated"},
        {QuillaretError::invalid_scale(13), "Only scaled 6..12 is supported, but it was 13"},
        {QuillaretError::unknown_coder(7), "Unknown entropy coder 7"},
        {QuillaretError::out_of_memory(18446744073709551615ull),
         "Out of memory, can't allocate additional 18446744073709551615"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// Pins the numeric values of four kinds spread over the enum, so a kind inserted ahead of them
// that shifts their numbers fails here.
TEST(ErrorMessage, KindsAreDeclaredInOrder) {
    using K = QuillaretError::Kind;
    EXPECT_EQ(static_cast<int>(K::InvalidMethod), 0);
    EXPECT_EQ(static_cast<int>(K::InvalidVersion), 3);
    EXPECT_EQ(static_cast<int>(K::InvalidHeader), 7);
    EXPECT_EQ(static_cast<int>(K::UnknownCoder), 11);
    // Checks that the factory sets the kind as well as the text.
    EXPECT_EQ(QuillaretError::invalid_scale(5).kind(), K::InvalidScale);
}

// The common starting point of the layout, refusal and acceptance tests. The layout test spells
// out these values as bytes (4 levels, scale 11, 60 samples, payload length 9), so a change here
// must be repeated there.
std::array<std::uint8_t, kHeaderSize> valid_header_bytes() {
    std::array<std::uint8_t, kHeaderSize> bytes{};
    write_header(make_header(CompressionMethod::Db4, 4, 11, kCoderArans, 60, -1.5f, 2.25f, 0.125f, 9), bytes);
    return bytes;
}

// Writes the float's bits lowest byte first, whatever the host's byte order: -1.5f is 0xBFC00000
// and becomes 00 00 C0 BF. It does no bounds check, so at + 3 must lie inside the span.
void put_f32(std::span<std::uint8_t> bytes, std::size_t at, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(bits >> (8 * i));
}

TEST(Header, WrittenLayoutIsByteExact) {
    const auto bytes = valid_header_bytes();
    // Read in order: magic, version 1 as two bytes, sample format 'f3', method tag 'db04', then
    // levels 4, scale 11, coder 1, a zero byte, and the sample count 60 as four bytes, lowest
    // first. That is 20 bytes, and min follows at offset 20.
    const std::vector<std::uint8_t> expected_start = {'Q', 'L', 'R', 'T', 1, 0, 'f', '3', 'd', 'b', '0', '4',
                                                      4,   11,  1,   0,   60, 0, 0,   0};
    EXPECT_TRUE(std::equal(expected_start.begin(), expected_start.end(), bytes.begin()));
    EXPECT_EQ(bytes[header_offset::payload_len], 9);
    // Everything from the reserved tail to the end of the header must be written as zero.
    for (std::size_t i = header_offset::reserved_tail; i < kHeaderSize; ++i) EXPECT_EQ(bytes[i], 0) << i;
    std::uint32_t min_bits;
    // Copied with memcpy because a byte array need not be aligned for a 32-bit read. Comparing
    // bits rather than floats makes the match exact.
    std::memcpy(&min_bits, bytes.data() + header_offset::min, 4);
    EXPECT_EQ(min_bits, std::bit_cast<std::uint32_t>(-1.5f));
}

TEST(Header, WriteThenParseKeepsEveryField) {
    for (const Method& row : kMethods) {
        const CompressionMethod method = row.value;
        std::array<std::uint8_t, kHeaderSize> bytes{};
        // Values at the edges of their fields: the largest sample count the decoder accepts, the
        // largest finite float, a negative zero and a payload length with all 32 bits set. A field
        // narrowed or sign-extended on the way would come back changed.
        const auto written = make_header(method, 8, 6, kCoderDeflate, 2147483647u, -0.0f,
                                         std::numeric_limits<float>::max(), 0.5f, 0xFFFFFFFFu);
        write_header(written, bytes);
        const auto parsed = from_bytes(bytes);
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        // The parsed header keeps the raw four-byte tag, so it is mapped back to the enum before
        // comparing; a tag with no match gives an empty optional and fails.
        EXPECT_EQ(method_from_tag(parsed->method), method);
        EXPECT_EQ(parsed->levels, 8);
        EXPECT_EQ(parsed->scale, 6);
        EXPECT_EQ(parsed->coder, kCoderDeflate);
        EXPECT_EQ(parsed->sample_count, 2147483647u);
        // Tests the sign bit because -0.0f == 0.0f is true, so an equality check would miss a lost
        // sign.
        EXPECT_TRUE(std::signbit(parsed->min));
        EXPECT_EQ(parsed->max, std::numeric_limits<float>::max());
        EXPECT_EQ(parsed->mean, 0.5f);
        EXPECT_EQ(parsed->payload_len, 0xFFFFFFFFu);
    }
}

TEST(Header, MethodTagsAreCaseSensitive) {
    // The parentheses around Tag4 keep the commas inside the braces from being taken as macro
    // argument separators.
    EXPECT_EQ(method_tag(CompressionMethod::Cdf53), (Tag4{'c', 'f', '5', '3'}));
    EXPECT_EQ(method_tag(CompressionMethod::Sym4), (Tag4{'s', 'y', 'm', '4'}));
    EXPECT_FALSE(method_from_tag({'C', 'F', '5', '3'}).has_value());
}

// Each case damages a valid header; the message names the first check that fails.
TEST(Header, RefusalsInOrder) {
    // The checks run in the order size, magic, version, sample format, method, coder, then the
    // floats. Cases that damage two fields prove it: 'sample format f4' also sets coder byte 14 to
    // 9, yet the sample format is reported. Keep the second damage when editing such a case, or it
    // no longer tests the order. The lambdas capture nothing, which lets them convert to plain
    // function pointers.
    const struct {
        const char* name;
        void (*damage)(std::vector<std::uint8_t>&);
        std::string message;
    } cases[] = {
        {"51 bytes, bad magic too", [](auto& b) { b.resize(51); b[0] = 'X'; }, "Header is invalid"},
        {"magic ABCD", [](auto& b) { std::memcpy(b.data(), "ABCD", 4); }, "Magic should be 'QLRT' but it was 'ABCD'"},
        {"magic FF", [](auto& b) { std::memset(b.data(), 0xFF, 4); b[4] = 9; }, "Magic should be 'QLRT' but it was '" + kUnknown4 + "'"},
        {"version before method", [](auto& b) { b[4] = 2; std::memcpy(b.data() + 8, "xxxx", 4); },
         "Invalid header version '" + std::string{'\x02', '\0'} + "'"},
        {"version FFFF", [](auto& b) { b[4] = 0xFF; b[5] = 0xFF; }, "Invalid header version '" + kUnknown2 + "'"},
        {"version 256", [](auto& b) { b[4] = 0; b[5] = 1; }, "Invalid header version '" + std::string{'\0', '\x01'} + "'"},
        {"sample format f4", [](auto& b) { b[7] = '4'; b[14] = 9; }, "Invalid compression method 'f4'"},
        {"method CF53", [](auto& b) { std::memcpy(b.data() + 8, "CF53", 4); b[14] = 2; }, "Invalid compression method 'CF53'"},
        {"coder 2", [](auto& b) { b[14] = 2; }, "Unknown entropy coder 2"},
        {"coder 7 before NaN min", [](auto& b) { b[14] = 7; put_f32(b, 20, std::numeric_limits<float>::quiet_NaN()); },
         "Unknown entropy coder 7"},
        {"NaN min", [](auto& b) { put_f32(b, 20, std::numeric_limits<float>::quiet_NaN()); }, "Header is invalid"},
        {"+inf max", [](auto& b) { put_f32(b, 24, std::numeric_limits<float>::infinity()); }, "Header is invalid"},
        {"-inf mean", [](auto& b) { put_f32(b, 28, -std::numeric_limits<float>::infinity()); }, "Header is invalid"},
        {"negative NaN mean", [](auto& b) { put_f32(b, 28, -std::numeric_limits<float>::quiet_NaN()); }, "Header is invalid"},
    };
    for (const auto& c : cases) {
        // A fresh header for each case, so damage never carries over. It is copied into a vector
        // because the first case shortens it to 51 bytes, one less than a header.
        const auto good = valid_header_bytes();
        std::vector<std::uint8_t> bytes(good.begin(), good.end());
        c.damage(bytes);
        const auto parsed = from_bytes(bytes);
        // A header wrongly accepted ends the whole test here, so later cases are not run until it
        // is corrected.
        ASSERT_FALSE(parsed.has_value()) << c.name;
        EXPECT_EQ(parsed.error().message(), c.message) << c.name;
    }
}

// from_bytes leaves the range of levels, scale and payload length alone; check_counts, check_scale
// and check_stream_length judge those separately.
TEST(Header, AcceptsWhatOnlyTheDecoderLimits) {
    auto good = valid_header_bytes();
    std::vector<std::uint8_t> bytes(good.begin(), good.end());
    // Nonzero reserved bytes are accepted and handed back as read, not cleared or refused.
    bytes[header_offset::reserved] = 0xAB;
    bytes[header_offset::reserved_tail + 3] = 0xCD;
    bytes[header_offset::levels] = 0;
    bytes[header_offset::scale] = 200;
    bytes[header_offset::payload_len] = 0;
    // The largest finite float must pass, since the float check refuses just NaN and infinities.
    put_f32(bytes, header_offset::max, std::numeric_limits<float>::max());
    const auto parsed = from_bytes(bytes);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->reserved, 0xAB);
    EXPECT_EQ(parsed->reserved_tail[3], 0xCD);
    bytes.resize(200, 0x5A);  // bytes past the header are never read
    EXPECT_TRUE(from_bytes(bytes).has_value());
}

// Takes the four fields the decoder limits depend on and fixes the rest. make_header must pass
// out-of-range values through untouched, as the tests below expect to see them quoted in the
// messages.
QuillaretHeader header_with(std::uint32_t sample_count, std::uint8_t levels, std::uint8_t scale, std::uint32_t payload_len) {
    return make_header(CompressionMethod::Cdf97, levels, scale, kCoderArans, sample_count, 0, 1, 0, payload_len);
}

// Success becomes an empty string, so a single comparison can check acceptance as well as the
// exact refusal.
std::string failure_of(const Result<void>& r) { return r ? "" : r.error().message(); }

TEST(Header, DecoderLimits) {
    const std::string reason = "Can't decompress data, reason: ";
    // Levels are 0 here too, which is also out of range, so this shows that the sample count is
    // checked first.
    EXPECT_EQ(failure_of(check_counts(header_with(2147483648u, 0, 11, 0))),
              reason + "Can't decompress data bigger than 2147483647, but data was 2147483648");
    // Both upper limits are inclusive: 2147483647 samples and 10 levels pass together.
    EXPECT_EQ(failure_of(check_counts(header_with(2147483647u, 10, 11, 0))), "");
    // Nine levels are too many for five samples to halve that often, but check_counts looks at
    // each limit on its own and does not relate the two.
    EXPECT_EQ(failure_of(check_counts(header_with(5, 9, 11, 0))), "");
    EXPECT_EQ(failure_of(check_counts(header_with(5, 11, 11, 0))), reason + "Max supported level is 10 but it was 11");
    EXPECT_EQ(failure_of(check_counts(header_with(5, 255, 11, 0))), reason + "Max supported level is 10 but it was 255");
    EXPECT_EQ(failure_of(check_counts(header_with(5, 0, 11, 0))), reason + "Min supported level is 1 but it was 0");

    // The minimum is the 52-byte header plus the payload length: 52 + 9 = 61, one more than the 60
    // bytes given. A length of 8 fits exactly, and 7 leaves a surplus byte, which is allowed.
    EXPECT_EQ(failure_of(check_stream_length(header_with(5, 1, 11, 9), 60)),
              reason + "Minimum data size is 61, but it was 60");
    EXPECT_EQ(failure_of(check_stream_length(header_with(5, 1, 11, 8), 60)), "");
    EXPECT_EQ(failure_of(check_stream_length(header_with(5, 1, 11, 7), 60)), "");
    // The sum must be made in more than 32 bits. 4294967295 + 52 is 4294967347; wrapped to 32 bits
    // it would be 51, and the 60-byte stream would pass.
    EXPECT_EQ(failure_of(check_stream_length(header_with(5, 1, 11, 0xFFFFFFFFu), 60)),
              reason + "Minimum data size is 4294967347, but it was 60");

    // Both ends of the scale range are accepted.
    for (std::uint8_t scale : {6, 12}) EXPECT_EQ(failure_of(check_scale(header_with(5, 1, scale, 0))), "");
    // The nearest values outside the range and the extremes of the byte. to_string promotes the
    // byte to int, so the message shows digits and not a character.
    for (std::uint8_t scale : {0, 5, 13, 255}) {
        EXPECT_EQ(failure_of(check_scale(header_with(5, 1, scale, 0))),
                  reason + "Supported scales only [6, 12] but it was " + std::to_string(scale));
    }
}

}  // namespace
}  // namespace quillaret
