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
#include <span>
#include <vector>

#include "token_rans.h"

namespace quillaret {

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

// What residuals z would cost coded in one context, tables included, in
// 1/65536 bits: predictors are chosen on it.
inline std::uint64_t estimated_cost(std::span<const std::uint64_t> z) {
    std::vector<std::uint32_t> counts(256);
    std::uint64_t raw = 0;
    for (const std::uint64_t v : z) {
        const unsigned token = token_of(v);
        ++counts[token];
        raw += raw_bits(token);
    }
    return token_cost(counts, 1) + (raw << 16);
}

}  // namespace quillaret
