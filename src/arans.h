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

// Inverse of encode_stream. Safe on arbitrary bytes: never reads out of
// bounds, and touches memory only in proportion to what it actually decodes.
std::expected<std::vector<std::uint8_t>, AransError> decode_stream(std::span<const std::uint8_t> stream);

}  // namespace quillaret
