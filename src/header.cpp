// header: reading, writing and decoder-side limits of the 52-byte header.
#include "header.h"

#include <bit>
#include <cstring>

#include "wavelet.h"

namespace quillaret {
namespace {

// make_header() stamps both tags and from_bytes() compares against them, so changing either one
// makes streams written earlier unreadable.
constexpr QuillaretError::Tag4 kMagic = {'Q', 'L', 'R', 'T'};
constexpr QuillaretError::Tag2 kSampleFormat = {'f', '3'};

// Built from shifts, so the result is the same on a host of either byte order and p needs no
// alignment: bytes 34 12 (hex) give 0x1234.
std::uint16_t load_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to 32 unsigned bits before its shift; promoted only to int, a top byte of
// 0x80 or more would be shifted into the sign bit.
std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// The inverse of load_u32: the cast keeps the low eight bits of each shift, so 0x01020304 is
// stored as 04 03 02 01.
void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Reads N bytes unchecked; from_bytes() calls it only after its size test.
template <std::size_t N>
std::array<std::uint8_t, N> load_bytes(const std::uint8_t* p) {
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), p, N);
    return out;
}

// Finite means: with the sign cleared, below the all-ones exponent, so both
// infinities and every NaN fail.
bool is_finite_bits(std::uint32_t bits) { return (bits & 0x7FFFFFFFu) < 0x7F800000u; }

}  // namespace

QuillaretError::Tag4 method_tag(CompressionMethod method) { return method_entry(method).tag; }

// A linear search that compares all four tag bytes. An unknown tag gives nullopt, which
// from_bytes() turns into invalid_method.
std::optional<CompressionMethod> method_from_tag(const QuillaretError::Tag4& tag) {
    for (const Method& method : kMethods) {
        if (method.tag == tag) return method.value;
    }
    return std::nullopt;
}

QuillaretHeader make_header(CompressionMethod method, std::uint8_t levels, std::uint8_t scale, std::uint8_t coder,
                            std::uint32_t sample_count, float min, float max, float mean, std::uint32_t payload_len) {
    // The reserved fields get their zeros from the member initialisers, since nothing below
    // assigns them. The arguments are stored without a range check.
    QuillaretHeader h;
    h.magic = kMagic;
    h.version = kFormatVersion;
    h.sample_format = kSampleFormat;
    h.method = method_tag(method);
    h.levels = levels;
    h.scale = scale;
    h.coder = coder;
    h.sample_count = sample_count;
    h.min = min;
    h.max = max;
    h.mean = mean;
    h.payload_len = payload_len;
    return h;
}

// The span's fixed extent makes a size check needless. The fields cover bytes 0 to 51 without a
// gap, so the buffer need not be cleared first.
void write_header(const QuillaretHeader& h, std::span<std::uint8_t, kHeaderSize> out) {
    namespace at = header_offset;
    std::uint8_t* p = out.data();
    std::memcpy(p + at::magic, h.magic.data(), 4);
    store_u16(p + at::version, h.version);
    std::memcpy(p + at::sample_format, h.sample_format.data(), 2);
    std::memcpy(p + at::method, h.method.data(), 4);
    p[at::levels] = h.levels;
    p[at::scale] = h.scale;
    p[at::coder] = h.coder;
    p[at::reserved] = h.reserved;
    store_u32(p + at::sample_count, h.sample_count);
    // Floats travel as their bit patterns, so even the sign of -0.0 survives the round trip.
    store_u32(p + at::min, std::bit_cast<std::uint32_t>(h.min));
    store_u32(p + at::max, std::bit_cast<std::uint32_t>(h.max));
    store_u32(p + at::mean, std::bit_cast<std::uint32_t>(h.mean));
    store_u32(p + at::payload_len, h.payload_len);
    std::memcpy(p + at::reserved_tail, h.reserved_tail.data(), h.reserved_tail.size());
}

