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
// rANS codes each decision in a multiply and an add.
//
// What it does not do: it does not detect damage (a corrupted stream that
// passes the structural checks decodes to other bytes without error), it does
// not parallelise, and it keeps no state between calls.
//
// Read me first: reverse encoding and the state bounds.
//
//   rANS is a stack: the decoder pops decisions in the order the encoder
//   pushed them, last first. The model, however, must run forward in both
//   directions, so the encoder runs the model over the plane first, keeps each
//   decision's (frequency, start), and then pushes the decisions from the last
//   to the first. The decoder pops them first to last, in step with its model.
//
//   The state x is kept in [2^16, 2^32). Decoding one decision maps x to
//   f * (x >> 12) + slot - start, which shrinks it; when it falls below 2^16
//   the decoder shifts in the next 16-bit word, which restores x >= 2^16 and,
//   since x < 2^16 before, keeps x < 2^32. The encoder is the mirror image:
//   before pushing a decision of frequency f it shifts out the low 16 bits
//   while x >= f * 2^20, so that the push, which multiplies x by about 4096/f,
//   stays below 2^32 and lands exactly on a state whose pop needs the very
//   word just shifted out. Because the decoder reads words in the reverse of
//   the order the encoder writes them, the encoder builds its output back to
//   front: the words are emitted, then the final state, and the whole buffer
//   is reversed so the decoder starts with the state and reads forward.
//
// Stream layout (6 input bytes or more; shorter inputs are stored as they are):
//   flag (bit 0: odd input length), context bits s, plane length n (LEB128),
//   coded even plane size (LEB128), coded even plane, coded odd plane,
//   trailing byte when the length is odd.
// A coded plane is the final encoder state (32-bit little-endian) followed by
// the 16-bit little-endian words in the order the decoder reads them.

#include "arans.h"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace quillaret {
namespace {

constexpr unsigned kProbBits = 12;
constexpr std::uint32_t kProbScale = 1u << kProbBits;  // 4096
constexpr std::uint16_t kInitialProb = 2048;
constexpr unsigned kAdaptShift = 4;
constexpr std::uint32_t kStateLow = 1u << 16;  // lower bound of the normalised state
constexpr std::size_t kShortestFramed = 6;
constexpr std::size_t kSmallInput = 16'384;  // inputs below this use 3 context bits

unsigned clamp_context_bits(unsigned context_bits) { return std::min(context_bits, 8u); }

// p is the probability of a 0 in units of 1/4096, held inside 1..4095.
std::uint16_t adapt(std::uint32_t p, unsigned bit) {
    std::uint32_t next = bit ? p - (p >> kAdaptShift) : p + ((kProbScale - p) >> kAdaptShift);
    next = std::clamp<std::uint32_t>(next, 1, kProbScale - 1);
    return static_cast<std::uint16_t>(next);
}

struct Record {
    std::uint32_t freq;
    std::uint32_t start;
};

void put_leb128(std::vector<std::uint8_t>& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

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

std::expected<std::uint64_t, AransError> rv(std::span<const std::uint8_t> stream, std::uint64_t& position) {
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
    std::vector<std::uint8_t> out;
    if (plane.empty()) return out;
    const unsigned s = clamp_context_bits(context_bits);

    // Model pass: the decisions in coding order.
    std::vector<std::uint16_t> table(std::size_t{256} << s, kInitialProb);
    std::vector<Record> records;
    records.reserve(plane.size() * 8);
    unsigned previous = 0;
    for (const std::uint8_t byte : plane) {
        const std::size_t base = static_cast<std::size_t>(previous >> (8 - s)) << 8;
        unsigned node = 1;
        for (int i = 7; i >= 0; --i) {
            const unsigned bit = (byte >> i) & 1;
            std::uint16_t& cell = table[base + node];
            const std::uint32_t p = cell;
            records.push_back(bit ? Record{kProbScale - p, p} : Record{p, 0});
            cell = adapt(p, bit);
            node = 2 * node + bit;
        }
        previous = byte;
    }

    // Coding pass: push the decisions last to first.
    out.reserve(plane.size());
    std::uint32_t x = kStateLow;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        const std::uint32_t bound = it->freq << 20;
        while (x >= bound) {
            out.push_back(static_cast<std::uint8_t>(x >> 8));  // reversed at the end
            out.push_back(static_cast<std::uint8_t>(x));
            x >>= 16;
        }
        x = (x / it->freq) * kProbScale + (x % it->freq) + it->start;
    }
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(x >> shift));
    std::reverse(out.begin(), out.end());
    return out;
}

