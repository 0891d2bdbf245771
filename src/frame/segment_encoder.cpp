// segment_encoder: elements -> a segment's bytes (see segment.h for the
// kinds of segment and frame/correction.h for the arithmetic it shares with
// the decoder).
//
// A coded segment is worked out in phases: the kind (constant, whole
// numbers of a float, factored integers, else coded), the prescale of its
// values into the stream's unit range, the stream at its scale, the
// predictor choice (which decides whether the stream is kept), then the
// correction pass, which steps through the segment as the decoder will and
// sends any element the residual cannot bring within the bound to the exact
// list.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <utility>

#include "arans.h"
#include "compressor.h"
#include "frame/correction.h"
#include "frame/elements.h"
#include "frame/exact_list.h"
#include "frame/residual_forms.h"
#include "frame/segment.h"
#include "frame/grid_segment.h"
#include "frame/segment_layout.h"
#include "header.h"
#include "portable_math.h"
#include "residual_coder.h"

namespace quillaret {
namespace {

std::vector<std::uint8_t> assemble(FixedPart fixed, std::span<const std::uint8_t> stream,
                                   std::span<const std::uint8_t> residuals, std::span<const std::uint8_t> exact,
                                   std::uint32_t decoded_crc) {
    fixed.decoded_crc = decoded_crc;
    return write_segment(fixed, stream, residuals, exact);
}

// Which correction brings a coded segment of [lo, hi] within the bound.
template <class T>
Correction correction_for(const SegmentSettings& s, T lo, T hi) {
    if (s.mode == ErrorMode::None) return Correction::None;
    if constexpr (std::floating_point<T>) {
        if (s.mode == ErrorMode::Lossless) return Correction::Ordered;
        // A step below the resolution of the largest magnitude would spend
        // bits on rounding noise; counting representable values is exact and
        // cheaper there.
        const T magnitude = std::max(std::fabs(lo), std::fabs(hi));
        const double resolution = static_cast<double>(std::nextafter(magnitude, std::numeric_limits<T>::infinity())) -
                                  static_cast<double>(magnitude);
        return scaled_step(s.absolute_bound) >= resolution ? Correction::Scaled : Correction::Ordered;
    } else {
        return Correction::Ordered;
    }
}

// The scale of a coded segment of the given range under scale_shift.
// Integers need only land within half a unit to be exact; exact floats take
// the finest scale.
std::uint8_t scale_for(double range, const SegmentSettings& s, int shift) {
    const bool floats = s.type == ElementType::Float32 || s.type == ElementType::Float64;
    const double bound = floats ? s.absolute_bound : std::max(s.absolute_bound, 0.5);
    if (!(bound > 0)) return kMaxScale;
    const double ratio = range / bound;  // range may be +inf
    if (!(ratio < std::numeric_limits<double>::infinity())) return kMaxScale;
    if (!(ratio > 0)) return kMinScale;
    return static_cast<std::uint8_t>(std::clamp(floor_log2(ratio) + shift, int{kMinScale}, int{kMaxScale}));
}

// Linear predictors of a few orders fitted to the prescaled samples by the
// autocorrelation method (Levinson-Durbin), quantised to 14 fractional bits
// (fewer for large coefficients, so each fits 31 bits).
std::vector<Linear> fit_linear(std::span<const float> u) {
    constexpr unsigned kOrders[] = {2, 4, 8, 16};
    constexpr unsigned kTop = 16;
    u = u.first(std::min<std::size_t>(u.size(), std::size_t{1} << 16));
    std::vector<Linear> fitted;
    if (u.size() < 4 * kTop) return fitted;
    double r[kTop + 1] = {};
    // Each r[k] sums in order of i; taking the lags side by side keeps that
    // order while their sums proceed in parallel.
    for (std::size_t i = 0; i < u.size(); ++i) {
        const double ui = static_cast<double>(u[i]);
        const std::size_t top = std::min<std::size_t>(kTop, i);
        for (std::size_t k = 0; k <= top; ++k) r[k] += ui * static_cast<double>(u[i - k]);
    }
    if (!(r[0] > 0)) return fitted;
    double a[kTop + 1] = {}, next[kTop + 1] = {};
    double error = r[0] * (1 + 1e-9);
    for (unsigned m = 1; m <= kTop; ++m) {
        double acc = r[m];
        for (unsigned k = 1; k < m; ++k) acc -= a[k] * r[m - k];
        const double kappa = acc / error;
        for (unsigned k = 1; k < m; ++k) next[k] = a[k] - kappa * a[m - k];
        next[m] = kappa;
        std::copy(next + 1, next + m + 1, a + 1);
        error *= 1 - kappa * kappa;
        if (!(error > 0)) break;
        if (std::find(std::begin(kOrders), std::end(kOrders), m) == std::end(kOrders)) continue;
        double largest = 0;
        for (unsigned k = 1; k <= m; ++k) largest = std::max(largest, std::fabs(a[k]));
        int shift = 14;
        while (shift > 0 && largest * std::ldexp(1.0, shift) >= 0x1p30) --shift;
        if (!(largest * std::ldexp(1.0, shift) < 0x1p30)) continue;
        std::vector<std::int32_t> q;
        for (unsigned k = 1; k <= m; ++k) q.push_back(static_cast<std::int32_t>(std::round(std::ldexp(a[k], shift))));
        fitted.push_back(make_linear(static_cast<unsigned>(shift), std::move(q)));
    }
    return fitted;
}

// The lattice the finite values lie on, each within an eighth of the bound,
// if there is one coarser than the scaled step: its spacing is the smallest
// move between neighbouring values beyond that eighth, refined over the
// segment's range. None for integers (their correction counts whole units).
template <class T>
std::optional<Lattice> find_lattice(std::span<const T> x, double bound, double step, T lo, T hi) {
    if constexpr (!std::floating_point<T>) {
        return std::nullopt;
    } else {
        const double jitter = bound / 8;
        double smallest = std::numeric_limits<double>::infinity();
        std::optional<double> previous;
        for (const T v : x) {
            if (!finite(v)) continue;
            const double d = previous ? std::fabs(static_cast<double>(v) - *previous) : 0.0;
            if (d > jitter && d < smallest) smallest = d;
            previous = static_cast<double>(v);
        }
        const double origin = static_cast<double>(lo), range = static_cast<double>(hi) - origin;
        if (!(smallest > step) || !(range < std::numeric_limits<double>::infinity())) return std::nullopt;
        const double count = round_half_away(range / smallest);
        if (!(count >= 1 && count <= kMaxLatticeCount)) return std::nullopt;
        const Lattice lattice{origin, range / count};
        if (!(lattice.spacing > step)) return std::nullopt;
        for (const T v : x) {
            if (!finite(v)) continue;
            const double k = round_half_away((static_cast<double>(v) - origin) / lattice.spacing);
            if (!(std::fabs(static_cast<double>(v) - (origin + k * lattice.spacing)) <= jitter)) return std::nullopt;
        }
        return lattice;
    }
}

// The predictor whose residuals need the fewest bits for the whole segment,
// and those bits, estimated in one pass over the predictors on kWindows
// windows spread over it (the whole segment when it is short), so a segment
// whose signal changes is judged on all of it: each predictor starts afresh
// kWarmUp elements before a window (long enough for the adaptive ones to
// settle) and predicts from its own rebuilt values as the decoder will (a
// long predictor can amplify the rebuilt values' error at a coarse bound).
// The bits: the entropy of each predictor's residual histogram over the
// windows, residuals past +-kBins costing their bit width on top of an
// escape bin; the `refined` cheapest by that are then priced by the residual
// coder itself on the same residuals (the predictors using the stream, priced
// again at every scale the search tries, keep the histogram's figure). An
// adaptive predictor takes about as long to decode as all the rest of a
// segment, so it is counted kAdaptiveMargin times its bits: it must save more
// than a few percent to be chosen.
struct Choice {
    Predictor predictor;
    double bits;
};

// The bits a predictor's own block adds to the residuals (a short segment
// can choose by them).
double block_bits(const Predictor& p) {
    if (p.linear) return 8.0 * static_cast<double>(4 + encode_linear(*p.linear).size());
    if (p.lattice) return 8.0 * static_cast<double>(4 + encode_lattice(*p.lattice).size());
    return 0.0;
}

template <class T>
Choice cheapest_predictor(std::span<const T> x, std::span<const double> predictions,
                          std::span<const Predictor> predictors, Correction correction, const SegmentSettings& s, T lo,
                          T hi, double offset, std::size_t refined) {
    const std::size_t count = predictors.size();
    constexpr std::int64_t kBins = 255;
    constexpr std::size_t kEstimateLength = 8192, kWindows = 4, kWarmUp = 512;
    const std::size_t whole = x.size();
    const std::size_t windows = whole > kEstimateLength ? kWindows : 1;
    const std::size_t length = std::min(whole, kEstimateLength / windows);
    std::vector<std::array<std::uint32_t, 2 * kBins + 2>> histogram(count);
    std::vector<double> cost(count, 0.0);
    std::vector<std::vector<std::uint64_t>> z(count);  // the zig-zag residuals counted, when some are refined
    std::vector<double> kept(count, 0.0);               // the bits of elements kept exactly
    for (std::size_t w = 0; w < windows; ++w) {
        const std::size_t first = windows == 1 ? 0 : w * (whole - length) / (windows - 1);
        std::vector<Corrector<T>> trial;
        for (const Predictor& predictor : predictors) trial.emplace_back(correction, predictor, s, lo, hi, offset);
        for (std::size_t i = first - std::min(first, kWarmUp); i < first + length; ++i) {
            for (std::size_t k = 0; k < count; ++k) {
                trial[k].start(predictions[i]);
                const auto r = finite(x[i]) ? trial[k].residual(x[i]) : std::optional<std::int64_t>(0);
                const bool counted = i >= first;
                if (counted && refined != 0) z[k].push_back(r ? zigzag(*r) : 0);
                if (counted && !r) kept[k] += 64;
                if (counted && r && *r >= -kBins && *r <= kBins) {
                    ++histogram[k][static_cast<std::size_t>(*r + kBins)];
                } else if (counted) {
                    ++histogram[k][2 * kBins + 1];
                    cost[k] += r ? std::bit_width(zigzag(*r)) : 64;
                }
                const T v = r && finite(x[i]) ? trial[k].value(*r) : x[i];
                trial[k].finish(trial[k].within(v, x[i], s.absolute_bound) ? v : x[i]);
            }
        }
    }
    const double n = static_cast<double>(windows * length);
    // The bits of the windows as the whole segment's, with the predictor's
    // own block, an adaptive one's times the margin.
    constexpr double kAdaptiveMargin = 1.03;
    const auto weigh = [&](std::size_t k, double bits) {
        const double whole_bits = bits * static_cast<double>(whole) / n + block_bits(predictors[k]);
        const bool adaptive = predictors[k].code == kAdaptiveCode || predictors[k].code == kLatticeCode;
        return adaptive ? whole_bits * kAdaptiveMargin : whole_bits;
    };
    std::vector<double> weighed(count);
    for (std::size_t k = 0; k < count; ++k) {
        for (const std::uint32_t c : histogram[k]) {
            if (c != 0) cost[k] += static_cast<double>(c) * portable_log2(n / static_cast<double>(c));
        }
        weighed[k] = weigh(k, cost[k]);
    }
    // The residual coder's own bits for the `refined` cheapest by histogram:
    // its context (zero runs, the magnitudes just before) can favour a
    // predictor whose histogram is wider, as a plain difference's mostly zero
    // residuals at a coarse bound against an adaptive predictor's.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weighed[a] < weighed[b]; });
    order.resize(std::clamp<std::size_t>(refined, 1, count));
    if (refined != 0) {
        for (const std::size_t k : order) {
            weighed[k] = weigh(k, 8.0 * static_cast<double>(encode_adaptive_residuals(z[k]).size()) + kept[k]);
        }
    }
    const std::size_t best = *std::min_element(order.begin(), order.end(),
                                               [&](std::size_t a, std::size_t b) { return weighed[a] < weighed[b]; });
    return {predictors[best], weighed[best]};
}

}  // namespace

// What a coded segment's predictor choice works out before the stream's scale
// matters: the fitted linear predictors, the lattice, and the cheapest
// predictor from the values alone. `without` may point into `linear` or
// `lattice`, so neither moves once set.
// Shifts that clamp to the same scale give the same segment, so each scale's
// result is kept as well, and so is the first segment that went without its
// stream, whose bytes every scale that drops the stream shares.
struct SegmentAnalysis {
    bool ready = false;
    std::vector<Linear> linear;
    std::optional<Lattice> lattice;
    std::optional<Choice> without;
    std::map<std::uint8_t, EncodedSegment> at_scale;
    std::optional<EncodedSegment> streamless;
};


namespace {

// The spacing g of integer elements that all lie on min + k * g (the largest
// g dividing every key(x) - kmin): 24-bit audio read as int32, an ADC's counts
// shifted left. 1 as soon as the differences share no factor, which on most
// data is within the first few elements.
template <class T>
std::uint64_t spacing(std::span<const T> x, std::uint64_t kmin) {
    std::uint64_t g = 0;
    for (const T v : x) {
        const std::uint64_t d = key(v) - kmin;
        if (g == 0 || d % g != 0) g = std::gcd(g, d);
        if (g == 1) break;
    }
    return g;
}

// The elements as int64 bits when they are whole numbers a bound below one
// half must keep exactly: every one finite, integral and within the float's
// run of consecutive integers, so each converts to int64 and back unchanged;
// lossless or at bound 0, none is -0. Counts held as floats then cost what
// counts cost, instead of residuals at a step far finer than their unit.
template <class T>
std::optional<std::vector<std::uint64_t>> as_whole_numbers(std::span<const T> x, const SegmentSettings& s) {
    constexpr T kLimit = T(std::uint64_t{1} << std::numeric_limits<T>::digits);
    if (s.mode == ErrorMode::None || !(s.absolute_bound < 0.5)) return std::nullopt;
    std::vector<std::uint64_t> whole(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const T v = x[i];
        if (!(std::fabs(v) <= kLimit)) return std::nullopt;
        // -0 would come back as +0: within any bound but 0, where the sign
        // is all that tells the two apart.
        if ((s.mode == ErrorMode::Lossless || s.absolute_bound == 0) && v == 0 && std::signbit(v)) return std::nullopt;
        const auto k = static_cast<std::int64_t>(v);
        if (static_cast<T>(k) != v) return std::nullopt;
        whole[i] = static_cast<std::uint64_t>(k);
    }
    // All one number (+0 and -0 under a bound): the int64 segment would be a
    // constant one, whose checksum covers int64 elements, not the float's.
    if (std::all_of(whole.begin(), whole.end(), [&](std::uint64_t w) { return w == whole[0]; })) return std::nullopt;
    return whole;
}

// Whether a coded segment's stream may pay for itself. Its samples lie
// within about one quantisation step, range / 2^scale, of the values: where
// that step is more than a few times the bound, the residuals must carry
// nearly all a stream would, and over the frame benchmark's signals and
// bounds (1e-1 to 1e-7 of the range) no such segment kept its stream. Where
// the correction is exact, a stream can still halve what the residuals carry
// (white noise kept losslessly: 7% smaller), so there it is always tried, as
// it is where it is all there is.
bool stream_may_pay(const SegmentSettings& s, Correction correction, double range, std::uint8_t scale) {
    constexpr double kStepsPerBound = 4;
    if (correction == Correction::None) return true;
    if (correction == Correction::Ordered && ordered_half_step(s) == 0) return true;
    return std::ldexp(range, -static_cast<int>(scale)) <= kStepsPerBound * s.absolute_bound;
}

// ---------------------------------------------------------------------------
// The phases of a segment's encoding.

// Constant: every finite element is one value (or none is finite); the
// elements that differ from the fill go to the exact list.
template <class T>
EncodedSegment encode_constant(std::span<const std::uint64_t> bits, std::optional<std::uint64_t> kfill) {
    const std::uint64_t fill = kfill ? to_bits(unkey<T>(*kfill)) : bits[0];
    Exact exact;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (bits[i] == fill) continue;
        exact.positions.push_back(static_cast<std::uint32_t>(i));
        exact.elements.push_back(bits[i]);
    }
    return EncodedSegment{assemble({Kind::Constant, Correction::None, ResidualForm::None, 0, fill, fill}, {}, {},
                                   encode_exact(exact, sizeof(T)), elements_crc(bits, sizeof(T))),
                          0.0, 0};
}

template <class T>
Result<EncodedSegment> encode_typed(std::span<const std::uint64_t> bits, const SegmentSettings& s,
                                    SegmentAnalysis* reuse, Kind marked = Kind::Coded);

// Factored: integers spaced wider than the correction's step. The counts of
// spacings are coded exactly instead, so the residuals do not pay for the
// bits below the spacing. They are 0 .. (kmax - kmin) / g, within int64 as
// g >= 2.
template <class T>
Result<EncodedSegment> encode_factored(std::span<const std::uint64_t> bits, std::span<const T> x, std::uint64_t kmin,
                                       std::uint64_t kmax, std::uint64_t g, const SegmentSettings& s,
                                       SegmentAnalysis* reuse) {
    std::vector<std::uint64_t> counts(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) counts[i] = (key(x[i]) - kmin) / g;
    auto inner = encode_typed<std::int64_t>(counts, factored_settings(s), reuse);
    if (!inner) return inner;
    std::vector<std::uint8_t> body(8);
    put_le(body.data(), g, 8);
    body.insert(body.end(), inner->bytes.begin(), inner->bytes.end());
    return EncodedSegment{assemble({Kind::Factored, Correction::None, ResidualForm::None, 0, to_bits(unkey<T>(kmin)),
                                    to_bits(unkey<T>(kmax))},
                                   {}, body, {}, elements_crc(bits, sizeof(T))),
                          0.0, inner->scale};
}

// Prescale: the values in the stream's unit range, as float32 samples.
template <class T>
std::vector<float> prescaled_samples(std::span<const T> x, const Prescale& p) {
    const std::size_t n = x.size();
    // Non-finite values become the straight line between their finite
    // neighbours (or the nearest one at an end).
    std::vector<float> u(n);
    std::size_t previous = n;  // the last finite index, n while there is none
    for (std::size_t i = 0; i < n; ++i) {
        if (!finite(x[i])) continue;
        const double ui = prescaled(static_cast<double>(x[i]), p);
        u[i] = static_cast<float>(ui);
        if (previous == n) {
            std::fill(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(i), u[i]);
        } else {
            const double u0 = prescaled(static_cast<double>(x[previous]), p);
            const double span = static_cast<double>(i - previous);
            for (std::size_t j = previous + 1; j < i; ++j) {
                u[j] = static_cast<float>(u0 + (ui - u0) * (static_cast<double>(j - previous) / span));
            }
        }
        previous = i;
    }
    std::fill(u.begin() + static_cast<std::ptrdiff_t>(previous) + 1, u.end(), u[previous]);

    return u;
}

// A coded segment's frame: its kind, range and prescale, and the stream
// prepared at its scale (where it may pay).
template <class T>
struct Coded {
    std::span<const std::uint64_t> bits;
    std::span<const T> x;
    Kind marked;
    T lo, hi;
    double dlo, dhi;
    Prescale p;
    Correction correction;
    std::uint8_t scale;
    std::optional<PreparedStream> prepared;
};

// With no correction (no bound asked): the stream is kept, each finite
// element decodes to its stream sample as the corrector turns it into an
// element, and the others are kept exactly.
template <class T>
Result<EncodedSegment> encode_uncorrected(const Coded<T>& k, const SegmentSettings& s) {
    const auto& [bits, x, marked, lo, hi, dlo, dhi, p, correction, scale, prepared] = k;
    const std::size_t n = x.size();
    Exact exact;
    auto stream = finish_stream(*prepared);
    if (!stream) return std::unexpected(stream.error());
    const auto y = rebuilt_samples(*prepared);
    if (!y) return std::unexpected(y.error());
    std::vector<std::uint64_t> decoded(n);
    double max_error = 0.0;
    Corrector<T> c(correction, {}, s, lo, hi, p.offset);
    for (std::size_t i = 0; i < n; ++i) {
        if (!finite(x[i])) {
            exact.positions.push_back(static_cast<std::uint32_t>(i));
            exact.elements.push_back(bits[i]);
            decoded[i] = bits[i];
            continue;
        }
        c.start(predict((*y)[i], p, dlo, dhi));
        const T v = c.value(0);
        max_error = std::max(max_error, error_of(v, x[i]));
        decoded[i] = to_bits(v);
    }
    return EncodedSegment{assemble({marked, correction, ResidualForm::None, 0, to_bits(lo), to_bits(hi)}, *stream, {},
                                   encode_exact(exact, sizeof(T)), elements_crc(decoded, sizeof(T))),
                          max_error, scale};
}

// What the predictor choice settles: the predictor, the stream (empty when
// the segment goes without it) and the predictions the correction starts
// from.
struct Plan {
    Predictor predictor;
    std::vector<std::uint8_t> stream;
    std::vector<double> predictions;
};

// Predictor choice.
template <class T>
Result<Plan> choose_plan(const Coded<T>& k, const SegmentSettings& s, SegmentAnalysis& analysis) {
    const auto& [bits, x, marked, lo, hi, dlo, dhi, p, correction, scale, prepared] = k;
    const std::size_t n = x.size();
    // The predictor that needs the fewest bits. Where one predicting from the
    // values alone costs less than the stream plus the best predictor using
    // it, the segment goes without its stream (and the stream's samples need
    // not be rebuilt when it alone costs more).
    std::vector<double> predictions(n, 0.0);
    Predictor predictor;
    if (!analysis.ready && correction != Correction::None) {
        // The second and third differences of the values are not tried: the
        // fitted linear predictors cover them, and over the frame
        // benchmark's signals and bounds they won 1 segment in 967, by 0.04%.
        std::vector<Predictor> candidates = {{kFromValues | 1}, {kAdaptiveCode}};
        for (const Linear& l : analysis.linear) candidates.push_back({kLinearCode, &l});
        // On a lattice the others' residuals are multiples of the spacing in
        // steps: the histogram prices them as cheap as counts, but a coder of
        // bit widths spends the bits below the spacing on them.
        if (analysis.lattice) candidates = {{kLatticeCode, nullptr, &*analysis.lattice}};
        analysis.without = cheapest_predictor<T>(x, predictions, candidates, correction, s, lo, hi, p.offset, 2);
    }
    analysis.ready = true;
    const std::optional<Choice>& without = analysis.without;

    // The stream's size in bits lies in [low, high]. Coding it is most of a
    // stream's cost and most segments drop theirs, so an aRANS stream is
    // priced by the coder's estimate, and any stream is coded only when a
    // comparison below is too close for the bounds to settle, or when it is
    // kept. Once coded, low = high = its size, so each comparison is then the
    // exact one, and as long as the size lies within the estimate's margin
    // every choice is the one coding the stream first would make.
    std::vector<std::uint8_t> stream;
    double low = 0.0, high = std::numeric_limits<double>::infinity();
    auto code_if = [&](bool needed) -> Result<void> {
        if (!needed || !stream.empty()) return {};
        auto coded = finish_stream(*prepared);
        if (!coded) return std::unexpected(coded.error());
        stream = std::move(*coded);
        low = high = 8.0 * static_cast<double>(stream.size());
        return {};
    };
    bool keep = true;
    if (s.values_predictor && correction != Correction::None &&
        (*s.values_predictor != kLatticeCode || analysis.lattice)) {
        predictor = {*s.values_predictor, nullptr, analysis.lattice ? &*analysis.lattice : nullptr};
        keep = false;
    } else if (without && !prepared) {
        predictor = without->predictor;
        keep = false;
    } else if (without) {
        if (prepared->header.coder == kCoderArans) {
            const double estimate = 8.0 * kHeaderSize + estimated_stream_bits(prepared->quantised);
            low = estimate - estimate_margin(estimate);
            high = estimate + estimate_margin(estimate);
        }
        if (const auto coded = code_if(without->bits > low && without->bits <= high); !coded) {
            return std::unexpected(coded.error());
        }
        keep = without->bits > low;
        if (!keep) predictor = without->predictor;
    }
    if (keep) {
        const auto y = rebuilt_samples(*prepared);
        if (!y) return std::unexpected(y.error());
        for (std::size_t i = 0; i < n; ++i) predictions[i] = predict((*y)[i], p, dlo, dhi);
        if (without) {
            // The stream's misses as they are, or their first difference:
            // no segment of the frame benchmark that kept its stream chose
            // the second or third difference.
            constexpr Predictor kStreamPredictors[] = {{0}, {1}};
            const Choice with =
                cheapest_predictor<T>(x, predictions, kStreamPredictors, correction, s, lo, hi, p.offset, 0);
            predictor = with.predictor;
            if (const auto coded = code_if(without->bits >= low + with.bits && without->bits < high + with.bits);
                !coded) {
                return std::unexpected(coded.error());
            }
            keep = without->bits >= low + with.bits;
            if (!keep) predictor = without->predictor;
        }
    }
    if (const auto coded = code_if(keep); !coded) return std::unexpected(coded.error());
    if (!keep) stream.clear();
    return Plan{predictor, std::move(stream), std::move(predictions)};

}

// Correction: step through the segment as the decoder will; an element the
// residual cannot bring within the bound is kept exactly.
template <class T>
EncodedSegment correct(const Coded<T>& k, const SegmentSettings& s, const Plan& plan) {
    const auto& [bits, x, marked, lo, hi, dlo, dhi, p, correction, scale, prepared] = k;
    const auto& [predictor, stream, predictions] = plan;
    const std::size_t n = x.size();
    const std::size_t size = sizeof(T);
    Exact exact;
    std::vector<std::int64_t> q(n, 0);
    std::vector<std::uint64_t> decoded(n);
    double max_error = 0.0;
    Corrector<T> c(correction, predictor, s, lo, hi, p.offset);
    for (std::size_t i = 0; i < n; ++i) {
        const T xi = x[i];
        c.start(predictions[i]);
        T v = xi;
        const auto r = finite(xi) ? c.residual(xi) : std::nullopt;
        const std::optional<T> candidate = r ? std::optional<T>(c.value(*r)) : std::nullopt;
        if (candidate && c.within(*candidate, xi, s.absolute_bound)) {
            q[i] = *r;
            v = *candidate;
            max_error = std::max(max_error, error_of(v, xi));
        } else {
            exact.positions.push_back(static_cast<std::uint32_t>(i));
            exact.elements.push_back(bits[i]);
        }
        decoded[i] = to_bits(v);
        c.finish(v);
    }

    // Residuals all 0 need no block (form None).
    const auto [form, coded] = encode_residuals(q);
    std::vector<std::uint8_t> residuals;
    if (predictor.linear) append_block(residuals, encode_linear(*predictor.linear));
    if (predictor.lattice) append_block(residuals, encode_lattice(*predictor.lattice));
    residuals.insert(residuals.end(), coded.begin(), coded.end());
    EncodedSegment segment{assemble({marked, correction, form, predictor.code, to_bits(lo), to_bits(hi)}, stream,
                                    residuals, encode_exact(exact, size), elements_crc(decoded, size)),
                           max_error, scale};
    return segment;
}

// `reuse`, when given, holds the analysis of these elements under these
// settings but for their scale, or is filled with it. `marked` is the kind a
// coded segment is marked with (Whole when these are a float segment's whole
// numbers).
template <class T>
Result<EncodedSegment> encode_typed(std::span<const std::uint64_t> bits, const SegmentSettings& s,
                                    SegmentAnalysis* reuse, Kind marked) {
    const std::size_t n = bits.size();
    bool any_finite = false;
    std::uint64_t kmin = std::numeric_limits<std::uint64_t>::max(), kmax = 0;
    for (const std::uint64_t b : bits) {
        const T v = from_bits<T>(b);
        if (!finite(v)) continue;
        any_finite = true;
        kmin = std::min(kmin, key(v));
        kmax = std::max(kmax, key(v));
    }
    if (!any_finite || kmin == kmax) return encode_constant<T>(bits, any_finite ? std::optional(kmin) : std::nullopt);
    if (s.effort) return encode_grid_segment(bits, s, kmin, kmax);
    std::vector<T> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = from_bits<T>(bits[i]);
    if constexpr (std::floating_point<T>) {
        if (const auto whole = as_whole_numbers<T>(x, s)) {
            return encode_typed<std::int64_t>(*whole, whole_settings(s), reuse, Kind::Whole);
        }
    } else if (marked == Kind::Coded && s.mode != ErrorMode::None) {
        if (const std::uint64_t g = spacing<T>(x, kmin); g > 2 * ordered_half_step(s) + 1) {
            return encode_factored<T>(bits, x, kmin, kmax, g, s, reuse);
        }
    }

    const T lo = unkey<T>(kmin), hi = unkey<T>(kmax);
    const double dlo = static_cast<double>(lo), dhi = static_cast<double>(hi);
    const Prescale p = prescale(dlo, dhi);
    std::vector<float> u = prescaled_samples<T>(x, p);
    CompressionOptions stream_options = s.stream;
    if (s.scale_shift) stream_options.scale = scale_for(dhi - dlo, s, *s.scale_shift);
    if (reuse) {
        if (const auto known = reuse->at_scale.find(stream_options.scale); known != reuse->at_scale.end()) {
            return known->second;
        }
    }
    Coded<T> k{bits, x, marked, lo, hi, dlo, dhi, p, correction_for(s, lo, hi), stream_options.scale, std::nullopt};
    if (stream_may_pay(s, k.correction, dhi - dlo, k.scale)) {
        auto stream = prepare_stream(u, stream_options);
        if (!stream) return std::unexpected(stream.error());
        k.prepared = std::move(*stream);
    }
    SegmentAnalysis own;
    SegmentAnalysis& analysis = reuse ? *reuse : own;
    if (!analysis.ready && k.correction != Correction::None) analysis.linear = fit_linear(u);
    if (!analysis.ready && k.correction == Correction::Scaled) {
        analysis.lattice = find_lattice<T>(x, s.absolute_bound, scaled_step(s.absolute_bound), lo, hi);
    }
    std::vector<float>().swap(u);

    if (k.correction == Correction::None) {
        auto segment = encode_uncorrected(k, s);
        if (segment && reuse) reuse->at_scale.emplace(k.scale, *segment);
        return segment;
    }
    auto plan = choose_plan(k, s, analysis);
    if (!plan) return std::unexpected(plan.error());
    // Without its stream, what follows depends on the elements and the
    // predictor alone, not on the scale: a scale search pays for it once
    // (only a search sets streamless, so reuse is then given).
    if (plan->stream.empty() && analysis.streamless) {
        EncodedSegment segment = *analysis.streamless;
        segment.scale = k.scale;
        reuse->at_scale.emplace(k.scale, segment);
        return segment;
    }

    EncodedSegment segment = correct(k, s, *plan);
    if (reuse) reuse->at_scale.emplace(k.scale, segment);
    if (reuse && plan->stream.empty()) reuse->streamless = segment;
    return segment;
}

}  // namespace

Result<EncodedSegment> encode_segment(std::span<const std::uint64_t> elements, const SegmentSettings& settings) {
    return dispatch(settings.type, [&]<class T>(T) { return encode_typed<T>(elements, settings, nullptr); });
}

SegmentTrials::SegmentTrials(std::vector<std::uint64_t> elements)
    : elements_(std::move(elements)), analysis_(std::make_unique<SegmentAnalysis>()) {}

SegmentTrials::SegmentTrials(SegmentTrials&&) noexcept = default;
SegmentTrials::~SegmentTrials() = default;

Result<EncodedSegment> SegmentTrials::encode(const SegmentSettings& settings) {
    return dispatch(settings.type, [&]<class T>(T) { return encode_typed<T>(elements_, settings, analysis_.get()); });
}

}  // namespace quillaret
