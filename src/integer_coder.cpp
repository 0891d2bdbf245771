// integer_coder: see integer_coder.h.
//
// The level that picks a token's context is level - level / 4 + token after
// each token, from 0 at each block's start: a running mean of the tokens,
// times four, which stays at most 1020 (if level <= 1020 then
// level - floor(level / 4) <= 765 and a token adds at most 255). A block's
// thresholds cut [0, 1024) into its contexts; the encoder sets them at the
// quantiles of its own levels, so each context sees about as many tokens.

#include "integer_coder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>
#include <utility>

#include "little_endian.h"
#include "token_rans.h"

namespace quillaret {
namespace {

constexpr unsigned kBlockLog2 = 16;
constexpr unsigned kLowestBlockLog2 = 8;
constexpr unsigned kHighestBlockLog2 = 20;
constexpr unsigned kOrders = 4;
constexpr unsigned kLevels = 1024;
constexpr unsigned kDirectTokens = 16;  // z below this is its own token

static_assert(1020 - 1020 / 4 + 255 <= 1020 && 1020 < kLevels, "a level stays below kLevels");
static_assert(kDirectTokens + 4 * (64 - 5) + 3 == 255, "every 64-bit z has a byte token");

constexpr unsigned next_level(unsigned level, unsigned token) { return level - level / 4 + token; }

constexpr std::uint64_t zigzag(std::uint64_t r) { return (r << 1) ^ (0 - (r >> 63)); }
constexpr std::uint64_t unzigzag(std::uint64_t z) { return (z >> 1) ^ (0 - (z & 1)); }

// The last three integers, newest first, and how many of them exist.
struct History {
    std::uint64_t a = 0, b = 0, c = 0;
    unsigned seen = 0;
    void push(std::uint64_t v) {
        c = b;
        b = a;
        a = v;
        seen += seen < 3;
    }
};

// The prediction of the next integer by a polynomial of the given order on
// the ones before it (of a lower order while fewer exist), modulo 2^64.
inline std::uint64_t predict(unsigned order, const History& h) {
    switch (std::min(order, h.seen)) {
        case 0: return 0;
        case 1: return h.a;
        case 2: return 2 * h.a - h.b;
        default: return 3 * h.a - 3 * h.b + h.c;
    }
}

// The zig-zag residuals of k[start, end) under a predictor of this order:
// the general prediction while the sequence is shorter than three, then
// the order's own formula.
template <unsigned Order>
void residuals_of(std::span<const std::uint64_t> k, std::size_t start, std::size_t end, std::uint64_t* z) {
    std::size_t i = start;
    for (; i < end && i < 3; ++i) {
        History h;
        for (std::size_t j = 0; j < i; ++j) h.push(k[j]);
        z[i - start] = zigzag(k[i] - predict(Order, h));
    }
    for (; i < end; ++i) {
        std::uint64_t p = 0;
        if constexpr (Order == 1) p = k[i - 1];
        if constexpr (Order == 2) p = 2 * k[i - 1] - k[i - 2];
        if constexpr (Order == 3) p = 3 * k[i - 1] - 3 * k[i - 2] + k[i - 3];
        z[i - start] = zigzag(k[i] - p);
    }
}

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

// Both by table, so decoding a token takes no branch on its kind.
struct TokenShape {
    std::array<std::uint8_t, 256> bits;
    std::array<std::uint64_t, 256> base;
};
constexpr TokenShape kShapes = [] {
    TokenShape t{};
    for (unsigned token = 0; token < 256; ++token) {
        t.bits[token] = static_cast<std::uint8_t>(raw_bits(token));
        t.base[token] = token_base(token);
    }
    return t;
}();
static_assert(kShapes.bits[255] == 61 && kShapes.base[255] == std::uint64_t{7} << 61, "the largest token ends at 2^64");

// Raw bits, packed low bit first, eight bytes at a time into room made for
// the most n values can need.
class BitWriter {
public:
    explicit BitWriter(std::size_t n) : bytes_(8 * n + 8) {}
    void put(std::uint64_t v, unsigned bits) {  // v below 2^bits, bits <= 61
        if (count_ + bits < 64) {
            buffer_ |= v << count_;
            count_ += bits;
            return;
        }
        // count_ >= 3 here, so both shifts are below 64.
        put_le(bytes_.data() + at_, buffer_ | v << count_, 8);
        at_ += 8;
        buffer_ = v >> (64 - count_);
        count_ = count_ + bits - 64;
    }
    // The bytes written, the last one padded with zeros.
    std::span<const std::uint8_t> finish() {
        put_le(bytes_.data() + at_, buffer_, 8);
        return std::span(bytes_).first(at_ + (count_ + 7) / 8);
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

// Reads raw bits back. While eight bytes remain it refills a word at a
// time: the bytes past those it counts are read again by the next refill at
// the same positions, so or-ing them in twice changes nothing.
class BitReader {
public:
    BitReader() = default;
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t get(unsigned bits) {  // bits <= 61
        if (bits > 56) [[unlikely]] {
            const std::uint64_t low = get(32);
            return low | get(bits - 32) << 32;
        }
        if (count_ < bits) refill(bits);
        const std::uint64_t v = buffer_ & ((std::uint64_t{1} << bits) - 1);
        buffer_ >>= bits;
        count_ -= bits;
        return v;
    }
    // Every byte read, and the padding of the last one zero.
    bool finished() const { return !failed_ && at_ == bytes_.size() && buffer_ == 0; }

private:
    void refill(unsigned bits) {
        if (bytes_.size() - at_ >= 8) {
            buffer_ |= get_le(bytes_.data() + at_, 8) << count_;
            at_ += (63 - count_) / 8;
            count_ |= 56;
            return;
        }
        while (count_ <= 56 && at_ < bytes_.size()) {
            buffer_ |= std::uint64_t{bytes_[at_++]} << count_;
            count_ += 8;
        }
        // Past the end: zeros, and the block is refused when it is closed.
        if (count_ < bits) {
            failed_ = true;
            count_ = bits;
        }
    }
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
    bool failed_ = false;
};

// The estimated bits of each order's residuals over [start, end), on every
// `stride`-th integer: the sum of their zig-zag bit widths.
std::array<std::uint64_t, kOrders> order_costs(std::span<const std::uint64_t> k, std::size_t start, std::size_t end,
                                               std::size_t stride) {
    std::array<std::uint64_t, kOrders> cost{};
    for (std::size_t i = start; i < end; i += stride) {
        History h;
        for (std::size_t j = i - std::min<std::size_t>(i, 3); j < i; ++j) h.push(k[j]);
        for (unsigned order = 0; order < kOrders; ++order) cost[order] += std::bit_width(zigzag(k[i] - predict(order, h)));
    }
    return cost;
}

// Thresholds cutting the levels into at most `contexts` groups of about
// equal counts; fewer when the levels do not spread that far.
std::vector<std::uint16_t> quantile_thresholds(const std::array<std::uint32_t, kLevels>& histogram, std::size_t n,
                                               unsigned contexts) {
    std::vector<std::uint16_t> thresholds;
    std::size_t cumulative = 0;
    unsigned next = 1;
    for (unsigned level = 0; level < kLevels && next < contexts; ++level) {
        if (cumulative >= n * next / contexts && cumulative > 0 && cumulative < n) {
            thresholds.push_back(static_cast<std::uint16_t>(level));
            while (next < contexts && cumulative >= n * next / contexts) ++next;
        }
        cumulative += histogram[level];
    }
    return thresholds;
}

std::array<std::uint8_t, kLevels> context_map(std::span<const std::uint16_t> thresholds) {
    std::array<std::uint8_t, kLevels> map{};
    unsigned ctx = 0;
    for (unsigned level = 0; level < kLevels; ++level) {
        while (ctx < thresholds.size() && thresholds[ctx] <= level) ++ctx;
        map[level] = static_cast<std::uint8_t>(ctx);
    }
    return map;
}

// The context counts an effort tries.
std::span<const unsigned> context_candidates(unsigned effort) {
    static constexpr std::array<unsigned, 1> kOne{1};
    static constexpr std::array<unsigned, 2> kSome{1, 4};
    static constexpr std::array<unsigned, 4> kAll{1, 2, 4, 8};
    if (effort <= 2) return kOne;
    if (effort <= 5) return kSome;
    return kAll;
}

void encode_block(std::span<const std::uint64_t> k, std::size_t start, std::size_t end, unsigned effort,
                  std::vector<std::uint8_t>& out) {
    const auto costs = order_costs(k, start, end, effort <= 3 ? 8 : 1);
    const auto order = static_cast<unsigned>(std::min_element(costs.begin(), costs.end()) - costs.begin());

    const std::size_t n = end - start;
    std::vector<std::uint64_t> z(n);
    switch (order) {
        case 0: residuals_of<0>(k, start, end, z.data()); break;
        case 1: residuals_of<1>(k, start, end, z.data()); break;
        case 2: residuals_of<2>(k, start, end, z.data()); break;
        default: residuals_of<3>(k, start, end, z.data()); break;
    }
    std::vector<std::uint8_t> tokens(n);
    for (std::size_t i = 0; i < n; ++i) tokens[i] = static_cast<std::uint8_t>(token_of(z[i]));
    const auto candidates = context_candidates(effort);
    std::vector<std::uint16_t> levels;
    std::array<std::uint32_t, kLevels> histogram{};
    if (candidates.size() > 1) {
        levels.resize(n);
        unsigned level = 0;
        for (std::size_t i = 0; i < n; ++i) {
            levels[i] = static_cast<std::uint16_t>(level);
            ++histogram[level];
            level = next_level(level, tokens[i]);
        }
    }

    std::vector<std::uint8_t> contexts(n);
    std::vector<std::uint16_t> best_thresholds;
    std::uint64_t best_cost = UINT64_MAX;
    std::vector<std::uint32_t> counts;
    for (const unsigned candidate : candidates.size() > 1 ? candidates : std::span<const unsigned>()) {
        const auto thresholds = quantile_thresholds(histogram, n, candidate);
        if (candidate > 1 && thresholds.size() + 1 < candidate) continue;  // no more spread than a smaller count
        const auto map = context_map(thresholds);
        const unsigned count = static_cast<unsigned>(thresholds.size()) + 1;
        counts.assign(std::size_t{count} * 256, 0);
        for (std::size_t i = 0; i < n; ++i) ++counts[map[levels[i]] * 256u + tokens[i]];
        const std::uint64_t cost = token_cost(counts, count) + (std::uint64_t{thresholds.size()} * 16 << 16);
        if (cost < best_cost) {
            best_cost = cost;
            best_thresholds = thresholds;
        }
    }
    if (!best_thresholds.empty()) {
        const auto map = context_map(best_thresholds);
        for (std::size_t i = 0; i < n; ++i) contexts[i] = map[levels[i]];
    }

    out.push_back(static_cast<std::uint8_t>(order));
    out.push_back(static_cast<std::uint8_t>(best_thresholds.size() + 1));
    for (const auto t : best_thresholds) append_le(out, t, 2);
    encode_tokens(tokens, contexts, static_cast<unsigned>(best_thresholds.size()) + 1, out);

    BitWriter bits(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned width = kShapes.bits[tokens[i]];
        bits.put(z[i] & ((std::uint64_t{1} << width) - 1), width);
    }
    const auto raw = bits.finish();
    append_le(out, raw.size(), 4);
    out.insert(out.end(), raw.begin(), raw.end());
}

}  // namespace

void encode_integers(std::span<const std::uint64_t> k, unsigned effort, std::vector<std::uint8_t>& out) {
    out.push_back(kBlockLog2);
    constexpr std::size_t block = std::size_t{1} << kBlockLog2;
    for (std::size_t start = 0; start < k.size(); start += block) {
        encode_block(k, start, std::min(k.size(), start + block), effort, out);
    }
}

struct IntegerReader::State {
    std::span<const std::uint8_t> rest;
    std::uint64_t count = 0;
    std::uint64_t produced = 0;
    std::uint64_t block = 0;
    std::uint64_t left_in_block = 0;
    History history;
    bool in_block = false;
    // The current block's.
    unsigned order = 0;
    unsigned contexts = 1;
    std::array<std::uint8_t, kLevels> map{};
    unsigned level = 0;
    std::optional<TokenReader> tokens;
    BitReader raw;

