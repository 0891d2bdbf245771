// integer_coder: see integer_coder.h.
//
// A token's context is picked by a state that starts at 0 in each block and
// follows the tokens before it, in one of two ways the block names: the
// level, state - state / 4 + token, a running mean of the tokens times four
// that stays at most 1020 (if state <= 1020 then state - floor(state / 4)
// <= 765 and a token adds at most 255); or the previous token itself. A
// block's thresholds cut [0, 1024) into its contexts; the encoder sets them
// at the quantiles of its own states, so each context sees about as many
// tokens, and keeps the source and count whose tables code smallest.

#include "integer_coder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <utility>

#include "integer_prediction.h"
#include "integer_tokens.h"
#include "little_endian.h"
#include "token_rans.h"

namespace quillaret {

using namespace integers;

namespace {

constexpr unsigned kBlockLog2 = 16;
constexpr unsigned kLowestBlockLog2 = 8;
constexpr unsigned kHighestBlockLog2 = 20;
constexpr unsigned kLevels = 1024;

static_assert(1020 - 1020 / 4 + 255 <= 1020 && 1020 < kLevels, "a level stays below kLevels");

// What a token's context follows: the level of the recent tokens, or the
// previous token itself (residuals whose sign and size tell the next one's,
// as quantising a smooth signal leaves them).
enum class Source : std::uint8_t { Level = 0, Previous = 1 };
inline constexpr unsigned kSources = 2;

template <Source S>
constexpr unsigned next_state(unsigned state, unsigned token) {
    if constexpr (S == Source::Level) return state - state / 4 + token;
    return token;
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
constexpr auto kLowBits = [] {
    std::array<std::uint64_t, 62> mask{};
    for (unsigned b = 0; b < mask.size(); ++b) mask[b] = (std::uint64_t{1} << b) - 1;
    return mask;
}();
static_assert(kShapes.bits[255] == 61 && kShapes.base[255] == std::uint64_t{7} << 61, "the largest token ends at 2^64");

// Raw bits, packed low bit first, eight bytes at a time into room made for
// the most n values can need.
class BitWriter {
public:
    // Room unset: every byte up to the last one written is written.
    explicit BitWriter(std::size_t n) : bytes_(new std::uint8_t[8 * n + 8]) {}
    void put(std::uint64_t v, unsigned bits) {  // v below 2^bits, bits <= 61
        if (count_ + bits < 64) {
            buffer_ |= v << count_;
            count_ += bits;
            return;
        }
        // count_ >= 3 here, so both shifts are below 64.
        put_le(bytes_.get() + at_, buffer_ | v << count_, 8);
        at_ += 8;
        buffer_ = v >> (64 - count_);
        count_ = count_ + bits - 64;
    }
    // The bytes written, the last one padded with zeros.
    std::span<const std::uint8_t> finish() {
        put_le(bytes_.get() + at_, buffer_, 8);
        return {bytes_.get(), at_ + (count_ + 7) / 8};
    }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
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
    explicit BitReader(std::span<const std::uint8_t> bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    [[gnu::always_inline]] std::uint64_t get(unsigned bits) {  // bits <= 61
        if (count_ < bits) [[unlikely]] return get_refilled(bits);
        return take(bits);
    }
    // Every byte read, and the padding of the last one zero.
    bool finished() const { return !failed_ && at_ == end_ && buffer_ == 0; }

private:
    [[gnu::always_inline]] std::uint64_t take(unsigned bits) {  // bits <= count_
        const std::uint64_t v = buffer_ & kLowBits[bits];
        buffer_ >>= bits;
        count_ -= bits;
        return v;
    }
    // A refill holds at least 56 bits: more are taken in two parts.
    std::uint64_t get_refilled(unsigned bits) {
        if (bits > 56) {
            const std::uint64_t low = get(32);
            return low | get(bits - 32) << 32;
        }
        refill(bits);
        return take(bits);
    }
    void refill(unsigned bits) {
        if (end_ - at_ >= 8) {
            buffer_ |= get_le(at_, 8) << count_;
            at_ += (63 - count_) / 8;
            count_ |= 56;
            return;
        }
        while (count_ <= 56 && at_ < end_) {
            buffer_ |= std::uint64_t{*at_++} << count_;
            count_ += 8;
        }
        // Past the end: zeros, and the block is refused when it is closed.
        if (count_ < bits) {
            failed_ = true;
            count_ = bits;
        }
    }
    const std::uint8_t* at_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
    bool failed_ = false;
};

// The next token's z.
template <bool Contexts, Source S>
inline std::uint64_t next_z(TokenReader& tokens, BitReader& raw, const std::array<std::uint8_t, kLevels>& map,
                            unsigned& level) {
    const unsigned token = tokens.next(Contexts ? map[level] : 0);
    if constexpr (Contexts) level = next_state<S>(level, token);
    return kShapes.base[token] | raw.get(kShapes.bits[token]);
}

// The next n tokens' z, each handed to f in turn.
template <bool Contexts, Source S, class F>
[[gnu::always_inline]] inline void each_z(TokenReader& tokens, BitReader& raw, const std::array<std::uint8_t, kLevels>& map, unsigned& level,
                   std::size_t n, F&& f) {
    // The bit reader and the level in locals: the integers f stores could
    // otherwise alias them, and each token would wait on a store and a load.
    unsigned l = level;
    BitReader bits = raw;
    tokens.run(
        n, [&] [[gnu::always_inline]] { return Contexts ? unsigned{map[l]} : 0u; },
        [&] [[gnu::always_inline]] (unsigned token) {
            if constexpr (Contexts) l = next_state<S>(l, token);
            f(kShapes.base[token] | bits.get(kShapes.bits[token]));
        });
    raw = bits;
    level = l;
}

// Thresholds cutting the states into at most `contexts` groups of about
// equal counts; fewer where one state alone holds more than a group's share
// (the zero residuals of a quiet signal).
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
    if (single_context(effort)) return kOne;
    if (effort <= 4) return kSome;
    return kAll;
}

// k[start, end) coded with this predictor, appended to out; the block of k
// becomes the integers coded.
void code_block(const Predictor& predictor, std::span<std::uint64_t> k, std::size_t start, std::size_t end,
                std::uint64_t quantum, unsigned effort, std::vector<std::uint8_t>& out) {
    const std::size_t n = end - start;
    const auto z = std::make_unique_for_overwrite<std::uint64_t[]>(n);  // every one written before read
    residuals(predictor, quantum, k, start, end, z.get());
    // One context costs the tokens' own counts. Then each source's states,
    // and each context count's thresholds at the quantiles of those states,
    // kept where the tokens cost least.
    const auto candidates = context_candidates(effort);
    const bool choose = candidates.size() > 1;
    const auto tokens = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    // The level's states, each before its token; the previous token's are
    // the tokens themselves, one later.
    const auto levels = std::make_unique_for_overwrite<std::uint16_t[]>(choose ? n : 0);
    std::vector<std::uint32_t> counts(256);
    std::array<std::uint32_t, kLevels> level_histogram{}, previous_histogram{};
    {
        SpreadCounts spread_tokens(256), spread_levels(choose ? kLevels : 0);
        unsigned state = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto token = static_cast<std::uint8_t>(token_of(z[i]));
            tokens[i] = token;
            spread_tokens.add(i, token);
            if (!choose) continue;
            levels[i] = static_cast<std::uint16_t>(state);
            spread_levels.add(i, state);
            state = next_state<Source::Level>(state, token);
        }
        spread_tokens.sum(counts.data());
        spread_levels.sum(level_histogram.data());
    }
    std::uint64_t best_cost = token_cost(counts, 1);
    std::vector<std::uint32_t> best_counts = counts;
    std::vector<std::uint16_t> best_thresholds;
    Source best_source = Source::Level;
    if (choose) {
        for (unsigned t = 0; t < 256; ++t) previous_histogram[t] = counts[t];
        --previous_histogram[tokens[n - 1]];
        ++previous_histogram[0];
    }
    const auto count = [&](unsigned contexts, auto context_of) {
        SpreadCounts spread(std::size_t{contexts} * 256);
        const std::uint8_t* const t = tokens.get();
        for (std::size_t i = 0, m = n; i < m; ++i) spread.add(i, context_of(i) * 256u + t[i]);
        counts.resize(std::size_t{contexts} * 256);
        spread.sum(counts.data());
    };
    for (unsigned source = 0; source < kSources; ++source) {
        for (const unsigned candidate : candidates.subspan(1)) {
            const auto thresholds =
                quantile_thresholds(source == 0 ? level_histogram : previous_histogram, n, candidate);
            if (thresholds.empty()) continue;
            const auto map = context_map(thresholds);
            const unsigned contexts = static_cast<unsigned>(thresholds.size()) + 1;
            if (source == 0) {
                count(contexts, [&](std::size_t i) { return unsigned{map[levels[i]]}; });
            } else {
                count(contexts, [&](std::size_t i) { return i == 0 ? 0u : unsigned{map[tokens[i - 1]]}; });
            }
            const std::uint64_t cost = token_cost(counts, contexts) + (std::uint64_t{thresholds.size()} * 16 << 16);
            if (cost < best_cost) {
                best_cost = cost;
                best_thresholds = thresholds;
                best_source = static_cast<Source>(source);
                best_counts = counts;
            }
        }
    }
    std::vector<std::uint8_t> contexts;  // none for one context
    if (!best_thresholds.empty()) {
        contexts.resize(n);
        const auto map = context_map(best_thresholds);
        for (std::size_t i = 0; i < n; ++i) {
            contexts[i] = map[best_source == Source::Level ? levels[i] : i == 0 ? 0 : tokens[i - 1]];
        }
    }

    write_predictor(predictor, out);
    out.push_back(static_cast<std::uint8_t>((best_thresholds.size() + 1) | static_cast<unsigned>(best_source) << 4));
    for (const auto t : best_thresholds) append_le(out, t, 2);
    encode_tokens(std::span(tokens.get(), n), contexts, best_counts, static_cast<unsigned>(best_thresholds.size()) + 1, out);

    BitWriter bits(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned width = kShapes.bits[tokens[i]];
        bits.put(z[i] & ((std::uint64_t{1} << width) - 1), width);
    }
    const auto raw = bits.finish();
    append_le(out, raw.size(), 4);
    out.insert(out.end(), raw.begin(), raw.end());
}

// The integers of `wanted` coded each of `trials` ways (code(t, out)
// appends way t, leaving the integers it coded in `wanted`), the smallest
// coding appended to out (the first on ties) and its integers left in
// `wanted`.
template <class Code>
void smallest_of(std::span<std::uint64_t> wanted, std::size_t trials, Code&& code, std::vector<std::uint8_t>& out) {
    const std::vector<std::uint64_t> given(wanted.begin(), wanted.end());
    std::vector<std::uint64_t> best_k;
    std::vector<std::uint8_t> best, trial;
    for (std::size_t t = 0; t < trials; ++t) {
        std::ranges::copy(given, wanted.begin());
        trial.clear();
        code(t, trial);
        if (t == 0 || trial.size() < best.size()) {
            best.swap(trial);
            best_k.assign(wanted.begin(), wanted.end());
        }
    }
    std::ranges::copy(best_k, wanted.begin());
    out.insert(out.end(), best.begin(), best.end());
}

// From effort 7 the predictors estimated cheapest are each coded in full
// and the smallest coding kept: two at effort 7, four at 8, every one at 9.
void encode_block(std::span<std::uint64_t> k, std::size_t start, std::size_t end, std::uint64_t quantum,
                  unsigned effort, std::vector<std::uint8_t>& out) {
    const auto ranked = rank_predictors(k, start, end, quantum, effort);
    const std::size_t trials = std::min(ranked.size(), effort <= 6 ? 1 : effort == 7 ? 2 : effort == 8 ? 4 : ranked.size());
    if (trials == 1) return code_block(ranked.front(), k, start, end, quantum, effort, out);
    smallest_of(k.subspan(start, end - start), trials,
                [&](std::size_t t, std::vector<std::uint8_t>& trial) {
                    code_block(ranked[t], k, start, end, quantum, effort, trial);
                },
                out);
}

// The sequence in blocks of 2^block_log2, appended to out.
void encode_blocks(std::span<std::uint64_t> k, std::uint64_t quantum, unsigned effort, unsigned block_log2,
                   std::vector<std::uint8_t>& out) {
    out.push_back(static_cast<std::uint8_t>(block_log2));
    append_le(out, quantum, 4);
    const std::size_t block = std::size_t{1} << block_log2;
    for (std::size_t start = 0; start < k.size(); start += block) {
        encode_block(k, start, std::min(k.size(), start + block), quantum, effort, out);
    }
}

// The block lengths (log2) an effort codes the sequence in, whole at each,
// the smallest coding kept (the first on ties). A block's predictor and
// tables serve all of it: a signal whose spectrum moves within a long block
// (speech: 9% smaller in blocks of 2^12 at effort 6) codes smaller in short
// ones, a steady one (ECG, seismic counts) in long ones, whose tables cost
// less a sample.
std::span<const unsigned> block_lengths(unsigned effort) {
    static constexpr std::array<unsigned, 1> kLong{kBlockLog2};
    static constexpr std::array<unsigned, 2> kTwo{kBlockLog2, 12};
    static constexpr std::array<unsigned, 3> kThree{kBlockLog2, 14, 12};
    if (effort >= 8) return kThree;
    if (effort >= 6) return kTwo;
    return kLong;
}

}  // namespace

void encode_integers_near(std::span<std::uint64_t> k, std::uint64_t quantum, unsigned effort,
                          std::vector<std::uint8_t>& out) {
    const auto lengths = block_lengths(effort);
    if (lengths.size() == 1) return encode_blocks(k, quantum, effort, lengths[0], out);
    smallest_of(k, lengths.size(),
                [&](std::size_t t, std::vector<std::uint8_t>& trial) { encode_blocks(k, quantum, effort, lengths[t], trial); },
                out);
}

std::uint64_t estimate_image(std::span<const std::uint64_t> k) {
    return image_cost(k, 0, std::min(k.size(), std::size_t{1} << kBlockLog2));
}

void encode_integers(std::span<const std::uint64_t> k, unsigned effort, std::vector<std::uint8_t>& out) {
    std::vector<std::uint64_t> wanted(k.begin(), k.end());
    encode_integers_near(wanted, 1, effort, out);
}

struct IntegerReader::State {
    std::span<const std::uint8_t> rest;
    std::uint64_t count = 0;
    std::uint64_t produced = 0;
    std::uint64_t block = 0;
    std::uint64_t left_in_block = 0;
    std::uint64_t quantum = 1;
    Recent recent;
    // A block decoded whole when it opens (whole_block), in room for the
    // longest block so far, written before it is read.
    std::unique_ptr<std::uint64_t[]> held;
    std::size_t held_room = 0;
    std::size_t held_at = 0;
    bool in_block = false;
    // The current block's.
    Predictor predictor;
    unsigned contexts = 1;
    Source source = Source::Level;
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

