// affine_search: the affine and scaled grids behind float values (see
// value_search.h and value_models.h).
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "frame/value_search.h"

namespace quillaret::value_search {
namespace {

constexpr std::size_t kChecks = 48;    // values a candidate must give back before the whole sample is tried
constexpr std::uint64_t kWork = std::uint64_t{1} << 25;  // values a lattice's exact search looks at
constexpr std::uint64_t kSteps = 32;   // float64 steps tried each way around the fitted ones
constexpr std::size_t kWiderSpread = 16384;  // elements a bisected step is refined on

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

// The double next above o, or below it, o finite: one step of its bits.
inline double next_double(double o, bool up) {
    if (o == 0) return up ? std::numeric_limits<double>::denorm_min() : -std::numeric_limits<double>::denorm_min();
    const std::uint64_t b = std::bit_cast<std::uint64_t>(o);
    return std::bit_cast<double>((o > 0) == up ? b + 1 : b - 1);
}

// The offsets, the doubles within a few of `from`, at which value(o),
// non-decreasing in o, gives x back: the least and the greatest, or
// {inf, -inf} where value(o) steps over x between two neighbours. Where the
// run reaches past the few looked at, its end that way is left open (an
// infinity): never fewer offsets than give x back.
template <class Value>
std::pair<double, double> offsets_giving(double x, double from, const Value& value) {
    constexpr int kReach = 8;
    constexpr double inf = std::numeric_limits<double>::infinity();
    // From an offset that gives x back, the run's end one way.
    const auto end = [&](double o, bool up) {
        for (int i = 0; i < kReach; ++i) {
            const double n = next_double(o, up);
            if (!(value(n) == x)) return o;
            o = n;
        }
        return up ? inf : -inf;
    };
    double o = from;
    double v = value(o);
    if (v == x) return {end(o, false), end(o, true)};
    const bool up = v < x;
    for (int i = 0; i < kReach; ++i) {
        o = next_double(o, up);
        v = value(o);
        if (v == x) return up ? std::pair{o, end(o, true)} : std::pair{end(o, false), o};
        if ((v < x) != up) return {inf, -inf};
    }
    return {-inf, inf};
}

// Whether an offset remains that gives back all values but at most one,
// each value's offsets a run of doubles: the two greatest least offsets and
// the two least greatest ones tell, whichever value is left out.
class AllButOne {
public:
    void add(std::size_t i, std::pair<double, double> run) {
        if (run.first > low1_) {
            low2_ = low1_;
            low1_ = run.first;
            low_at_ = i;
        } else {
            low2_ = std::max(low2_, run.first);
        }
        if (run.second < high1_) {
            high2_ = high1_;
            high1_ = run.second;
            high_at_ = i;
        } else {
            high2_ = std::min(high2_, run.second);
        }
    }
    bool possible() const {
        if (low1_ <= high1_) return true;
        // Left out: the value with the greatest least offset, or the one
        // with the least greatest (one value, where both are its own).
        const bool one = low_at_ == high_at_;
        return low2_ <= (one ? high2_ : high1_) || (one ? low2_ : low1_) <= high2_;
    }

private:
    static constexpr double inf = std::numeric_limits<double>::infinity();
    double low1_ = -inf, low2_ = -inf, high1_ = inf, high2_ = inf;
    // Until a value bounds each, apart (the infinities bound nothing).
    std::size_t low_at_ = 0, high_at_ = 1;
};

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

}  // namespace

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
            // Where the offset is as coarse as the value (as large or
            // larger), only the few doubles nearest its implied one give it
            // back, and those are found through the decoder's value
            // function: on floats of another lattice (the product rounded
            // again by a unit conversion) the checks' offsets then part
            // within a few checks, where the window, as wide as the offset's
            // ulp, holds them all. The candidates below may miss one check,
            // so one is left out here too.
            AllButOne exact;
            for (std::size_t i = 0; i < checks.size(); ++i) {
                const auto& [x, k, h] = checks[i];
                double cx = 0.0, w = 0.0, own = 0.0;
                if (grid == Grid::Affine) {
                    cx = x - (k + j) * g;
                    w = h + std::fabs(cx) * 0x1p-52;
                    own = x;
                } else {
                    const double q = x / g;
                    cx = q - (k + j);
                    w = h / g + std::fabs(q) * 0x1p-51;
                    own = q;
                }
                a = std::max(a, cx - w);
                b = std::min(b, cx + w);
                if (a > b) {
                    empty = true;
                    break;
                }
                // Clamping gives lo and hi back at every offset past them.
                if constexpr (std::same_as<T, double>) {
                    if (std::fabs(cx) >= std::fabs(own) && x != lo && x != hi && std::fabs(k + j) < 0x1p62) {
                        // affine_value and scaled_value, the count's part
                        // computed once.
                        const auto count = static_cast<double>(static_cast<std::int64_t>(k + j));
                        const double product = count * g;
                        exact.add(i, grid == Grid::Affine
                                         ? offsets_giving(x, cx, [&](double o) { return clamped<T>(o + product, lo, hi); })
                                         : offsets_giving(x, cx, [&](double o) { return clamped<T>((o + count) * g, lo, hi); }));
                        if (!exact.possible()) {
                            // Charged as the window's four offsets would
                            // be, each missing the checks: the budget still
                            // bounds the time a search on floats of no such
                            // lattice takes.
                            work += 4 * values.size();
                            empty = true;
                            break;
                        }
                    }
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
            // Every offset verified below is the first check's implied one,
            // dlo - j g, at least `far` from zero (less the roundings). A
            // value it gives back within a quarter of that of zero, and not
            // clamped, is the sum of the offset and a product of the other
            // sign within a factor of two of it: exact, and so a multiple of
            // both their ulps, at least far / 4's. Where more sampled values
            // than a model may miss are not, no step at this origin gives
            // them back (floats of another lattice, whose low bits a unit
            // conversion has filled).
            const double far = std::fabs(dlo - j * least) - std::fabs(j) * width -
                               (std::fabs(j) * least + std::fabs(dlo)) * 0x1p-48;
            if (far > 0) {
                const double quantum = ulp_of(far * 0.25);
                std::size_t coarse_misses = 0;
                work += sample.size();
                for (const double x : sample) {
                    if (!(std::fabs(x) <= far * 0.25) || x == lo || x == hi) continue;
                    const double r = x / quantum;
                    if (r != std::trunc(r) && ++coarse_misses > allowed) return std::nullopt;
                }
            }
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

template std::optional<ValueModel> find_affine<float>(std::span<const std::uint64_t>, std::span<const double>, float,
                                                     float, unsigned, double);
template std::optional<ValueModel> find_affine<double>(std::span<const std::uint64_t>, std::span<const double>, double,
                                                      double, unsigned, double);

}  // namespace quillaret::value_search
