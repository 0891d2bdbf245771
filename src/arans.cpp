// Adaptive rANS byte coder.
//
// What: a lossless coder for byte sequences, tuned for serialised 16-bit
// coefficients. The even and odd bytes go to two planes with models of their
// own; each byte is coded as eight binary decisions, most significant bit
// first, with a 12-bit adaptive probability per (context, node) cell, and the
// decisions drive a 32-bit rANS state renormalised in 16-bit words.
//
// Why this way: a bit-wise adaptive model needs no frequency tables in the
// stream and learns the skewed high bytes within a few hundred samples, while
// rANS codes each decision in a multiply and an add. The two planes are
// independent, so both directions run them side by side in one loop: two
// states, two tables, twice the work per latency chain.
//
// What it does not do: it does not detect damage (a corrupted stream that
// passes the structural checks decodes to other bytes without error), it uses
// no threads or SIMD, and no call's coding depends on an earlier one (a
// thread keeps only the encoder's decision buffer, see decision_records).
//
// Read me first: reverse encoding and the state bounds.
//
//   rANS is a stack: the decoder pops decisions in the order the encoder
//   pushed them, last first. The model, however, must run forward in both
//   directions, so the encoder runs the model forward, keeps each decision
//   (its cell's p and the bit), and then pushes the decisions from the last
//   to the first. The decoder pops them first to last, in step with its model.
//
//   The encoder does this a block of kEncodeBlock plane bytes at a time, to
//   bound its memory: kept for a whole plane, the decisions would take 16
//   bytes per input byte (512 MiB for a 32 MiB input). A first model pass
//   runs forward over the plane and saves the model (its cells and the
//   previous byte) at the start of every block but the last. Then the blocks
//   go last to first: restore the block's model, rerun the model over the
//   block keeping its decisions in one reused buffer, push them last to
//   first. The pushes are the same, in the same order, as with no blocks, so
//   the stream is too. The cost: the model runs twice over all but the last
//   block, and a saved model takes 128 KiB (with 8 context bits) per block
//   and plane, half a byte per input byte; in return the decisions take
//   4 MiB per plane whatever the input. A plane of one block skips the first
//   pass and saves nothing. The coded words, too, are given room a block at
//   a time (a block's worst case ahead of what is written), so the output
//   buffer follows the coded size rather than the 16 bytes per plane byte
//   the worst case of a whole plane would reserve.
//
//   The state x is kept in [2^16, 2^32). Decoding one decision maps x to
//   f * (x >> 12) + slot - start, which shrinks it; when it falls below 2^16
//   the decoder shifts in the next 16-bit word, which restores x >= 2^16 and,
//   since x < 2^16 before, keeps x < 2^32. The encoder is the mirror image:
//   before pushing a decision of frequency f it shifts out the low 16 bits
//   while x >= f * 2^20, so that the push, which multiplies x by about 4096/f,
//   stays below 2^32 and lands exactly on a state whose pop needs the very
//   word just shifted out. One shift always suffices on either side: after
//   it the encoder's x is below 2^16 <= f * 2^20, and a decoded x is at least
//   f * (x >> 12) >= 16, so one word lifts it to at least 2^20. Because the
//   decoder reads words in the reverse of the order the encoder emits them,
//   the encoder fills its buffer back to front: each word goes in front of the
//   previous one and the final state in front of them all, so the decoder
//   starts with the state and reads forward.
//
// The size estimate: encode_stream's size lies within estimate_margin()
// (arans.h, with the reasons) of estimated_stream_bits(), which runs the
// encoder's model forward and sums each decision's information content from
// kPriceTable, whose next cell values are the update table's. The
// static_asserts by that table bound its rounding.
//
// Stream layout (6 input bytes or more; shorter inputs are stored as they are):
//   flag (bit 0: odd input length), context bits s, plane length n (LEB128),
//   coded even plane size (LEB128), coded even plane, coded odd plane,
//   trailing byte when the length is odd.
// A coded plane is the final encoder state (32-bit little-endian) followed by
// the 16-bit little-endian words in the order the decoder reads them.

#include "arans_internal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <utility>