std::expected<std::vector<std::uint8_t>, AransError> decode_plane(std::span<const std::uint8_t> coded,
                                                                  std::uint64_t count, unsigned context_bits) {
    std::vector<std::uint8_t> out;
    if (count == 0) return out;
    if (coded.size() < 4) return std::unexpected(AransError::Truncated);
    std::uint32_t x = static_cast<std::uint32_t>(coded[0]) | static_cast<std::uint32_t>(coded[1]) << 8 |
                      static_cast<std::uint32_t>(coded[2]) << 16 | static_cast<std::uint32_t>(coded[3]) << 24;
    std::size_t pos = 4;
    if (!try_reserve(out, count)) return std::unexpected(AransError::InvalidLength);

    const unsigned s = clamp_context_bits(context_bits);
    std::vector<std::uint16_t> table(std::size_t{256} << s, kInitialProb);
    unsigned previous = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t base = static_cast<std::size_t>(previous >> (8 - s)) << 8;
        unsigned node = 1;
        for (int k = 0; k < 8; ++k) {
            std::uint16_t& cell = table[base + node];
            const std::uint32_t p = cell;
            const std::uint32_t slot = x & (kProbScale - 1);
            const unsigned bit = slot >= p;
            const std::uint32_t freq = bit ? kProbScale - p : p;
            const std::uint32_t start = bit ? p : 0;
            x = freq * (x >> kProbBits) + slot - start;
            while (x < kStateLow) {
                if (coded.size() - pos < 2) return std::unexpected(AransError::Truncated);
                x = x << 16 | static_cast<std::uint32_t>(coded[pos]) | static_cast<std::uint32_t>(coded[pos + 1]) << 8;
                pos += 2;
            }
            cell = adapt(p, bit);
            node = 2 * node + bit;
        }
        previous = node - 256;
        out.push_back(static_cast<std::uint8_t>(previous));
    }
    return out;
}

std::vector<std::uint8_t> encode_stream(std::span<const std::uint8_t> input) {
    const std::size_t len = input.size();
    if (len < kShortestFramed) return {input.begin(), input.end()};

    const std::size_t n = len >> 1;
    const unsigned s = len < kSmallInput ? 3 : 8;
    std::vector<std::uint8_t> even(n), odd(n);
    for (std::size_t i = 0; i < n; ++i) {
        even[i] = input[2 * i];
        odd[i] = input[2 * i + 1];
    }
    const std::vector<std::uint8_t> coded_even = encode_plane(even, s);
    const std::vector<std::uint8_t> coded_odd = encode_plane(odd, s);

    std::vector<std::uint8_t> out;
    out.reserve(2 + 20 + coded_even.size() + coded_odd.size() + 1);
    out.push_back(static_cast<std::uint8_t>(len & 1));
    out.push_back(static_cast<std::uint8_t>(s));
    put_leb128(out, n);
    put_leb128(out, coded_even.size());
    out.insert(out.end(), coded_even.begin(), coded_even.end());
    out.insert(out.end(), coded_odd.begin(), coded_odd.end());
    if (len & 1) out.push_back(input[len - 1]);
    return out;
}

std::expected<std::vector<std::uint8_t>, AransError> decode_stream(std::span<const std::uint8_t> stream) {
    const std::size_t len = stream.size();
    if (len < kShortestFramed) return std::vector<std::uint8_t>(stream.begin(), stream.end());

    const unsigned odd = stream[0] & 1;
    const unsigned s = stream[1];
    if (s > 8) return std::unexpected(AransError::InvalidLength);
    std::uint64_t pos = 2;
    const auto n = rv(stream, pos);
    if (!n) return std::unexpected(n.error());
    if (*n > kMaxPlaneLength) return std::unexpected(AransError::InvalidLength);
    const auto even_size = rv(stream, pos);
    if (!even_size) return std::unexpected(even_size.error());
    const std::uint64_t even_end = pos + *even_size;
    if (even_end < pos) return std::unexpected(AransError::InvalidLength);
    const std::uint64_t planes_end = len - odd;
    if (even_end > planes_end) return std::unexpected(AransError::Truncated);

    const auto even = decode_plane(stream.subspan(pos, even_end - pos), *n, s);
    if (!even) return std::unexpected(even.error());
    const auto odd_plane = decode_plane(stream.subspan(even_end, planes_end - even_end), *n, s);
    if (!odd_plane) return std::unexpected(odd_plane.error());

    std::vector<std::uint8_t> out;
    if (!try_reserve(out, 2 * *n + odd)) return std::unexpected(AransError::InvalidLength);
    for (std::uint64_t i = 0; i < *n; ++i) {
        out.push_back((*even)[i]);
        out.push_back((*odd_plane)[i]);
    }
    if (odd) out.push_back(stream[len - 1]);
    return out;
}

}  // namespace quillaret