    // Every residual of a block decoded whole, in coding order, then its
    // integers in place.
    void hold_block() {
        const auto n = static_cast<std::size_t>(left_in_block);
        const auto z = std::make_unique_for_overwrite<std::uint64_t[]>(n);  // every one decoded before read
        std::size_t i = 0;
        const auto put = [&](std::uint64_t v) { z[i++] = v; };
        if (contexts == 1) {
            each_z<false, Source::Level>(*tokens, raw, map, level, n, put);
        } else if (source == Source::Level) {
            each_z<true, Source::Level>(*tokens, raw, map, level, n, put);
        } else {
            each_z<true, Source::Previous>(*tokens, raw, map, level, n, put);
        }
        if (held_room < n) {
            held = std::make_unique_for_overwrite<std::uint64_t[]>(n);
            held_room = n;
        }
        decode_whole(predictor, quantum, recent.seen > 0 ? recent.v[0] : 0, z.get(), n, held.get());
        held_at = 0;
    }

    std::expected<void, std::string> open_block() {
        auto read = read_predictor(rest);
        if (!read) return std::unexpected(read.error());
        predictor = *read;
        if (rest.empty()) return std::unexpected(std::string("integers: block is truncated"));
        contexts = rest[0] & 15;
        source = static_cast<Source>(rest[0] >> 4);
        if (rest[0] >> 4 >= kSources) return std::unexpected(std::string("integers: block context source is unknown"));
        rest = rest.subspan(1);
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
        if (whole_block(predictor.code)) hold_block();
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
    if (in.size() < 5) return std::unexpected(std::string("integers: sequence is truncated"));
    const std::uint64_t quantum = get_le(in.data() + 1, 4);
    if (quantum == 0) return std::unexpected(std::string("integers: quantum is invalid"));
    IntegerReader r;
    r.state_->block = std::uint64_t{1} << in[0];
    r.state_->quantum = quantum;
    r.state_->rest = in.subspan(5);
    r.state_->count = count;
    return r;
}

namespace {

// Decodes n integers of one block once the predictor's warm-up has passed,
// with its formula inlined and the recent integers in registers.
template <unsigned Code, bool Contexts, Source S>
void decode_polynomial(TokenReader& tokens, BitReader& raw, const std::array<std::uint8_t, kLevels>& map,
                       unsigned& level, const Predictor& p, std::uint64_t quantum, const Recent& recent,
                       std::uint64_t* out, std::size_t n) {
    std::uint64_t a = recent.v[0], b = recent.v[1], c = recent.v[2];
    std::size_t i = 0;
    each_z<Contexts, S>(tokens, raw, map, level, n, [&] [[gnu::always_inline]] (std::uint64_t z) {
        std::uint64_t prediction = p.base;
        if constexpr (Code == 1) prediction = a;
        if constexpr (Code == 2) prediction = 2 * a - b;
        if constexpr (Code == 3) prediction = 3 * a - 3 * b + c;
        const std::uint64_t v = prediction + unzigzag(z) * quantum;
        c = b;
        b = a;
        a = v;
        out[i++] = v;
    });
}

// The linear predictor over Taps differences (8 or 16; weights past the
// block's own tap count are 0), the newest in registers: only the newest
// difference's product waits on the integer just decoded (sums are modulo
// 2^64, so their order changes nothing).
template <unsigned Taps, bool Contexts, Source S>
void decode_linear(TokenReader& tokens, BitReader& raw, const std::array<std::uint8_t, kLevels>& map, unsigned& level,
                   const Predictor& p, std::uint64_t quantum, const Recent& recent, std::uint64_t* out, std::size_t n) {
    std::array<std::uint64_t, Taps> d{};
    for (unsigned j = 0; j < Taps; ++j) d[j] = j + 1 < recent.seen ? recent.v[j] - recent.v[j + 1] : 0;
    const std::int64_t* const weights = p.weights.data();
    const auto w = [weights](unsigned j) { return static_cast<std::uint64_t>(weights[j]); };
    const LinearStep step(p.shift);
    std::uint64_t last = recent.v[0];
    std::size_t i = 0;
    each_z<Contexts, S>(tokens, raw, map, level, n, [&] [[gnu::always_inline]] (std::uint64_t z) {
        std::uint64_t older = 0;
#pragma GCC unroll 16
        for (unsigned j = 1; j < Taps; ++j) older += w(j) * d[j];
        const std::uint64_t v = last + step(older + w(0) * d[0]) + unzigzag(z) * quantum;
#pragma GCC unroll 16
        for (unsigned j = Taps - 1; j > 0; --j) d[j] = d[j - 1];
        d[0] = v - last;
        last = v;
        out[i++] = v;
    });
}

template <bool Contexts, Source S>
void decode_run(const Predictor& p, std::uint64_t quantum, TokenReader& tokens, BitReader& raw,
                const std::array<std::uint8_t, kLevels>& map, unsigned& level, const Recent& recent, std::uint64_t* out,
                std::size_t n) {
    switch (p.code) {
        case 0: return decode_polynomial<0, Contexts, S>(tokens, raw, map, level, p, quantum, recent, out, n);
        case 1: return decode_polynomial<1, Contexts, S>(tokens, raw, map, level, p, quantum, recent, out, n);
        case 2: return decode_polynomial<2, Contexts, S>(tokens, raw, map, level, p, quantum, recent, out, n);
        case 3: return decode_polynomial<3, Contexts, S>(tokens, raw, map, level, p, quantum, recent, out, n);
        default:
            if (p.taps <= 8) return decode_linear<8, Contexts, S>(tokens, raw, map, level, p, quantum, recent, out, n);
            return decode_linear<kMaxTaps, Contexts, S>(tokens, raw, map, level, p, quantum, recent, out, n);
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
        if (whole_block(s.predictor.code)) {
            std::copy_n(s.held.get() + s.held_at, n, out.begin() + static_cast<std::ptrdiff_t>(at));
            s.held_at += n;
            s.recent.push_all(std::span(out.data() + at, n));
            at += n;
            continue;
        }
        // The sequence's first integers, predicted from what history exists.
        for (; n > 0 && s.recent.seen < warm_up(s.predictor); --n) {
            const std::uint64_t z = s.source == Source::Level ? next_z<true, Source::Level>(*s.tokens, s.raw, s.map, s.level)
                                                              : next_z<true, Source::Previous>(*s.tokens, s.raw, s.map, s.level);
            const std::uint64_t v = predict(s.predictor, s.recent) + unzigzag(z) * s.quantum;
            s.recent.push(v);
            out[at++] = v;
        }
        if (s.contexts == 1) {
            decode_run<false, Source::Level>(s.predictor, s.quantum, *s.tokens, s.raw, s.map, s.level, s.recent, out.data() + at, n);
        } else if (s.source == Source::Level) {
            decode_run<true, Source::Level>(s.predictor, s.quantum, *s.tokens, s.raw, s.map, s.level, s.recent, out.data() + at, n);
        } else {
            decode_run<true, Source::Previous>(s.predictor, s.quantum, *s.tokens, s.raw, s.map, s.level, s.recent, out.data() + at, n);
        }
        s.recent.push_all(std::span(out.data() + at, n));
        at += n;
    }
    return {};
}

std::expected<std::span<const std::uint64_t>, std::string> IntegerReader::view(std::span<std::uint64_t> room) {
    State& s = *state_;
    if (room.empty()) return room;
    if (s.left_in_block == 0) {
        if (const auto ok = s.close_block(); !ok) return std::unexpected(ok.error());
        if (const auto ok = s.open_block(); !ok) return std::unexpected(ok.error());
    }
    if (!whole_block(s.predictor.code) || s.left_in_block < room.size()) {
        if (const auto ok = read(room); !ok) return std::unexpected(ok.error());
        return room;
    }
    const std::span<const std::uint64_t> held(s.held.get() + s.held_at, room.size());
    s.held_at += room.size();
    s.left_in_block -= room.size();
    s.produced += room.size();
    s.recent.push_all(held);
    return held;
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
