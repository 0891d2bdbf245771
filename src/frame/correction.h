// correction: the arithmetic a segment's encoder and decoder must both
// carry out, bit for bit.
//
// The invariant everything here keeps: the decoder rebuilds every element
// from the stream's float32 samples, the stored fields and the residuals
// with the very operations the encoder ran to choose them, in the same
// order, in plain IEEE float64 or integer arithmetic (no contraction, no
// fast math, no library call whose last bit may differ between machines).
// The encoder checks each element it would decode against the original
// before it commits to it, so the bound holds by construction as long as
// the decoder gets the same float32 samples out of the stream, which the
// stream format keeps true; the decoded CRC reports it if a machine ever did
// otherwise. Everything the decoder needs is derived from the settings and
// the segment's own fields: steps and predictors store nothing the settings
// already say.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "frame/cascade.h"
#include "frame/elements.h"
#include "frame/segment.h"
#include "frame/segment_layout.h"

namespace quillaret {

inline constexpr double kMaxDouble = std::numeric_limits<double>::max();
// Past this a residual is not worth its bits; the element is kept exactly.
inline constexpr double kMaxResidual = 0x1p62;

// ---------------------------------------------------------------------------
// Prescale and prediction.

// u = (x - offset) * 2^-exponent lies within [-1, 1] for x in [lo, hi]. Both
// halves are taken before subtracting, so a range past the largest double
// (-1e308 to 1e308) still has a finite offset and half-range.
struct Prescale {
    double offset;
    int exponent;
    // 2^-exponent and 2^exponent, when both are normal doubles: a product
    // with them is then exactly what ldexp gives, at the cost of a multiply.
    std::optional<std::pair<double, double>> factors;
};

Prescale prescale(double lo, double hi);

inline double prescaled(double x, const Prescale& p) {
    return p.factors ? (x - p.offset) * p.factors->first : std::ldexp(x - p.offset, -p.exponent);
}

// The stream's sample mapped back to data units and clamped to [lo, hi].
[[gnu::always_inline]] inline double predict(float y, const Prescale& p, double lo, double hi) {
    const double y64 = static_cast<double>(y);
    const double v = (p.factors ? y64 * p.factors->second : std::ldexp(y64, p.exponent)) + p.offset;
    if (!(v > lo)) return lo;
    return v < hi ? v : hi;
}


// ---------------------------------------------------------------------------
// Residual steps, derived from the settings alone so the decoder needs none
// stored.

// Just under twice the bound, so a residual rounded to the nearest step stays
// inside the bound despite the rounding of the float64 additions.
inline double scaled_step(double bound) {
    const double twice = 2.0 * bound;
    return (twice < kMaxDouble ? twice : kMaxDouble) * (1.0 - 0x1p-20);
}

// Half the ordered step: the largest integer within the bound for integers,
// 0 (exact) for floats.
inline std::uint64_t ordered_half_step(const SegmentSettings& s) {
    const bool floats = s.type == ElementType::Float32 || s.type == ElementType::Float64;
    if (floats || s.mode == ErrorMode::Lossless || s.mode == ErrorMode::None) return 0;
    if (!(s.absolute_bound < 0x1p62)) return std::uint64_t{1} << 62;
    return static_cast<std::uint64_t>(std::floor(s.absolute_bound));
}


// ---------------------------------------------------------------------------
// Residual predictors.

// Residuals are themselves predicted, from one of two histories: the
// residuals already rebuilt (the rebuilt value minus the stream's
// prediction), as what the stream misses is often smooth too; or the rebuilt
// values alone, which wins where the stream misses mostly noise at the
// bound's scale. Predictor codes 0-3: the fixed polynomial predictor of that
// order on the residuals; 5-7 (bit 2 set): of order 1-3 on the values; 8: a
// linear predictor on the values with coefficients stored in the segment
// (order 1 to 32); 9: an adaptive predictor on the values (Cascade), which
// stores nothing and follows a signal whose spectrum moves within the
// segment, as speech does; 10 (scaled correction only): the adaptive
// predictor on a lattice origin + k * spacing that every value lies within a
// fraction of the bound of, stored in the segment, with the spacing as the
// correction's step: recorded values are often ADC counts times a gain, and
// where a count is coarser than twice the bound, residuals in counts need
// far fewer bits than residuals in steps. Encoder and decoder step through a
// segment with the same Corrector, the encoder choosing each residual, the
// decoder reading it.
inline constexpr unsigned kMaxOrder = 3;
inline constexpr unsigned kFromValues = 4;
inline constexpr unsigned kLinearCode = 8;
inline constexpr unsigned kAdaptiveCode = 9;
inline constexpr unsigned kLatticeCode = 10;
inline constexpr unsigned kMaxLinearOrder = 32;

inline bool valid_predictor(unsigned code) {
    return code == kLinearCode || code == kAdaptiveCode || code == kLatticeCode ||
           (code <= (kFromValues | kMaxOrder) && code != kFromValues);
}

// value ~ offset + sum over k of coefficient[k] * 2^-shift * (value k + 1
// back - offset), summed in order of k in float64. The offset is the
// segment's prescale offset, so the decoder needs only the coefficients.
struct Linear {
    unsigned shift = 0;
    std::vector<std::int32_t> coefficients;
    std::vector<double> weights;  // coefficient * 2^-shift, exact
};

Linear make_linear(unsigned shift, std::vector<std::int32_t> coefficients);

// The coefficient block: order (u8), shift (u8), the coefficients (i32).
std::vector<std::uint8_t> encode_linear(const Linear& l);
std::optional<Linear> decode_linear(std::span<const std::uint8_t> block);

// A lattice holds at most this many spacings between a segment's min and
// max, so its images stay within +-2^30.
inline constexpr double kMaxLatticeCount = 0x1p30;

struct Lattice {
    double origin;   // the segment's min
    double spacing;  // above the scaled step
};

// The lattice block: origin and spacing (f64 each).
std::vector<std::uint8_t> encode_lattice(const Lattice& l);

// A lattice fits a segment of [lo, hi] when its origin is finite and its
// spacing positive and at most kMaxLatticeCount of them span the range.
std::optional<Lattice> decode_lattice(std::span<const std::uint8_t> block, double lo, double hi);

struct Predictor {
    unsigned code = 0;
    const Linear* linear = nullptr;    // code kLinearCode only
    const Lattice* lattice = nullptr;  // code kLatticeCode only
};

// What the adaptive predictor's integer image of a value counts in: for
// integers, steps of `grid` (odd) from `centre` in the ordered image, the
// correction's own step unless the range holds more than 2^30 of them; for
// floats, steps of `unit` from `origin`: the lattice's, else the scaled step
// unless finer than 2^-30 of the prescaled range from the prescale offset.
// So an image lies within about +-2^30 and a step of the correction is at
// most one step of the image.
struct Image {
    std::uint64_t centre = 0, grid = 1;
    double origin = 0.0, unit = 1.0;
    // 1 / unit where that is exact (unit a power of two whose reciprocal is
    // finite), else 0: a product with it is then the quotient by unit, bit
    // for bit, as both round the same number, and far quicker.
    double inverse = 0.0;
};

// 1 / unit where that is exact, else 0 (see Image::inverse).
double exact_inverse(double unit);

template <class T>
Image image_for(Correction correction, std::uint64_t half, double step, T lo, T hi, double offset,
                const Lattice* lattice) {
    Image image;
    if constexpr (std::floating_point<T>) {
        if (lattice) return {0, 1, lattice->origin, lattice->spacing, exact_inverse(lattice->spacing)};
        const int exponent = prescale(static_cast<double>(lo), static_cast<double>(hi)).exponent;
        image.origin = offset;
        image.unit = std::max({correction == Correction::Scaled ? step : 0.0, std::ldexp(1.0, exponent - 30),
                               std::numeric_limits<double>::denorm_min()});
        image.inverse = exact_inverse(image.unit);
    } else {
        const std::uint64_t range = key(hi) - key(lo);
        image.centre = key(lo) + (range - range / 2);
        image.grid = 2 * half + 1;
        if (range / image.grid >= std::uint64_t{1} << 30) image.grid = 2 * (range >> 31) + 1;
    }
    return image;
}

template <class T>
class Corrector {
public:
    Corrector(Correction correction, Predictor predictor, const SegmentSettings& s, T lo, T hi, double offset)
        : correction_(correction),
          order_(predictor.code & kMaxOrder),
          from_values_((predictor.code & (kFromValues | kLinearCode)) != 0),
          linear_(predictor.linear),
          offset_(offset),
          step_(predictor.lattice ? predictor.lattice->spacing : scaled_step(s.absolute_bound)),
          inverse_step_(1.0 / step_),
          half_(ordered_half_step(s)),
          lo_(lo),
          hi_(hi),
          kmin_(key(lo)),
          kmax_(key(hi)) {
        if (linear_) deviations_.assign(2 * linear_->weights.size(), 0.0);
        if (predictor.code == kAdaptiveCode || predictor.lattice) {
            cascade_.emplace();
            image_ = image_for(correction, half_, step_, lo, hi, offset, predictor.lattice);
        }
    }

