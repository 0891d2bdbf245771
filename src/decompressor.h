// decompressor: one stream -> exactly the header's number of float32 samples.
//
// Checks the header in a fixed order (the scale only after the payload is
// decoded, so a damaged payload is reported first), derives every band length
// from the header alone, decodes the payload with the coder the header names,
// dequantises, runs the inverse transform and undoes the normalisation. The
// stream is outside input: nothing is allocated in proportion to what the
// header claims until decoded data backs the claim, and no read leaves the
// stream. It does not detect damage that still decodes; the format has no
// checksum.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "header.h"

namespace quillaret {

Result<std::vector<float>> decompress(std::span<const std::uint8_t> stream);

// decompress() once the payload is decoded: `quantised` holds at least the
// header's number of coefficients as little-endian int16 (anything after
// them is ignored), and the header has passed every check. The compressor
// calls it too, on the coefficients it serialised, so that it can hand back
// the samples a decoder will get without decoding its own payload.
Result<std::vector<float>> rebuild(const QuillaretHeader& header, std::vector<std::uint8_t> quantised);

}  // namespace quillaret