    std::expected<void, std::string> close_block() {
        if (!in_block) return {};
        in_block = false;
        if (const auto ok = tokens->finish(); !ok) return std::unexpected(std::string("integers: ") + message(ok.error()));
        if (!raw.finished()) return std::unexpected(std::string("integers: raw bits do not match their tokens"));
        return {};
    }

    std::expected<void, std::string> open_block() {
        if (rest.size() < 2) return std::unexpected(std::string("integers: block is truncated"));
        order = rest[0];
        contexts = rest[1];
        rest = rest.subspan(2);
        if (order >= kOrders) return std::unexpected(std::string("integers: block predictor is unknown"));
        if (contexts < 1 || contexts > kMaxTokenContexts) {
            return std::unexpected(std::string("integers: block context count is invalid"));
        }
        std::vector<std::uint16_t> thresholds(contexts - 1);
        if (rest.size() < 2 * thresholds.size()) return std::unexpected(std::string("integers: block is truncated"));
        for (std::size_t t = 0; t < thresholds.size(); ++t) {
            thresholds[t] = static_cast<std::uint16_t>(get_le(rest.data() + 2 * t, 2));
            if (thresholds[t] >= kLevels || (t > 0 && thresholds[t] <= thresholds[t - 1])) {
                return std::unexpected(std::string("integers: block thresholds are invalid"));
            }
        }
        rest = rest.subspan(2 * thresholds.size());
        map = context_map(thresholds);
        auto reader = TokenReader::open(rest, contexts);
        if (!reader) return std::unexpected(std::string("integers: ") + message(reader.error()));
        tokens.emplace(std::move(*reader));
        if (rest.size() < 4 || get_le(rest.data(), 4) > rest.size() - 4) {
            return std::unexpected(std::string("integers: block is truncated"));
        }
        raw = BitReader(rest.subspan(4, get_le(rest.data(), 4)));
        rest = rest.subspan(4 + get_le(rest.data(), 4));
        level = 0;
        left_in_block = std::min(block, count - produced);
        in_block = true;
        return {};
    }
};

IntegerReader::IntegerReader() : state_(std::make_unique<State>()) {}
IntegerReader::IntegerReader(IntegerReader&&) noexcept = default;
IntegerReader& IntegerReader::operator=(IntegerReader&&) noexcept = default;
IntegerReader::~IntegerReader() = default;

std::expected<IntegerReader, std::string> IntegerReader::open(std::span<const std::uint8_t> in, std::uint64_t count) {
    if (in.empty()) return std::unexpected(std::string("integers: sequence is truncated"));
    if (in[0] < kLowestBlockLog2 || in[0] > kHighestBlockLog2) {
        return std::unexpected(std::string("integers: block length is invalid"));
    }
    IntegerReader r;
    r.state_->block = std::uint64_t{1} << in[0];
    r.state_->rest = in.subspan(1);
    r.state_->count = count;
    return r;
}

namespace {

// Decodes n integers of one block, once three exist before them, with the
// order's formula inlined; the level is kept only where contexts use it.
template <unsigned Order, bool Contexts>
void decode_run(TokenReader& tokens, BitReader& raw, const std::array<std::uint8_t, kLevels>& map, unsigned& level,
                History& h, std::uint64_t* out, std::size_t n) {
    std::uint64_t a = h.a, b = h.b, c = h.c;
    unsigned l = level;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned token = tokens.next(Contexts ? map[l] : 0);
        if constexpr (Contexts) l = next_level(l, token);
        const std::uint64_t z = kShapes.base[token] | raw.get(kShapes.bits[token]);
        std::uint64_t p = 0;
        if constexpr (Order == 1) p = a;
        if constexpr (Order == 2) p = 2 * a - b;
        if constexpr (Order == 3) p = 3 * a - 3 * b + c;
        const std::uint64_t v = p + unzigzag(z);
        c = b;
        b = a;
        a = v;
        out[i] = v;
    }
    h.a = a, h.b = b, h.c = c;
    level = l;
}

template <bool Contexts>
void decode_run(unsigned order, TokenReader& tokens, BitReader& raw, const std::array<std::uint8_t, kLevels>& map,
                unsigned& level, History& h, std::uint64_t* out, std::size_t n) {
    switch (order) {
        case 0: return decode_run<0, Contexts>(tokens, raw, map, level, h, out, n);
        case 1: return decode_run<1, Contexts>(tokens, raw, map, level, h, out, n);
        case 2: return decode_run<2, Contexts>(tokens, raw, map, level, h, out, n);
        default: return decode_run<3, Contexts>(tokens, raw, map, level, h, out, n);
    }
}

}  // namespace

std::expected<void, std::string> IntegerReader::read(std::span<std::uint64_t> out) {
    State& s = *state_;
    std::size_t at = 0;
    while (at < out.size()) {
        if (s.left_in_block == 0) {
            if (const auto ok = s.close_block(); !ok) return ok;
            if (const auto ok = s.open_block(); !ok) return ok;
        }
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.left_in_block, out.size() - at));
        s.left_in_block -= n;
        s.produced += n;
        // The sequence's first integers, predicted from what history exists.
        for (; n > 0 && s.history.seen < 3; --n) {
            const unsigned token = s.tokens->next(s.map[s.level]);
            s.level = next_level(s.level, token);
            const std::uint64_t z = kShapes.base[token] | s.raw.get(kShapes.bits[token]);
            const std::uint64_t v = predict(s.order, s.history) + unzigzag(z);
            s.history.push(v);
            out[at++] = v;
        }
        if (s.contexts > 1) {
            decode_run<true>(s.order, *s.tokens, s.raw, s.map, s.level, s.history, out.data() + at, n);
        } else {
            decode_run<false>(s.order, *s.tokens, s.raw, s.map, s.level, s.history, out.data() + at, n);
        }
        at += n;
    }
    return {};
}

std::expected<void, std::string> IntegerReader::finish() const {
    State& s = *state_;
    if (s.produced != s.count) return std::unexpected(std::string("integers: fewer were read than the sequence holds"));
    if (const auto ok = s.close_block(); !ok) return ok;
    if (!s.rest.empty()) return std::unexpected(std::string("integers: sequence has bytes after its end"));
    return {};
}

std::expected<void, std::string> decode_integers(std::span<const std::uint8_t> in, std::span<std::uint64_t> out) {
    auto reader = IntegerReader::open(in, out.size());
    if (!reader) return std::unexpected(reader.error());
    if (const auto ok = reader->read(out); !ok) return ok;
    return reader->finish();
}

}  // namespace quillaret