    // Starts a sample from the stream's (clamped) prediction.
    [[gnu::always_inline]] void start(double prediction) {
        if (cascade_) {
            constexpr std::int64_t kMaxImage = std::int64_t{1} << 31;
            from_image(std::clamp(cascade_->predict(), -kMaxImage, kMaxImage));
        } else if (linear_) {
            double sum = 0.0;
            const double* d = deviations_.data() + latest_;
            for (std::size_t k = 0; k < linear_->weights.size(); ++k) sum = sum + linear_->weights[k] * d[k];
            const double value = offset_ + sum;
            target_key_ = key(to_element<T>(value, lo_, hi_));
            target_ = value;
        } else if (correction_ == Correction::Ordered) {
            base_key_ = from_values_ ? 0 : key(to_element<T>(prediction, lo_, hi_));
            target_key_ = std::clamp(base_key_ + predicted(history_key_), kmin_, kmax_);
        } else if (correction_ == Correction::Scaled) {
            base_ = from_values_ ? 0.0 : prediction;
            target_ = base_ + predicted(history_);
        } else {
            target_ = prediction;
        }
    }

    // The residual that comes nearest to x; none past what is worth storing.
    std::optional<std::int64_t> residual(T x) const {
        if (correction_ == Correction::Ordered) {
            return divide_rounded(static_cast<std::int64_t>(key(x) - target_key_), half_);
        }
        if (correction_ == Correction::None) return 0;
        // The residual is the encoder's alone to choose (value() and within()
        // decide what it gives), so it may multiply by the reciprocal, which
        // is quicker than dividing, wherever the reciprocal is finite.
        const double d = static_cast<double>(x) - target_;
        const double t = round_half_away(std::isfinite(inverse_step_) ? d * inverse_step_ : d / step_);
        if (!(std::fabs(t) < kMaxResidual)) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }

    T value(std::int64_t q) const {
        if (correction_ == Correction::Ordered) {
            return unkey<T>(std::clamp(target_key_ + static_cast<std::uint64_t>(q) * (2 * half_ + 1), kmin_, kmax_));
        }
        return to_element<T>(target_ + static_cast<double>(q) * step_, lo_, hi_);
    }

    // Whether v (this sample's value) is within the bound of x.
    bool within(T v, T x, double bound) const {
        if (correction_ == Correction::None) return true;
        if (correction_ == Correction::Ordered) return distance(key(v), key(x)) <= half_;
        return std::fabs(static_cast<double>(v) - static_cast<double>(x)) <= bound;
    }

    // Ends the sample with its rebuilt value; a non-finite one repeats the
    // last residual.
    void finish(T v) {
        if (cascade_) {
            if (finite(v)) last_image_ = image(v);
            cascade_->update(last_image_);
        }
        if (linear_ && !deviations_.empty()) {
            // One step back in the ring; a non-finite value repeats the latest.
            const std::size_t m = deviations_.size() / 2;
            const double latest = finite(v) ? static_cast<double>(v) - offset_ : deviations_[latest_];
            latest_ = latest_ == 0 ? m - 1 : latest_ - 1;
            deviations_[latest_] = deviations_[latest_ + m] = latest;
        }
        // Only the fixed predictors read a history, each its correction's.
        if (order_ == 0 || cascade_) return;
        if (correction_ == Correction::Ordered) {
            push(finite(v) ? key(v) - base_key_ : history_key_[0]);
        } else {
            push(finite(v) ? static_cast<double>(v) - base_ : history_[0]);
        }
    }

private:
    template <class V>
    V predicted(const V (&h)[kMaxOrder]) const {
        switch (order_) {
            case 1: return h[0];
            case 2: return V(2) * h[0] - h[1];
            case 3: return V(3) * h[0] - V(3) * h[1] + h[2];
            default: return V(0);
        }
    }
    // The adaptive predictor's image of a rebuilt value, and the targets of
    // a predicted image.
    std::int64_t image(T v) const {
        if constexpr (std::floating_point<T>) {
            const double deviation = static_cast<double>(v) - image_.origin;
            const double steps = image_.inverse != 0.0 ? deviation * image_.inverse : deviation / image_.unit;
            // floor(steps + 1/2) clamped to +-2^31, by truncation: the
            // baseline instruction set has no floor instruction, and the
            // library's stands in the way of every element.
            const double a = steps + 0.5;
            if (!(a < 0x1p31)) return std::int64_t{1} << 31;
            if (!(a > -0x1p31)) return -(std::int64_t{1} << 31);
            const auto t = static_cast<std::int64_t>(a);
            return static_cast<double>(t) > a ? t - 1 : t;
        } else {
            return divide_rounded(static_cast<std::int64_t>(key(v) - image_.centre), image_.grid / 2);
        }
    }
    void from_image(std::int64_t s) {
        if constexpr (std::floating_point<T>) {
            const double value = image_.origin + static_cast<double>(s) * image_.unit;
            if (correction_ == Correction::Scaled) {
                target_ = std::clamp(value, static_cast<double>(lo_), static_cast<double>(hi_));
            } else {
                target_key_ = key(to_element<T>(value, lo_, hi_));
            }
        } else {
            // centre + s * grid, clamped to [kmin, kmax] without overflow.
            const std::uint64_t steps = s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
            const std::uint64_t room = s < 0 ? image_.centre - kmin_ : kmax_ - image_.centre;
            const std::uint64_t most = image_.grid == 1 ? room : room / image_.grid;
            const std::uint64_t move = steps > most ? room : steps * image_.grid;
            target_key_ = s < 0 ? image_.centre - move : image_.centre + move;
        }
    }
    void push(std::uint64_t r) { history_key_[2] = history_key_[1], history_key_[1] = history_key_[0], history_key_[0] = r; }
    void push(double r) { history_[2] = history_[1], history_[1] = history_[0], history_[0] = r; }