namespace quillaret {
namespace {

constexpr unsigned kProbBits = 12;
constexpr std::uint32_t kProbScale = 1u << kProbBits;  // 4096
constexpr std::uint16_t kInitialProb = 2048;
constexpr unsigned kAdaptShift = 4;
constexpr std::uint32_t kStateLow = 1u << 16;  // lower bound of the normalised state
constexpr std::size_t kShortestFramed = 6;
constexpr std::size_t kSmallInput = 16'384;  // inputs below this use 3 context bits

// The context bits a stream of `len` input bytes is coded with: a short input
// cannot fill 256 contexts.
unsigned context_bits_for(std::size_t len) { return len < kSmallInput ? 3 : 8; }

// ---------------------------------------------------------------------------
// Model

// A cell holds p, the probability that the next bit is 0, in units of 1/4096.
using Cell = std::uint16_t;

constexpr std::uint32_t after_zero(std::uint32_t p) { return p + ((kProbScale - p) >> kAdaptShift); }
constexpr std::uint32_t after_one(std::uint32_t p) { return p - (p >> kAdaptShift); }

// A cell must stay inside 1..4095 so that neither bit ever has frequency 0.
// Both updates map that range into itself, so holding the result inside it
// never changes anything and the hot loops leave the clamp out.
constexpr bool updates_stay_in_range() {
    for (std::uint32_t p = 1; p < kProbScale; ++p) {
        if (after_zero(p) < 1 || after_zero(p) >= kProbScale) return false;
        if (after_one(p) < 1 || after_one(p) >= kProbScale) return false;
    }
    return true;
}
static_assert(updates_stay_in_range());

// From the initial 2048 the updates reach 15..4081 at most: the ends are
// their fixed points, and both updates map the range into itself.
constexpr bool updates_stay_in_reach() {
    for (std::uint32_t p = 15; p <= 4081; ++p) {
        if (after_zero(p) < 15 || after_zero(p) > 4081 || after_one(p) < 15 || after_one(p) > 4081) return false;
    }
    return after_zero(4081) == 4081 && after_one(15) == 15;
}
static_assert(updates_stay_in_reach());

// The update as a table, index 2 * p + bit: one load where the arithmetic
// takes six or more instructions, in loops (the decoder, the encoder's model
// pass) bound by their count.
struct AdaptTable {
    Cell next[2 * kProbScale];
};

constexpr AdaptTable make_adapt_table() {
    AdaptTable table{};
    for (std::uint32_t p = 0; p < kProbScale; ++p) {
        table.next[2 * p] = static_cast<Cell>(p == 0 ? 1 : after_zero(p));
        table.next[2 * p + 1] = static_cast<Cell>(p == 0 ? 1 : after_one(p));
    }
    return table;
}
constexpr AdaptTable kAdaptTable = make_adapt_table();

// The size estimate's table, index 2 * p + bit like the update's: the cell's
// next value in the low 12 bits and, above them, the decision's information
// content -log2(f / 4096), f the bit's frequency, in units of 2^-16 bit (at
// most 12 bits, so 20 bits hold it). One load per decision gives both.
constexpr unsigned kNextBits = kProbBits;
constexpr unsigned kInformationFraction = 16;

// ln f for f in 1..4096, each from the one before: ln f = ln (f - 1) +
// 2 atanh(1 / (2f - 1)), a series in odd powers of 1 / (2f - 1) that needs a
// few terms for all but the smallest f, so the whole table stays within a
// compiler's budget for constant evaluation. The 4095 sums add an error of
// about 1e-12, far below the price table's 2^-16.
struct Logarithms {
    double ln[kProbScale + 1];
};

constexpr Logarithms make_logarithms() {
    Logarithms table{};
    for (std::uint32_t f = 2; f <= kProbScale; ++f) {
        const double z = 1.0 / (2.0 * f - 1.0);
        double sum = 0.0;
        for (double power = z, k = 1.0; power > 1e-20; power *= z * z, k += 2.0) sum += power / k;
        table.ln[f] = table.ln[f - 1] + 2.0 * sum;
    }
    return table;
}

struct PriceTable {
    std::uint32_t entry[2 * kProbScale];
};

constexpr PriceTable make_price_table() {
    constexpr Logarithms logarithms = make_logarithms();
    PriceTable table{};
    for (std::uint32_t index = 2; index < 2 * kProbScale; ++index) {
        const std::uint32_t p = index >> 1;
        const std::uint32_t freq = (index & 1) ? kProbScale - p : p;
        const double information = kProbBits - logarithms.ln[freq] / logarithms.ln[2];
        const auto units = static_cast<std::uint32_t>(information * (1u << kInformationFraction) + 0.5);
        table.entry[index] = units << kNextBits | kAdaptTable.next[index];
    }
    return table;  // p = 0 never occurs, as in the update table
}
constexpr PriceTable kPriceTable = make_price_table();

// Even decisions cost exactly one bit, the likeliest and the unlikeliest
// cells cost what their frequencies say, and the information fits its field.
static_assert(kPriceTable.entry[2 * 2048] >> kNextBits == 1u << kInformationFraction);
static_assert(kPriceTable.entry[2 * 2048 + 1] >> kNextBits == 1u << kInformationFraction);
static_assert(kPriceTable.entry[2 * 1 + 0] >> kNextBits == 12u << kInformationFraction);
static_assert(kPriceTable.entry[2 * 4095 + 1] >> kNextBits == 12u << kInformationFraction);
static_assert(kPriceTable.entry[2 * 1024] >> kNextBits == 2u << kInformationFraction);
// The cheapest decisions the model can reach (a 0 at 4081, a 1 at 15) cost at
// least 0.0052 bit, 341 units: half a unit of rounding is under 1.5e-3 of any
// decision's price.
static_assert(kPriceTable.entry[2 * 4081] >> kNextBits >= 341);
static_assert(kPriceTable.entry[2 * 15 + 1] >> kNextBits >= 341);
static_assert((std::uint64_t{kProbBits} << kInformationFraction) < (std::uint64_t{1} << (32 - kNextBits)));

unsigned clamp_context_bits(unsigned context_bits) { return std::min(context_bits, 8u); }

// One plane's cells: 256 per context, the context being the top s bits of the
// previous byte. Within a context, node 1 is the first bit of a byte and node
// 2 * node + bit the next, so a byte walks nodes 1..255 along its bit path.
class Model {
public:
    explicit Model(unsigned context_bits)
        : shift_(8 - context_bits), cells_(std::size_t{256} << context_bits, kInitialProb) {}
    Cell* row(unsigned previous_byte) { return cells_.data() + (static_cast<std::size_t>(previous_byte >> shift_) << 8); }
    unsigned shift() const { return shift_; }

