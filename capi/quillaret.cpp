// The C interface over the codec core: see include/quillaret.h.
//
// Every entry point runs its body inside `guarded` (status.h), the one place
// where a C++ exception (allocation failure included) turns into a status
// code, so none ever unwinds into a C caller. Codec failures keep their kind:
// the status codes from 1 to 12 are the codec's error kinds in order, plus
// one, which the static_asserts below pin. Nothing here is global and mutable.
#include "quillaret.h"

#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "compressor.h"
#include "decompressor.h"
#include "error.h"
#include "header.h"
#include "options.h"
#include "status.h"

namespace quillaret {
namespace {

static_assert(status_of(Kind::InvalidMethod) == QUILLARET_ERROR_INVALID_METHOD);
static_assert(status_of(Kind::InvalidMagic) == QUILLARET_ERROR_INVALID_MAGIC);
static_assert(status_of(Kind::InvalidSampleFormat) == QUILLARET_ERROR_INVALID_SAMPLE_FORMAT);
static_assert(status_of(Kind::InvalidVersion) == QUILLARET_ERROR_INVALID_VERSION);
static_assert(status_of(Kind::Wavelet) == QUILLARET_ERROR_WAVELET);
static_assert(status_of(Kind::Io) == QUILLARET_ERROR_IO);
static_assert(status_of(Kind::OutOfMemory) == QUILLARET_ERROR_OUT_OF_MEMORY);
static_assert(status_of(Kind::InvalidHeader) == QUILLARET_ERROR_INVALID_HEADER);
static_assert(status_of(Kind::UnsupportedConfiguration) == QUILLARET_ERROR_UNSUPPORTED_CONFIGURATION);
static_assert(status_of(Kind::DecompressFailed) == QUILLARET_ERROR_DECOMPRESS_FAILED);
static_assert(status_of(Kind::InvalidScale) == QUILLARET_ERROR_INVALID_SCALE);
static_assert(status_of(Kind::UnknownCoder) == QUILLARET_ERROR_UNKNOWN_CODER);

// The C enumerations carry the core's values, so options cross unchanged.
static_assert(QUILLARET_METHOD_CDF53 == static_cast<int>(CompressionMethod::Cdf53));
static_assert(QUILLARET_METHOD_CDF97 == static_cast<int>(CompressionMethod::Cdf97));
static_assert(QUILLARET_METHOD_DB4 == static_cast<int>(CompressionMethod::Db4));
static_assert(QUILLARET_METHOD_SYM4 == static_cast<int>(CompressionMethod::Sym4));
static_assert(QUILLARET_CUTOFF_LOW == static_cast<int>(CutoffLevel::Low));
static_assert(QUILLARET_CUTOFF_MEDIUM == static_cast<int>(CutoffLevel::Medium));
static_assert(QUILLARET_CUTOFF_HIGH == static_cast<int>(CutoffLevel::High));
static_assert(QUILLARET_CODER_DEFLATE == static_cast<int>(EntropyCoder::Deflate));
static_assert(QUILLARET_CODER_ARANS == static_cast<int>(EntropyCoder::Arans));
static_assert(QUILLARET_CODER_AUTO == static_cast<int>(EntropyCoder::Auto));
static_assert(QUILLARET_CODER_DEFLATE == kCoderDeflate && QUILLARET_CODER_ARANS == kCoderArans);
static_assert(QUILLARET_HEADER_SIZE == kHeaderSize);
// Callers in other languages read the status as an int.
static_assert(sizeof(quillaret_status) == sizeof(int));

// The caller's options as the core's record, or the reason they are refused.
// A NULL pointer means the defaults.
quillaret_status convert_options(const quillaret_options* given, CompressionOptions& out, quillaret_error* error) {
    const quillaret_options o = given != nullptr ? *given : quillaret_options_default();
    if (o.method < QUILLARET_METHOD_CDF53 || o.method > QUILLARET_METHOD_SYM4) {
        return invalid_argument(error, "options.method is not a quillaret_method value");
    }
    if (o.cutoff < QUILLARET_CUTOFF_LOW || o.cutoff > QUILLARET_CUTOFF_HIGH) {
        return invalid_argument(error, "options.cutoff is not a quillaret_cutoff value");
    }
    // A scale that fits the codec's byte gets the codec's own refusal, as
    // the Python options class gives; anything wider is not a scale at all.
    if (o.scale < 0 || o.scale > 255) return invalid_argument(error, "options.scale is not from 6 to 12");
    if (o.scale < kMinScale || o.scale > kMaxScale) {
        return report(error, QuillaretError::invalid_scale(static_cast<std::uint8_t>(o.scale)));
    }
    if (o.coder < QUILLARET_CODER_DEFLATE || o.coder > QUILLARET_CODER_AUTO) {
        return invalid_argument(error, "options.coder is not a quillaret_coder value");
    }
    out.method = static_cast<CompressionMethod>(o.method);
    out.scale = static_cast<std::uint8_t>(o.scale);
    out.cutoff = static_cast<CutoffLevel>(o.cutoff);
    out.coder = static_cast<EntropyCoder>(o.coder);
    return QUILLARET_OK;
}

// The shared body of both compress functions, once the samples are float32.
quillaret_status compress_into(std::span<const float> samples, const CompressionOptions& options,
                               unsigned char** stream, std::size_t* stream_size, quillaret_error* error) {
    auto coded = compress(samples, options);
    if (!coded) return report(error, coded.error());
    auto* copy = static_cast<unsigned char*>(std::malloc(coded->size()));
    if (copy == nullptr) return report(error, QUILLARET_ERROR_OUT_OF_MEMORY, "Out of memory");
    std::memcpy(copy, coded->data(), coded->size());
    *stream = copy;
    *stream_size = coded->size();
    return report(error, QUILLARET_OK, {});
}

// Checks what both compress functions are given; on success the outputs are
// cleared and `options` holds the core's record.
template <class Sample>
quillaret_status check_compress_arguments(const Sample* samples, std::size_t count, const quillaret_options* given,
                                          unsigned char** stream, std::size_t* stream_size, CompressionOptions& options,
                                          quillaret_error* error) {
    if (stream == nullptr || stream_size == nullptr) return invalid_argument(error, "stream and stream_size must not be NULL");
    *stream = nullptr;
    *stream_size = 0;
    if (samples == nullptr && count != 0) return invalid_argument(error, "samples is NULL but count is not 0");
    return convert_options(given, options, error);
}

std::span<const std::uint8_t> bytes_of(const unsigned char* stream, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(stream), size};
}

// The header checks quillaret_read_header() and quillaret_decompress() share.
Result<QuillaretHeader> checked_header(std::span<const std::uint8_t> stream) {
    auto header = from_bytes(stream);
    if (!header) return header;
    if (auto counts = check_counts(*header); !counts) return std::unexpected(counts.error());
    return header;
}

}  // namespace
}  // namespace quillaret

