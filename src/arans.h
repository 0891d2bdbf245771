#pragma once
// Adaptive rANS byte coder.
//
// A lossless coder for byte sequences. The input is split into its even- and
// odd-position bytes (the low and high bytes of 16-bit little-endian data) and
// each plane is coded bit by bit with an adaptive binary context model driving
// a 32-bit rANS state renormalised in 16-bit words. Streams are
// self-describing; see arans.cpp for the layout and the coder's invariants,
// and arans_internal.h for the pieces the tests and fuzz targets reach into.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace quillaret {

enum class AransError : std::uint8_t { Truncated, InvalidLength };

// The fixed text for each decoding failure.
const char* message(AransError error);

// Largest plane length (half the decoded length) the decoder accepts.
inline constexpr std::uint64_t kMaxPlaneLength = 268'435'456;

// Codes any byte sequence; the result depends on the input alone.
std::vector<std::uint8_t> encode_stream(std::span<const std::uint8_t> input);

// encode_stream(input).size() in bits, estimated without coding: the same
// adaptive model run over both planes, each decision priced at -log2 of the
// probability of the bit taken, plus each plane's final state and the
// framing. It costs the encoder's model pass alone, without the pushes or the
// output; the real size lies within estimate_margin() of it.
double estimated_stream_bits(std::span<const std::uint8_t> input);

// The margin, a relative part plus a fixed part (bench/arans_bench
// --estimate measures the error over inputs of every kind).
// Relative: the table rounds each decision's price by at most 2^-17 bit, and
// no decision the model can reach costs less than 0.0052 bit (its cells stay
// within 15..4081), so rounding moves the sum by at most 1.5e-3 of itself;
// with rANS's own departure from the information content the error measured
// at most 1e-3 of the size (on inputs of one rare bit, the cheapest).
// Fixed: each plane's final state leaves up to 8 bits either way from the
// middle the estimate takes, and the even plane's LEB128 size may cross a
// byte: 24 bits, measured at most 16. Both are taken with room to spare (a
// caller settling a choice on the estimate only loses time on a choice too
// close to call), the fixed part not so much that it would hide a plane's
// final state left out.
inline constexpr double kEstimateRelativeMargin = 4e-3;
inline constexpr double kEstimateFixedMargin = 32.0;
inline double estimate_margin(double estimated_bits) {
    return kEstimateRelativeMargin * estimated_bits + kEstimateFixedMargin;
}

// The length decode_stream(stream) gives when it succeeds, read from the
// stream's own fields without decoding, so a caller can check a claim before
// anything is allocated for it.
std::expected<std::uint64_t, AransError> decoded_length(std::span<const std::uint8_t> stream);

// Inverse of encode_stream. Safe on arbitrary bytes: never reads out of
// bounds, and touches memory only in proportion to what it actually decodes.
std::expected<std::vector<std::uint8_t>, AransError> decode_stream(std::span<const std::uint8_t> stream);

}  // namespace quillaret