    Correction correction_;
    unsigned order_;
    bool from_values_;
    const Linear* linear_;
    double offset_;
    // Linear: rebuilt value - offset, latest first from latest_, in a ring
    // held twice over so the order's values always lie in a row.
    std::vector<double> deviations_;
    std::size_t latest_ = 0;
    std::optional<Cascade> cascade_;
    Image image_;
    std::int64_t last_image_ = 0;
    double step_;
    double inverse_step_;
    std::uint64_t half_;
    T lo_, hi_;
    std::uint64_t kmin_, kmax_;
    double base_ = 0, target_ = 0;
    std::uint64_t base_key_ = 0, target_key_ = 0;
    double history_[kMaxOrder] = {};
    std::uint64_t history_key_[kMaxOrder] = {};
};


// ---------------------------------------------------------------------------
// The segments inside whole and factored segments.

// The settings a whole-number segment of a float frame is coded under: those
// of an int64 frame with the same bound.
inline SegmentSettings whole_settings(SegmentSettings s) {
    s.type = ElementType::Int64;
    return s;
}

// A factored segment's inner segment is decoded with these: the counts it
// holds are exact.
inline SegmentSettings factored_settings(SegmentSettings s) {
    s.type = ElementType::Int64;
    s.mode = ErrorMode::Lossless;
    s.absolute_bound = 0.0;
    return s;
}


}  // namespace quillaret
