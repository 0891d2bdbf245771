// segment_layout: a segment's fixed part, one offset table that both the
// writer and the reader go through, and the checksum that seals a segment.
//
// A segment's bytes are, in order: the fixed part (below), the body (its
// stream, the predictor's block, the residual blocks, the exact list) and a
// CRC32. docs/format.md shows the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillaret {

// Stored in a segment: the values are part of the format.
enum class Kind : std::uint8_t { Constant = 0, Coded = 1, Whole = 2, Factored = 3, Grid = 4, Repeat = 5 };
enum class Correction : std::uint8_t { None = 0, Scaled = 1, Ordered = 2 };
// How the correction's residuals are coded (frame/residual_forms.h).
enum class ResidualForm : std::uint8_t { None = 0, Bytes = 1, Widths = 2, Adaptive = 3 };

namespace segment_offset {
inline constexpr std::size_t kind = 0;            // u8: Kind
inline constexpr std::size_t correction = 1;      // u8: Correction
inline constexpr std::size_t residual_form = 2;   // u8: ResidualForm (2 read only)
inline constexpr std::size_t predictor = 3;       // u8: residual predictor (order, history)
inline constexpr std::size_t min = 4;             // u64 element bits (constant: the fill value)
inline constexpr std::size_t max = 12;            // u64 element bits
inline constexpr std::size_t stream_len = 20;     // u32
inline constexpr std::size_t exact_len = 24;      // u32: coded exact list
inline constexpr std::size_t decoded_crc = 28;    // u32: CRC32 of the decoded elements
inline constexpr std::size_t body = 32;           // stream, residuals, exact list, then a u32 CRC32
}  // namespace segment_offset

// The smallest segment: its fixed part and its checksum.
inline constexpr std::size_t kMinSegmentSize = segment_offset::body + 4;

// The fixed part as fields. Read from any bytes, the enums may hold values
// outside their lists: the reader checks them.
struct FixedPart {
    Kind kind = Kind::Constant;
    Correction correction = Correction::None;
    ResidualForm form = ResidualForm::None;
    unsigned predictor = 0;
    std::uint64_t min = 0;
    std::uint64_t max = 0;
    std::uint32_t stream_len = 0;   // set by write_segment from the stream
    std::uint32_t exact_len = 0;    // likewise from the exact list
    std::uint32_t decoded_crc = 0;
};

// A whole segment: the fixed part, then stream, residuals (with any
// predictor block before them) and exact list as the body, then its CRC32
// (from 0: see seal_segment).
std::vector<std::uint8_t> write_segment(const FixedPart& fixed, std::span<const std::uint8_t> stream,
                                        std::span<const std::uint8_t> residuals, std::span<const std::uint8_t> exact);

// The fixed part of bytes at least kMinSegmentSize long.
FixedPart read_fixed(std::span<const std::uint8_t> bytes);

// CRC32 (zlib's) of `bytes`, continuing from `crc`.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace quillaret
