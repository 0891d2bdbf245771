// Static multi-symbol rANS for byte tokens in contexts.
//
// Read me first: the coder's invariants.
//
//   Each context's frequencies f(t) sum to exactly M = 2^12, every token that
//   occurs has f >= 1, and its cumulative frequency c(t) is the sum of f
//   over the tokens before it. A state x lies in [L, 2^32), L = 2^16. The
//   encoder, going backwards over the tokens, first shifts out 16-bit words
//   while x >= 2^20 * f (so that afterwards x < 2^20 * f), then sets
//   x = (x / f) * M + x % f + c: below 2^20 * f, x / f < 2^20 and the result
//   is below 2^32; from x >= L, x / f >= 2^4 and the result is >= L. The
//   decoder inverts it: the slot s = x mod M names the token (c <= s < c + f),
//   x = f * (x / M) + s - c, and while x < L it takes one 16-bit word back
//   (one is always enough: x >= 2^4 before it). Both states start and end
//   at L, so a block whose states do not come back to L, or whose words are
//   not used up exactly, is refused.
//
//   Tokens alternate between two states (token i in state i mod 2): the
//   multiply of one token overlaps the next one's lookup.
//
//   The decoder checks a table before building its slots: frequencies within
//   M and summing to M, first token <= last; initial states in [L, 2^32).
//   With such tables every step stays within the bounds above, whatever the
//   words are.

#include "token_rans.h"

#include <algorithm>
#include <bit>
#include <memory>

#include "little_endian.h"

namespace quillaret {
namespace {

constexpr std::uint32_t kScale = 1u << kTokenPrecision;
constexpr std::uint32_t kLow = 1u << 16;
constexpr unsigned kTokens = 256;

static_assert(std::uint64_t{kLow} >> kTokenPrecision >= 1, "x / f >= 1 keeps a state at L or above");
static_assert((std::uint64_t{1} << (32 - kTokenPrecision)) * kScale == std::uint64_t{1} << 32,
              "below 2^20 * f the encoded state stays below 2^32");
static_assert((std::uint64_t{kLow} << 16) == std::uint64_t{1} << 32, "one 16-bit word brings a state back to L");
static_assert(kScale * kMaxTokenContexts <= (1u << 16), "the slots of every context fit one table");

// Frequencies of one context, normalised to M: every counted token keeps at
// least 1. Integer arithmetic only, so every machine makes the same table.
std::array<std::uint32_t, kTokens> normalise(std::span<const std::uint32_t> counts) {
    std::array<std::uint32_t, kTokens> f{};
    std::uint64_t total = 0;
    for (const auto c : counts) total += c;
    if (total == 0) return f;
    std::uint32_t sum = 0;
    unsigned largest = 0;
    for (unsigned t = 0; t < kTokens; ++t) {
        if (counts[t] == 0) continue;
        f[t] = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{counts[t]} * kScale / total));
        sum += f[t];
        if (counts[t] > counts[largest]) largest = t;
    }
    if (sum <= kScale) {
        f[largest] += kScale - sum;
        return f;
    }
    // Rounding single tokens up to 1 overshot: take it back from the most
    // frequent ones, never below 1 (at most 256 tokens of M fit).
    while (sum > kScale) {
        const auto most = static_cast<unsigned>(std::max_element(f.begin(), f.end()) - f.begin());
        const std::uint32_t take = std::min(f[most] - 1, sum - kScale);
        f[most] -= take;
        sum -= take;
    }
    return f;
}

// log2(v) in 1/65536 bits for v in [1, 2^16], by integer squaring.
constexpr std::uint32_t log2_fixed(std::uint32_t v) {
    const unsigned whole = std::bit_width(v) - 1;
    std::uint64_t m = (std::uint64_t{v} << 16) >> whole;  // [2^16, 2^17): 1.x in 16 fraction bits
    std::uint32_t fraction = 0;
    for (unsigned bit = 15; bit < 16; --bit) {
        m = (m * m) >> 16;
        if (m >= (std::uint64_t{2} << 16)) {
            m >>= 1;
            fraction |= 1u << bit;
        }
    }
    return (whole << 16) | fraction;
}

// log2_fixed of every frequency a table holds, so costing a table takes no
// squaring loop per token.
constexpr auto kLog2Frequency = [] {
    std::array<std::uint32_t, kScale + 1> t{};
    for (std::uint32_t f = 1; f <= kScale; ++f) t[f] = log2_fixed(f);
    return t;
}();