Result<QuillaretHeader> from_bytes(std::span<const std::uint8_t> data) {
    namespace at = header_offset;
    // Every load below relies on this test: the last field ends at 36 + 16 = 52.
    if (data.size() < kHeaderSize) return fail(QuillaretError::invalid_header());
    const std::uint8_t* p = data.data();
    QuillaretHeader h;
    h.magic = load_bytes<4>(p + at::magic);
    h.version = load_u16(p + at::version);
    h.sample_format = load_bytes<2>(p + at::sample_format);
    h.method = load_bytes<4>(p + at::method);
    h.levels = p[at::levels];
    h.scale = p[at::scale];
    h.coder = p[at::coder];
    h.reserved = p[at::reserved];
    h.sample_count = load_u32(p + at::sample_count);
    // The raw patterns are kept beside the floats because the finite check below works on bits:
    // 0x7F7FFFFF, the largest finite float, passes and 0x7F800000, infinity, fails.
    const std::uint32_t min_bits = load_u32(p + at::min);
    const std::uint32_t max_bits = load_u32(p + at::max);
    const std::uint32_t mean_bits = load_u32(p + at::mean);
    h.min = std::bit_cast<float>(min_bits);
    h.max = std::bit_cast<float>(max_bits);
    h.mean = std::bit_cast<float>(mean_bits);
    h.payload_len = load_u32(p + at::payload_len);
    h.reserved_tail = load_bytes<16>(p + at::reserved_tail);

    // The order of these checks decides which error a damaged header reports.
    if (h.magic != kMagic) return fail(QuillaretError::invalid_magic(h.magic));
    // The error carries the two version bytes as stored, not the decoded number.
    if (h.version != kFormatVersion) return fail(QuillaretError::invalid_version(load_bytes<2>(p + at::version)));
    if (h.sample_format != kSampleFormat) return fail(QuillaretError::invalid_sample_format(h.sample_format));
    // Only the tag's existence is tested; the header keeps the tag, not the enum value.
    if (!method_from_tag(h.method)) return fail(QuillaretError::invalid_method(h.method));
    if (h.coder > kCoderArans) return fail(QuillaretError::unknown_coder(h.coder));
    if (!is_finite_bits(min_bits) || !is_finite_bits(max_bits) || !is_finite_bits(mean_bits)) {
        return fail(QuillaretError::invalid_header());
    }
    return h;
}

Result<void> check_counts(const QuillaretHeader& h) {
    // A count of 2147483648 is the first refused; zero passes.
    if (h.sample_count > kMaxSampleCount) {
        return fail(QuillaretError::decompress_failed(format_text(
            "Can't decompress data bigger than {}, but data was {}", {decimal(kMaxSampleCount), decimal(h.sample_count)})));
    }
    if (h.levels > kMaxDecodableLevels) {
        // The message spells out the limit, so it must change together with kMaxDecodableLevels.
        return fail(QuillaretError::decompress_failed(
            format_text("Max supported level is 10 but it was {}", {decimal(h.levels)})));
    }
    if (h.levels < 1) {
        return fail(QuillaretError::decompress_failed(
            format_text("Min supported level is 1 but it was {}", {decimal(h.levels)})));
    }
    return {};
}

Result<void> check_stream_length(const QuillaretHeader& h, std::uint64_t length) {
    // Summed in 64 bits: a payload_len of 4294967295 needs 4294967347 bytes, which would wrap to
    // 51 in 32 bits and let a short stream pass.
    const std::uint64_t needed = kHeaderSize + static_cast<std::uint64_t>(h.payload_len);
    // Only a shortfall fails; bytes beyond the payload are accepted here.
    if (length < needed) {
        return fail(QuillaretError::decompress_failed(
            format_text("Minimum data size is {}, but it was {}", {decimal(needed), decimal(length)})));
    }
    return {};
}

Result<void> check_scale(const QuillaretHeader& h) {
    // Both ends are inclusive. The message states the range as text, so it must follow any change
    // to kMinScale or kMaxScale.
    if (h.scale < kMinScale || h.scale > kMaxScale) {
        return fail(QuillaretError::decompress_failed(
            format_text("Supported scales only [6, 12] but it was {}", {decimal(h.scale)})));
    }
    return {};
}

}  // namespace quillaret
