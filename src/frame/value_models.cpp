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

namespace quillaret {
namespace {

// Values the search looks at: fewer at the fastest efforts, where the
// search would otherwise cost as much as coding the segment.
constexpr std::size_t sample_size(unsigned effort) { return effort <= 2 ? 1024 : 4096; }
constexpr std::size_t kChecks = 48;    // values a candidate must give back before the whole sample is tried
constexpr std::uint64_t kWork = std::uint64_t{1} << 25;  // values a lattice's exact search looks at
constexpr std::uint64_t kSteps = 32;   // float64 steps tried each way around the fitted ones
constexpr std::size_t kWiderSpread = 16384;  // elements a bisected step is refined on

// The finite values of a sample evenly spread over the segment.
template <class T>
std::vector<double> sample_of(std::span<const std::uint64_t> bits, unsigned effort) {
    const std::size_t n = bits.size(), m = std::min(n, sample_size(effort));
    std::vector<double> sample;
    sample.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
        const T x = from_bits<T>(bits[j * n / m]);
        if (std::isfinite(x)) sample.push_back(static_cast<double>(x));
    }
    return sample;
}

// Half the gap from |x| to the next T above it: how far the double a value
// was rounded from may lie from the value.
template <class T>
double half_ulp(double x) {
    const T a = static_cast<T>(std::fabs(x));
    return (static_cast<double>(std::nextafter(a, std::numeric_limits<T>::infinity())) - static_cast<double>(a)) * 0.5;
}

template <class T>
bool same(T a, double x) {
    return to_bits(a) == to_bits(static_cast<T>(x));
}

// The gap from |x| to the next double above it, x finite: the power of two
// of its exponent less 52, read from its bits where that is a normal double.
double ulp_of(double x) {
    const std::uint64_t exponent = std::bit_cast<std::uint64_t>(std::fabs(x)) & 0x7FF0000000000000u;
    if (exponent > (std::uint64_t{53} << 52)) return std::bit_cast<double>(exponent - (std::uint64_t{52} << 52));
    return 2 * half_ulp<double>(x);
}

// Sampled values a model may miss and still be kept: the exact list takes
// them at little cost.
std::size_t allowed_misses(std::size_t sampled) { return sampled / 64; }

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

// The double in [a, b] with the fewest significant bits, near m: where an
// offset such as a physical minimum is most likely to lie.
double roundest(double a, double b, double m) {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(m);
    for (int cleared = 52; cleared > 0; --cleared) {
        const std::uint64_t half = std::uint64_t{1} << (cleared - 1);
        const std::uint64_t r = (bits + half) & ~((half << 1) - 1);
        const double v = std::bit_cast<double>(r);
        if (v >= a && v <= b) return v;
    }
    return m;
}

// The value of k on an affine or scaled grid.
template <class T>
T lattice_value(Grid grid, std::uint64_t k, double step, double offset, T lo, T hi) {
    return grid == Grid::Affine ? affine_value<T>(k, step, offset, lo, hi) : scaled_value<T>(k, step, offset, lo, hi);
}

// How many sampled values an affine or scaled grid misses, stopping past
// `limit`.
template <class T>
std::size_t lattice_misses(std::span<const double> values, Grid grid, double step, double offset, T lo, T hi,
                           std::size_t limit) {
    std::size_t misses = 0;
    for (const double x : values) {
        const double q = grid == Grid::Affine ? (x - offset) / step : x / step - offset;
        bool hit = false;
        if (std::fabs(q) < 0x1p62) {
            const auto c = static_cast<std::int64_t>(round_half_away(q));
            for (const std::int64_t k : {c, c + 1, c - 1}) {
                if (same<T>(lattice_value<T>(grid, static_cast<std::uint64_t>(k), step, offset, lo, hi), x)) {
                    hit = true;
                    break;
                }
            }
        }
        if (!hit && ++misses > limit) break;
    }
    return misses;
}

// A lattice's spacing and the sampled values on it.
struct Spacing {
    double step;
    std::vector<double> on;  // the sorted distinct sampled values on the lattice
};

// The spacing of a lattice all but `allowed` sorted distinct values lie on,
// each within `noise` of it: a gcd on the float line. It starts from a small
// difference (past the few an outlier may make), walks out from the middle
// value refining the spacing over ever longer spans, and where a value lies
// off by more than the rounding while more than `allowed` do, divides the
// spacing by that remainder. None when the spacing falls within the noise or
// below `least` (a spacing only shrinks as it goes).
std::optional<Spacing> lattice_spacing(std::span<const double> v, std::size_t allowed, double noise, double least) {
    std::vector<double> gaps;
    for (std::size_t i = 1; i < v.size(); ++i) gaps.push_back(v[i] - v[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    double g = gaps[std::min(2 * allowed, gaps.size() / 4)];
    // The float64 roundings of a count times the step far larger than the
    // values (an offset far outside their range) reach a little past the
    // values' own; up to 2^32 steps they stay below 2^-20 steps.
    noise += g * 0x1p-20;
    const std::size_t mid = v.size() / 2;
    const double base = v[mid];
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!(g > 4 * noise) || !(g >= least)) return std::nullopt;
        double best = 1.0;
        std::size_t misses = 0;
        std::optional<double> remainder;
        std::vector<double> on{base};
        // Up from the middle, then down, each value counted from the last one
        // on the lattice (a few steps away, so its count is unambiguous),
        // and the spacing refined over the count from the middle.
        double last = base, count = 0;
        for (std::size_t step = 1; step < v.size(); ++step) {
            const bool up = step < v.size() - mid;
            if (step == v.size() - mid) last = base, count = 0;
            const double x = up ? v[mid + step] : v[v.size() - 1 - step];
            const double d = std::fabs(x - last);
            const double m = round_half_away(d / g);
            const double r = d - m * g;
            if (m >= 1 && std::fabs(r) <= std::min(2 * noise * (2 + m / best), g / 8)) {
                on.push_back(x);
                last = x;
                count += m;
                if (count > best) {
                    g = std::fabs(x - base) / count;
                    best = count;
                }
            } else if (++misses, !remainder) {
                remainder = std::fabs(r);
            }
        }
        if (misses <= allowed) {
            std::sort(on.begin(), on.end());
            return Spacing{g, std::move(on)};
        }
        // The spacing divides both g and what the value lies off by.
        double a = g, b = *remainder;
        const double small = 4 * noise;
        for (int step = 0; step < 64 && b > small; ++step) {
            const double t = std::fabs(a - round_half_away(a / b) * b);
            a = b;
            b = t;
        }
        g = a;
    }
    return std::nullopt;
}

template <class T>
std::optional<ValueModel> find_affine(std::span<const std::uint64_t> bits, std::span<const double> sample, T lo, T hi,
                                      unsigned effort, double coarser_than) {
    std::vector<double> sorted(sample.begin(), sample.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.size() < 3) return std::nullopt;
    const std::size_t allowed = allowed_misses(sample.size());
    // A value lies within its roundings of the lattice: the element's, and
    // in float64 the product's and the sum's.
    const double scale = std::max(std::fabs(sorted.front()), std::fabs(sorted.back()));
    const double noise = 4 * half_ulp<T>(scale);
    const auto lattice = lattice_spacing(sorted, allowed, noise, coarser_than);
    if (!lattice || !(lattice->step > coarser_than)) return std::nullopt;
    const std::vector<double>& v = lattice->on;
    // The lattice's own extremes: an outlier may be lo or hi.
    const double dlo = v.front(), span = v.back() - dlo;
    if (!(span / lattice->step < 0x1p40)) return std::nullopt;
    const double count = round_half_away(span / lattice->step);
    if (!(count >= 1)) return std::nullopt;
    const double fit = span / count;
    // How far the extremes may lie from the lattice: their own rounding and,
    // in float64, the product's, whose count times step may reach past them.
    const double nu = 2 * (half_ulp<T>(scale) + half_ulp<double>(2 * scale + span));

    // The values each candidate must give back first: the extremes (which
    // pin the step), then ones spread between.
    struct Check {
        double x, k, h;  // the value, its count from the first, its rounding
    };
    std::vector<Check> checks;
    const std::size_t c = std::min(v.size(), kChecks);
    for (std::size_t i = 0; i < c; ++i) {
        const std::size_t at = i == 0 ? 0 : i == 1 ? v.size() - 1 : (i - 1) * (v.size() - 1) / (c - 1);
        checks.push_back({v[at], round_half_away((v[at] - dlo) / fit), half_ulp<T>(v[at])});
    }
    std::vector<double> values;
    for (const Check& c : checks) values.push_back(c.x);

    // The step: every sampled value x_i, at count k_i from the first, lies
    // within its rounding h_i of o + k_i g, so g is where the offsets the
    // values allow overlap most: the overlap's deficit, max(x_i - h_i - k_i g)
    // - min(x_i + h_i - k_i g), is convex in g, and a ternary search within
    // the window the extremes allow finds its least. Values near zero round
    // finely and pin g where the extremes alone would not. Float64 values
    // are then given back by the reader's own double only, so the doubles
    // around the least are tried, nearest first.
    std::vector<double> counts(v.size()), h(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        counts[i] = round_half_away((v[i] - dlo) / fit);
        h[i] = half_ulp<T>(v[i]) + (std::same_as<T, double> ? half_ulp<double>(2 * scale + span) : 0.0);
    }
    const auto deficit = [&](double g) {
        double a = -std::numeric_limits<double>::infinity(), b = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < v.size(); ++i) {
            a = std::max(a, v[i] - h[i] - counts[i] * g);
            b = std::min(b, v[i] + h[i] - counts[i] * g);
        }
        return a - b;
    };
    double gl = (span - 2 * nu) / count, gh = (span + 2 * nu) / count;
    for (int round = 0; round < 200; ++round) {
        const double third = (gh - gl) / 3, m1 = gl + third, m2 = gh - third;
        if (!(m1 > gl && m2 < gh)) break;
        if (deficit(m1) <= deficit(m2)) {
            gh = m2;
        } else {
            gl = m1;
        }
    }
    const double least = gl * 0.5 + gh * 0.5;
    if (!(least > 0)) return std::nullopt;
    // Around both the least and the fit (whose extremes pin it as well in
    // float64), nearest first.
    std::vector<double> steps;
    const auto add = [&](std::uint64_t b) {
        const double g = std::bit_cast<double>(b);
        if (g > 0 && std::find(steps.begin(), steps.end(), g) == steps.end()) steps.push_back(g);
    };
    const std::uint64_t bl = std::bit_cast<std::uint64_t>(least), bf = std::bit_cast<std::uint64_t>(fit);
    for (std::uint64_t d = 0; d <= kSteps; ++d) {
        for (const std::uint64_t b : {bl, bf}) {
            add(b + d);
            if (b > d) add(b - d);
        }
    }