    // The cells as they stand, for saving and restoring the model.
    std::span<Cell> cells() { return cells_; }

private:
    unsigned shift_;
    std::vector<Cell> cells_;
};

// ---------------------------------------------------------------------------
// Encoder

// Division-free encoding. For f in 1..4095 let m_f = floor(2^44 / f) + 1.
// The encoder only divides states x < f * 2^20 (it renormalises first), and
// for those x / f == (x * m_f) >> 44 with no overflow: writing x = q f + r,
// x m_f / 2^44 = q + r / f + x e / 2^44 with 0 < e <= 1, and the last term is
// below f / 2^24 <= 1 / f, so the sum stays under q + 1 (and x m_f < 2^64 for
// the same reason). The error grows with x and r, so x = f * 2^20 - 1, the
// largest x with the largest remainder, is the worst case for each f; it is
// checked below for every f at compile time.
constexpr unsigned kReciprocalShift = 44;

struct Reciprocals {
    std::uint64_t m[kProbScale];
};

constexpr Reciprocals make_reciprocals() {
    Reciprocals r{};
    for (std::uint64_t f = 1; f < kProbScale; ++f) r.m[f] = (std::uint64_t{1} << kReciprocalShift) / f + 1;
    return r;
}
constexpr Reciprocals kReciprocals = make_reciprocals();

__extension__ using Wide = unsigned __int128;

constexpr bool reciprocals_exact() {
    for (std::uint64_t f = 1; f < kProbScale; ++f) {
        const std::uint64_t top = f << 20;
        for (const std::uint64_t x : {top - 1, top - f, top / 2, f, f - 1, std::uint64_t{0}}) {
            const Wide product = static_cast<Wide>(x) * kReciprocals.m[f];
            if ((product >> 64) != 0 || static_cast<std::uint64_t>(product >> kReciprocalShift) != x / f) return false;
        }
    }
    return true;
}
static_assert(reciprocals_exact());

// The model's half of encoding, over count bytes read stride apart, carrying
// the model and the previous byte on from wherever the last call left them.
// Record writes one record per decision, in coding order: 2 * p + bit, p
// being the cell's value before the update. That is also the index of the
// cell's next value in the update table, so recording costs one store.
// Price adds each decision's information content to *information (see
// kPriceTable). Advance only brings the model forward.
enum class Pass { Advance, Record, Price };

template <Pass kPass>
void model_pass(const std::uint8_t* bytes, std::size_t stride, std::size_t count, Model& model, unsigned& previous,
                std::uint16_t* records, std::uint64_t* information = nullptr) {
    Cell* const cells = model.cells().data();
    const unsigned shift = model.shift();
    unsigned last = previous;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned byte = bytes[i * stride];
        Cell* const row = cells + (static_cast<std::size_t>(last >> shift) << 8);
        // Bit k's node is the bits above it under a leading 1: no chain
        // from one decision to the next.
        const unsigned path = byte | 256;
#pragma GCC unroll 8
        for (int k = 7; k >= 0; --k) {
            const unsigned next = path >> k;  // the node after this bit: 2 * node + bit
            Cell& cell = row[next >> 1];
            const std::uint32_t index = 2u * cell + (next & 1);
            if constexpr (kPass == Pass::Record) *records++ = static_cast<std::uint16_t>(index);
            if constexpr (kPass == Pass::Price) {
                const std::uint32_t entry = kPriceTable.entry[index];
                sum += entry >> kNextBits;
                cell = static_cast<Cell>(entry & (kProbScale - 1));
            } else {
                cell = kAdaptTable.next[index];
            }
        }
        last = byte;
    }
    previous = last;
    if constexpr (kPass == Pass::Price) *information += sum;
}

// What a push needs of a decision, by its record 2 * p + bit, so that the
// push does no arithmetic of its own to get them: the bound at or above which
// a word goes out (f * 2^20), the reciprocal of f, 4096 - f, and the start
// (0 for a 0 bit, p for a 1). Then x' = x + q * (4096 - f) + start with
// q = x / f, which is q * 4096 + x mod f + start. 128 KiB, in four arrays so
// that the record indexes each with a plain scaled load.
struct PushTable {
    std::uint64_t reciprocal[2 * kProbScale];
    std::uint32_t bound[2 * kProbScale];
    std::uint16_t complement[2 * kProbScale];
    std::uint16_t start[2 * kProbScale];
};

constexpr PushTable make_push_table() {
    PushTable table{};
    for (std::uint32_t p = 1; p < kProbScale; ++p) {
        for (std::uint32_t bit = 0; bit < 2; ++bit) {
            const std::uint32_t freq = bit ? kProbScale - p : p;
            const std::uint32_t index = 2 * p + bit;
            table.reciprocal[index] = kReciprocals.m[freq];
            table.bound[index] = freq << 20;
            table.complement[index] = static_cast<std::uint16_t>(kProbScale - freq);
            table.start[index] = static_cast<std::uint16_t>(bit ? p : 0);
        }
    }
    return table;  // p = 0 never occurs: those entries stay zero and unused
}
constexpr PushTable kPushTable = make_push_table();

// The coding pass: pushes decisions last to first into a buffer of its own,
// filled back to front. Each push writes at most one word, so make_room(k)
// before k pushes is all the bounds checking there is: the buffer then grows
// with what the plane really codes to, plus at most one block's worst case,
// where sizing it for the worst case up front (2 bytes per decision, 16 per
// plane byte) would reserve eight times a 16-bit input's size.
class Pusher {
public:
    // Room in front of the words so far for `decisions` pushes and the final
    // state; growing moves the words to the back of a larger buffer.
    void make_room(std::size_t decisions) {
        const std::size_t needed = 2 * decisions + 4;
        if (static_cast<std::size_t>(out_ - buffer_.get()) >= needed) return;
        const std::size_t used = size();
        const std::size_t capacity = std::max(capacity_ + capacity_ / 2, used + needed);
        auto larger = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        std::uint8_t* const end = larger.get() + capacity;
        if (used > 0) std::memcpy(end - used, out_, used);
        buffer_ = std::move(larger);
        capacity_ = capacity;
        out_ = end - used;
    }

