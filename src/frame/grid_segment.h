#pragma once
// grid_segment: a segment as integers on a grid (kind 4, frame version 5).
//
// Each element becomes an integer k, the k are coded by integer_coder.h, and
// each k maps back to one element by a fixed formula, the grid:
//   1 (ordered): the element whose ordered image is key(min) + k * step,
//        step >= 1, clamped to [min, max] (k negative as int64 to min):
//        integers at their own spacing, coded to within the integer bound
//        (the integer coder's quantum), and floats kept exactly by their
//        bits;
//   2 (affine): the float offset + k * step in float64 (no fused
//        multiply-add), rounded once to the element type and clamped to
//        [min, max]; whole numbers at step 1 and offset 0, floats that are
//        counts scaled and shifted at the reader's own step and offset
//        (value_models.h), and floats under a bound at a step 31.5 times
//        finer than twice it, coded to within 15 steps;
//   3 (decimal): the float (base + k * multiple) / 10^e in float64 (the
//        count in wrapping int64), e <= 22, multiple >= 1, rounded once to
//        the element type and clamped to [min, max]: floats logged with e
//        decimals;
//   4 (scaled): the float (offset + k) * step in float64, the sum rounded
//        first, then rounded once to the element type and clamped to
//        [min, max]: counts as edflib scales them;
//   5 (narrow): the float whose lowest `shift` bits are zero and whose
//        narrow image (value_models.h) is that of min plus
//        min(k, that of max less min's): float32 values held as float64,
//        exactly, without the zero bits; min and max have them zero.
// A float segment takes the model of its own values where one gives them
// back exactly (value_models.h finds it), under a bound too unless the
// bound's grid is coarser than the model's spacing (narrow has none, so
// any bound's grid is); else the bound's grid; else, lossless or under a
// bound finer than the floats resolve, the ordered grid of its bits.
// The encoder checks every element through the decoder's own formula on
// the integer it codes; one the grid misses (non-finite, beyond 2^62
// steps, or rounded off its bound) goes to the exact list, its k repeating
// the one before so the integers stay smooth. So the bound holds by
// construction, with no second decode and no correction pass.
//
// Layout after the fixed part (kind 4, correction 0, residual form 0,
// `predictor` the grid's number, stream_len 0): the grid's parameters
// (ordered: u64 step; affine and scaled: f64 step, f64 offset; decimal:
// u8 e, u64 multiple, i64 base; narrow: u8 shift), the coded integers, the exact list (exact_len bytes), then the segment's CRC.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "error.h"
#include "frame/segment.h"

namespace quillaret {

// A segment of `elements` under settings with an effort, whose finite
// elements' ordered images span [kmin, kmax], kmin < kmax.
Result<EncodedSegment> encode_grid_segment(std::span<const std::uint64_t> elements, const SegmentSettings& settings,
                                           std::uint64_t kmin, std::uint64_t kmax);

// Decodes a kind-4 segment of n elements whose checksum is checked.
std::expected<void, std::string> decode_grid_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                     std::uint64_t n, const ElementSink& sink);

}  // namespace quillaret
