#pragma once
// integer_prediction: the predictors a block of the integer coder states,
// each one's formula (one definition, which the encoder's residuals and the
// decoder both use) and the encoder's choice among them.
//
// All arithmetic is on 64-bit integers modulo 2^64, so any integers predict
// without overflow and every machine computes the same predictions; a
// prediction only has to be good on the integers a block really holds.
//
// Predictors, by their code:
//   0 offset: the block's stated base (its mean, so residuals centre on 0);
//   1-3 polynomial: of that order on the previous integers (a lower order
//       while fewer exist): v1; 2 v1 - v2; 3 v1 - 3 v2 + v3;
//   4 linear: v1 + ((sum_j w_j d_j + 2^(s-1)) >> s), the differences
//       d_j = v_j - v_(j+1) weighted by up to 16 stated weights at shift s;
//       a difference whose older value does not exist is 0. The encoder fits
//       the weights to the block (least squares on its differences) and uses
//       them only where every difference is below 2^40, so the sum stays
//       exact: |w| <= 2^17, 16 terms;
//   5-6 interpolating: the block in level order instead, its first integer
//       from the one before it (0 for the sequence's first), then for each
//       level h (the largest power of two below the block's length, halving
//       down to 1) the integers at odd multiples of h, each from those at
//       -h and +h already known: their mean (5), or the cubic
//       (-v(-3h) + 9 v(-h) + 9 v(+h) - v(+3h)) / 16 (6) where all four
//       exist; v(-h) alone at the block's end. A smooth signal quantised
//       coarsely leaves most of these residuals at 0;
//   7 repeat: the integer a stated distance D back within the block, and
//       for the block's first D integers the one before each (across
//       blocks, 0 for the sequence's first): a signal that repeats itself
//       (a test pattern, a looped recording) costs its first period.
// v1, v2, ... are the integers before this one, newest first, across blocks.
//
// A sequence may code each integer only to within quantum / 2 of the one
// wanted (a bound's slack): the residual is then a multiple of the
// quantum, the multiple nearest the wanted integer's, and the predictions
// follow the integers coded, so fractional predictions keep their
// precision instead of rounding to the quantum.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillaret::integers {

inline constexpr unsigned kMaxTaps = 16;
inline constexpr unsigned kRecent = kMaxTaps + 1;
inline constexpr unsigned kLinearCode = 4;
inline constexpr unsigned kInterpolationCode = 5;
inline constexpr unsigned kCubicCode = 6;

inline constexpr unsigned kRepeatCode = 7;
inline constexpr std::uint32_t kMaxRepeatDistance = std::uint32_t{1} << 20;

inline bool interpolating(unsigned code) { return code == kInterpolationCode || code == kCubicCode; }
// Whether a block is decoded whole before any of it is read: its
// predictions reach beyond the integers just before.
inline bool whole_block(unsigned code) { return code >= kInterpolationCode; }

struct Predictor {
    unsigned code = 1;
    std::uint64_t base = 0;  // offset
    unsigned taps = 0;       // linear: 1..kMaxTaps
    unsigned shift = 0;      // linear: 1..30
    std::array<std::int64_t, kMaxTaps> weights{};  // linear: |w| < 2^31, zero past taps
    std::uint32_t distance = 0;  // repeat: 1..kMaxRepeatDistance
};

// The integers before the next one, newest first, and how many exist (at
// most kRecent are kept).
struct Recent {
    std::array<std::uint64_t, kRecent> v{};
    unsigned seen = 0;
    void push(std::uint64_t x) {
        for (unsigned j = kRecent - 1; j > 0; --j) v[j] = v[j - 1];
        v[0] = x;
        seen += seen < kRecent;
    }
    // Every integer of `xs` pushed in order.
    void push_all(std::span<const std::uint64_t> xs);
};

// How many integers must exist before a predictor's fast form applies.
inline unsigned warm_up(const Predictor& p) { return p.code == kLinearCode ? p.taps + 1 : 3; }

// The linear predictor's correction from its weighted differences, the
// rounding term made once for a block's loop rather than at each integer.
struct LinearStep {
    explicit LinearStep(unsigned shift) : half(std::uint64_t{1} << (shift - 1)), shift(shift) {}
    std::uint64_t operator()(std::uint64_t sum) const {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(sum + half) >> shift);
    }
    std::uint64_t half;
    unsigned shift;
};
inline std::uint64_t linear_step(std::uint64_t sum, unsigned shift) { return LinearStep(shift)(sum); }

// The prediction of the next integer after `recent`.
std::uint64_t predict(const Predictor& p, const Recent& recent);

// The interpolating predictors' prediction at i of the level h from q,
// the block's integers so far (n of them).
inline std::uint64_t interpolated(bool cubic, const std::uint64_t* q, std::size_t i, std::size_t h, std::size_t n) {
    const std::uint64_t a = q[i - h];
    if (i + h >= n) return a;
    const std::uint64_t b = q[i + h];
    if (cubic && i >= 3 * h && i + 3 * h < n) {
        const std::uint64_t s = 9 * (b - a) - (q[i - 3 * h] - a) - (q[i + 3 * h] - a);
        return a + static_cast<std::uint64_t>(static_cast<std::int64_t>(s + 8) >> 4);
    }
    return a + static_cast<std::uint64_t>(static_cast<std::int64_t>(b - a) >> 1);
}

// The distance at which k[start, end) repeats itself, if it does (up to
// kMaxRepeatDistance): the one most often found between a run of eight
// equal integers at 64 places and its latest earlier occurrence.
std::optional<std::uint32_t> repeat_distance(std::span<const std::uint64_t> k, std::size_t start, std::size_t end);

// The zig-zag residuals of k[start, end) (k[0] the sequence's first) into z,
// in coding order, each k within quantum / 2 of the wanted integer it held
// before: the integers coded replace them.
void residuals(const Predictor& p, std::uint64_t quantum, std::span<std::uint64_t> k, std::size_t start,
               std::size_t end, std::uint64_t* z);

// A block decoded whole (whole_block) of n integers back from its zig-zag
// residuals in coding order, `before` the integer before it.
void decode_whole(const Predictor& p, std::uint64_t quantum, std::uint64_t before, const std::uint64_t* z,
                  std::size_t n, std::uint64_t* q);

// The predictors an effort tries for k[start, end), the one estimated
// cheapest first.
std::vector<Predictor> rank_predictors(std::span<const std::uint64_t> k, std::size_t start, std::size_t end,
                                       std::uint64_t quantum, unsigned effort);

// What k[start, end) would cost coded exactly by the cheaper of two
// predictors, its mean and the integer before, estimated on every 16th
// integer, in 1/65536 bits: for choosing between two integer images of the
// same elements (noise codes best from its mean, a smooth signal from the
// integer before).
std::uint64_t image_cost(std::span<const std::uint64_t> k, std::size_t start, std::size_t end);

// A predictor as a block states it: its code, then the base (u64) or the
// tap count, shift and weights (u8, u8, i32 each).
void write_predictor(const Predictor& p, std::vector<std::uint8_t>& out);
std::expected<Predictor, std::string> read_predictor(std::span<const std::uint8_t>& in);

}  // namespace quillaret::integers
