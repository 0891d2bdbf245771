// integer_prediction: see integer_prediction.h.
//
// The encoder's choice is made on an estimate, the sum of the residuals'
// zig-zag bit widths (about their cost in bits), computed with the same
// formulas the coder then uses. The linear fit is Levinson's recursion on
// the block's autocorrelation, in float64 with + - * / only, in a fixed
// order, so every machine fits the same weights.

#include "integer_prediction.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "little_endian.h"

namespace quillaret {
namespace {

constexpr std::uint64_t zigzag(std::uint64_t r) { return (r << 1) ^ (0 - (r >> 63)); }

constexpr unsigned kShift = 14;
constexpr std::int64_t kMaxWeight = std::int64_t{1} << 17;
constexpr std::uint64_t kMaxDifference = std::uint64_t{1} << 40;
static_assert(kMaxTaps * (std::uint64_t{kMaxWeight} * kMaxDifference) < (std::uint64_t{1} << 62),
              "a linear prediction's sum stays within int64 where the encoder uses it");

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
    std::uint64_t bits = 0;
    std::size_t i = start;
    for (; i < end && i < warm_up(p); i += stride) bits += std::bit_width(zigzag(k[i] - predict(p, recent_before(k, i))));
    for (; i < end; i += stride) {
        std::uint64_t sum = 0;
        for (unsigned j = 1; j <= p.taps; ++j) sum += static_cast<std::uint64_t>(p.weights[j - 1]) * (k[i - j] - k[i - j - 1]);
        bits += std::bit_width(zigzag(k[i] - (k[i - 1] + linear_step(sum, p.shift))));
    }
    return bits;
}

// Weights fitted to the block's differences, none where a difference is
// too large for the sum to stay exact or the block too flat to fit.
std::optional<Predictor> fit_linear(std::span<const std::uint64_t> k, std::size_t start, std::size_t end,
                                    unsigned taps, std::size_t stride) {
    const std::size_t first = std::max<std::size_t>(start, 1);
    if (end < first + 2 * taps) return std::nullopt;
    std::vector<double> d(end - first);
    for (std::size_t i = first; i < end; ++i) {
        const auto diff = static_cast<std::int64_t>(k[i] - k[i - 1]);
        if (!(diff < static_cast<std::int64_t>(kMaxDifference) && diff > -static_cast<std::int64_t>(kMaxDifference))) {
            return std::nullopt;
        }
        d[i - first] = static_cast<double>(diff);
    }
    // The autocorrelation over every `stride`-th difference (with all the
    // lags before it), summed in one fixed order.
    std::array<double, kMaxTaps + 1> r{};
    for (std::size_t i = 0; i < d.size(); i += stride) {
        const unsigned lags = static_cast<unsigned>(std::min<std::size_t>(i, taps));
        for (unsigned j = 0; j <= lags; ++j) r[j] += d[i] * d[i - j];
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

}  // namespace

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

void residuals(const Predictor& p, std::span<const std::uint64_t> k, std::size_t start, std::size_t end,
               std::uint64_t* z) {
    std::size_t i = start;
    for (; i < end && i < warm_up(p); ++i) z[i - start] = zigzag(k[i] - predict(p, recent_before(k, i)));
    if (p.code == 0) {
        for (; i < end; ++i) z[i - start] = zigzag(k[i] - p.base);
    } else if (p.code != kLinearCode) {
        for (; i < end; ++i) z[i - start] = zigzag(k[i] - poly(p.code, k[i - 1], k[i - 2], k[i - 3]));
    } else {
        for (; i < end; ++i) {
            std::uint64_t sum = 0;
            for (unsigned j = 1; j <= p.taps; ++j) sum += static_cast<std::uint64_t>(p.weights[j - 1]) * (k[i - j] - k[i - j - 1]);
            z[i - start] = zigzag(k[i] - (k[i - 1] + linear_step(sum, p.shift)));
        }
    }
}

Predictor choose_predictor(std::span<const std::uint64_t> k, std::size_t start, std::size_t end, unsigned effort) {
    // Every predictor is estimated on every `stride`-th integer: every one
    // from effort 6 on.
    const std::size_t stride = effort <= 3 ? 8 : effort <= 5 ? 4 : 1;
    const std::uint64_t base = mean_of(k, start, end);
    std::array<std::uint64_t, 4> cost{};
    for (std::size_t i = start; i < end; i += stride) {
        cost[0] += std::bit_width(zigzag(k[i] - base));
        if (i < 3) {
            const Recent r = recent_before(k, i);
            for (unsigned order = 1; order < 4; ++order) {
                cost[order] += std::bit_width(zigzag(k[i] - predict(Predictor{order}, r)));
            }
            continue;
        }
        for (unsigned order = 1; order < 4; ++order) {
            cost[order] += std::bit_width(zigzag(k[i] - poly(order, k[i - 1], k[i - 2], k[i - 3])));
        }
    }
    Predictor best;
    best.code = static_cast<unsigned>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    best.base = base;
    if (effort < 3) return best;

    std::uint64_t best_cost = cost[best.code];
    for (const unsigned taps : {8u, 16u}) {
        if (taps == 16 && effort < 6) break;
        const auto linear = fit_linear(k, start, end, taps, stride);
        if (!linear) continue;
        // The weights' own bytes count against it.
        const std::uint64_t c = linear_cost(*linear, k, start, end, stride) + 32 * taps / stride;
        if (c < best_cost) {
            best_cost = c;
            best = *linear;
        }
    }
    return best;
}

void write_predictor(const Predictor& p, std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(p.code));
    if (p.code == 0) append_le(out, p.base, 8);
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
    if (p.code > kLinearCode) return Failure("integers: block predictor is unknown");
    if (p.code == 0) {
        if (in.size() < 8) return Failure("integers: block is truncated");
        p.base = get_le(in.data(), 8);
        in = in.subspan(8);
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

}  // namespace quillaret
