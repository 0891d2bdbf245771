// header: the fixed 52-byte header in front of every stream.
//
// The layout is a table of named offsets (docs/format.md shows the same
// table). from_bytes() validates the whole header, in a fixed order, before
// the caller allocates anything for the payload; it reads only the first 52
// bytes. The limits that only the decoder enforces (sample count, level count,
// stream length, scale) are separate checks so the decompressor can run each
// at its own point. Nothing here touches the payload.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "error.h"
#include "options.h"

namespace quillaret {

namespace header_offset {
inline constexpr std::size_t magic = 0;           // 4 bytes "QLRT"
inline constexpr std::size_t version = 4;         // u16, 1
inline constexpr std::size_t sample_format = 6;   // 2 bytes "f3"
inline constexpr std::size_t method = 8;          // 4-byte method tag
inline constexpr std::size_t levels = 12;         // u8
inline constexpr std::size_t scale = 13;          // u8
inline constexpr std::size_t coder = 14;          // u8: 0 DEFLATE, 1 aRANS
inline constexpr std::size_t reserved = 15;       // u8, written 0
inline constexpr std::size_t sample_count = 16;   // u32
inline constexpr std::size_t min = 20;            // f32
inline constexpr std::size_t max = 24;            // f32
inline constexpr std::size_t mean = 28;           // f32
inline constexpr std::size_t payload_len = 32;    // u32
inline constexpr std::size_t reserved_tail = 36;  // 16 bytes, written 0
}  // namespace header_offset

inline constexpr std::size_t kHeaderSize = 52;
inline constexpr std::uint16_t kFormatVersion = 1;
inline constexpr std::uint64_t kMaxSampleCount = 2'147'483'647;  // 2^31 - 1
inline constexpr unsigned kMaxDecodableLevels = 10;

// Coder byte values; EntropyCoder::Auto is never stored.
inline constexpr std::uint8_t kCoderDeflate = 0;
inline constexpr std::uint8_t kCoderArans = 1;

struct QuillaretHeader {
    QuillaretError::Tag4 magic{};
    std::uint16_t version = 0;
    QuillaretError::Tag2 sample_format{};
    QuillaretError::Tag4 method{};
    std::uint8_t levels = 0;
    std::uint8_t scale = 0;
    std::uint8_t coder = 0;
    std::uint8_t reserved = 0;
    std::uint32_t sample_count = 0;
    float min = 0.0f;
    float max = 0.0f;
    float mean = 0.0f;
    std::uint32_t payload_len = 0;
    std::array<std::uint8_t, 16> reserved_tail{};
};

QuillaretError::Tag4 method_tag(CompressionMethod method);
std::optional<CompressionMethod> method_from_tag(const QuillaretError::Tag4& tag);

// The header compress() writes: fixed magic, version and sample format, zero
// reserved bytes, and the given values.
QuillaretHeader make_header(CompressionMethod method, std::uint8_t levels, std::uint8_t scale, std::uint8_t coder,
                            std::uint32_t sample_count, float min, float max, float mean, std::uint32_t payload_len);

// Serialises every field at its offset, little-endian; checks nothing.
void write_header(const QuillaretHeader& header, std::span<std::uint8_t, kHeaderSize> out);

// Parses the first 52 bytes of a stream of any length.
Result<QuillaretHeader> from_bytes(std::span<const std::uint8_t> data);

// Decoder-side limits on a header that from_bytes() accepted.
Result<void> check_counts(const QuillaretHeader& header);                             // sample count, then levels
Result<void> check_stream_length(const QuillaretHeader& header, std::uint64_t length);  // before the payload
Result<void> check_scale(const QuillaretHeader& header);                              // after the payload

}  // namespace quillaret
