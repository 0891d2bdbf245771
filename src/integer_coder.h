#pragma once
// integer_coder: a sequence of integers <-> bytes, losslessly and fast.
//
// The coder of frame version 5: whatever a segment's elements are (counts,
// values on a bound's grid, floats' integer images), they reach here as
// 64-bit integers, and arithmetic on them wraps modulo 2^64, so every
// sequence codes and no difference overflows.
//
// The sequence is cut into blocks of 2^block_log2 integers (the last
// shorter). Each block states a predictor (integer_prediction.h): from the
// integers before it, or interpolating between those of coarser levels of
// the block; the coded value is the residual r, in units of the
// sequence's quantum (1 where every integer is coded exactly). Its
// zig-zag value z (2r for r >= 0, -2r - 1 below) becomes a token: z itself
// below 16, else its bit width c and the two bits below its leading one
// (16 + 4 (c - 5) + those bits), whose c - 3 remaining bits are stored as
// they are. Tokens are entropy-coded by token_rans.h in contexts that follow
// the recent tokens' level, so a quiet stretch and a busy one use different
// tables within a block.
//
// Block layout: the predictor order (u8), the context count K (u8, 1..8),
// K - 1 level thresholds (u16 each, increasing), the token block, the u32
// length of the raw bits and the raw bits, packed low bit first. The
// sequence starts with block_log2 (u8, 8..20) and the quantum (u32, >= 1).
//
// `effort` (1..9) only widens the encoder's search: every block decodes
// the same way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillaret {

// Appends the coded sequence k to out.
void encode_integers(std::span<const std::uint64_t> k, unsigned effort, std::vector<std::uint8_t>& out);

inline constexpr std::uint64_t kQuantumLimit = std::uint64_t{1} << 32;

// Appends a coded sequence of integers each within quantum / 2 of the one
// k wanted (quantum below 2^32; exact where wanted and prediction differ by
// less than 2^62), and puts those it codes in k: a bound's slack spent on
// smaller residuals.
void encode_integers_near(std::span<std::uint64_t> k, std::uint64_t quantum, unsigned effort,
                          std::vector<std::uint8_t>& out);

// What coding k exactly would cost, estimated on its first block from the
// cheaper of its mean and the integer before, in 1/65536 bits: for a caller
// choosing between two integer images of the same elements.
std::uint64_t estimate_image(std::span<const std::uint64_t> k);

// Reads a coded sequence of a known count a piece at a time: memory stays
// one block's tables whatever the count claims. Safe on any bytes: never
// reads outside them, and refuses a sequence that ends early or has bytes
// left over once every integer is read.
class IntegerReader {
public:
    IntegerReader(IntegerReader&&) noexcept;
    IntegerReader& operator=(IntegerReader&&) noexcept;
    ~IntegerReader();

    // The reader of `count` integers coded at the front of `in`.
    static std::expected<IntegerReader, std::string> open(std::span<const std::uint8_t> in, std::uint64_t count);

    // The next out.size() integers.
    std::expected<void, std::string> read(std::span<std::uint64_t> out);

    // The next room.size() integers: where a block decoded whole when it
    // opened holds them all already, there (valid until the next call), so
    // they are not copied; else in room.
    std::expected<std::span<const std::uint64_t>, std::string> view(std::span<std::uint64_t> room);

    // After every integer is read: the bytes held exactly those.
    std::expected<void, std::string> finish() const;

private:
    IntegerReader();
    struct State;
    std::unique_ptr<State> state_;
};

// Decodes all `out.size()` integers of a coded sequence.
std::expected<void, std::string> decode_integers(std::span<const std::uint8_t> in, std::span<std::uint64_t> out);

}  // namespace quillaret
