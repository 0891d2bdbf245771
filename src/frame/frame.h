// frame: a whole N-D numeric array <-> one self-checking container of streams.
//
// A stream holds one float32 signal and loses what float32 and its fixed
// normalisation cannot carry: tiny and huge ranges, non-finite values, the
// element type, byte and memory order, and any promise on the error. A frame
// wraps unchanged streams with what restores all of that:
//
// - the array's element type (8..64-bit integers, float32, float64), byte
//   order, shape, memory order and time axis;
// - every row along the time axis (one sample per index of the other axes)
//   coded on its own, never flattened across channels, in segments of bounded
//   length listed in an offset table, so a time window decodes only the
//   segments it overlaps;
// - per segment: its finite [min, max] (decoded values are clamped to it), a
//   power-of-two prescale and an offset so any range codes like a unit range,
//   non-finite values kept bit for bit by position, a correction layer that
//   brings every finite sample within the bound, and a CRC32;
// - per row: a trailing run of one repeated value (the padding of edge chunks)
//   kept as a count and a value, which also covers wholly constant rows.
//
// Segments are independent, so encoding and decoding run on several threads;
// the bytes never depend on the thread count. The same input and options give
// the same frame on every machine: all arithmetic is IEEE float64 or integer
// in a fixed order, and the streams are bit-exact already.
//
// Frames are outside input: every count, length and offset is checked against
// the bytes that back it before anything is allocated for it, and damage is
// reported as DecompressFailed naming the row and segment, never as wrong
// values. Bad options or layouts are UnsupportedConfiguration. A failed
// allocation throws std::bad_alloc on the calling thread, whichever thread
// met it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "options.h"

namespace quillaret {

// Stored in the frame: the values are part of the format.
enum class ElementType : std::uint8_t {
    Int8 = 0,
    Int16 = 1,
    Int32 = 2,
    Int64 = 3,
    Uint8 = 4,
    Uint16 = 5,
    Uint32 = 6,
    Uint64 = 7,
    Float32 = 8,
    Float64 = 9,
};

// Bytes per element: 1, 2, 4 or 8.
std::size_t element_size(ElementType type);

// How the caller's bytes hold the array.
struct ArrayLayout {
    ElementType type = ElementType::Float64;
    bool big_endian = false;
    std::vector<std::uint64_t> shape;  // at least one axis; any axis may be 0
    bool fortran_order = false;        // false: C order (last axis contiguous)
    // The axis rows run along. Negative counts from the end, as in NumPy, so
    // the default is the last axis; FrameInfo reports it non-negative.
    std::int32_t time_axis = -1;

