// integer_prediction: see integer_prediction.h.
//
// The encoder ranks the predictors on estimates (integer_tokens.h) of
// residuals computed with the same formulas the coder then uses, on a
// sample of the block. The linear fit is Levinson's recursion on the
// block's autocorrelation, in float64 with + - * / only, in a fixed order,
// so every machine fits the same weights; every other choice is made in
// integer arithmetic.

#include "integer_prediction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <optional>

#include "integer_tokens.h"
#include "little_endian.h"

namespace quillaret::integers {
namespace {


constexpr unsigned kShift = 14;
constexpr std::int64_t kMaxWeight = std::int64_t{1} << 17;
constexpr std::uint64_t kMaxDifference = std::uint64_t{1} << 40;
static_assert(kMaxTaps * (std::uint64_t{kMaxWeight} * kMaxDifference) < (std::uint64_t{1} << 62),
              "a linear prediction's sum stays within int64 where the encoder uses it");

// How many of [start, end) every stride-th one is: an estimate's samples.
std::size_t sampled(std::size_t start, std::size_t end, std::size_t stride) { return (end - start + stride - 1) / stride; }

// The recent integers before k[i].
Recent recent_before(std::span<const std::uint64_t> k, std::size_t i) {
    Recent r;
    for (std::size_t j = i - std::min<std::size_t>(i, kRecent); j < i; ++j) r.push(k[j]);
    return r;
}

std::uint64_t poly(unsigned order, std::uint64_t v1, std::uint64_t v2, std::uint64_t v3) {
    switch (order) {
        case 1: return v1;
        case 2: return 2 * v1 - v2;
        default: return 3 * v1 - 3 * v2 + v3;
    }
}

// The linear predictor's correction at k[i] from the differences before it.
std::uint64_t linear_sum(const Predictor& p, std::span<const std::uint64_t> k, std::size_t i) {
    std::uint64_t sum = 0;
    for (unsigned j = 1; j <= p.taps; ++j) sum += static_cast<std::uint64_t>(p.weights[j - 1]) * (k[i - j] - k[i - j - 1]);
    return linear_step(sum, p.shift);
}

// The block's mean, so that offset residuals centre on zero.
std::uint64_t mean_of(std::span<const std::uint64_t> k, std::size_t start, std::size_t end) {
    std::uint64_t sum = 0;  // of differences from the first, modulo 2^64
    for (std::size_t i = start; i < end; ++i) sum += k[i] - k[start];
    return k[start] + static_cast<std::uint64_t>(static_cast<std::int64_t>(sum) / static_cast<std::int64_t>(end - start));
}

// The estimate on every `stride`-th integer of [start, end): residuals
// depend on the integers alone, not on earlier residuals, so any subset can
// be costed.
std::uint64_t linear_cost(const Predictor& p, std::span<const std::uint64_t> k, std::size_t start, std::size_t end,
                          std::size_t stride) {
    std::vector<std::uint64_t> z;
    z.reserve(sampled(start, end, stride));
    std::size_t i = start;
    for (; i < end && i < warm_up(p); i += stride) z.push_back(zigzag(k[i] - predict(p, recent_before(k, i))));
    for (; i < end; i += stride) z.push_back(zigzag(k[i] - (k[i - 1] + linear_sum(p, k, i))));
    return estimated_cost(z, 2);
}

// Weights fitted to the block's differences, none where a difference is
// too large for the sum to stay exact or the block too flat to fit.
std::optional<Predictor> fit_linear(std::span<const std::uint64_t> k, std::size_t start, std::size_t end,
                                    unsigned taps, std::size_t stride,
                                    std::int64_t max_difference = static_cast<std::int64_t>(kMaxDifference)) {
    const std::size_t first = std::max<std::size_t>(start, 1);
    if (end < first + 2 * taps || max_difference < 1) return std::nullopt;
    // Every difference is checked (the coder's sums rely on it), without a
    // branch each: -max < diff < max as one unsigned comparison of
    // diff + max - 1. Only those the windows below read are converted.
    const auto reach = static_cast<std::uint64_t>(max_difference - 1);
    bool small = true;
    for (std::size_t i = first; i < end; ++i) small &= k[i] - k[i - 1] + reach <= 2 * reach;
    if (!small) return std::nullopt;
    const auto d = [&](std::size_t i) { return static_cast<double>(static_cast<std::int64_t>(k[first + i] - k[first + i - 1])); };
    const std::size_t differences = end - first;
    // The autocorrelation over every `stride`-th window of 64 differences
    // (each with the lags before it), summed in one fixed order. A window
    // holds the lags many times over: the products at every stride-th
    // difference alone were no autocorrelation, and their weights coded
    // 1-2% larger. Windows this short still cover the block evenly, so a
    // transient (an earthquake within a quiet block) is seen: at windows of
    // 256 one block of such counts coded 1.9x larger.
    constexpr std::size_t window = 64;
    std::array<double, kMaxTaps + 1> r{};
    for (std::size_t w = 0; w < differences; w += window * stride) {
        for (std::size_t i = w; i < std::min(differences, w + window); ++i) {
            const unsigned lags = static_cast<unsigned>(std::min<std::size_t>(i, taps));
            const double now = d(i);
            for (unsigned j = 0; j <= lags; ++j) r[j] += now * d(i - j);
        }
    }
    if (!(r[0] > 0)) return std::nullopt;
    r[0] += r[0] * 0x1p-20;  // a little ridge: a near-singular fit stays tame
    std::array<double, kMaxTaps + 1> a{}, previous{};
    double error = r[0];
    for (unsigned i = 1; i <= taps; ++i) {
        double acc = r[i];
        for (unsigned j = 1; j < i; ++j) acc -= a[j] * r[i - j];
        const double reflection = acc / error;
        previous = a;
        a[i] = reflection;
        for (unsigned j = 1; j < i; ++j) a[j] = previous[j] - reflection * previous[i - j];
        error *= 1 - reflection * reflection;
        if (!(error > 0)) return std::nullopt;
    }
    Predictor p;
    p.code = kLinearCode;
    p.taps = taps;
    p.shift = kShift;
    for (unsigned j = 0; j < taps; ++j) {
        const double w = std::floor(a[j + 1] * (1 << kShift) + 0.5);
        p.weights[j] = static_cast<std::int64_t>(std::clamp(w, -static_cast<double>(kMaxWeight), static_cast<double>(kMaxWeight)));
    }
    return p;
}

// Codes a wanted integer as the multiple of the quantum nearest its
// difference d from a prediction, floor((d + quantum / 2) / quantum), which
// lies within quantum / 2 of it while |d| < 2^62.
class Quantiser {
public:
    explicit Quantiser(std::uint64_t quantum)
        : quantum_(quantum),
          lift_((kReach + quantum - 1) / quantum),
          shift_(quantum == 1 ? 0 : static_cast<unsigned>(std::bit_width(quantum - 1)) - 1),
          magic_(quantum == 1 ? 0 : static_cast<std::uint64_t>((Wide{1} << (64 + shift_)) / quantum) + 1) {}
    // The zig-zag quotient; `wanted` becomes the integer coded.
    std::uint64_t code(std::uint64_t& wanted, std::uint64_t prediction) const {
        const std::int64_t j = quotient(wanted - prediction);
        wanted = prediction + static_cast<std::uint64_t>(j) * quantum_;
        return zigzag(static_cast<std::uint64_t>(j));
    }

