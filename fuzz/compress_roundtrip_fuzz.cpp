// compress then decompress on arbitrary float32 samples. The first four
// bytes choose the options (any method of the table, scale 6..12, cutoff
// 0..2, coder 0..2); the rest, cut to a multiple of four, are the samples.
// Properties: compress refuses exactly the empty signal and a signal whose
// range max - min (after non-finite samples are replaced) overflows;
// otherwise the stream is the same on a second call, Auto and Arans write the
// same stream, the header records what was asked, and decompress returns
// exactly n samples, each within the reconstruction bound of error_bound.h.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <vector>

#include "compressor.h"
#include "decompressor.h"
#include "fuzz_check.h"
#include "header.h"
#include "../tests/cpp/error_bound.h"
#include "wavelet.h"

using namespace quillaret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    CompressionOptions options;
    options.method = static_cast<CompressionMethod>(data[0] % kMethodCount);
    options.scale = static_cast<std::uint8_t>(kMinScale + data[1] % (kMaxScale - kMinScale + 1));
    options.cutoff = static_cast<CutoffLevel>(data[2] % 3);
    options.coder = static_cast<EntropyCoder>(data[3] % 3);

    std::vector<float> samples((size - 4) / sizeof(float));
    if (!samples.empty()) std::memcpy(samples.data(), data + 4, samples.size() * sizeof(float));

    const auto stream = compress(samples, options);
    if (samples.empty()) {
        FUZZ_CHECK(!stream.has_value());
        FUZZ_CHECK(stream.error().message() == "Unsupported compression configuration 'Can't compress empty data'");
        return 0;
    }
    const SignalExtent extent = extent_of(samples);
    if (!std::isfinite(static_cast<float>(extent.range))) {
        FUZZ_CHECK(!stream.has_value());
        FUZZ_CHECK(stream.error().kind() == QuillaretError::Kind::UnsupportedConfiguration);
        return 0;
    }
    FUZZ_CHECK(stream.has_value());

    const auto again = compress(samples, options);
    FUZZ_CHECK(again.has_value() && *again == *stream);
    if (options.coder == EntropyCoder::Auto) {
        CompressionOptions arans = options;
        arans.coder = EntropyCoder::Arans;
        const auto explicit_arans = compress(samples, arans);
        FUZZ_CHECK(explicit_arans.has_value() && *explicit_arans == *stream);
    }

    const auto header = from_bytes(*stream);
    FUZZ_CHECK(header.has_value());
    FUZZ_CHECK(header->sample_count == samples.size());
    FUZZ_CHECK(header->method == method_tag(options.method));
    FUZZ_CHECK(header->scale == options.scale);
    FUZZ_CHECK(header->coder == (options.coder == EntropyCoder::Deflate ? kCoderDeflate : kCoderArans));
    FUZZ_CHECK(header->levels >= 1 && header->levels <= 8);
    FUZZ_CHECK(kHeaderSize + header->payload_len == stream->size());

    const auto decoded = decompress(*stream);
    FUZZ_CHECK(decoded.has_value());
    FUZZ_CHECK(decoded->size() == samples.size());
    FUZZ_CHECK(max_error(samples, *decoded) <= error_bound(*header, extent, options.cutoff));
    return 0;
}
