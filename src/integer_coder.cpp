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

inline unsigned token_of(std::uint64_t z) {
    if (z < kDirectTokens) return static_cast<unsigned>(z);
    const unsigned c = std::bit_width(z);
    return kDirectTokens + 4 * (c - 5) + static_cast<unsigned>((z >> (c - 3)) & 3);
}

// The raw bits below a token's top bits, and the z a token starts from.
inline unsigned raw_bits(unsigned token) { return token < kDirectTokens ? 0 : (token - kDirectTokens) / 4 + 2; }
inline std::uint64_t token_base(unsigned token) {
    return token < kDirectTokens ? token : std::uint64_t{4 | (token & 3)} << raw_bits(token);
}

class BitWriter {
public:
    explicit BitWriter(std::vector<std::uint8_t>& out) : out_(out) {}
    void put(std::uint64_t v, unsigned bits) {  // bits <= 61
        if (bits > 32) {
            put_short(v & 0xFFFFFFFFu, 32);
            v >>= 32;
            bits -= 32;
        }
        put_short(v, bits);
    }
    void flush() {
        if (count_ > 0) out_.push_back(static_cast<std::uint8_t>(buffer_));
        buffer_ = 0;
        count_ = 0;
    }

private:
    void put_short(std::uint64_t v, unsigned bits) {
        buffer_ |= v << count_;
        count_ += bits;
        while (count_ >= 8) {
            out_.push_back(static_cast<std::uint8_t>(buffer_));
            buffer_ >>= 8;
            count_ -= 8;
        }
    }
    std::vector<std::uint8_t>& out_;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

class BitReader {
public:
    BitReader() = default;
    explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t get(unsigned bits) {  // bits <= 61
        if (bits <= 32) return get_short(bits);
        const std::uint64_t low = get_short(32);
        return low | get_short(bits - 32) << 32;
    }
    // Every byte read, and the padding of the last one zero.
    bool finished() const { return !failed_ && at_ == bytes_.size() && buffer_ == 0; }

private:
    std::uint64_t get_short(unsigned bits) {
        while (count_ < bits) {
            if (at_ < bytes_.size()) {
                buffer_ |= std::uint64_t{bytes_[at_++]} << count_;
            } else {
                failed_ = true;
            }
            count_ += 8;
        }
        const std::uint64_t v = buffer_ & ((std::uint64_t{1} << bits) - 1);
        buffer_ >>= bits;
        count_ -= bits;
        return v;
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
    std::vector<std::uint8_t> tokens(n);
    std::vector<std::uint16_t> levels(n);
    std::array<std::uint32_t, kLevels> histogram{};
    History h;
    for (std::size_t j = start - std::min<std::size_t>(start, 3); j < start; ++j) h.push(k[j]);
    unsigned level = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t z = zigzag(k[start + i] - predict(order, h));
        h.push(k[start + i]);
        tokens[i] = static_cast<std::uint8_t>(token_of(z));
        levels[i] = static_cast<std::uint16_t>(level);
        ++histogram[level];
        level = next_level(level, tokens[i]);
    }

    std::vector<std::uint8_t> contexts(n);
    std::vector<std::uint16_t> best_thresholds;
    std::uint64_t best_cost = UINT64_MAX;
    std::vector<std::uint32_t> counts;
    for (const unsigned candidate : context_candidates(effort)) {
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
    const auto map = context_map(best_thresholds);
    for (std::size_t i = 0; i < n; ++i) contexts[i] = map[levels[i]];

    out.push_back(static_cast<std::uint8_t>(order));
    out.push_back(static_cast<std::uint8_t>(best_thresholds.size() + 1));
    for (const auto t : best_thresholds) append_le(out, t, 2);
    encode_tokens(tokens, contexts, static_cast<unsigned>(best_thresholds.size()) + 1, out);

    std::vector<std::uint8_t> raw;
    BitWriter bits(raw);
    h = History{};
    for (std::size_t j = start - std::min<std::size_t>(start, 3); j < start; ++j) h.push(k[j]);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned width = raw_bits(tokens[i]);
        if (width > 0) {
            const std::uint64_t z = zigzag(k[start + i] - predict(order, h));
            bits.put(z & ((std::uint64_t{1} << width) - 1), width);
        }
        h.push(k[start + i]);
    }
    bits.flush();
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
        const unsigned contexts = rest[1];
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

std::expected<void, std::string> IntegerReader::read(std::span<std::uint64_t> out) {
    State& s = *state_;
    std::size_t at = 0;
    while (at < out.size()) {
        if (s.left_in_block == 0) {
            if (const auto ok = s.close_block(); !ok) return ok;
            if (const auto ok = s.open_block(); !ok) return ok;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.left_in_block, out.size() - at));
        TokenReader& tokens = *s.tokens;
        History h = s.history;
        unsigned level = s.level;
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned token = tokens.next(s.map[level]);
            level = next_level(level, token);
            const std::uint64_t z = token_base(token) | s.raw.get(raw_bits(token));
            const std::uint64_t v = predict(s.order, h) + unzigzag(z);
            h.push(v);
            out[at + i] = v;
        }
        s.history = h;
        s.level = level;
        s.left_in_block -= n;
        s.produced += n;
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