    // floor((d + quantum / 2) / quantum), d read as int64.
    std::int64_t quotient(std::uint64_t d) const {
        if (quantum_ == 1) return static_cast<std::int64_t>(d);
        const auto q = static_cast<std::int64_t>(quantum_);
        const auto t = static_cast<std::int64_t>(d + quantum_ / 2);
        if (!(t > -kReach && t < kReach)) return t / q - (t % q < 0);
        // Lifted by a multiple of the quantum to [0, 2^42), where the
        // quotient is the high word of a product, shifted (Granlund and
        // Montgomery's magic number): no division, and a short chain where
        // each prediction waits on the integer before.
        const auto lifted = static_cast<std::uint64_t>(t + lift_ * q);
        return static_cast<std::int64_t>(static_cast<std::uint64_t>((Wide{lifted} * magic_) >> 64) >> shift_) - lift_;
    }

private:
    __extension__ using Wide = unsigned __int128;
    static constexpr std::int64_t kReach = std::int64_t{1} << 40;
    static constexpr unsigned kLiftedBits = 42;  // lifted < 2^40 + 2^40 + quantum <= 2^42
    // With b = bit_width(quantum - 1), so 2^(b-1) < quantum <= 2^b, the
    // magic number m = floor(2^(63+b) / quantum) + 1 is below 2^64, and
    // floor(n m / 2^(63+b)) = floor(n / quantum) whenever n quantum <
    // 2^(63+b): every lifted n < 2^42, since quantum <= 2^b.
    static_assert(kLiftedBits <= 63, "a lifted dividend times the quantum stays below 2^(63+b)");
    std::uint64_t quantum_;
    std::int64_t lift_;
    unsigned shift_;       // b - 1
    std::uint64_t magic_;  // floor(2^(64 + shift) / quantum) + 1 < 2^64
};

// The linear predictor over k[i, end) (i > taps where not empty; weights
// past the block's own taps are 0), its newest Taps differences in
// registers; code(at, prediction) codes k[at] and gives the integer coded,
// which the next predictions follow. In the closed loop only the newest
// difference's product waits on the integer just coded, the older ones'
// sum does not, so the chain from one integer to the next is a few
// operations instead of a store, a load and Taps additions. Sums are modulo
// 2^64, so their order changes nothing.
template <unsigned Taps, class Code>
void linear_loop(const Predictor& p, const std::uint64_t* k, std::size_t i, std::size_t end, Code&& code) {
    if (i >= end) return;
    std::array<std::uint64_t, Taps> w{}, d{};
    for (unsigned j = 0; j < p.taps; ++j) {
        w[j] = static_cast<std::uint64_t>(p.weights[j]);
        d[j] = k[i - 1 - j] - k[i - 2 - j];
    }
    const LinearStep step(p.shift);
    std::uint64_t last = k[i - 1];
    for (; i < end; ++i) {
        std::uint64_t older = 0;
#pragma GCC unroll 16
        for (unsigned j = 1; j < Taps; ++j) older += w[j] * d[j];
        const std::uint64_t v = code(i, last + step(older + w[0] * d[0]));
#pragma GCC unroll 16
        for (unsigned j = Taps - 1; j > 0; --j) d[j] = d[j - 1];
        d[0] = v - last;
        last = v;
    }
}

template <class Code>
void linear_loop(const Predictor& p, const std::uint64_t* k, std::size_t i, std::size_t end, Code&& code) {
    if (p.taps <= 8) return linear_loop<8>(p, k, i, end, code);
    linear_loop<kMaxTaps>(p, k, i, end, code);
}

// A polynomial predictor's closed loop over k[i, end) (i >= 3 where not
// empty), the integers it follows in registers rather than reloaded.
template <unsigned Order>
void closed_poly(const Quantiser& quantiser, std::uint64_t* k, std::size_t start, std::size_t i, std::size_t end,
                 std::uint64_t* z) {
    if (i >= end) return;
    std::uint64_t v1 = k[i - 1], v2 = k[i - 2], v3 = k[i - 3];
    for (; i < end; ++i) {
        std::uint64_t v = k[i];
        z[i - start] = quantiser.code(v, poly(Order, v1, v2, v3));
        k[i] = v;
        v3 = v2;
        v2 = v1;
        v1 = v;
    }
}

// The largest power of two below n, the first level an interpolating block
// codes; 0 for a block of one.
std::size_t top_level(std::size_t n) { return n <= 1 ? 0 : std::bit_floor(n - 1); }

// Calls f(i, prediction) for every integer of an interpolating block of n
// but its first, in coding order, each prediction from q as f leaves it.
// Within a level the points whose neighbours all exist take the formula
// without its tests.
template <bool Cubic, class F>
void each_interpolated(const std::uint64_t* q, std::size_t n, F&& f) {
    for (std::size_t h = top_level(n); h > 0; h /= 2) {
        const std::size_t from = Cubic ? 3 * h : h, reach = Cubic ? 3 * h : h;
        std::size_t i = h;
        for (; i < n && (i < from || i + reach >= n); i += 2 * h) f(i, interpolated(Cubic, q, i, h, n));
        for (; i + reach < n; i += 2 * h) {
            const std::uint64_t a = q[i - h], b = q[i + h];
            if constexpr (Cubic) {
                const std::uint64_t s = 9 * (b - a) - (q[i - 3 * h] - a) - (q[i + 3 * h] - a);
                f(i, a + static_cast<std::uint64_t>(static_cast<std::int64_t>(s + 8) >> 4));
            } else {
                f(i, a + static_cast<std::uint64_t>(static_cast<std::int64_t>(b - a) >> 1));
            }
        }
        for (; i < n; i += 2 * h) f(i, interpolated(Cubic, q, i, h, n));
    }
}

// An interpolating block of n wanted integers q coded: the integers coded
// replace them, and their zig-zag residuals go to z in coding order.
void interpolate(bool cubic, std::uint64_t quantum, std::uint64_t before, std::uint64_t* q, std::size_t n,
                 std::uint64_t* z) {
    if (n == 0) return;
    const Quantiser quantiser(quantum);
    std::size_t t = 0;
    z[t++] = quantiser.code(q[0], before);
    const auto code = [&](std::size_t i, std::uint64_t prediction) { z[t++] = quantiser.code(q[i], prediction); };
    if (cubic) {
        each_interpolated<true>(q, n, code);
    } else {
        each_interpolated<false>(q, n, code);
    }
}

// An interpolating predictor's estimate: windows of 2^8 + 1 integers of
// the block, every stride-th, each coded as a block of its own (so each
// level but the first has both neighbours, as nearly all of a whole
// block's do), following the integers coded as the decoder would.
std::uint64_t interpolated_cost(bool cubic, std::span<const std::uint64_t> k, std::size_t start, std::size_t end,
                                std::uint64_t quantum, std::size_t stride, unsigned contexts) {
    constexpr std::size_t kWindow = 257;
    std::vector<std::uint64_t> q, z;
    const std::size_t windows = (end - start + (kWindow - 1) * stride - 1) / ((kWindow - 1) * stride);
    q.reserve(windows * kWindow);
    z.reserve(windows * kWindow);
    for (std::size_t s = start; s < end; s += (kWindow - 1) * stride) {
        const std::size_t e = std::min(end, s + kWindow), at = q.size();
        q.insert(q.end(), k.begin() + static_cast<std::ptrdiff_t>(s), k.begin() + static_cast<std::ptrdiff_t>(e));
        z.resize(q.size());
        interpolate(cubic, quantum, s > 0 ? k[s - 1] : 0, q.data() + at, e - s, z.data() + at);
    }
    return estimated_cost(z, contexts);
}

using Ranked = std::vector<std::pair<Predictor, std::uint64_t>>;

// The sequential predictors an effort tries for k[start, end), each with
// its estimate on every `stride`-th integer.
void rank_sequential(std::span<const std::uint64_t> k, std::size_t start, std::size_t end, unsigned effort,
                     std::size_t stride, Ranked& ranked) {
    const std::uint64_t base = mean_of(k, start, end);
    std::array<std::vector<std::uint64_t>, 4> z;
    for (auto& each : z) each.reserve(sampled(start, end, stride));
    for (std::size_t i = start; i < end; i += stride) {
        z[0].push_back(zigzag(k[i] - base));
        if (i < 3) {
            const Recent r = recent_before(k, i);
            for (unsigned order = 1; order < 4; ++order) z[order].push_back(zigzag(k[i] - predict(Predictor{order}, r)));
            continue;
        }
        for (unsigned order = 1; order < 4; ++order) z[order].push_back(zigzag(k[i] - poly(order, k[i - 1], k[i - 2], k[i - 3])));
    }
    for (unsigned order = 0; order < 4; ++order) {
        ranked.push_back({Predictor{.code = order, .base = base}, estimated_cost(z[order], estimate_contexts(effort))});
    }
    for (const unsigned taps : {8u, 16u}) {
        if (effort < 3 || (taps == 16 && effort < 6)) break;
        const auto linear = fit_linear(k, start, end, taps, stride);
        if (!linear) continue;
        // The weights' own bytes count against it.
        ranked.push_back({*linear, linear_cost(*linear, k, start, end, stride) + (std::uint64_t{32} * taps / stride << 16)});
    }
}

// With a quantum, a prediction follows the integers coded, not those
// wanted. A polynomial's integer weights keep the integers coded on one
// lattice of the quantum, whose points nearest the wanted ones they then
// code: its estimate is on those points' indices, with no sequence to
// follow. The linear predictor is costed by coding windows of 256 (each
// after the wanted integers before it), every stride-th.
void rank_near(std::span<const std::uint64_t> k, std::size_t start, std::size_t end, std::uint64_t quantum,
               unsigned effort, std::size_t stride, Ranked& ranked) {
    const Quantiser quantiser(quantum);
    const std::uint64_t base = mean_of(k, start, end);
    // The wanted integers' nearest multiples, from the history before the
    // block on: the integers coded are as far from those as these are.
    // All of them where the linear predictor is fitted to them, else only
    // those the sampled polynomials look at.
    const std::size_t from = start - std::min<std::size_t>(start, kRecent);
    const bool fitted = effort >= 3;
    const std::size_t m_count = fitted ? end - from : 0;
    const auto m_buffer = std::make_unique_for_overwrite<std::uint64_t[]>(m_count);  // every one written below
    const std::span<std::uint64_t> multiples(m_buffer.get(), m_count);
    for (std::size_t i = from; i < end && fitted; ++i) multiples[i - from] = static_cast<std::uint64_t>(quantiser.quotient(k[i]));
    const auto m = [&](std::size_t i) {
        return fitted ? multiples[i - from] : static_cast<std::uint64_t>(quantiser.quotient(k[i]));
    };
    std::array<std::vector<std::uint64_t>, 4> poly;
    for (auto& each : poly) each.reserve(sampled(start, end, stride));
    for (std::size_t i = std::max<std::size_t>(start, 3); i < end; i += stride) {
        const std::uint64_t m0 = m(i), m1 = m(i - 1), m2 = m(i - 2), m3 = m(i - 3);
        poly[0].push_back(zigzag(static_cast<std::uint64_t>(quantiser.quotient(k[i] - base))));
        poly[1].push_back(zigzag(m0 - m1));
        poly[2].push_back(zigzag(m0 - 2 * m1 + m2));
        poly[3].push_back(zigzag(m0 - 3 * m1 + 3 * m2 - m3));
    }
    for (unsigned order = 0; order < 4; ++order) {
        ranked.push_back({Predictor{.code = order, .base = base}, estimated_cost(poly[order], estimate_contexts(effort))});
    }
    constexpr std::size_t kWindow = 256;
    std::vector<std::uint64_t> window, z;
    for (const unsigned taps : {8u, 16u}) {
        if (!fitted || (taps == 16 && effort < 6)) break;
        // Fitted to the multiples, whose noise is the integers coded's: on
        // the wanted integers the weights would predict a cleaner signal
        // than they are then given. The integers coded differ by at most
        // quantum times theirs plus one, so theirs stay below 2^40.
        const auto linear = fit_linear(multiples, start - from, end - from, taps, stride,
                                       static_cast<std::int64_t>(kMaxDifference / quantum) - 1);
        if (!linear) continue;
        z.clear();
        for (std::size_t s = start; s < end; s += kWindow * stride) {
            const std::size_t e = std::min(end, s + kWindow), history = s - std::min<std::size_t>(s, kRecent);
            window.assign(k.begin() + static_cast<std::ptrdiff_t>(history), k.begin() + static_cast<std::ptrdiff_t>(e));
            z.resize(z.size() + (e - s));
            residuals(*linear, quantum, window, s - history, e - history, z.data() + z.size() - (e - s));
        }
        ranked.push_back({*linear, estimated_cost(z, 2) + (std::uint64_t{32} * taps / stride << 16)});
    }
}

}  // namespace

// Runs of four integers at every fourth position are hashed in order; at
// 64 places, four consecutive positions each look up the latest earlier run
// hashed as theirs, and a run of eight equal integers there gives a
// distance (one of the four is aligned with any period). The distance found
// most, when found at a quarter of the places or more; the nearest of
// equals.
std::optional<std::uint32_t> repeat_distance(std::span<const std::uint64_t> k, std::size_t start, std::size_t end) {
    constexpr std::size_t kPlaces = 64;
    constexpr unsigned kHashBits = 14;
    const std::size_t n = end - start;
    if (n < 4 * kPlaces) return std::nullopt;
    const std::uint64_t* q = k.data() + start;
    const auto hash = [q](std::size_t p) {
        const std::uint64_t h = (q[p] * 0x9E3779B97F4A7C15u) ^ (q[p + 1] * 0xC2B2AE3D27D4EB4Fu) ^
                                (q[p + 2] * 0x165667B19E3779F9u) ^ (q[p + 3] * 0x27D4EB2F165667C5u);
        return static_cast<std::size_t>((h * 0xFF51AFD7ED558CCDu) >> (64 - kHashBits));
    };
    std::vector<std::uint32_t> latest(std::size_t{1} << kHashBits);  // position + 1, 0 for none
    std::vector<std::uint32_t> found;
    const std::size_t gap = n / kPlaces;
    std::size_t hashed = 0;  // every fourth position below this is in `latest`
    for (std::size_t place = 1; place < kPlaces; ++place) {
        for (std::size_t p = place * gap; p < place * gap + 4 && p + 8 <= n; ++p) {
            for (; hashed < p; hashed += 4) latest[hash(hashed)] = static_cast<std::uint32_t>(hashed + 1);
            const std::uint32_t e = latest[hash(p)];
            if (e != 0 && std::equal(q + e - 1, q + e + 7, q + p)) found.push_back(static_cast<std::uint32_t>(p - (e - 1)));
        }
    }
    std::sort(found.begin(), found.end());
    std::uint32_t best = 0;
    std::size_t best_count = kPlaces / 4 - 1;
    for (std::size_t i = 0; i < found.size();) {
        std::size_t j = i;
        while (j < found.size() && found[j] == found[i]) ++j;
        if (j - i > best_count) best_count = j - i, best = found[i];
        i = j;
    }
    if (best == 0 || best > kMaxRepeatDistance) return std::nullopt;
    return best;
}

void Recent::push_all(std::span<const std::uint64_t> xs) {
    const std::size_t n = xs.size();
    if (n >= kRecent) {
        for (unsigned j = 0; j < kRecent; ++j) v[j] = xs[n - 1 - j];
        seen = kRecent;
        return;
    }
    for (const std::uint64_t x : xs) push(x);
}

std::uint64_t predict(const Predictor& p, const Recent& recent) {
    const auto& v = recent.v;
    if (p.code == 0) return p.base;
    if (p.code != kLinearCode) {
        const unsigned order = std::min(p.code, recent.seen);
        return order == 0 ? 0 : poly(order, v[0], v[1], v[2]);
    }
    if (recent.seen == 0) return 0;
    std::uint64_t sum = 0;
    for (unsigned j = 1; j <= p.taps && j < recent.seen; ++j) {
        sum += static_cast<std::uint64_t>(p.weights[j - 1]) * (v[j - 1] - v[j]);
    }
    return v[0] + linear_step(sum, p.shift);
}

void residuals(const Predictor& p, std::uint64_t quantum, std::span<std::uint64_t> k, std::size_t start,
               std::size_t end, std::uint64_t* z) {
    if (interpolating(p.code)) {
        interpolate(p.code == kCubicCode, quantum, start > 0 ? k[start - 1] : 0, k.data() + start, end - start, z);
        return;
    }
    if (p.code == kRepeatCode) {
        const Quantiser quantiser(quantum);
        const std::size_t d = std::min<std::size_t>(p.distance, end - start);
        for (std::size_t i = start; i < start + d; ++i) z[i - start] = quantiser.code(k[i], i > 0 ? k[i - 1] : 0);
        for (std::size_t i = start + d; i < end; ++i) z[i - start] = quantiser.code(k[i], k[i - d]);
        return;
    }
    std::size_t i = start;
    if (quantum == 1) {
        // The integers are as wanted, so their residuals are independent.
        for (; i < end && i < warm_up(p); ++i) z[i - start] = zigzag(k[i] - predict(p, recent_before(k, i)));
        // One loop per order, so each is a straight line the compiler can
        // vectorise rather than a switch at every integer.
        const auto open = [&]<unsigned Order>() {
            for (; i < end; ++i) z[i - start] = zigzag(k[i] - poly(Order, k[i - 1], k[i - 2], k[i - 3]));
        };
        if (p.code == 0) {
            for (; i < end; ++i) z[i - start] = zigzag(k[i] - p.base);
        } else if (p.code == 1) {
            open.template operator()<1>();
        } else if (p.code == 2) {
            open.template operator()<2>();
        } else if (p.code == 3) {
            open.template operator()<3>();
        } else {
            linear_loop(p, k.data(), i, end, [&] [[gnu::always_inline]] (std::size_t at, std::uint64_t prediction) {
                z[at - start] = zigzag(k[at] - prediction);
                return k[at];
            });
        }
        return;
    }
    // Each prediction follows the integers coded before it.
    const Quantiser quantiser(quantum);
    const auto code = [&](std::size_t at, std::uint64_t prediction) { z[at - start] = quantiser.code(k[at], prediction); };
    for (; i < end && i < warm_up(p); ++i) code(i, predict(p, recent_before(k, i)));
    if (p.code == 0) {
        for (; i < end; ++i) code(i, p.base);
    } else if (p.code == 1) {
        closed_poly<1>(quantiser, k.data(), start, i, end, z);
    } else if (p.code == 2) {
        closed_poly<2>(quantiser, k.data(), start, i, end, z);
    } else if (p.code == 3) {
        closed_poly<3>(quantiser, k.data(), start, i, end, z);
    } else {
        linear_loop(p, k.data(), i, end, [&] [[gnu::always_inline]] (std::size_t at, std::uint64_t prediction) {
            std::uint64_t v = k[at];
            z[at - start] = quantiser.code(v, prediction);
            k[at] = v;
            return v;
        });
    }
}

void decode_whole(const Predictor& p, std::uint64_t quantum, std::uint64_t before, const std::uint64_t* z,
                  std::size_t n, std::uint64_t* q) {
    if (n == 0) return;
    std::size_t t = 0;
    q[0] = before + unzigzag(z[t++]) * quantum;
    const auto decode = [&](std::size_t i, std::uint64_t prediction) { q[i] = prediction + unzigzag(z[t++]) * quantum; };
    if (p.code == kRepeatCode) {
        const std::size_t d = std::min<std::size_t>(p.distance, n);
        for (std::size_t i = 1; i < d; ++i) decode(i, q[i - 1]);
        for (std::size_t i = d; i < n; ++i) decode(i, q[i - d]);
    } else if (p.code == kCubicCode) {
        each_interpolated<true>(q, n, decode);
    } else {
        each_interpolated<false>(q, n, decode);
    }
}

std::vector<Predictor> rank_predictors(std::span<const std::uint64_t> k, std::size_t start, std::size_t end,
                                       std::uint64_t quantum, unsigned effort) {
    // Every predictor is estimated on every `stride`-th integer (every one
    // from effort 6 on). The fastest effort's half as many samples moved
    // its sizes by under 1%, and its encoding's instructions by -10%.
    const std::size_t stride = effort == 1 ? 16 : effort <= 3 ? 8 : effort <= 5 ? 4 : 1;
    Ranked ranked;
    if (quantum == 1) {
        rank_sequential(k, start, end, effort, stride, ranked);
    } else {
        rank_near(k, start, end, quantum, effort, stride, ranked);
    }
    for (const unsigned code : {kInterpolationCode, kCubicCode}) {
        ranked.push_back({Predictor{code}, interpolated_cost(code == kCubicCode, k, start, end, quantum, stride,
                                                                estimate_contexts(effort))});
    }
    if (const auto d = effort >= 3 ? repeat_distance(k, start, end) : std::nullopt) {
        // Costed on the nearest multiples, as a polynomial is: its integer
        // weights keep the integers coded on one lattice of the quantum.
        const Quantiser quantiser(quantum);
        std::vector<std::uint64_t> z;
        z.reserve(sampled(start, end, stride));
        for (std::size_t i = start; i < end; i += stride) {
            const std::size_t from = i - start >= *d ? i - *d : i > 0 ? i - 1 : i;
            const auto m = [&](std::size_t at) { return static_cast<std::uint64_t>(quantiser.quotient(k[at])); };
            z.push_back(zigzag(from == i ? m(i) : m(i) - m(from)));
        }
        ranked.push_back({Predictor{.code = kRepeatCode, .distance = *d}, estimated_cost(z, 2) + (std::uint64_t{32} / stride << 16)});
    }
    // The first of equal estimates stays first, so ties go the same way
    // everywhere.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<Predictor> order;
    for (const auto& [p, cost] : ranked) order.push_back(p);
    return order;
}

std::uint64_t image_cost(std::span<const std::uint64_t> k, std::size_t start, std::size_t end) {
    constexpr std::size_t kStride = 16;
    if (start >= end) return 0;
    const std::uint64_t base = mean_of(k, start, end);
    std::vector<std::uint64_t> from_mean, from_before;
    from_mean.reserve(sampled(start, end, kStride));
    from_before.reserve(sampled(start, end, kStride));
    for (std::size_t i = start; i < end; i += kStride) {
        from_mean.push_back(zigzag(k[i] - base));
        from_before.push_back(zigzag(k[i] - (i > start ? k[i - 1] : base)));
    }
    return std::min(sampled_cost(from_mean, kStride), sampled_cost(from_before, kStride));
}

void write_predictor(const Predictor& p, std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(p.code));
    if (p.code == 0) append_le(out, p.base, 8);
    if (p.code == kRepeatCode) append_le(out, p.distance, 4);
    if (p.code != kLinearCode) return;
    out.push_back(static_cast<std::uint8_t>(p.taps));
    out.push_back(static_cast<std::uint8_t>(p.shift));
    for (unsigned j = 0; j < p.taps; ++j) append_le(out, static_cast<std::uint64_t>(p.weights[j]), 4);
}

