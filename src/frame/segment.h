// segment: one piece of one row of a frame <-> its self-checking bytes.
//
// A segment is a run of at most a frame's segment length consecutive elements
// of one row, passed here as element bit patterns (the element's little-endian
// bytes, zero-extended to 64 bits). Its bytes are, in order
// (segment_layout.h and docs/format.md have the offsets): a fixed part naming how it is coded and its min and max, a
// quillaret stream of the prescaled values, the residuals of the
// correction layer, the list of elements kept exactly, and a CRC32 of all of
// that. The fixed part also holds a CRC32 of the decoded elements, which the
// encoder knows because it runs the decoder's arithmetic to check the bound;
// a decoder whose result differs in any bit reports it instead of returning
// it.
//
// Kinds of segment:
// - constant: one fill value (any bit pattern, NaN included); the exact list
//   holds the elements that differ;
// - coded: the finite values lie in [min, max] with min < max. The stream
//   codes u = (x - offset) * 2^-e, both derived from min and max, so u is
//   within [-1, 1] whatever the range; non-finite values go into the exact
//   list and are replaced in u by interpolation between their finite
//   neighbours, so they do not disturb the transform. The stream's output,
//   mapped back and clamped to [min, max], is the prediction; the correction
//   layer adds residuals to it:
//     none    - the prediction is the value (no bound asked);
//     scaled  - q = round((x - prediction) / step), step just under twice the
//               bound, added back in float64 (floats only);
//     ordered - integer residuals on the ordered integer image of the
//               elements (the value itself for integers, the bit pattern
//               with the sign folded for floats) at step 2k + 1 for integer
//               bound k, or 1 for exact floats;
//   the residuals are entropy-coded by residual_coder.h (residual_forms.h has the
//   forms); any element the result would still miss (float64 rounding at a
//   bound near the value's own resolution) goes into the exact list. Where residuals
//   predicted from the rebuilt values alone cost less than the stream plus
//   the residuals that use it, the segment goes without its stream. Residual
//   predictors (correction.h): fixed polynomials, a stored linear predictor,
//   and adaptive ones that store nothing (cascade.h), one of them on the
//   lattice of values that are counts times a gain, whose spacing then
//   replaces the scaled step;
// - whole: a float segment under a bound below one half (or lossless) whose
//   elements are all whole numbers within the float's run of consecutive
//   integers (lossless: none -0). It is the coded int64 segment of those
//   numbers, marked whole, so it is exact and costs what the numbers cost as
//   integers; its decoded CRC covers them as int64;
// - factored: integers that all lie on min + k * g, g wider than the ordered
//   correction's step (24-bit audio read as int32, an ADC's counts shifted
//   left). It holds g and the coded lossless int64 segment of the counts k,
//   so the residuals count spacings rather than the units below them;
// - grid (frame version 5): integers on a grid, grid_segment.h;
// - repeat (frame version 5): a stretch of the row's first segment read
//   cyclically, repeat_segment.h.
//
// Decoded integers are rounded to nearest; every decoded value lies in
// [min, max] of its segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "frame/frame.h"
#include "frame/segment_layout.h"

namespace quillaret {


// What every segment of a frame shares.
struct SegmentSettings {
    ElementType type = ElementType::Float64;
    ErrorMode mode = ErrorMode::None;
    double absolute_bound = 0.0;  // data units; 0 for None and Lossless
    CompressionOptions stream;
    // Set: the scale of each coded segment is not stream.scale but the one
    // whose quantisation step in data units is about 2^-scale_shift times
    // the bound (whole units for integers), from its own range:
    // floor(log2(range / bound)) + scale_shift, within 6..12. Steps scale
    // with the range, so a fixed scale would suit segments of one range only.
    std::optional<int> scale_shift;
    // Set: every coded segment with a correction uses this residual
    // predictor from the values alone (5-7, 9, or 10 where the values lie on
    // a lattice) and no stream, instead of the cheapest one; so tests can run
    // each predictor on any input.
    std::optional<unsigned> values_predictor;
    // Set: every segment that is not constant is coded on a grid (kind 4,
    // grid_segment.h) with this effort, and the stream's settings and the
    // two above do not apply.
    std::optional<unsigned> effort;
};

struct EncodedSegment {
    std::vector<std::uint8_t> bytes;
    double max_error = 0.0;  // largest |decoded - original| over finite elements
    std::uint8_t scale = 0;  // of its stream; 0 when it has none
};

// `elements` holds at least one element.
Result<EncodedSegment> encode_segment(std::span<const std::uint64_t> elements, const SegmentSettings& settings);

// One segment coded at several scales, as the frame's scale search does:
// the predictor analysis, which does not depend on the scale, is worked out
// on the first encode and reused, so each further scale costs only its
// stream and residuals, and a scale met again costs nothing. Every encode
// gives the bytes encode_segment would.
struct SegmentAnalysis;

class SegmentTrials {
public:
    explicit SegmentTrials(std::vector<std::uint64_t> elements);  // at least one
    SegmentTrials(SegmentTrials&&) noexcept;
    ~SegmentTrials();
    // Settings that differ from the first call's in scale_shift only.
    Result<EncodedSegment> encode(const SegmentSettings& settings);

private:
    std::vector<std::uint64_t> elements_;
    std::unique_ptr<SegmentAnalysis> analysis_;
};

// The CRC32 a segment's own checksum continues from. From frame version 4
// on it is the CRC32 of where the segment stands, its row and its index
// within the row (u64 each, little-endian), so a segment is refused
// anywhere but its own place; before version 4 it is 0.
std::uint32_t position_seed(std::uint64_t row, std::uint64_t index);

// Rewrites a segment's own checksum (its last four bytes) to continue from
// `seed`; encode_segment writes it from 0.
void seal_segment(std::span<std::uint8_t> bytes, std::uint32_t seed);

// Receives a segment's decoded elements in order, at most kDecodeBlock at a
// time; `first` is the index of block[0] within the segment. Elements reach
// it before the segment's decoded CRC is checked: on failure, what it was
// given is unspecified.
using ElementSink = std::function<void(std::uint64_t first, std::span<const std::uint64_t> block)>;
inline constexpr std::size_t kDecodeBlock = 4096;

struct FirstSegment;  // repeat_segment.h

// Decodes a segment of exactly `count` elements; `first` gives a repeat
// segment (repeat_segment.h) its row's first segment, and is null for the
// first one itself. Its memory is what its bytes decode to plus a fixed
// amount, whatever the count. A failure is the reason, which the caller
// prefixes with the row and segment.
std::expected<void, std::string> decode_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                std::uint64_t count, const ElementSink& sink, std::uint32_t seed = 0,
                                                const FirstSegment* first = nullptr);

// The same into out.size() elements.
std::expected<void, std::string> decode_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                std::span<std::uint64_t> out);

// The settings a frame can hold: the bound finite and >= 0, the stream
// options within their ranges.
bool valid_settings(const SegmentSettings& settings);

}  // namespace quillaret
