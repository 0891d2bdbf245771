#pragma once
// repeat_segment: a segment that repeats its row's first one (kind 5, frame
// version 5).
//
// A segment codes its elements alone, so a signal that repeats itself over
// more than a segment (a test pattern, a looped recording) would pay for
// its period again in every segment. A repeat segment instead names a
// stretch of the row's first segment, as decoded, and reads it cyclically:
// element i is first[start + (phase + i) mod period]; the exact list
// restores the elements that stretch would miss (bit for bit without a
// bound, else beyond it). A repeat's source is never a repeat, so any
// segment decodes with at most one other, and only the stretch is held.
//
// Layout after the fixed part (kind 5, correction, residual form, predictor
// and stream_len 0; min and max the decoded elements' finite extremes, for
// information): period, start and phase (u64 each; 1 <= period <=
// kMaxRepeatPeriod, start + period within the first segment, phase <
// period), the exact list (exact_len bytes), then the segment's CRC.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "frame/segment.h"

namespace quillaret {

inline constexpr std::uint64_t kMaxRepeatPeriod = std::uint64_t{1} << 20;

// The period at which a row's first segment repeats itself, if it does.
std::optional<std::uint64_t> repeat_period(std::span<const std::uint64_t> elements);

// The segment of `elements`, the row's elements from `position` on, as a
// repeat of the last `period` elements of `first` (the row's first
// segment as its decoder gives it back): where the row keeps repeating at
// that period. Nothing where more than a quarter of the elements would go
// to the exact list.
std::optional<EncodedSegment> encode_repeat_segment(std::span<const std::uint64_t> elements, const SegmentSettings& settings,
                                                    std::span<const std::uint64_t> first, std::uint64_t period,
                                                    std::uint64_t position);

// The elements of the row's first segment a repeat reads: `count` of them,
// and read(start, out) decodes out.size() of them from `start` on.
struct FirstSegment {
    std::uint64_t count = 0;
    std::function<std::expected<void, std::string>(std::uint64_t start, std::span<std::uint64_t> out)> read;
};

// Decodes a kind-5 segment of n elements whose checksum is checked; `first`
// is null for a row's first segment, which cannot be a repeat.
std::expected<void, std::string> decode_repeat_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                       std::uint64_t n, const ElementSink& sink, const FirstSegment* first);

}  // namespace quillaret