std::expected<Predictor, std::string> read_predictor(std::span<const std::uint8_t>& in) {
    using Failure = std::unexpected<std::string>;
    if (in.empty()) return Failure("integers: block is truncated");
    Predictor p;
    p.code = in[0];
    in = in.subspan(1);
    if (p.code > kRepeatCode) return Failure("integers: block predictor is unknown");
    if (p.code == 0) {
        if (in.size() < 8) return Failure("integers: block is truncated");
        p.base = get_le(in.data(), 8);
        in = in.subspan(8);
    }
    if (p.code == kRepeatCode) {
        if (in.size() < 4) return Failure("integers: block is truncated");
        p.distance = static_cast<std::uint32_t>(get_le(in.data(), 4));
        in = in.subspan(4);
        if (p.distance < 1 || p.distance > kMaxRepeatDistance) return Failure("integers: repeat distance is invalid");
    }
    if (p.code != kLinearCode) return p;
    if (in.size() < 2) return Failure("integers: block is truncated");
    p.taps = in[0];
    p.shift = in[1];
    in = in.subspan(2);
    if (p.taps < 1 || p.taps > kMaxTaps || p.shift < 1 || p.shift > 30) {
        return Failure("integers: linear predictor is invalid");
    }
    if (in.size() < 4 * std::size_t{p.taps}) return Failure("integers: block is truncated");
    for (unsigned j = 0; j < p.taps; ++j) {
        p.weights[j] = static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(in.data() + 4 * j, 4)));
    }
    in = in.subspan(4 * std::size_t{p.taps});
    return p;
}

}  // namespace quillaret::integers