    // A candidate that misses at most `strict` sampled values ends the
    // search; the first that misses at most `allowed` is kept in case none
    // does (the reader's own step and offset miss none but outliers).
    const std::size_t strict = sample.size() / 1024;
    std::optional<ValueModel> fallback;
    // The steps tried at an origin: all at the likely origins, the nearest
    // few at every other.
    std::size_t tried = steps.size();
    // Values looked at, at most kWork (a few tens of milliseconds) whatever
    // the values: where many candidates pass the checks and fail the
    // sample, the search ends there.
    std::uint64_t work = 0;
    const auto try_origin = [&](Grid grid, double j) -> std::optional<ValueModel> {
        for (const double g : std::span(steps).first(std::min(steps.size(), tried))) {
            if (work > kWork) return std::nullopt;
            work += checks.size();
            // The offsets each check allows: affine, those o with o + (k + j) g
            // within the value's rounding of it; scaled, those c with c + k + j
            // within the value's rounding over g of x / g.
            double a = -std::numeric_limits<double>::infinity(), b = std::numeric_limits<double>::infinity();
            bool empty = false;
            for (const auto& [x, k, h] : checks) {
                double cx = 0.0, w = 0.0;
                if (grid == Grid::Affine) {
                    cx = x - (k + j) * g;
                    w = h + std::fabs(cx) * 0x1p-52;
                } else {
                    const double q = x / g;
                    cx = q - (k + j);
                    w = h / g + std::fabs(q) * 0x1p-51;
                }
                a = std::max(a, cx - w);
                b = std::min(b, cx + w);
                if (a > b) {
                    empty = true;
                    break;
                }
            }
            if (empty) continue;
            const double mid = a * 0.5 + b * 0.5;
            for (const double o : {roundest(a, b, mid), mid, std::nextafter(mid, -INFINITY), std::nextafter(mid, INFINITY)}) {
                work += values.size();
                if (lattice_misses<T>(values, grid, g, o, lo, hi, 1) > 1) continue;
                work += sample.size();
                const std::size_t misses = lattice_misses<T>(sample, grid, g, o, lo, hi, allowed);
                if (misses <= strict) return ValueModel{grid, g, o, 0};
                if (misses <= allowed && !fallback) fallback = ValueModel{grid, g, o, 0};
            }
        }
        return std::nullopt;
    };
    // The counts' origin: lo's own count first, then the origins a recording's
    // scaling has (its count 0 at physical 0, or at the most negative count
    // of an 8- to 32-bit converter, either way of lo), then
    // every origin near lo within the effort's reach. Float32 values round
    // far more coarsely than any origin's float64 roundings differ, so lo's
    // own serves them.
    if (auto m = try_origin(Grid::Affine, 0)) return m;
    if constexpr (std::same_as<T, float>) return fallback;
    const double zero = round_half_away(dlo / fit);
    std::vector<double> origins{zero};
    for (int bits = 7; bits <= 31; ++bits) {
        const double half = static_cast<double>(std::uint64_t{1} << bits);
        origins.push_back(zero + half);
        origins.push_back(zero - half);
    }
    for (const Grid grid : {Grid::Affine, Grid::Scaled}) {
        for (const double origin : origins) {
            for (const double d : {0.0, -1.0, 1.0, -2.0, 2.0}) {
                if (auto m = try_origin(grid, origin + d)) return m;
                if (work > kWork) return fallback;
            }
        }
    }
    // Count 0 sits at pmin - dmin * gain (MNE's offset), physical 0 only
    // where the header's physical range is the converter's counts times the
    // gain exactly. An EDF header holds pmin and pmax in 8 characters each,
    // six significant digits of a negative minimum: cut there, by up to
    // 1e-5 of themselves, the range of a 24-bit converter puts count 0 up to
    // about half the two cuts, some 46 steps, from 0. Near 0 the product's
    // rounding is as coarse as the sum's, and no count but the reader's own
    // gives its sums back, so count 0 is tried that far either way, nearest
    // first, at every effort: at a wrong one the checks' offsets part within
    // a few checks.
    constexpr int kCountZeroReach = 48;
    for (const Grid grid : {Grid::Affine, Grid::Scaled}) {
        for (int d = 3; d <= kCountZeroReach; ++d) {
            for (const double j : {zero - d, zero + d}) {
                if (auto m = try_origin(grid, j)) return m;
                if (work > kWork) return fallback;
            }
        }
    }
    // An origin far from the values (the most negative count of a 16- to
    // 32-bit converter, the values near physical zero): the offset cancels
    // all but a little of K * step, K the count from the origin, so every
    // value carries the product's rounding, an ulp of the offset and far
    // coarser than its own, and the values pin the step only to within
    // thousands of doubles, too many to try each. The reader's step is
    // bisected for instead. At a step m doubles above it, a value's implied
    // offset x - fl(K step) falls by m ulps of the product, which the offset
    // takes up, and by one more wherever the rest, m (K - p) step ulps with
    // p = ulp(K step) / ulp(step), carries the product past a rounding
    // boundary: offsets of counts above p only fall, those below p only
    // rise, the further from p the more often, and the other way round for
    // a step below. Where the implied offsets all agree, on every distinct
    // sampled value, that step and offset give the values back.
    if constexpr (std::same_as<T, double>) {
        struct Implied {
            double x, k;
        };
        // The values whose implied offsets are looked at: the checks, every
        // distinct sampled value, and once those agree an even spread of the
        // segment's elements.
        std::vector<Implied> pool;
        for (const Check& c : checks) pool.push_back({c.x, c.k});
        const std::size_t first = pool.size();
        for (const double x : sorted) pool.push_back({x, round_half_away((x - dlo) / fit)});
        const std::size_t sampled = pool.size();
        struct Offset {
            double cx, side;  // the implied offset; |K| ulp(step) - ulp(K step)
        };
        std::vector<Offset> offsets;
        std::vector<double> sorted_offsets;
        // The implied offsets at step g of the first `upto` values, the
        // checks' first: a sampled value whose offset lies far from theirs is
        // off the lattice (an outlier) and passed over. False when more than
        // allowed are.
        const auto imply = [&](double j, double g, double product, std::size_t upto) {
            const double unit = ulp_of(g);
            double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
            std::size_t off = 0;
            offsets.clear();
            work += upto;
            for (std::size_t i = 0; i < upto; ++i) {
                const double kk = pool[i].k + j, p = kk * g, cx = pool[i].x - p;
                if (i < first) {
                    lowest = std::min(lowest, cx);
                    highest = std::max(highest, cx);
                } else if (!(cx >= lowest - 64 * product && cx <= highest + 64 * product)) {
                    if (++off > allowed_misses(upto)) return false;
                    continue;
                }
                offsets.push_back({cx, std::fabs(kk) * unit - ulp_of(p)});
            }
            return true;
        };
        const auto agree = [&] {
            return std::all_of(offsets.begin(), offsets.end(), [&](const Offset& o) { return o.cx == offsets[0].cx; });
        };
        // Whether the offsets say the step is too large (none when they fit
        // no step): those above p lie at or below those below p. All on one
        // side of p: near the step few stray from the median, which is then
        // where the others lie, and they stray one way; further off, where
        // many stray and the nearest to p may have too, the offsets' trend
        // with the distance from p tells (their covariance with the side).
        const auto too_large = [&]() -> std::optional<bool> {
            constexpr double inf = std::numeric_limits<double>::infinity();
            double above_lo = inf, above_hi = -inf, below_lo = inf, below_hi = -inf, sides = 0;
            sorted_offsets.clear();
            for (const Offset& o : offsets) {
                sides += o.side;
                sorted_offsets.push_back(o.cx);
                if (o.side > 0) {
                    above_lo = std::min(above_lo, o.cx);
                    above_hi = std::max(above_hi, o.cx);
                } else if (o.side < 0) {
                    below_lo = std::min(below_lo, o.cx);
                    below_hi = std::max(below_hi, o.cx);
                }
            }
            if (above_lo <= above_hi && below_lo <= below_hi) {
                if (above_hi <= below_lo) return true;
                if (above_lo >= below_hi) return false;
                return std::nullopt;
            }
            const auto middle = sorted_offsets.begin() + static_cast<std::ptrdiff_t>(sorted_offsets.size() / 2);
            std::nth_element(sorted_offsets.begin(), middle, sorted_offsets.end());
            const double median = *middle;
            bool larger = false, smaller = false;
            std::size_t strays = 0;
            for (const Offset& o : offsets) {
                const double vote = (o.cx - median) * o.side;
                larger = larger || vote < 0;
                smaller = smaller || vote > 0;
                strays += vote != 0;
            }
            if (4 * strays < offsets.size() && larger != smaller) return larger;
            const double n = static_cast<double>(offsets.size());
            double covariance = 0;
            for (const Offset& o : offsets) covariance += (o.cx - median) * (o.side * n - sides);
            if (covariance == 0) return std::nullopt;
            return covariance < 0;
        };
        const auto bisect = [&](double j) -> std::optional<ValueModel> {
            const double product = half_ulp<double>(std::fabs(j) * fit + span);
            const double width = 4 * (product + nu) / count;
            // Within the steps tried around the fit already, or none left.
            if (!(width > 2 * kSteps * half_ulp<double>(fit)) || !(least - width > 0)) return std::nullopt;
            std::uint64_t low = std::bit_cast<std::uint64_t>(least - width);
            std::uint64_t high = std::bit_cast<std::uint64_t>(least + width);
            // The checks first, and where their offsets agree (or lie all on
            // one side of p) every distinct sampled value, within the steps
            // the checks left.
            std::size_t upto = first;
            pool.resize(sampled);
            // The step and offset every sampled value agrees on, kept in
            // case the segment's own elements agree on none (a few off the
            // lattice by less than the product's rounding).
            std::optional<std::pair<double, double>> agreed;
            const auto verify = [&](double g, double o) -> std::optional<ValueModel> {
                work += values.size() + sample.size();
                if (lattice_misses<T>(values, Grid::Affine, g, o, lo, hi, 1) > 1) return std::nullopt;
                const std::size_t misses = lattice_misses<T>(sample, Grid::Affine, g, o, lo, hi, allowed);
                if (misses <= strict) return ValueModel{Grid::Affine, g, o, 0};
                if (misses <= allowed && !fallback) fallback = ValueModel{Grid::Affine, g, o, 0};
                return std::nullopt;
            };
            const auto settle = [&]() -> std::optional<ValueModel> {
                if (!agreed) return std::nullopt;
                return verify(agreed->first, agreed->second);
            };
            while (low <= high) {
                const std::uint64_t at = low + (high - low) / 2;
                const double g = std::bit_cast<double>(at);
                if (!imply(j, g, product, upto)) return settle();
                if (agree()) {
                    if (upto < sampled) {
                        upto = sampled;
                        continue;
                    }
                    // Steps the sample cannot tell apart may still miss a few
                    // of the other elements: an even spread of the segment's
                    // own, within the steps left.
                    if (!agreed) {
                        agreed = {g, offsets[0].cx};
                        const std::size_t n = bits.size(), m = std::min(n, kWiderSpread);
                        for (std::size_t i = 0; i < m; ++i) {
                            const double x = static_cast<double>(from_bits<T>(bits[i * n / m]));
                            if (std::isfinite(x)) pool.push_back({x, round_half_away((x - dlo) / fit)});
                        }
                        upto = pool.size();
                        continue;
                    }
                    return verify(g, offsets[0].cx);
                }
                const auto larger = too_large();
                if (!larger) return settle();
                // All on one side of p the direction is a trend, which the
                // checks alone blur: every distinct value from here on.
                if (upto < sampled && std::all_of(offsets.begin(), offsets.end(), [&](const Offset& o) {
                        return (o.side > 0) == (offsets[0].side > 0);
                    })) {
                    upto = sampled;
                    continue;
                }
                if (*larger) {
                    high = at - 1;
                } else {
                    low = at + 1;
                }
            }
            return settle();
        };
        for (const double origin : origins) {
            for (const double d : {0.0, -1.0, 1.0, -2.0, 2.0}) {
                if (auto m = bisect(origin + d)) return m;
                if (work > kWork) return fallback;
            }
        }
    }
    const double reach = static_cast<double>(std::uint64_t{1} << (4 + std::min(effort, 9u)));
    tried = 8;
    for (const Grid grid : {Grid::Affine, Grid::Scaled}) {
        for (double j = 1; j <= reach; ++j) {
            if (auto m = try_origin(grid, j)) return m;
            if (auto m = try_origin(grid, -j)) return m;
            if (work > kWork) return fallback;
        }
    }
    return fallback;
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

}  // namespace

template <class T>
std::optional<ValueModel> find_value_model(std::span<const std::uint64_t> bits, T lo, T hi, unsigned effort,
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

template std::optional<ValueModel> find_value_model<float>(std::span<const std::uint64_t>, float, float, unsigned,
                                                          double);
template std::optional<ValueModel> find_value_model<double>(std::span<const std::uint64_t>, double, double, unsigned,
                                                           double);

}  // namespace quillaret