    // A word goes out at most once per 16 bits of output, so even on wide
    // data most pushes emit none, and the emission is a predicted branch:
    // the state then runs straight into the multiplies, with no compare or
    // select on its chain (a select made it slower on every kind of input
    // measured, random bytes aside). Everything a push needs of the decision
    // comes from the table, loaded off the chain.
    [[gnu::always_inline]] void push(std::uint32_t record) {
        std::uint32_t x = x_;
        if (__builtin_expect(x >= kPushTable.bound[record], 0)) {
            out_ -= 2;
            out_[0] = static_cast<std::uint8_t>(x);
            out_[1] = static_cast<std::uint8_t>(x >> 8);
            x >>= 16;
        }
        const auto q = static_cast<std::uint32_t>((std::uint64_t{x} * kPushTable.reciprocal[record]) >> kReciprocalShift);
        x_ = x + q * kPushTable.complement[record] + kPushTable.start[record];
    }

    // Writes the final state in front of the words; returns the coded plane.
    std::span<const std::uint8_t> finish() {
        out_ -= 4;
        for (int i = 0; i < 4; ++i) out_[i] = static_cast<std::uint8_t>(x_ >> (8 * i));
        return {out_, size()};
    }

private:
    std::size_t size() const { return capacity_ - static_cast<std::size_t>(out_ - buffer_.get()); }

