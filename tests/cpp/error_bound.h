// error_bound: how far a sample may come back from a compress and decompress,
// shared by the pipeline tests and the compress_roundtrip fuzz target.
//
// Truncating to 2^-scale costs at most one step per coefficient; zeroed
// details add at most the threshold. A synthesis level spreads each
// coefficient over a handful of taps with gains near 1, so after L levels the
// error stays within a few steps times L: the bound is
// 4 * (1 + threshold) * levels steps of the signal's range, which the
// transforms stay well inside; a broken band order or scale shows up as
// errors of several percent. Two terms cover what the steps do not: a signal
// whose range is at most the flatness threshold decodes to its minimum (off
// by up to its range), and the last operations of the decoder round to the
// float spacing at the samples' magnitude.
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "compressor.h"
#include "header.h"

namespace quillaret {

// The range and magnitude of the samples as compress sees them: NaN and -inf
// count as 0, +inf as 1.
struct SignalExtent {
    double range = 0;
    double magnitude = 0;
};

inline SignalExtent extent_of(std::span<const float> samples) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (float v : samples) {
        if (!std::isfinite(v)) v = v > 0 ? 1.0f : 0.0f;
        lo = std::min(lo, double(v));
        hi = std::max(hi, double(v));
    }
    if (samples.empty()) return {};
    return {hi - lo, std::max(std::abs(lo), std::abs(hi))};
}

inline double error_bound(const QuillaretHeader& header, SignalExtent extent, CutoffLevel cutoff) {
    constexpr double kFlatness = 1e-5;  // just above compress's flatness threshold
    const double steps = 4.0 * (1 + detail_threshold(header.scale, cutoff)) * header.levels;
    const double quantised = steps * extent.range / double(1u << header.scale);
    const double flat = extent.range <= kFlatness ? extent.range : 0.0;
    const double rounding = 4.0 * std::numeric_limits<float>::epsilon() * extent.magnitude;
    return std::max(quantised, flat) + rounding;
}

// The largest distance between a sample and its decoded value, with samples
// counted as compress sees them (non-finite ones replaced).
inline double max_error(std::span<const float> samples, std::span<const float> decoded) {
    double worst = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float v = samples[i];
        if (!std::isfinite(v)) v = v > 0 ? 1.0f : 0.0f;
        worst = std::max(worst, std::abs(double(decoded[i]) - double(v)));
    }
    return worst;
}

}  // namespace quillaret