    friend bool operator==(const ArrayLayout&, const ArrayLayout&) = default;
};

// Stored in the frame: the values are part of the format.
enum class ErrorMode : std::uint8_t {
    // No bound: each segment is the stream at the given (or default) settings,
    // with exact non-finite values and clamping; FrameInfo reports the largest
    // error reached.
    None = 0,
    // |decoded - original| <= bound for every finite sample, in data units.
    MaxError = 1,
    // The same with bound * (max - min of the array's finite values).
    MaxRelativeError = 2,
    // Every element restored bit for bit (floats through their ordered
    // integer image).
    Lossless = 3,
};

struct FrameOptions {
    ErrorMode mode = ErrorMode::None;
    double bound = 0.0;  // MaxError / MaxRelativeError only: finite, >= 0
    // Unset: ErrorMode::None uses the stream defaults (Cdf97, scale 11, Low,
    // Auto); the bounded modes let the encoder pick what codes smallest.
    // Set: used as given for every segment.
    std::optional<CompressionMethod> method;
    std::optional<std::uint8_t> scale;  // 6..12
    std::optional<CutoffLevel> cutoff;
    std::optional<EntropyCoder> coder;
    std::uint64_t segment_length = 0;  // samples per segment; 0 = kDefaultSegmentLength
    unsigned threads = 0;              // 0 = every core of the machine
    // Set (1 fastest .. 9 smallest): segments are coded as integers on the
    // bound's grid (frame version 5, grid_segment.h) with this much
    // search; only the encoder's choices depend on it. Unset: the stream
    // coder of versions 1-4.
    std::optional<unsigned> effort;
};

// Chosen by measurement on recorded-like signals; see docs/format.md.
inline constexpr std::uint64_t kDefaultSegmentLength = 65536;
// A segment is one stream, and a stream holds at most 2^31 - 1 samples.
inline constexpr std::uint64_t kMaxSegmentLength = 2'147'483'647;
inline constexpr unsigned kLowestEffort = 1;
inline constexpr unsigned kHighestEffort = 9;

struct FrameInfo {
    ArrayLayout layout;        // time_axis non-negative
    ErrorMode mode = ErrorMode::None;
    double requested_bound = 0.0;  // as given (a fraction for MaxRelativeError)
    double absolute_bound = 0.0;   // in data units; 0 for None and Lossless
    double bound_reached = 0.0;    // largest |decoded - original| over finite samples
    CompressionMethod method = CompressionMethod::Cdf97;  // settings every segment used
    std::uint8_t scale = 11;
    CutoffLevel cutoff = CutoffLevel::Low;
    EntropyCoder coder = EntropyCoder::Auto;
    std::uint64_t segment_length = 0;
    std::uint64_t row_count = 0;
    std::uint64_t row_length = 0;  // samples per row: the time axis' extent
    std::uint64_t segment_count = 0;
    std::uint64_t raw_bytes = 0;    // the decoded array's size
    std::uint64_t coded_bytes = 0;  // the whole frame
};

// The frame layout (docs/format.md shows the same table). All fields are
// little-endian; the bounds are IEEE binary64.
namespace frame_offset {
inline constexpr std::size_t magic = 0;             // 4 bytes "QLFR"
inline constexpr std::size_t version = 4;           // u16, 1..kFrameVersion
inline constexpr std::size_t element_type = 6;      // u8, ElementType
inline constexpr std::size_t flags = 7;             // u8: bit 0 big-endian, bit 1 Fortran order
inline constexpr std::size_t axis_count = 8;        // u8, 1..32
inline constexpr std::size_t time_axis = 9;         // u8, below axis_count
inline constexpr std::size_t mode = 10;             // u8, ErrorMode
inline constexpr std::size_t method = 11;           // u8, CompressionMethod
inline constexpr std::size_t scale = 12;            // u8, 6..12
inline constexpr std::size_t cutoff = 13;           // u8, CutoffLevel
inline constexpr std::size_t coder = 14;            // u8, EntropyCoder
inline constexpr std::size_t reserved = 15;         // u8, 0
inline constexpr std::size_t requested_bound = 16;  // f64
inline constexpr std::size_t absolute_bound = 24;   // f64
inline constexpr std::size_t bound_reached = 32;    // f64
inline constexpr std::size_t segment_length = 40;   // u64
inline constexpr std::size_t shape = 48;            // axis_count x u64
// Then the row table (16 bytes a row: u64 tail_count, u64 tail_value; absent
// when rows are empty), the segment table (u64 end offset of each segment in
// the data, rows in order), a u32 CRC32 of everything before it, and the data:
// the segments back to back.
}  // namespace frame_offset

inline constexpr std::size_t kFrameFixedSize = frame_offset::shape;
// 5: segments may be coded on a grid (kind 4, grid_segment.h), as every
// segment of an encode with an effort is. 4: each segment's checksum covers
// its row and index (segment.h, position_seed). 3: integer segments may be factored (kind 3). 2: segments may be whole
// (kind 2), predict adaptively or on a lattice (predictors 9 and 10) and code
// residuals adaptively (form 3). Earlier frames hold none of what came later
// and read the same way.
inline constexpr std::uint16_t kFrameVersion = 5;
// What an encode without an effort writes: its frames read with every
// reader since version 4.
inline constexpr std::uint16_t kLastStreamFrameVersion = 4;
inline constexpr unsigned kMaxAxes = 32;

// Codes the array that `data` holds as `layout` says. `data` must hold
// exactly the array's elements.
Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> data, const ArrayLayout& layout,
                                               const FrameOptions& options);

// Reads and checks the frame's header and tables (not the segments).
Result<FrameInfo> read_frame_info(std::span<const std::uint8_t> frame);

// Decodes the whole array into `out` (exactly raw_bytes bytes), in the
// stored element type, byte order and memory order. On failure `out` holds
// unspecified values. threads 0 = every core.
Result<void> decode_frame(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out, unsigned threads = 0);

// Decodes time indices [time_start, time_start + time_count) of every row
// into `out`, laid out like the array with the time axis cut to time_count;
// only the segments the window overlaps are read and checked.
Result<void> decode_frame_window(std::span<const std::uint8_t> frame, std::uint64_t time_start,
                                 std::uint64_t time_count, std::span<std::uint8_t> out, unsigned threads = 0);

}  // namespace quillaret