struct Span {
    unsigned first = 1, last = 0;  // empty when first > last
};

Span span_of(const std::array<std::uint32_t, kTokens>& f) {
    Span s;
    for (unsigned t = 0; t < kTokens; ++t) {
        if (f[t] == 0) continue;
        if (s.first > s.last) s.first = t;
        s.last = t;
    }
    return s;
}

std::size_t table_bytes(const std::array<std::uint32_t, kTokens>& f) {
    const Span s = span_of(f);
    std::size_t bytes = 2;
    for (unsigned t = s.first; t <= s.last && s.first <= s.last; ++t) bytes += f[t] < 128 ? 1 : 2;
    return bytes;
}

void write_table(const std::array<std::uint32_t, kTokens>& f, std::vector<std::uint8_t>& out) {
    const Span s = span_of(f);
    out.push_back(static_cast<std::uint8_t>(s.first));
    out.push_back(static_cast<std::uint8_t>(s.last));
    for (unsigned t = s.first; t <= s.last && s.first <= s.last; ++t) {
        if (f[t] < 128) {
            out.push_back(static_cast<std::uint8_t>(f[t]));
        } else {
            out.push_back(static_cast<std::uint8_t>(0x80 | (f[t] & 0x7F)));
            out.push_back(static_cast<std::uint8_t>(f[t] >> 7));
        }
    }
}

}  // namespace

const char* message(TokenError error) {
    switch (error) {
        case TokenError::Truncated: return "token block is truncated";
        case TokenError::Malformed: return "token block is malformed";
    }
    return "token block is malformed";
}

std::uint64_t token_cost(std::span<const std::uint32_t> counts, unsigned context_count) {
    std::uint64_t cost = 0;
    for (unsigned c = 0; c < context_count; ++c) {
        const auto these = counts.subspan(c * kTokens, kTokens);
        const auto f = normalise(these);
        cost += std::uint64_t{table_bytes(f)} * 8 << 16;
        for (unsigned t = 0; t < kTokens; ++t) {
            if (these[t] != 0) cost += std::uint64_t{these[t]} * ((kTokenPrecision << 16) - kLog2Frequency[f[t]]);
        }
    }
    return cost;
}

void encode_tokens(std::span<const std::uint8_t> tokens, std::span<const std::uint8_t> contexts,
                   std::span<const std::uint32_t> counts, unsigned context_count, std::vector<std::uint8_t>& out) {
    std::vector<std::array<std::uint32_t, kTokens>> freq(context_count), cum(context_count);
    for (unsigned c = 0; c < context_count; ++c) {
        freq[c] = normalise(std::span(counts).subspan(c * kTokens, kTokens));
        write_table(freq[c], out);
        std::uint32_t running = 0;
        for (unsigned t = 0; t < kTokens; ++t) {
            cum[c][t] = running;
            running += freq[c][t];
        }
    }
    // Each token's frequency, start and reciprocal in one place. For f >= 2
    // the quotient x / f is the high word of x m, m = floor(2^64 / f) + 1:
    // exact, as x f < 2^32 2^12 is far below 2^64 (Granlund and
    // Montgomery). For f = 1 it is x itself, added through a mask. So the
    // step is a product, a multiply-add and no division or correction.
    struct Symbol {
        std::uint64_t magic;
        std::uint64_t spill_at;  // f 2^20: a word goes out first at or above it
        std::uint32_t start;
        std::uint32_t rest;  // M - f
        std::uint32_t whole;  // all ones where f = 1
    };
    std::vector<Symbol> symbols(std::size_t{context_count} * kTokens);
    for (unsigned c = 0; c < context_count; ++c) {
        for (unsigned t = 0; t < kTokens; ++t) {
            const std::uint32_t f = freq[c][t];
            if (f == 0) continue;
            symbols[c * kTokens + t] = {f >= 2 ? UINT64_MAX / f + 1 : 0, std::uint64_t{f} << (32 - kTokenPrecision), cum[c][t],
                                        kScale - f, f == 1 ? UINT32_MAX : 0};
        }
    }
    // At most one word a token; written without a branch on whether it is
    // (at a few bits a token that branch goes either way). x becomes
    // (x / f) M + x mod f + c = x + c + (x / f) (M - f).
    const auto words = std::make_unique_for_overwrite<std::uint16_t[]>(tokens.size() + 1);  // written before read
    std::size_t written = 0;
    std::uint32_t even = kLow, odd = kLow;
    // Token i in state i mod 2, the two states in registers.
    const auto code = [&] [[gnu::always_inline]] (auto context_of) {
        const auto put = [&] [[gnu::always_inline]] (std::uint32_t& x, std::size_t i) {
            const Symbol& sym = symbols[context_of(i) * kTokens + tokens[i]];
            const bool spill = std::uint64_t{x} >= sym.spill_at;
            words[written] = static_cast<std::uint16_t>(x);
            written += spill;
            x >>= spill ? 16 : 0;
            __extension__ using Wide = unsigned __int128;
            const auto q = static_cast<std::uint32_t>((Wide{x} * sym.magic) >> 64) + (x & sym.whole);
            x += sym.start + q * sym.rest;
        };
        std::size_t i = tokens.size();
        if (i % 2 == 1) put(even, --i);
        for (; i > 0; i -= 2) {
            put(odd, i - 1);
            put(even, i - 2);
        }
    };
    if (contexts.empty()) {
        code([](std::size_t) { return 0u; });
    } else {
        code([&](std::size_t i) { return unsigned{contexts[i]}; });
    }
    append_le(out, written * 2, 4);
    append_le(out, even, 4);
    append_le(out, odd, 4);
    // The words in decoding order: the last written first.
    const std::size_t at = out.size();
    out.resize(at + 2 * written);
    for (std::size_t w = 0; w < written; ++w) put_le(out.data() + at + 2 * w, words[written - 1 - w], 2);
}

