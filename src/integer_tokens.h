#pragma once
// integer_tokens: how the integer coder writes a residual, shared by the
// coder and the predictors' choice, which costs residuals as they will be
// coded.
//
// A residual r is coded by its zig-zag value z (2r for r >= 0, -2r - 1
// below): z itself as the token below 16, else its bit width c and the two
// bits below its leading one (16 + 4 (c - 5) + those bits), whose c - 3
// remaining bits are stored raw.

#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "token_rans.h"

namespace quillaret::integers {

inline constexpr unsigned kDirectTokens = 16;  // z below this is its own token
static_assert(kDirectTokens + 4 * (64 - 5) + 3 == 255, "every 64-bit z has a byte token");

constexpr std::uint64_t zigzag(std::uint64_t r) { return (r << 1) ^ (0 - (r >> 63)); }
constexpr std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

// Without a branch on z < 16: on noisy residuals it would mispredict often.
inline unsigned token_of(std::uint64_t z) {
    const unsigned c = static_cast<unsigned>(std::bit_width(z));
    const unsigned large = kDirectTokens + 4 * (c - 5) + static_cast<unsigned>((z >> ((c - 3) & 63)) & 3);
    return z < kDirectTokens ? static_cast<unsigned>(z) : large;
}

// The raw bits below a token's top bits, and the z a token starts from.
constexpr unsigned raw_bits(unsigned token) { return token < kDirectTokens ? 0 : (token - kDirectTokens) / 4 + 2; }
constexpr std::uint64_t token_base(unsigned token) {
    return token < kDirectTokens ? token : std::uint64_t{4 | (token & 3)} << raw_bits(token);
}

// How often each of `cells` cells is named, counted four ways and summed:
// a run naming one cell would otherwise wait on its own count's last
// increment each time.
class SpreadCounts {
public:
    explicit SpreadCounts(std::size_t cells) : cells_(cells), ways_(4 * cells) {}
    void add(std::size_t i, std::size_t cell) { ++ways_[(i & 3) * cells_ + cell]; }
    // The counts into to[0, cells).
    void sum(std::uint32_t* to) const {
        for (std::size_t c = 0; c < cells_; ++c) {
            to[c] = ways_[c] + ways_[cells_ + c] + ways_[2 * cells_ + c] + ways_[3 * cells_ + c];
        }
    }

private:
    std::size_t cells_;
    std::vector<std::uint32_t> ways_;
};

// Whether an effort codes every block in one context (the fastest tries
// no others), and so how many contexts its estimates split residuals into.
constexpr bool single_context(unsigned effort) { return effort <= 1; }
constexpr unsigned estimate_contexts(unsigned effort) { return single_context(effort) ? 1 : 2; }

// What residuals z, sampled at every `weight`-th integer, would cost were
// every integer coded in one context: counts and raw bits times the
// weight, tables once. (estimated_cost counts the tables against the
// sample alone, which suits a choice among predictors of one sample but
// not between samples whose tables differ.)
inline std::uint64_t sampled_cost(std::span<const std::uint64_t> z, std::uint32_t weight) {
    std::vector<std::uint32_t> counts(256);
    std::uint64_t raw = 0;
    for (const std::uint64_t v : z) {
        const unsigned token = token_of(v);
        ++counts[token];
        raw += raw_bits(token);
    }
    for (auto& c : counts) c *= weight;
    return token_cost(counts, 1) + (raw * weight << 16);
}

// What residuals z would cost coded, tables included, in 1/65536 bits:
// predictors are chosen on it. In one context where the block will be coded
// in one; else in two, split at the median of the recent tokens' level
// (state - state / 4 + token, as the coder's level source), since a
// predictor whose residuals are quiet in stretches (an interpolating one's
// finest levels) gains from them as it is then coded.
inline std::uint64_t estimated_cost(std::span<const std::uint64_t> z, unsigned contexts) {
    constexpr unsigned kLevels = 1024;
    const std::size_t n = z.size();
    std::vector<std::uint32_t> counts(2 * 256);
    std::uint64_t raw = 0;
    if (contexts == 1) {
        SpreadCounts spread(256);
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned token = token_of(z[i]);
            spread.add(i, token);
            raw += raw_bits(token);
        }
        spread.sum(counts.data());
        return token_cost(std::span(counts).first(256), 1) + (raw << 16);
    }
    const auto tokens = std::make_unique_for_overwrite<std::uint8_t[]>(n);  // both written before read
    const auto states = std::make_unique_for_overwrite<std::uint16_t[]>(n);
    SpreadCounts spread_states(kLevels);
    unsigned state = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned token = token_of(z[i]);
        tokens[i] = static_cast<std::uint8_t>(token);
        states[i] = static_cast<std::uint16_t>(state);
        spread_states.add(i, state);
        raw += raw_bits(token);
        state = state - state / 4 + token;
    }
    std::vector<std::uint32_t> histogram(kLevels);
    spread_states.sum(histogram.data());
    unsigned median = 0;
    for (std::size_t below = 0; median < kLevels && 2 * (below + histogram[median]) <= n; ++median) {
        below += histogram[median];
    }
    SpreadCounts spread(2 * 256);
    for (std::size_t i = 0; i < n; ++i) spread.add(i, (states[i] > median) * 256u + tokens[i]);
    spread.sum(counts.data());
    return token_cost(counts, 2) + (raw << 16);
}

}  // namespace quillaret::integers
