// Adaptive residual coder.
//
// What: a lossless coder for zig-zag residuals z (z = 2q for q >= 0, -2q - 1
// for q < 0). Each residual becomes a few binary decisions, each coded with
// an adaptive probability of its own context by a binary range coder; the
// low bits of a large magnitude, which are close to uniform, are stored as
// they are, apart from the coded bytes.
//
// Why this way: at coarse bounds nearly every residual is 0, and the cost of
// a sequence is then the cost of its zero decisions. Their probability must
// be able to come very close to 1 (16 bits: a zero can cost 5e-5 bits) and
// must follow the signal, which is why each decision has two estimates, one
// quick and one slow, whose mean is used, and why its context is how large
// the residuals just before it were and how long ago the last nonzero one
// was. At fine bounds the magnitude moves with the signal's local activity;
// the same recent-magnitude context picks where the magnitude class is
// expected, so a class costs one or two decisions near that guess. Signs
// follow patterns the residual predictors leave (speech: 0.1 bit a residual
// saved by the last three signs), so they are modelled too.
//
// Binarisation of one residual, with m = |q| (z = 2m - sign, so m <= 2^63)
// and its class c = bit_width(m) (0 for 0, else 1..64). level is a running
// mean of the magnitudes (each capped at 2^58) in fixed point, scaled by 32
// and decaying by 1/8 a residual; L = bit_width(level), 0..64, is the level
// context, and the guess g (L - 5 when L > 5, else 0) is about the class
// of the recent mean. The run is the count of zeros since the last nonzero
// residual (bucket: its bit width, up to 3).
//   g = 0 (quiet): "c != 0" in context (L, run bucket); when yes, upwards
//          "c > k" for k = 1, 2, ... until no or k = 64, in context
//          (L, k - 1 up to 15).
//   g >= 1: "c >= g" in context (L, whether the last residual's class was
//          below, at or above g); when yes, upwards "c > k" for k = g,
//          g + 1, ... until no or k = 64, context (L, k - g up to 15);
//          when no, downwards "c < k" for k = g - 1, g - 2, ... until no
//          or k = 0, context (L, g - 1 - k up to 15).
//   then, when c >= 1: the sign (q < 0) in context (the last three nonzero
//          residuals' signs, run bucket); the bit of m below its leading
//          one in context c (when c >= 2), the next one in context (c, that
//          bit) (when c >= 3); and the c - 3 bits below those (when c >= 4)
//          as raw bits, high bits first in two pieces when more than 32.
//
// Block layout: the range coder's bytes, then the raw bits' bytes in
// reverse order, so the decoder reads one from the front and the other
// from the back. Raw bits fill their bytes low bit first, in the order
// they are produced, the last byte padded with zeros.
//
// Read me first: the range coder and its bounds.
//
//   The encoder keeps low (the start of the current interval, carried in 33
//   bits) and range (its width, in [2^24, 2^32)). A decision of probability
//   p / 2^16 for 0, p in [1, 65535], splits range at bound =
//   range * p >> 16: 0 keeps [low, low + bound), 1 the rest. Both parts are
//   at least 2^8 wide (checked below), so at most two byte shifts restore
//   range >= 2^24. A byte leaves low as soon as no carry can reach it; 0xFF
//   bytes wait in a count until one can no longer change, as a carry would
//   turn them all to 0x00 and bump the byte before. The first byte out is
//   always 0 (the cache the coder starts with), and five final shifts flush
//   low; the decoder reads exactly as many bytes as the encoder wrote (five
//   to start, one a shift), so a block with bytes left over, or too few, is
//   refused.
//
//   The decoder keeps code (the offset of the coded number inside the
//   interval) and range, with code < range: true after the first five bytes
//   when the block is well-formed (checked), and kept by every split and
//   shift, so the decoder makes the encoder's choices.
//
// What it does not do: detect damage in general (a damaged block that
// passes these checks decodes to other residuals; the segment's checksums
// catch it), use threads or SIMD, or keep state between calls.

#include "residual_coder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>

