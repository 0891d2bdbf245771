// compressor: float32 samples + options -> one complete stream (header + payload).
//
// The pipeline: sanitise non-finite samples, normalise to [0, 1] and remove
// the mean, wavelet-decompose (keeping only as many levels as quantise
// without clamping), quantise to int16 at 2^scale, zero small details, lay
// the bands out coarsest approximation first, serialise as little-endian
// int16, entropy-code (aRANS, or raw DEFLATE: see deflate_writer.h) and
// prepend the header. All signal arithmetic is single precision, one rounding
// per operation in a fixed order, so the same input gives the same stream on
// every machine (a DEFLATE payload: on every build with the same writer). It
// never writes a stream that the decoder would refuse.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "error.h"
#include "options.h"

namespace quillaret {

Result<std::vector<std::uint8_t>> compress(std::span<const float> samples, CompressionOptions options);

// A stream and the coefficients its payload codes (little-endian int16, as
// decoding the payload gives them back).
struct CompressedSignal {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> quantised;
};

// compress(), keeping the coefficients, for a caller that needs the samples
// a decoder will rebuild: rebuilt_samples(stream, quantised) gives exactly
// what decompress(stream) would (the entropy coders are lossless and the rest
// is the decoder's own code) without decoding the payload. Asked for only
// when needed, the samples cost nothing when the caller drops the stream.
Result<CompressedSignal> compress_keeping_coefficients(std::span<const float> samples, CompressionOptions options);
Result<std::vector<float>> rebuilt_samples(std::span<const std::uint8_t> stream, std::vector<std::uint8_t> quantised);

// trunc(c * factor) held in int16; NaN and everything from 32767 up give
// 32767, everything from -32768 down gives -32768.
inline std::int16_t quantise(float c, float factor) {
    float y = c * factor;
    if (!(y < 32767.0f)) y = 32767.0f;
    if (!(y > -32768.0f)) y = -32768.0f;
    return static_cast<std::int16_t>(y);
}

// Detail values whose magnitude is below this become zero.
std::uint16_t detail_threshold(std::uint8_t scale, CutoffLevel cutoff);

// The coder byte a payload of `serialised_bytes` coefficient bytes is written
// with. Auto means aRANS unless the aRANS decoder could not read the result
// back (its plane length limit), in which case DEFLATE keeps the stream
// readable; an explicit aRANS request past that limit is refused.
Result<std::uint8_t> choose_coder(EntropyCoder coder, std::uint64_t serialised_bytes);

}  // namespace quillaret
