// deflate_writer: serialised coefficient bytes -> raw DEFLATE (RFC 1951, no
// zlib or gzip wrapper) at level 6, the payload of coder 0.
//
// The library that writes is fixed when the project is configured:
// libdeflate, which compresses whole buffers about three times faster than
// zlib at the same level and ratio, or zlib's streaming deflate where
// libdeflate is absent. The two write different bytes for the same input;
// both are valid raw DEFLATE that inflates to that input, so a stream from
// either decodes to the same samples. Reading is always zlib's (see
// decompressor.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"

namespace quillaret {

// Throws std::bad_alloc when the writer's state or output cannot be
// allocated, like every other allocation of the encoder.
Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> input);

}  // namespace quillaret
