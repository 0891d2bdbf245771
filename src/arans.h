#pragma once
// Adaptive rANS byte coder.
//
// A lossless coder for byte sequences. The input is split into its even- and
// odd-position bytes (the low and high bytes of 16-bit little-endian data) and
// each plane is coded bit by bit with an adaptive binary context model driving
// a 32-bit rANS state renormalised in 16-bit words. Streams are
// self-describing; see arans.cpp for the layout and the coder's invariants.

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

// The encoder works through each plane in blocks of this many bytes to keep
// its working memory small; the output does not depend on it.
inline constexpr std::size_t kEncodeBlock = std::size_t{1} << 18;

// Codes any byte sequence; the result depends on the input alone.
std::vector<std::uint8_t> encode_stream(std::span<const std::uint8_t> input);

// Inverse of encode_stream. Safe on arbitrary bytes: never reads out of
// bounds, and touches memory only in proportion to what it actually decodes.
std::expected<std::vector<std::uint8_t>, AransError> decode_stream(std::span<const std::uint8_t> stream);

// Codes one plane with context_bits (0..8) high bits of the previous byte as
// model context. An empty plane codes to nothing.
std::vector<std::uint8_t> encode_plane(std::span<const std::uint8_t> plane, unsigned context_bits);

// Decodes exactly count bytes of one coded plane. Bytes past the last word
// needed are ignored.
std::expected<std::vector<std::uint8_t>, AransError> decode_plane(std::span<const std::uint8_t> coded,
                                                                  std::uint64_t count, unsigned context_bits);

// Reads one unsigned LEB128 value (at most ten bytes) at position and advances
// position past the bytes read.
std::expected<std::uint64_t, AransError> rv(std::span<const std::uint8_t> stream, std::uint64_t& position);

}  // namespace quillaret