std::expected<TokenReader, TokenError> TokenReader::open(std::span<const std::uint8_t>& in, unsigned context_count) {
    TokenReader r;
    // A context the block leaves empty reads as one token of frequency 1
    // at every slot, so no step leaves the bounds whatever it is asked.
    r.slots_.assign(std::size_t{context_count} << kTokenPrecision, 1);
    r.tokens_.assign(std::size_t{context_count} << kTokenPrecision, 0);
    std::size_t at = 0;
    for (unsigned c = 0; c < context_count; ++c) {
        if (in.size() - at < 2) return std::unexpected(TokenError::Truncated);
        const unsigned first = in[at], last = in[at + 1];
        at += 2;
        if (first > last) continue;
        std::uint32_t slot = 0;
        for (unsigned t = first; t <= last; ++t) {
            if (at >= in.size()) return std::unexpected(TokenError::Truncated);
            std::uint32_t f = in[at++];
            if (f >= 0x80) {
                if (at >= in.size()) return std::unexpected(TokenError::Truncated);
                f = (f & 0x7F) | std::uint32_t{in[at++]} << 7;
            }
            if (f > kScale - slot) return std::unexpected(TokenError::Malformed);
            for (std::uint32_t s = 0; s < f; ++s) {
                r.slots_[(c << kTokenPrecision) + slot + s] = f | s << 16;
                r.tokens_[(c << kTokenPrecision) + slot + s] = static_cast<std::uint8_t>(t);
            }
            slot += f;
        }
        if (slot != kScale) return std::unexpected(TokenError::Malformed);
    }
    if (in.size() - at < 12) return std::unexpected(TokenError::Truncated);
    const std::uint64_t word_bytes = get_le(in.data() + at, 4);
    r.state_ = {static_cast<std::uint32_t>(get_le(in.data() + at + 4, 4)),
                static_cast<std::uint32_t>(get_le(in.data() + at + 8, 4))};
    at += 12;
    if (word_bytes % 2 != 0) return std::unexpected(TokenError::Malformed);
    if (word_bytes > in.size() - at) return std::unexpected(TokenError::Truncated);
    if (r.state_[0] < kLow || r.state_[1] < kLow) return std::unexpected(TokenError::Malformed);
    r.words_ = in.subspan(at, word_bytes);
    in = in.subspan(at + word_bytes);
    return r;
}

std::expected<void, TokenError> TokenReader::finish() const {
    if (failed_) return std::unexpected(TokenError::Truncated);
    if (at_ != words_.size() || state_[0] != kLow || state_[1] != kLow) return std::unexpected(TokenError::Malformed);
    return {};
}

}  // namespace quillaret
