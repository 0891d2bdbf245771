// value_models: see value_models.h.
#include "frame/value_models.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "frame/elements.h"
#include "frame/value_search.h"

namespace quillaret {
namespace {

using namespace value_search;

template <class T>
std::optional<ValueModel> find_decimal(std::span<const double> sample, T lo, T hi) {
    const std::size_t allowed = allowed_misses(sample.size());
    for (unsigned e = 0; e <= kMaxDecimalExponent; ++e) {
        const double p = kPowersOfTen[e];
        std::size_t misses = 0;
        for (const double x : sample) {
            const double q = x * p;
            // Past 2^53 the counts are no longer exact, and a larger e only
            // makes them larger.
            if (!(std::fabs(q) < 0x1p53)) return std::nullopt;
            const auto c = static_cast<std::int64_t>(round_half_away(q));
            bool hit = false;
            for (const std::int64_t k : {c, c + 1, c - 1}) {
                if (same<T>(decimal_value<T>(static_cast<std::uint64_t>(k), 0, 1, p, lo, hi), x)) {
                    hit = true;
                    break;
                }
            }
            if (!hit && ++misses > allowed) break;
        }
        if (misses <= allowed) return ValueModel{.grid = Grid::Decimal, .step = 1.0 / p, .exponent = e};
    }
    return std::nullopt;
}

// The decimal counts' base and multiple over every element the decimal
// model gives back: the least count, and the gcd of the counts' distances
// from the first (1 as soon as they share no factor, mostly within a few
// elements).
template <class T>
void space_decimal(std::span<const std::uint64_t> bits, ValueModel& m, T lo, T hi) {
    const double p = kPowersOfTen[m.exponent];
    std::optional<std::int64_t> first, least;
    std::uint64_t g = 0;
    for (const std::uint64_t b : bits) {
        const T x = from_bits<T>(b);
        const double q = static_cast<double>(x) * p;
        if (!std::isfinite(x) || !(std::fabs(q) < 0x1p53)) continue;
        const auto c = static_cast<std::int64_t>(round_half_away(q));
        for (const std::int64_t k : {c, c + 1, c - 1}) {
            if (to_bits(decimal_value<T>(static_cast<std::uint64_t>(k), 0, 1, p, lo, hi)) != b) continue;
            if (!first) first = least = k;
            least = std::min(*least, k);
            g = std::gcd(g, static_cast<std::uint64_t>(k > *first ? k - *first : *first - k));
            break;
        }
        if (g == 1) return;
    }
    if (g < 2) return;
    m.base = static_cast<std::uint64_t>(*least);
    m.multiple = g;
    m.step = static_cast<double>(g) / p;
}


// The units a reader converts its file's values to, as multiples of them:
// SI prefixes apart (MNE's volts of a signal in millivolts or microvolts,
// and nanovolts the same way).
constexpr std::array<double, 3> kUnits = {1e-3, 1e-6, 1e-9};

// How many of `values` a converted grid misses, stopping past `limit`.
std::size_t converted_misses(std::span<const double> values, const ValueModel& m, double lo, double hi,
                             std::size_t limit) {
    std::size_t misses = 0;
    for (const double x : values) {
        const double q = (x / m.unit - m.offset) / m.step;
        bool hit = false;
        if (std::fabs(q) < 0x1p62) {
            const auto c = static_cast<std::int64_t>(round_half_away(q));
            for (const std::int64_t k : {c, c + 1, c - 1}) {
                if (same<double>(converted_value<double>(static_cast<std::uint64_t>(k), m.step, m.offset, m.unit, lo, hi),
                                 x)) {
                    hit = true;
                    break;
                }
            }
        }
        if (!hit && ++misses > limit) break;
    }
    return misses;
}

// Float64 values converted from an affine grid's, x = fl(y * unit): the
// affine values y are found where each sampled x has one (the doubles
// around x / unit that give it back; a unit below one maps up to two doubles
// to some x, and those x tell nothing of y and are left out), the affine
// search finds the grid of those y as it finds a reader's own, and the
// converted grid is kept where it gives back all but a few sampled x. On
// the sample alone, so floats on no grid pay little for the search: the
// segment's coder checks every element through the grid's formula anyway.
// Float32 values round far more coarsely than the conversion, and the
// affine grid finds them as they are.
std::optional<ValueModel> find_converted(std::span<const double> sample, double lo, double hi, unsigned effort) {
    // The affine values behind x at this unit where x has exactly one.
    const auto affine_values = [](std::span<const double> xs, double unit, std::vector<double>& ys) {
        ys.clear();
        for (const double x : xs) {
            const double near = x / unit;
            if (!std::isfinite(near)) return;
            double only = 0.0;
            std::size_t found = 0;
            double y = std::nextafter(std::nextafter(near, -INFINITY), -INFINITY);
            for (int i = 0; i < 5; ++i, y = std::nextafter(y, INFINITY)) {
                if (same<double>(y * unit, x)) {
                    only = y;
                    ++found;
                }
            }
            if (found == 1) ys.push_back(only);
        }
    };
    const auto grid_of = [&](std::span<const double> ys) -> std::optional<ValueModel> {
        if (ys.size() < 3) return std::nullopt;
        const auto [ylo, yhi] = std::minmax_element(ys.begin(), ys.end());
        if (!(*ylo < *yhi)) return std::nullopt;
        std::vector<std::uint64_t> ys_bits;
        for (const double y : ys) ys_bits.push_back(to_bits(y));
        const auto affine = find_affine<double>(ys_bits, ys, *ylo, *yhi, effort, 0.0);
        if (!affine || affine->grid != Grid::Affine) return std::nullopt;
        return affine;
    };
    // A few values first: floats on no such grid (most that reach here)
    // are told apart on those, at little cost.
    constexpr std::size_t kFirst = 128;
    const std::size_t allowed = allowed_misses(sample.size());
    std::vector<double> inner;
    const auto first = sample.first(std::min(sample.size(), kFirst));
    for (const double unit : kUnits) {
        // The grid of the first values must give them back at this unit:
        // values on an affine grid of their own (whose counterparts at any
        // unit lie on a grid too) fail here.
        affine_values(first, unit, inner);
        if (2 * inner.size() < first.size()) continue;
        const auto gate = grid_of(inner);
        if (!gate) continue;
        ValueModel trial = *gate;
        trial.unit = unit;
        if (converted_misses(first, trial, lo, hi, allowed_misses(first.size())) > allowed_misses(first.size())) continue;
        affine_values(sample, unit, inner);
        if (2 * inner.size() < sample.size()) continue;
        auto m = grid_of(inner);
        if (!m) continue;
        m->grid = Grid::Converted;
        m->unit = unit;
        if (converted_misses(sample, *m, lo, hi, allowed) <= allowed) return m;
    }
    return std::nullopt;
}

// The bits a model's integers take over a window at the segment's start
// and one at its middle: each first difference's bit width, and a miss's
// element with its position. Integer arithmetic on the counts, so the
// choice is the same everywhere; the coder's predictors do better, but on
// both models alike.
template <class T>
std::uint64_t estimated_bits(std::span<const std::uint64_t> bits, const ValueModel& m, T lo, T hi) {
    constexpr std::size_t kWindow = 2048;
    const double divisor = m.grid == Grid::Decimal ? kPowersOfTen[m.exponent] : 0.0;
    const auto count_of = [&](std::uint64_t b) -> std::optional<std::uint64_t> {
        const T x = from_bits<T>(b);
        if (!std::isfinite(x)) return std::nullopt;
        if (m.grid == Grid::Narrow) return narrow_key<T>(b, m.shift);
        const double v = static_cast<double>(x);
        const double q = m.grid == Grid::Affine      ? (v - m.offset) / m.step
                         : m.grid == Grid::Scaled    ? v / m.step - m.offset
                         : m.grid == Grid::Converted ? (v / m.unit - m.offset) / m.step
                                                     : (v * divisor - static_cast<double>(static_cast<std::int64_t>(m.base))) /
                                                           static_cast<double>(m.multiple);
        if (!(std::fabs(q) < 0x1p62)) return std::nullopt;
        const auto c = static_cast<std::int64_t>(round_half_away(q));
        for (const std::int64_t k : {c, c + 1, c - 1}) {
            const auto u = static_cast<std::uint64_t>(k);
            const T y = m.grid == Grid::Decimal     ? decimal_value<T>(u, m.base, m.multiple, divisor, lo, hi)
                        : m.grid == Grid::Converted ? converted_value<T>(u, m.step, m.offset, m.unit, lo, hi)
                                                    : lattice_value<T>(m.grid, u, m.step, m.offset, lo, hi);
            if (to_bits(y) == b) return u;
        }
        return std::nullopt;
    };
    std::uint64_t total = 0;
    for (const std::size_t start : {std::size_t{0}, bits.size() / 2}) {
        std::uint64_t previous = 0;
        bool first = true;
        for (std::size_t i = start; i < std::min(bits.size(), start + kWindow); ++i) {
            const auto k = count_of(bits[i]);
            if (!k) {
                total += 8 * sizeof(T) + 16;
                continue;
            }
            if (!first) total += static_cast<std::uint64_t>(std::bit_width(zigzag(static_cast<std::int64_t>(*k - previous))));
            previous = *k;
            first = false;
        }
    }
    return total;
}

// find_value_model's search at one effort.
template <class T>
std::optional<ValueModel> search_value_model(std::span<const std::uint64_t> bits, T lo, T hi, unsigned effort,
                                             double least_step) {
    const std::vector<double> sample = sample_of<T>(bits, effort);
    if (sample.size() < 2) return std::nullopt;
    auto decimal = find_decimal<T>(sample, lo, hi);
    if (decimal) space_decimal<T>(bits, *decimal, lo, hi);
    if (decimal && !(decimal->step >= least_step)) decimal.reset();
    // A lattice coarser than the decimal one (halves logged with one decimal)
    // counts in fewer integers; one as fine gains nothing for its search.
    const auto affine =
        find_affine<T>(bits, sample, lo, hi, effort, std::max(least_step, decimal ? 1.5 * decimal->step : 0.0));
    auto found = affine ? affine : decimal;
    if (least_step > 0) return found;
    if constexpr (std::same_as<T, double>) {
        if (!found) found = find_converted(sample, lo, hi, effort);
    }
    // The bits below every finite element's lowest one, not all of them.
    constexpr unsigned width = 8 * sizeof(T);
    std::uint64_t used = 0;
    for (const std::uint64_t b : bits) {
        if (std::isfinite(from_bits<T>(b))) used |= b;
    }
    used &= (std::uint64_t{1} << (width - 1)) - 1;
    const unsigned shift = used == 0 ? 0 : static_cast<unsigned>(std::countr_zero(used));
    // At shift 0 the narrow grid's integers are the floats' ordered images,
    // which the ordered grid codes: the estimate weighs a model against them
    // too.
    const ValueModel narrow{.grid = Grid::Narrow, .shift = shift};
    // Both hold: a lattice finer than the floats' own spacing far from zero
    // (floats of many binades, or decimals with more digits than the floats
    // resolve) counts in wider integers than their bits.
    if (found && estimated_bits<T>(bits, *found, lo, hi) > estimated_bits<T>(bits, narrow, lo, hi)) found.reset();
    if (found || shift == 0) return found;
    return narrow;
}

}  // namespace

template <class T>
std::optional<ValueModel> find_value_model(std::span<const std::uint64_t> bits, T lo, T hi, unsigned effort,
                                           double least_step) {
    auto found = search_value_model<T>(bits, lo, hi, effort, least_step);
    // A larger sample checks more values, and can refuse a lattice that the
    // smallest one keeps with its misses kept exactly (EDF-formula floats of
    // a 24-bit header: a segment coded 4.4x larger at efforts 3 to 9 than at
    // 1): where the larger search ends without a lattice, the smallest one's
    // is taken, so a higher effort never codes on a coarser model.
    constexpr unsigned fastest = 1;
    if (sample_size(effort) > sample_size(fastest) && (!found || found->grid == Grid::Narrow)) {
        if (auto fast = search_value_model<T>(bits, lo, hi, fastest, least_step); fast && fast->grid != Grid::Narrow) {
            return fast;
        }
    }
    return found;
}

template std::optional<ValueModel> find_value_model<float>(std::span<const std::uint64_t>, float, float, unsigned,
                                                          double);
template std::optional<ValueModel> find_value_model<double>(std::span<const std::uint64_t>, double, double, unsigned,
                                                           double);

}  // namespace quillaret
