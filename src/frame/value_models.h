#pragma once
// value_models: the integers behind a float segment's values.
//
// Recorded floats are mostly integers in disguise, and a grid segment
// (grid_segment.h) that finds those integers codes them at what the counts
// cost instead of at the cost of the floats' bits. The models:
//   affine:  x = fl(offset + fl(k * step)) in float64, rounded once to the
//            element type: counts scaled by a gain and shifted (an EDF
//            reader's (d - dmin) * gain + pmin, MNE's d * cal + offset of
//            a signal of no known dimension, an ADC's gain, a unit
//            conversion);
//   scaled:  x = fl(fl(offset + k) * step): counts as edflib, and so
//            pyEDFlib, scales them (bitvalue * (offset + d)), whose
//            roundings differ from affine's;
//   converted: x = fl(fl(offset + fl(k * step)) * unit) in float64: affine
//            values in the file's unit converted to another one, rounded
//            once more: MNE's EDF and BDF readers give volts as
//            (d * cal + offset) * 1e-6 of a signal in microvolts (1e-3 in
//            millivolts), whose third rounding no two-rounding grid
//            reproduces;
//   decimal: x = fl(q / 10^e), 0 <= e <= 22, rounded once to the element
//            type: values logged or parsed as decimal text. Division by an
//            exact power of ten is correctly rounded, so it gives back every
//            value parsed from e decimals. The counts q are base + k *
//            multiple, multiple the gcd of their differences over the whole
//            segment: counts of 0.005 mV logged with three decimals count
//            in fives;
//   narrow:  the floats' own bits when the lowest `shift` of every finite
//            one are zero (float32 values held as float64, float16 or
//            bfloat16 ones as float32): k counts the floats that narrower
//            type holds, and the zero bits cost nothing. Where none of the
//            others holds, or where its counts' first differences take
//            fewer bits than theirs (a lattice as fine as the floats'
//            spacing near zero, over many binades).
// Affine and scaled: the step comes from the sorted distinct values of a
// sample (a gcd on the float line, refined over ever longer spans), then
// from the range of steps within which every sampled value's rounding
// allows one offset (a ternary search on a convex deficit); the exact
// float64 step and offset the reader used are among the doubles around it
// and within the offsets the values allow, given the count the offset
// belongs to, which is tried at the origins recordings use (physical zero,
// the most negative count of an 8- to 32-bit converter) and then near the
// segment's minimum as far as the effort reaches. Where that origin lies far
// from the values (the most negative count of a 24-bit converter, values
// near physical zero), the offset cancels all but a little of the product,
// whose rounding every value then carries, and the step is bisected for
// among the thousands of doubles the values allow: at a step above the
// reader's, the offsets the values imply fall for counts above
// ulp(K step) / ulp(step) and rise for counts below it.
// Every candidate is verified through the decoder's own value function on a
// sample, and the one kept holds for all but a few sampled values; the
// encoder then checks every element again, and what a model misses goes to
// the exact list. The search uses integer arithmetic and IEEE + - * / only,
// so it finds the same model on every machine.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace quillaret {

enum class Grid : std::uint8_t { Ordered = 1, Affine = 2, Decimal = 3, Scaled = 4, Narrow = 5, Converted = 6, Folded = 7 };

inline constexpr unsigned kMaxDecimalExponent = 22;

// 10^e for e <= 22: every one a double exactly.
inline constexpr std::array<double, kMaxDecimalExponent + 1> kPowersOfTen = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The element a float64 value v stands for, rounded once to T and clamped
// to [lo, hi]; NaN gives lo.
template <class T>
T clamped(double v, T lo, T hi) {
    if (!(v > static_cast<double>(lo))) return lo;
    if (!(v < static_cast<double>(hi))) return hi;
    return static_cast<T>(v);
}

// The affine grid's value of k (a two's complement int64).
template <class T>
T affine_value(std::uint64_t k, double step, double offset, T lo, T hi) {
    return clamped<T>(offset + static_cast<double>(static_cast<std::int64_t>(k)) * step, lo, hi);
}

// The scaled grid's value of k: (offset + k) * step, the sum rounded first.
template <class T>
T scaled_value(std::uint64_t k, double step, double offset, T lo, T hi) {
    return clamped<T>((offset + static_cast<double>(static_cast<std::int64_t>(k))) * step, lo, hi);
}

// The converted grid's value of k: the affine value in float64, times the
// unit, rounded once more.
template <class T>
T converted_value(std::uint64_t k, double step, double offset, double unit, T lo, T hi) {
    return clamped<T>((offset + static_cast<double>(static_cast<std::int64_t>(k)) * step) * unit, lo, hi);
}

// The decimal grid's value of k: (base + k * multiple) / divisor, divisor
// 10^e, the count in wrapping int64 arithmetic.
template <class T>
T decimal_value(std::uint64_t k, std::uint64_t base, std::uint64_t multiple, double divisor, T lo, T hi) {
    return clamped<T>(static_cast<double>(static_cast<std::int64_t>(base + k * multiple)) / divisor, lo, hi);
}

// The narrow grid's ordered image of a float whose lowest `shift` bits are
// zero: its sign and the bits above them, ordered as the values are (-0 just
// below +0), so consecutive images are consecutive such floats.
template <class T>
std::uint64_t narrow_key(std::uint64_t bits, unsigned shift) {
    constexpr unsigned width = 8 * sizeof(T);
    const std::uint64_t half = std::uint64_t{1} << (width - 1 - shift);
    const std::uint64_t magnitude = (bits & ((half << shift) - 1)) >> shift;
    return bits >> (width - 1) ? half - 1 - magnitude : half + magnitude;
}

template <class T>
std::uint64_t narrow_bits(std::uint64_t key, unsigned shift) {
    constexpr unsigned width = 8 * sizeof(T);
    const std::uint64_t half = std::uint64_t{1} << (width - 1 - shift);
    return key >= half ? (key - half) << shift : (std::uint64_t{1} << (width - 1)) | ((half - 1 - key) << shift);
}

struct ValueModel {
    Grid grid = Grid::Affine;  // Affine, Scaled, Converted or Decimal
    double step = 0.0;         // the values' spacing: affine's, scaled's and converted's step, multiple / 10^e
    double offset = 0.0;       // affine's, scaled's and converted's
    unsigned exponent = 0;     // decimal: e, and the counts base + k * multiple
    std::uint64_t base = 0;
    std::uint64_t multiple = 1;
    unsigned shift = 0;        // narrow
    std::uint64_t quantum = 1; // each k coded within quantum / 2 of the nearest (a bound's slack)
    double unit = 1.0;         // converted's
};

// The model that gives back the float elements (bit patterns, finite ones
// within [lo, hi], lo < hi) exactly, save a few, with a spacing of at least
// `least_step` when that is positive (a bound's grid serves finer ones
// better, so they are not searched for, and narrow is not one); none when
// no model holds. T is float or double; `effort` (1..9) widens the search
// for the counts' origin.
template <class T>
std::optional<ValueModel> find_value_model(std::span<const std::uint64_t> bits, T lo, T hi, unsigned effort,
                                           double least_step = 0.0);

}  // namespace quillaret