    std::uint32_t x_ = kStateLow;
    std::uint8_t* out_ = nullptr;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t capacity_ = 0;
};

// Room for `count` decision records, kept by the thread for its next call.
// A frame codes its segments' streams one after another, and a buffer this
// size (2 MiB for a 64K-sample segment) allocated afresh for each went back
// to the system when freed and was faulted in again the next time: a tenth
// of a frame's encode. It never grows past 2 * 8 * kEncodeBlock records
// (8 MiB), what one call needs at most, and goes with its thread.
std::uint16_t* decision_records(std::size_t count) {
    thread_local std::unique_ptr<std::uint16_t[]> kept;
    thread_local std::size_t kept_count = 0;
    if (kept_count < count) {
        kept.reset();  // a failed allocation leaves nothing kept
        kept_count = 0;
        kept = std::make_unique_for_overwrite<std::uint16_t[]>(count);
        kept_count = count;
    }
    return kept.get();
}

// Codes kPlanes planes of count bytes each, plane j being bytes[j],
// bytes[j + kPlanes], ...: one plane, or the even and odd bytes of a stream.
// Pusher j holds plane j's coded bytes when this returns.
//
// The planes are coded a block at a time, last block first (see the top of
// the file). The last block needs no saved model: it goes on from where the
// first pass stops. The planes' pushes are interleaved, two independent
// state chains in one loop.
template <std::size_t kPlanes>
void code_planes(const std::uint8_t* bytes, std::size_t count, unsigned context_bits,
                 std::array<Pusher, kPlanes>& pushers) {
    std::array<std::optional<Model>, kPlanes> models;
    for (auto& model : models) model.emplace(context_bits);
    std::array<unsigned, kPlanes> previous{};
    const std::size_t cells = models[0]->cells().size();
    const std::size_t blocks = (count + kEncodeBlock - 1) / kEncodeBlock;
    auto block_bytes = [&](std::size_t block, std::size_t j) { return bytes + block * kEncodeBlock * kPlanes + j; };

    // The saved model of block b, plane j: its cells, then its previous byte.
    const std::size_t saved_size = (blocks - 1) * kPlanes * (cells + 1);
    const auto saved = std::make_unique_for_overwrite<Cell[]>(saved_size);
    auto snapshot = [&](std::size_t block, std::size_t j) { return saved.get() + (block * kPlanes + j) * (cells + 1); };
    for (std::size_t block = 0; block + 1 < blocks; ++block) {
        for (std::size_t j = 0; j < kPlanes; ++j) {
            std::ranges::copy(models[j]->cells(), snapshot(block, j));
            snapshot(block, j)[cells] = static_cast<Cell>(previous[j]);
            model_pass<Pass::Advance>(block_bytes(block, j), kPlanes, kEncodeBlock, *models[j], previous[j], nullptr);
        }
    }

    const std::size_t records_per_plane = 8 * std::min(count, kEncodeBlock);
    std::uint16_t* const records = decision_records(kPlanes * records_per_plane);
    for (std::size_t block = blocks; block-- > 0;) {
        const std::size_t size = block + 1 == blocks ? count - block * kEncodeBlock : kEncodeBlock;
        for (std::size_t j = 0; j < kPlanes; ++j) {
            pushers[j].make_room(8 * size);
            if (block + 1 != blocks) {
                const Cell* from = snapshot(block, j);
                std::copy(from, from + cells, models[j]->cells().begin());
                previous[j] = from[cells];
            }
            model_pass<Pass::Record>(block_bytes(block, j), kPlanes, size, *models[j], previous[j],
                                     records + j * records_per_plane);
        }
        for (std::size_t k = 8 * size; k-- > 0;) {
            [&]<std::size_t... j>(std::index_sequence<j...>) {
                (pushers[j].push(records[j * records_per_plane + k]), ...);
            }(std::make_index_sequence<kPlanes>());
        }
    }
}

// ---------------------------------------------------------------------------
// Decoder

std::uint32_t load16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8; }

// Most bytes one decoded byte can read: a word per decision.
constexpr std::ptrdiff_t kMostPerByte = 16;

