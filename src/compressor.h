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
#include "header.h"
#include "options.h"

namespace quillaret {

Result<std::vector<std::uint8_t>> compress(std::span<const float> samples, CompressionOptions options);

// A stream up to its entropy coder: the header it will carry (all but the
// payload length) and the coefficients the payload codes (little-endian
// int16, as decoding the payload gives them back). compress() is
// finish_stream(prepare_stream()); a caller that may not keep the stream
// prepares it, judges it by rebuilt_samples() and the coder's size estimate
// (estimated_stream_bits in arans.h, for header.coder aRANS), and pays for
// the entropy coder only if it still wants the bytes.
struct PreparedStream {
    QuillaretHeader header;
    std::vector<std::uint8_t> quantised;
};

Result<PreparedStream> prepare_stream(std::span<const float> samples, CompressionOptions options);

// The bytes compress() gives; the coefficients are freed once coded (pass a
// copy to keep them).
Result<std::vector<std::uint8_t>> finish_stream(PreparedStream prepared);

// Exactly what decompress() gives for the finished stream (the entropy coders
// are lossless and the rest is the decoder's own code), without coding or
// decoding the payload.
Result<std::vector<float>> rebuilt_samples(const PreparedStream& prepared);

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