using namespace quillaret;

extern "C" {

const char* quillaret_version(void) {
#define QUILLARET_TEXT(x) #x
#define QUILLARET_VERSION_TEXT(a, b, c) QUILLARET_TEXT(a) "." QUILLARET_TEXT(b) "." QUILLARET_TEXT(c)
    return QUILLARET_VERSION_TEXT(QUILLARET_VERSION_MAJOR, QUILLARET_VERSION_MINOR, QUILLARET_VERSION_PATCH);
}

quillaret_options quillaret_options_default(void) {
    const CompressionOptions core{};
    return {static_cast<int>(core.method), core.scale, static_cast<int>(core.cutoff), static_cast<int>(core.coder)};
}

void quillaret_free(void* buffer) { std::free(buffer); }

quillaret_status quillaret_compress_f32(const float* samples, size_t count, const quillaret_options* options,
                                        unsigned char** stream, size_t* stream_size, quillaret_error* error) {
    return guarded(error, [&] {
        CompressionOptions core;
        if (auto s = check_compress_arguments(samples, count, options, stream, stream_size, core, error)) return s;
        return compress_into({samples, count}, core, stream, stream_size, error);
    });
}

quillaret_status quillaret_compress_f64(const double* samples, size_t count, const quillaret_options* options,
                                        unsigned char** stream, size_t* stream_size, quillaret_error* error) {
    return guarded(error, [&] {
        CompressionOptions core;
        if (auto s = check_compress_arguments(samples, count, options, stream, stream_size, core, error)) return s;
        if (count > kMaxSampleCount) {
            // The codec refuses this by its count alone; let it say so
            // without first making a float32 copy of that size. The span
            // covers half of the caller's bytes, so it stays in bounds.
            return compress_into({reinterpret_cast<const float*>(samples), count}, core, stream, stream_size, error);
        }
        // Round to nearest, ties to even; overflow gives an infinity, NaN stays NaN.
        std::vector<float> narrowed(count);
        for (std::size_t i = 0; i < count; ++i) narrowed[i] = static_cast<float>(samples[i]);
        return compress_into(narrowed, core, stream, stream_size, error);
    });
}

quillaret_status quillaret_read_header(const unsigned char* stream, size_t stream_size, quillaret_header* header,
                                       quillaret_error* error) {
    return guarded(error, [&] {
        if (header == nullptr) return invalid_argument(error, "header must not be NULL");
        if (stream == nullptr && stream_size != 0) return invalid_argument(error, "stream is NULL but stream_size is not 0");
        const auto parsed = checked_header(bytes_of(stream, stream_size));
        if (!parsed) return report(error, parsed.error());
        header->sample_count = parsed->sample_count;
        header->method = static_cast<int>(*method_from_tag(parsed->method));
        header->scale = parsed->scale;
        header->levels = parsed->levels;
        header->coder = parsed->coder;
        header->min = parsed->min;
        header->max = parsed->max;
        header->mean = parsed->mean;
        header->payload_length = parsed->payload_len;
        return report(error, QUILLARET_OK, {});
    });
}

quillaret_status quillaret_decompress(const unsigned char* stream, size_t stream_size, float* samples,
                                      size_t capacity, size_t* count, quillaret_error* error) {
    return guarded(error, [&] {
        if (count == nullptr) return invalid_argument(error, "count must not be NULL");
        *count = 0;
        if (stream == nullptr && stream_size != 0) return invalid_argument(error, "stream is NULL but stream_size is not 0");
        if (samples == nullptr && capacity != 0) return invalid_argument(error, "samples is NULL but capacity is not 0");
        const auto bytes = bytes_of(stream, stream_size);
        // Refuse a buffer that cannot hold the result before decoding anything.
        const auto header = checked_header(bytes);
        if (!header) return report(error, header.error());
        if (header->sample_count > capacity) {
            return report(error, QUILLARET_ERROR_BUFFER_TOO_SMALL,
                          format_text("The stream holds {} samples but the buffer has room for {}",
                                      {decimal(header->sample_count), decimal(capacity)}));
        }
        const auto decoded = decompress(bytes);
        if (!decoded) return report(error, decoded.error());
        if (decoded->size() > capacity) {
            return report(error, QUILLARET_ERROR_INTERNAL, "decoded more samples than the header states");
        }
        if (!decoded->empty()) std::memcpy(samples, decoded->data(), decoded->size() * sizeof(float));
        *count = decoded->size();
        return report(error, QUILLARET_OK, {});
    });
}

}  // extern "C"