// One plane's decoder. Its loop-carried values (state, read position, row,
// node and the node's cell value) are plain members so that two planes fit in
// registers side by side; the table and the plane's end are only needed at a
// byte's end or in checked mode and may live in memory.
//
// The chain that bounds a decision is the state: x >> 12, a multiply, a
// subtract and the select of the bit's result. Everything else is computed
// off it: the slot test that gives the bit needs only x & 4095 and p, both
// cells the next decision may need are loaded before the bit is known and
// then selected, and so is the next byte's first cell (its row depends on the
// byte being finished). The bit is close to random, so its results are
// selected with masks (a branch on it mispredicts badly on wide data); a
// refill is rare (one per 16 bits of output, i.e. per several decisions on
// compressible data), so it is a predicted branch, which also keeps the read
// position out of registers the loop needs more.
struct Lane {
    std::uint32_t x;
    const std::uint8_t* pos;
    Cell* row;
    std::uint32_t node;
    std::uint32_t p;  // value of the current node's cell

    // coded holds at least 4 bytes.
    Lane(std::span<const std::uint8_t> coded, Model& model)
        : x(load16(coded.data()) | load16(coded.data() + 2) << 16),
          pos(coded.data() + 4),
          row(model.row(0)),
          node(1),
          p(row[1]) {}

    // One decision. On a byte's eighth, stores the byte and moves to the row
    // it selects. Unchecked, the caller guarantees that the plane has a word
    // left for every refill; checked, returns false when a refill finds none.
    template <bool kChecked, bool kLastBit>
    [[gnu::always_inline]] bool decide(Cell* cells, unsigned shift, const std::uint8_t* end, std::uint8_t* byte_out) {
        const std::uint32_t slot = x & (kProbScale - 1);
        const bool bit = slot >= p;
        // Both candidates for the next cell, loaded ahead of the bit.
        std::uint32_t child0, child1;
        Cell* row0 = row;
        Cell* row1 = row;
        std::uint32_t byte0 = 0;
        if constexpr (kLastBit) {
            byte0 = 2 * node - 256;
            row0 = cells + (static_cast<std::size_t>(byte0 >> shift) << 8);
            row1 = cells + (static_cast<std::size_t>((byte0 + 1) >> shift) << 8);
            child0 = row0[1];
            child1 = row1[1];
        } else {
            child0 = row[2 * node];
            child1 = row[2 * node + 1];
        }
        // x' = f * (x >> 12) + slot - start: t + slot for a 0, x - p - t for a 1.
        const std::uint32_t t = p * (x >> kProbBits);
        const std::uint32_t x0 = t + slot;
        const std::uint32_t x1 = (x - p) - t;
        const std::uint32_t mask = 0u - static_cast<std::uint32_t>(bit);
        std::uint32_t next = x0 ^ ((x0 ^ x1) & mask);
        row[node] = kAdaptTable.next[2 * p + bit];
        p = child0 ^ ((child0 ^ child1) & mask);
        if constexpr (kLastBit) {
            *byte_out = static_cast<std::uint8_t>(byte0 + bit);
            row = bit ? row1 : row0;
            node = 1;
        } else {
            node = 2 * node + bit;
        }
        const bool low = next < kStateLow;
        if constexpr (kChecked) {
            if (low) {
                if (end - pos < 2) return false;
                next = next << 16 | load16(pos);
                pos += 2;
            }
        } else {
            if (__builtin_expect(low, 0)) {
                next = next << 16 | load16(pos);
                pos += 2;
            }
        }
        x = next;
        return true;
    }

    template <bool kChecked>
    [[gnu::always_inline]] bool byte(Cell* cells, unsigned shift, const std::uint8_t* end, std::uint8_t* out) {
#pragma GCC unroll 7
        for (int k = 0; k < 7; ++k)
            if (!decide<kChecked, false>(cells, shift, end, nullptr)) return false;
        return decide<kChecked, true>(cells, shift, end, out);
    }

    // Bytes that can surely be decoded without checking the reads.
    std::uint64_t unchecked_bytes(const std::uint8_t* end) const {
        return static_cast<std::uint64_t>((end - pos) / kMostPerByte);
    }
};

// Output is grown in chunks as it is decoded, so a stream that claims a long
// plane but runs out early touches memory only for what it decoded.
constexpr std::size_t kChunk = 1 << 16;

// Reserves room for count bytes without touching them.
bool try_reserve(std::vector<std::uint8_t>& v, std::uint64_t count) {
    try {
        v.reserve(count);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    return true;
}

void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::size_t leb128_size(std::uint64_t value) {
    std::size_t size = 1;
    for (; value >= 0x80; value >>= 7) ++size;
    return size;
}

// A plane codes to its information content plus 16 to 32 bits: the state
// starts at 2^16, each push raises log2 x by its decision's information, a
// word out lowers it by 16, and the final state, 32 bits, ends in [2^16,
// 2^32). So the coded plane takes 32 + 16 * words = information + 16 +
// (32 - log2 of the final state) bits, give or take the rounding of the
// pushes; the estimate takes the middle.
constexpr double kPlaneOverheadBits = 24.0;

}  // namespace