namespace quillaret {
namespace {

// ---------------------------------------------------------------------------
// Adaptive probabilities

constexpr unsigned kFastShift = 4;
constexpr unsigned kSlowShift = 7;

// P(bit = 0) twice over, in units of 2^-32: a quick and a slow estimate.
// Each lies in [1, 2^32 - 1], so 0 - p is 2^32 - p in 32-bit arithmetic.
struct Cell {
    std::uint32_t fast = 1u << 31;
    std::uint32_t slow = 1u << 31;
};

constexpr std::uint32_t after_zero(std::uint32_t p, unsigned shift) { return p + ((0u - p) >> shift); }
constexpr std::uint32_t after_one(std::uint32_t p, unsigned shift) { return p - (p >> shift); }

// The coded probability of 0 in units of 2^-16: the mean of the two, at
// least 1, and at most 65534 since each half is at most 32767.
constexpr std::uint32_t probability(const Cell& c) { return std::max((c.fast >> 17) + (c.slow >> 17), 1u); }

// Written with a mask rather than a branch: a decision's bit is often close
// to a coin toss, and a mispredicted branch costs more than both updates.
constexpr void update(Cell& c, bool bit) {
    const std::uint32_t one = 0u - static_cast<std::uint32_t>(bit);
    c.fast = (after_one(c.fast, kFastShift) & one) | (after_zero(c.fast, kFastShift) & ~one);
    c.slow = (after_one(c.slow, kSlowShift) & one) | (after_zero(c.slow, kSlowShift) & ~one);
}

// Both updates map [1, 2^32 - 1] into itself (at the ends, where it could
// fail, and next to them), and the probability stays in [1, 65535].
constexpr bool updates_stay_in_range() {
    for (const unsigned shift : {kFastShift, kSlowShift}) {
        for (const std::uint32_t p : {1u, 2u, (1u << shift) - 1, 1u << shift, 1u << 31, 0xFFFFFFFFu - (1u << shift),
                                      0xFFFFFFFEu, 0xFFFFFFFFu}) {
            if (after_zero(p, shift) < 1 || after_zero(p, shift) < p) return false;
            if (after_one(p, shift) < 1 || after_one(p, shift) > p) return false;
        }
    }
    for (const std::uint32_t a : {1u, 0xFFFFFFFFu}) {
        for (const std::uint32_t b : {1u, 0xFFFFFFFFu}) {
            const std::uint32_t p = probability(Cell{a, b});
            if (p < 1 || p > 65535) return false;
        }
    }
    return true;
}
static_assert(updates_stay_in_range());

// ---------------------------------------------------------------------------
// Range coder bounds

constexpr std::uint32_t kRangeLow = 1u << 24;

constexpr std::uint32_t split(std::uint32_t range, std::uint32_t p) {
    return static_cast<std::uint32_t>((std::uint64_t{range} * p) >> 16);
}

// Every part a split leaves is at least 2^8 wide, so two shifts of 8 bits
// bring any of them back to 2^24 or more; no shift of a range below 2^24
// reaches 2^32.
constexpr bool parts_stay_wide() {
    for (const std::uint32_t range : {kRangeLow, kRangeLow + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        for (const std::uint32_t p : {1u, 2u, 32768u, 65534u, 65535u}) {
            if (split(range, p) < 256 || range - split(range, p) < 256) return false;
        }
    }
    return (std::uint64_t{kRangeLow - 1} << 8) < (std::uint64_t{1} << 32) && (256u << 16) >= kRangeLow;
}
static_assert(parts_stay_wide());

// ---------------------------------------------------------------------------
// Contexts

constexpr unsigned kLevelFraction = 2;  // level = mean magnitude << (kLevelFraction + kLevelDecay)
constexpr unsigned kLevelDecay = 3;
constexpr unsigned kGuessShift = kLevelFraction + kLevelDecay;
constexpr std::uint64_t kMagnitudeCap = std::uint64_t{1} << 58;
constexpr unsigned kLevels = 65;     // bit widths of level
constexpr unsigned kQuietLevels = kGuessShift + 1;  // levels whose class guess is 0
constexpr unsigned kRunBuckets = 4;  // bit widths of the zero run: 0, 1, 2 and more
constexpr unsigned kSteps = 16;      // class steps told apart

constexpr std::uint64_t next_level(std::uint64_t level, std::uint64_t magnitude) {
    return level - ((level + (1u << kLevelDecay) - 1) >> kLevelDecay) +
           (std::min(magnitude, kMagnitudeCap) << kLevelFraction);
}

// The level never passes cap << kGuessShift: from there (the mean of capped
// magnitudes at its largest) a capped magnitude keeps it where it is, and
// next_level grows with level. So it fits 64 bits, and its bit width is a
// level context.
constexpr std::uint64_t kTopLevel = kMagnitudeCap << kGuessShift;
static_assert(kTopLevel >> kGuessShift == kMagnitudeCap);
static_assert(next_level(kTopLevel, ~std::uint64_t{0}) == kTopLevel);
static_assert(next_level(kTopLevel - 1, ~std::uint64_t{0}) <= kTopLevel);
static_assert(std::bit_width(kTopLevel) < kLevels);

struct Model {
    std::array<Cell, kQuietLevels * kRunBuckets> zero{};
    std::array<Cell, 8 * kRunBuckets> sign{};
    std::array<Cell, kLevels * 3> climb{};
    std::array<Cell, kLevels * kSteps> up{};
    std::array<Cell, kLevels * kSteps> down{};
    std::array<Cell, 65> top{};
    std::array<Cell, 2 * 65> second{};

    std::uint64_t level = 0;
    std::uint64_t run = 0;  // zeros since the last nonzero residual
    unsigned last_class = 0;  // the last residual's
    unsigned signs = 0;  // the last three nonzero residuals' signs, the last in bit 0

    unsigned level_context() const { return static_cast<unsigned>(std::bit_width(level)); }
    unsigned run_bucket() const { return std::min(static_cast<unsigned>(std::bit_width(run)), kRunBuckets - 1); }

    void finish(std::uint64_t magnitude, bool sign) {
        level = next_level(level, magnitude);
        last_class = static_cast<unsigned>(std::bit_width(magnitude));
        if (magnitude == 0) {
            run = std::min<std::uint64_t>(run + 1, 1u << 20);
        } else {
            run = 0, signs = ((signs << 1) | sign) & 7;
        }
    }
};

// One residual through the model, the same walk for both directions: the
// encoder's Coder codes the bit it is given and returns it, the decoder's
// ignores it and returns the bit it reads. Returns the magnitude and sets
// `negative`; when decoding, `z` is ignored.
template <class Coder>
std::uint64_t walk(Coder& coder, Model& model, std::uint64_t z, bool& negative) {
    const std::uint64_t m = (z >> 1) + (z & 1);
    const unsigned c = static_cast<unsigned>(std::bit_width(m));  // 0 for 0
    const unsigned lc = model.level_context();
    const unsigned guess = lc > kGuessShift ? std::min(lc - kGuessShift, 64u) : 0;
    // Quiet: a zero decision that knows how long the zeros have run, then
    // upwards from 1. Otherwise the side of the guess, then steps away from
    // it; one loop for both directions, so the side costs no branch.
    bool up = true;
    unsigned k = 1;
    if (guess == 0) {
        if (!coder.bit(model.zero[lc * kRunBuckets + model.run_bucket()], c != 0)) k = 0;
    } else {
        const unsigned relation = model.last_class < guess ? 0 : model.last_class == guess ? 1 : 2;
        up = coder.bit(model.climb[lc * 3 + relation], c >= guess);
        k = up ? guess : guess - 1;
    }
    Cell* const steps = (up ? model.up.data() : model.down.data()) + lc * kSteps;
    for (unsigned n = 0; k != 0 && k != 64; ++n) {
        if (!coder.bit(steps[std::min(n, kSteps - 1)], up ? c > k : c < k)) break;
        k = up ? k + 1 : k - 1;
    }
    if (k == 0) {
        negative = false;
        model.finish(0, false);
        return 0;
    }
    negative = coder.bit(model.sign[model.signs * kRunBuckets + model.run_bucket()], (z & 1) != 0);

    std::uint64_t v = 1;
    if (k >= 2) {
        const bool first = coder.bit(model.top[k], ((m >> (k - 2)) & 1) != 0);
        v = (v << 1) | first;
        if (k >= 3) v = (v << 1) | coder.bit(model.second[2 * k + first], ((m >> (k - 3)) & 1) != 0);
    }
    if (k > 3) {
        // At most 61 bits, in two pieces of at most 32.
        const unsigned left = k - 3, high = left > 32 ? left - 32 : 0;
        if (high) v = (v << high) | coder.raw((m >> 32) & ((std::uint64_t{1} << high) - 1), high);
        const unsigned low = left - high;
        v = (v << low) | coder.raw(m & ((std::uint64_t{1} << low) - 1), low);
    }
    model.finish(v, negative);
    return v;
}

// ---------------------------------------------------------------------------
// Encoder

class Encoder {
public:
    bool bit(Cell& cell, bool b) {
        const std::uint32_t bound = split(range_, probability(cell));
        const std::uint32_t one = 0u - static_cast<std::uint32_t>(b);
        low_ += bound & one;
        range_ = ((range_ - bound) & one) | (bound & ~one);
        update(cell, b);
        while (range_ < kRangeLow) {
            range_ <<= 8;
            shift_low();
        }
        return b;
    }

    // Raw bits go to their own bytes, low bit first.
    std::uint64_t raw(std::uint64_t value, unsigned bits) {
        pending_bits_ |= value << filled_;
        filled_ += bits;
        for (; filled_ >= 8; filled_ -= 8, pending_bits_ >>= 8) raw_.push_back(static_cast<std::uint8_t>(pending_bits_));
        return value;
    }

    // The block: the range coder's bytes, then the raw bytes last first.
    std::vector<std::uint8_t> finish() {
        for (int i = 0; i < 5; ++i) shift_low();
        if (filled_ > 0) raw_.push_back(static_cast<std::uint8_t>(pending_bits_));
        out_.insert(out_.end(), raw_.rbegin(), raw_.rend());
        return std::move(out_);
    }

private:
    // Moves low's top byte out, or into the wait for a carry.
    void shift_low() {
        if (low_ < 0xFF000000u || low_ >= (std::uint64_t{1} << 32)) {
            const auto carry = static_cast<std::uint8_t>(low_ >> 32);
            out_.push_back(static_cast<std::uint8_t>(cache_ + carry));
            for (; waiting_ > 0; --waiting_) out_.push_back(static_cast<std::uint8_t>(0xFF + carry));
            cache_ = static_cast<std::uint8_t>(low_ >> 24);
        } else {
            ++waiting_;
        }
        low_ = (low_ & 0x00FFFFFFu) << 8;
    }

    std::vector<std::uint8_t> out_;
    std::uint64_t low_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
    std::uint8_t cache_ = 0;
    std::uint64_t waiting_ = 0;  // 0xFF bytes waiting behind cache_
    std::vector<std::uint8_t> raw_;
    std::uint64_t pending_bits_ = 0;  // below 2^(filled_): at most 7 + 32 bits
    unsigned filled_ = 0;
};

// ---------------------------------------------------------------------------
// Decoder

// Reads the range coder's bytes from the front of the block and the raw
// bytes from its back. Past the end (or where the two meet) a block reads as
// zeros, and finish() refuses it: the encoder wrote exactly as many bytes as
// the decoder reads.
class Decoder {
public:
    explicit Decoder(std::span<const std::uint8_t> in) : in_(in) {
        if (next() != 0) malformed_ = true;
        for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
        if (code_ >= range_) malformed_ = true;
    }

    bool bit(Cell& cell, bool) {
        const std::uint32_t bound = split(range_, probability(cell));
        const bool b = code_ >= bound;
        const std::uint32_t one = 0u - static_cast<std::uint32_t>(b);
        code_ -= bound & one;
        range_ = ((range_ - bound) & one) | (bound & ~one);
        update(cell, b);
        while (range_ < kRangeLow) {
            range_ <<= 8;
            code_ = (code_ << 8) | next();
        }
        return b;
    }

    std::uint64_t raw(std::uint64_t, unsigned bits) {
        for (; filled_ < bits; filled_ += 8) {
            const std::size_t at = raw_taken_++;
            pending_bits_ |= std::uint64_t{at < in_.size() ? in_[in_.size() - 1 - at] : 0u} << filled_;
        }
        const std::uint64_t value = pending_bits_ & ((std::uint64_t{1} << bits) - 1);
        pending_bits_ >>= bits;
        filled_ -= bits;
        return value;
    }

    void refuse() { malformed_ = true; }
    bool failed() const { return malformed_ || taken_ + raw_taken_ > in_.size(); }

    // A block that ran out of bytes is refused as such, whatever it decoded.
    std::expected<void, ResidualCoderError> finish() const {
        if (taken_ + raw_taken_ > in_.size()) return std::unexpected(ResidualCoderError::Truncated);
        if (malformed_ || pending_bits_ != 0) return std::unexpected(ResidualCoderError::Malformed);
        if (taken_ + raw_taken_ < in_.size()) return std::unexpected(ResidualCoderError::TrailingBytes);
        return {};
    }

private:
    std::uint32_t next() {
        const std::size_t at = taken_++;
        return at < in_.size() ? in_[at] : 0u;
    }

    std::span<const std::uint8_t> in_;
    std::size_t taken_ = 0;      // bytes read from the front
    std::size_t raw_taken_ = 0;  // bytes read from the back
    std::uint32_t code_ = 0;
    std::uint32_t range_ = 0xFFFFFFFFu;
    std::uint64_t pending_bits_ = 0;
    unsigned filled_ = 0;
    bool malformed_ = false;
};

}  // namespace

const char* message(ResidualCoderError error) {
    switch (error) {
        case ResidualCoderError::Truncated:
            return "residual block ends early";
        case ResidualCoderError::Malformed:
            return "residual block is malformed";
        case ResidualCoderError::TrailingBytes:
            break;
    }
    return "residual block has bytes past its end";
}

std::vector<std::uint8_t> encode_adaptive_residuals(std::span<const std::uint64_t> z) {
    auto model = std::make_unique<Model>();
    Encoder encoder;
    bool negative = false;
    for (const std::uint64_t v : z) walk(encoder, *model, v, negative);
    return encoder.finish();
}

struct AdaptiveResidualReader::State {
    Model model;
    Decoder decoder;
};

AdaptiveResidualReader::AdaptiveResidualReader(std::span<const std::uint8_t> block)
    : state_(std::make_unique<State>(State{Model{}, Decoder(block)})) {}

AdaptiveResidualReader::AdaptiveResidualReader(AdaptiveResidualReader&&) noexcept = default;
AdaptiveResidualReader::~AdaptiveResidualReader() = default;

std::expected<void, ResidualCoderError> AdaptiveResidualReader::read(std::span<std::uint64_t> out) {
    Decoder& decoder = state_->decoder;
    for (std::uint64_t& z : out) {
        bool negative = false;
        const std::uint64_t m = walk(decoder, state_->model, 0, negative);
        // 2m - sign must fit 64 bits: m = 2^63 only as -2^63.
        if (m > (std::uint64_t{1} << 63) || (m == (std::uint64_t{1} << 63) && !negative)) decoder.refuse();
        if (decoder.failed()) return decoder.finish();
        z = m == 0 ? 0 : 2 * m - negative;
    }
    return {};
}

std::expected<void, ResidualCoderError> AdaptiveResidualReader::finish() const { return state_->decoder.finish(); }

std::expected<void, ResidualCoderError> decode_adaptive_residuals(std::span<const std::uint8_t> block,
                                                                  std::span<std::uint64_t> out) {
    AdaptiveResidualReader reader(block);
    if (auto ok = reader.read(out); !ok) return ok;
    return reader.finish();
}

}  // namespace quillaret
