#pragma once
// token_rans: sequences of byte tokens, each in one of a few contexts, <->
// a static multi-symbol rANS block.
//
// The entropy stage of the integer coder (integer_coder.h). One pass counts
// each context's tokens; each context's counts, normalised to 2^12, are
// stored in the block, so decoding is a table lookup, a multiply and an add
// a token, with no model to update: this is what lets a decoder run at
// memory speed rather than at one adaptive decision a bit. Which context a
// token is coded in is the caller's business (it may follow earlier tokens);
// the decoder is told it token by token.
//
// Block layout: the tables (for each context: its first and last token, then
// for each token between them its frequency as one or two bytes, 0 for
// absent), the u32 size of the rANS words, the two final rANS states (u32
// each) and the 16-bit words in decoding order. See token_rans.cpp for the
// invariants.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

namespace quillaret {

inline constexpr unsigned kTokenPrecision = 12;  // frequencies sum to 2^12
inline constexpr unsigned kMaxTokenContexts = 8;

enum class TokenError : std::uint8_t { Truncated, Malformed };
const char* message(TokenError error);

// Appends the block of tokens[i], each coded in contexts[i] (< context_count,
// at most kMaxTokenContexts; every one in context 0 where contexts is
// empty), to out. counts holds how often each token occurs in each context
// (context c's count of token t at c * 256 + t), as the caller counted them
// to choose the contexts.
void encode_tokens(std::span<const std::uint8_t> tokens, std::span<const std::uint8_t> contexts,
                   std::span<const std::uint32_t> counts, unsigned context_count, std::vector<std::uint8_t>& out);

// What encode_tokens would append for tokens with these counts (context c's
// count of token t at c * 256 + t), tables included, in 1/65536 bits, to
// within a few bytes, without coding. Integer arithmetic only, so choices
// made on it are the same on every machine.
std::uint64_t token_cost(std::span<const std::uint32_t> counts, unsigned context_count);

// Reads a block token by token. open() checks the tables; each next(ctx)
// gives the next token of context ctx; finish() says whether the block ended
// exactly where its tokens did. Never reads outside the block: a damaged
// block gives other tokens or an error, never more.
class TokenReader {
public:
    // The block at the front of `in`, which is advanced past it.
    static std::expected<TokenReader, TokenError> open(std::span<const std::uint8_t>& in, unsigned context_count);

    std::uint8_t next(unsigned ctx) {
        std::uint32_t& x = state_[turn_];
        turn_ ^= 1;
        const std::size_t slot = (ctx << kTokenPrecision) | (x & (kScale - 1));
        const std::uint32_t e = slots_[slot];
        x = (e & 0xFFFF) * (x >> kTokenPrecision) + (e >> 16);
        if (x < kLow) {
            if (words_.size() - at_ < 2) {
                failed_ = true;
            } else {
                x = (x << 16) | words_[at_] | (std::uint32_t{words_[at_ + 1]} << 8);
                at_ += 2;
            }
        }
        return tokens_[slot];
    }

    // Decodes n tokens, each in the context context() names then handed to
    // take(token), with the states in registers and the words taken back
    // without a branch on whether one is due (at a few bits a token that
    // branch goes either way). Decodes exactly as n calls of next() would.
    template <class Context, class Take>
    [[gnu::always_inline]] void run(std::size_t n, Context&& context, Take&& take) {
        static constexpr std::uint8_t kNone[2] = {0, 0};
        std::uint32_t a = state_[turn_], b = state_[turn_ ^ 1];  // a decodes next
        const std::uint8_t* const first = words_.data();
        const std::uint8_t* const end = first + words_.size();
        const std::uint8_t* at = first + at_;
        bool failed = failed_;
        const std::uint32_t* slots = slots_.data();
        const std::uint8_t* tokens = tokens_.data();
        // Where a pair may take a word in each state, none is checked for.
        const auto one = [&] [[gnu::always_inline]] (std::uint32_t& x, bool checked) {
            const std::size_t slot = (context() << kTokenPrecision) | (x & (kScale - 1));
            const std::uint32_t e = slots[slot];
            x = (e & 0xFFFF) * (x >> kTokenPrecision) + (e >> 16);
            const bool due = x < kLow, there = !checked || end - at >= 2;
            const std::uint8_t* w = there ? at : kNone;
            const std::uint32_t refilled = (x << 16) | w[0] | (std::uint32_t{w[1]} << 8);
            x = due && there ? refilled : x;
            at += due && there ? 2 : 0;
            if (checked) failed |= due && !there;
            take(tokens[slot]);
        };
        std::size_t i = 0;
        for (; i + 2 <= n; i += 2) {
            if (end - at >= 4) {
                one(a, false);
                one(b, false);
            } else {
                one(a, true);
                one(b, true);
            }
        }
        if (i < n) {
            one(a, true);
            std::swap(a, b);
            turn_ ^= 1;
        }
        state_[turn_] = a;
        state_[turn_ ^ 1] = b;
        at_ = static_cast<std::size_t>(at - first);
        failed_ = failed;
    }

    std::expected<void, TokenError> finish() const;

private:
    static constexpr std::uint32_t kScale = 1u << kTokenPrecision;
    static constexpr std::uint32_t kLow = 1u << 16;
    // Per context and slot: the token's frequency (bits 0-15) and the slot
    // less its cumulative frequency (16-31), so a step takes no masks; and
    // the token itself, apart.
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint8_t> tokens_;
    std::span<const std::uint8_t> words_;
    std::size_t at_ = 0;
    std::array<std::uint32_t, 2> state_{};
    unsigned turn_ = 0;
    bool failed_ = false;
};

}  // namespace quillaret