const char* message(AransError error) {
    switch (error) {
        case AransError::Truncated:
            return "Stream truncated";
        case AransError::InvalidLength:
            return "Inconsistent or oversized length in stream";
    }
    return "Unknown aRANS error";
}

std::expected<std::uint64_t, AransError> read_leb128(std::span<const std::uint8_t> stream, std::uint64_t& position) {
    std::uint64_t value = 0;
    for (unsigned k = 0; k < 10; ++k) {
        if (position >= stream.size()) return std::unexpected(AransError::Truncated);
        const std::uint8_t byte = stream[position++];
        if (k == 9) {
            if (byte & 0x80) return std::unexpected(AransError::InvalidLength);
            return value | (static_cast<std::uint64_t>(byte & 1) << 63);
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
        if (!(byte & 0x80)) return value;
    }
    return value;  // not reached: the tenth byte always ends the value
}

std::vector<std::uint8_t> encode_plane(std::span<const std::uint8_t> plane, unsigned context_bits) {
    if (plane.empty()) return {};
    std::array<Pusher, 1> pusher;
    code_planes<1>(plane.data(), plane.size(), clamp_context_bits(context_bits), pusher);
    const auto coded = pusher[0].finish();
    return {coded.begin(), coded.end()};
}

std::expected<std::vector<std::uint8_t>, AransError> decode_plane(std::span<const std::uint8_t> coded,
                                                                  std::uint64_t count, unsigned context_bits) {
    std::vector<std::uint8_t> out;
    if (count == 0) return out;
    if (coded.size() < 4) return std::unexpected(AransError::Truncated);
    if (!try_reserve(out, count)) return std::unexpected(AransError::InvalidLength);

    Model model(clamp_context_bits(context_bits));
    Cell* const cells = model.cells().data();
    const unsigned shift = model.shift();
    const std::uint8_t* const end = coded.data() + coded.size();
    Lane plane(coded, model);
    std::uint64_t i = 0;
    while (i < count) {
        const std::uint64_t chunk_end = std::min<std::uint64_t>(count, i + kChunk);
        out.resize(chunk_end);
        std::uint8_t* const o = out.data();
        while (i < chunk_end) {
            const std::uint64_t fast = std::min(chunk_end - i, plane.unchecked_bytes(end));
            if (fast == 0) {
                if (!plane.byte<true>(cells, shift, end, o + i)) return std::unexpected(AransError::Truncated);
                ++i;
                continue;
            }
            for (const std::uint64_t stop = i + fast; i < stop; ++i) plane.byte<false>(cells, shift, end, o + i);
        }
    }
    return out;
}

std::vector<std::uint8_t> encode_stream(std::span<const std::uint8_t> input) {
    const std::size_t len = input.size();
    if (len < kShortestFramed) return {input.begin(), input.end()};

    const std::size_t n = len >> 1;
    const unsigned s = context_bits_for(len);

    // Both planes are modelled straight from the input, two bytes apart, and
    // pushed side by side: the two states are independent chains.
    std::array<Pusher, 2> pushers;
    code_planes<2>(input.data(), n, s, pushers);
    const auto coded_even = pushers[0].finish();
    const auto coded_odd = pushers[1].finish();

    std::vector<std::uint8_t> out;
    out.reserve(2 + 10 + 10 + coded_even.size() + coded_odd.size() + 1);
    out.push_back(static_cast<std::uint8_t>(len & 1));
    out.push_back(static_cast<std::uint8_t>(s));
    put_leb128(out, n);
    put_leb128(out, coded_even.size());
    out.insert(out.end(), coded_even.begin(), coded_even.end());
    pushers[0] = {};  // gone before the odd plane is copied
    out.insert(out.end(), coded_odd.begin(), coded_odd.end());
    if (len & 1) out.push_back(input[len - 1]);
    return out;
}

double estimated_stream_bits(std::span<const std::uint8_t> input) {
    const std::size_t len = input.size();
    if (len < kShortestFramed) return 8.0 * static_cast<double>(len);

    const std::size_t n = len >> 1;
    const unsigned s = context_bits_for(len);
    std::array<double, 2> plane_bits{};
    for (std::size_t j = 0; j < 2; ++j) {
        Model model(s);
        unsigned previous = 0;
        std::uint64_t information = 0;
        model_pass<Pass::Price>(input.data() + j, 2, n, model, previous, nullptr, &information);
        plane_bits[j] = std::ldexp(static_cast<double>(information), -static_cast<int>(kInformationFraction)) +
                        kPlaneOverheadBits;
    }
    const auto even_bytes = static_cast<std::uint64_t>(plane_bits[0] / 8.0);
    const std::size_t framing = 2 + leb128_size(n) + leb128_size(even_bytes) + (len & 1);
    return 8.0 * static_cast<double>(framing) + plane_bits[0] + plane_bits[1];
}

std::expected<std::uint64_t, AransError> decoded_length(std::span<const std::uint8_t> stream) {
    if (stream.size() < kShortestFramed) return stream.size();
    std::uint64_t pos = 2;
    const auto plane_length = read_leb128(stream, pos);
    if (!plane_length) return std::unexpected(plane_length.error());
    return 2 * *plane_length + (stream[0] & 1);
}

std::expected<std::vector<std::uint8_t>, AransError> decode_stream(std::span<const std::uint8_t> stream) {
    const std::size_t len = stream.size();
    if (len < kShortestFramed) return std::vector<std::uint8_t>(stream.begin(), stream.end());

    const unsigned odd = stream[0] & 1;
    const unsigned s = stream[1];
    if (s > 8) return std::unexpected(AransError::InvalidLength);
    std::uint64_t pos = 2;
    const auto plane_length = read_leb128(stream, pos);
    if (!plane_length) return std::unexpected(plane_length.error());
    const std::uint64_t n = *plane_length;
    if (n > kMaxPlaneLength) return std::unexpected(AransError::InvalidLength);
    const auto even_size = read_leb128(stream, pos);
    if (!even_size) return std::unexpected(even_size.error());
    const std::uint64_t even_end = pos + *even_size;
    if (even_end < pos) return std::unexpected(AransError::InvalidLength);
    const std::uint64_t planes_end = len - odd;
    if (even_end > planes_end) return std::unexpected(AransError::Truncated);
    const auto coded_even = stream.subspan(pos, even_end - pos);
    const auto coded_odd = stream.subspan(even_end, planes_end - even_end);

    // Both planes decode in one loop, straight into their interleaved
    // positions. The refusals keep their order: the even plane's, then the
    // room for the output, then the odd plane's.
    std::vector<std::uint8_t> out;
    if (n > 0) {
        if (coded_even.size() < 4) return std::unexpected(AransError::Truncated);
        if (!try_reserve(out, 2 * n + odd)) return std::unexpected(AransError::InvalidLength);
        if (coded_odd.size() < 4) return std::unexpected(AransError::Truncated);

        Model even_model(s), odd_model(s);
        Cell* const even_cells = even_model.cells().data();
        Cell* const odd_cells = odd_model.cells().data();
        const unsigned shift = even_model.shift();
        const std::uint8_t* const even_end = coded_even.data() + coded_even.size();
        const std::uint8_t* const odd_end = coded_odd.data() + coded_odd.size();
        Lane even(coded_even, even_model), odd_lane(coded_odd, odd_model);
        std::uint64_t i = 0;
        while (i < n) {
            const std::uint64_t chunk_end = std::min<std::uint64_t>(n, i + kChunk);
            out.resize(2 * chunk_end);
            std::uint8_t* const o = out.data();
            while (i < chunk_end) {
                // As many bytes as both planes can surely decode unchecked;
                // when that is none, one checked byte from each.
                const std::uint64_t fast =
                    std::min({chunk_end - i, even.unchecked_bytes(even_end), odd_lane.unchecked_bytes(odd_end)});
                if (fast == 0) {
                    if (!even.byte<true>(even_cells, shift, even_end, o + 2 * i) ||
                        !odd_lane.byte<true>(odd_cells, shift, odd_end, o + 2 * i + 1))
                        return std::unexpected(AransError::Truncated);
                    ++i;
                    continue;
                }
                std::uint8_t* q = o + 2 * i;
                for (std::uint8_t* const stop = q + 2 * fast; q != stop; q += 2) {
                    // The two planes' decisions alternate: two independent
                    // state chains in flight.
#pragma GCC unroll 7
                    for (int k = 0; k < 7; ++k) {
                        even.decide<false, false>(even_cells, shift, even_end, nullptr);
                        odd_lane.decide<false, false>(odd_cells, shift, odd_end, nullptr);
                    }
                    even.decide<false, true>(even_cells, shift, even_end, q);
                    odd_lane.decide<false, true>(odd_cells, shift, odd_end, q + 1);
                }
                i += fast;
            }
        }
    } else if (!try_reserve(out, odd)) {
        return std::unexpected(AransError::InvalidLength);
    }
    if (odd) out.push_back(stream[len - 1]);
    return out;
}

}  // namespace quillaret
