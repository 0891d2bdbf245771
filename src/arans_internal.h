// arans_internal: the coder's parts below its two entry points, for the
// tests and fuzz targets that check them one by one. The codec itself uses
// only arans.h, except the frame's segments, which read a stream's plane
// length to bound it before decoding, and their own LEB128 fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "arans.h"

namespace quillaret {

// The encoder works through each plane in blocks of this many bytes to keep
// its working memory small; the output does not depend on it.
inline constexpr std::size_t kEncodeBlock = std::size_t{1} << 18;

// Codes one plane with context_bits (0..8) high bits of the previous byte as
// model context. An empty plane codes to nothing.
std::vector<std::uint8_t> encode_plane(std::span<const std::uint8_t> plane, unsigned context_bits);

// Decodes exactly count bytes of one coded plane. Bytes past the last word
// needed are ignored.
std::expected<std::vector<std::uint8_t>, AransError> decode_plane(std::span<const std::uint8_t> coded,
                                                                  std::uint64_t count, unsigned context_bits);

// Reads one unsigned LEB128 value (at most ten bytes) at position and advances
// position past the bytes read: the stream's plane length and coded size.
std::expected<std::uint64_t, AransError> read_leb128(std::span<const std::uint8_t> stream, std::uint64_t& position);

}  // namespace quillaret
