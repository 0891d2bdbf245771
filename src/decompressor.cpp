// decompressor: see decompressor.h.
#include "decompressor.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <new>

#include "arans.h"
#include "header.h"
#include "wavelet.h"

namespace quillaret {
namespace {

// Inflates raw DEFLATE. Only the first `wanted` bytes are kept (the rest of
// the coefficients would be ignored anyway); the remainder is still decoded,
// into a scratch buffer, so damage anywhere is reported as for the whole
// payload while memory stays bounded by what the band plan needs. A payload
// that ends before its final block yields what was decoded; bytes after the
// final block are ignored.
Result<std::vector<std::uint8_t>> inflate_raw(std::span<const std::uint8_t> payload, std::uint64_t wanted) {
    const auto corrupt = [] { return fail(QuillaretError::decompress_failed("corrupt deflate stream")); };
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&z};

    constexpr std::size_t kChunk = 1u << 30;  // zlib counts in 32-bit units
    std::vector<std::uint8_t> out;
    std::array<std::uint8_t, 1 << 16> scratch;
    std::size_t in_pos = 0;
    while (true) {
        if (z.avail_in == 0 && in_pos < payload.size()) {
            const std::size_t chunk = std::min(payload.size() - in_pos, kChunk);
            z.next_in = const_cast<Bytef*>(payload.data() + in_pos);
            z.avail_in = static_cast<uInt>(chunk);
            in_pos += chunk;
        }
        const std::size_t kept = out.size();
        std::size_t room;
        if (kept < wanted) {
            // Grow with the data, never far ahead of it.
            room = std::min<std::uint64_t>({wanted - kept, std::max<std::size_t>(kept, scratch.size()), kChunk});
            out.resize(kept + room);
            z.next_out = out.data() + kept;
        } else {
            room = scratch.size();
            z.next_out = scratch.data();
        }
        z.avail_out = static_cast<uInt>(room);
        const int status = ::inflate(&z, Z_NO_FLUSH);
        const std::size_t produced = room - z.avail_out;
        if (kept < wanted) out.resize(kept + produced);
        if (status == Z_STREAM_END) return out;
        if (status == Z_MEM_ERROR) throw std::bad_alloc();
        if (status != Z_OK && status != Z_BUF_ERROR) return corrupt();
        // No output and no input left: the payload ended before its final
        // block, which yields what was decoded so far.
        if (produced == 0 && z.avail_in == 0 && in_pos == payload.size()) return out;
    }
}

// Coefficients the payload holds for this plan: the coarsest approximation,
// then every level's details.
std::uint64_t coefficient_count(std::span<const BandLengths> plan) {
    std::uint64_t count = plan.back().approximation;
    for (const auto& band : plan) count += band.detail;
    return count;
}

}  // namespace

Result<std::vector<float>> rebuild(const QuillaretHeader& header, std::vector<std::uint8_t> quantised) {
    const CompressionMethod method = *method_from_tag(header.method);
    const WaveletTransform& transform = WaveletTransform::for_method(method);
    const std::uint64_t n = header.sample_count;
    const std::vector<BandLengths> plan = band_plan(method, n, header.levels);
    const std::uint64_t needed = coefficient_count(plan);

    // Dequantise every band into one buffer: 2^-scale is exact, and so is
    // each product.
    const float step = std::bit_cast<float>(static_cast<std::uint32_t>(127 - header.scale) << 23);
    std::vector<float> coefficients(needed);
    for (std::uint64_t j = 0; j < needed; ++j) {
        const auto q = static_cast<std::int16_t>(quantised[2 * j] | (quantised[2 * j + 1] << 8));
        coefficients[j] = static_cast<float>(q) * step;
    }
    std::vector<std::uint8_t>().swap(quantised);

    const std::span<float> all(coefficients);
    const std::span<const float> approximation = all.first(plan.back().approximation);
    std::vector<std::span<float>> details;
    details.reserve(plan.size());
    std::size_t offset = approximation.size();
    for (const auto& band : plan) {
        details.push_back(all.subspan(offset, band.detail));
        offset += band.detail;
    }
    // The coefficients are not needed afterwards, so the transform may work in
    // them rather than in a scratch band of its own.
    auto rebuilt = transform.inverse_consuming(approximation, details);
    if (!rebuilt) return fail(QuillaretError::wavelet(std::move(rebuilt.error())));
    std::vector<float> samples = std::move(*rebuilt);
    std::vector<float>().swap(coefficients);

    // ((y + mean) * r) + min, one rounding per operation. Every stored sample
    // was finite, but with a range near the largest float the product can
    // overflow although the sum is representable (a sample near 0 between a
    // minimum near -3.4e38 and a small maximum), and ringing of the transform
    // can carry the sum itself past the largest float. Only such a sample,
    // which would be an infinity, is computed again in double precision and
    // rounded, to the largest float of its sign if it lies beyond; every
    // other sample is left bit for bit as computed.
    constexpr double kLargest = std::numeric_limits<float>::max();
    const float r = header.max - header.min;
    const float mean = header.mean;
    const float min = header.min;
    samples.resize(n, 0.0f);  // drop the surplus of lengthening or of an odd 8-tap level
    for (float& y : samples) {
        const float shifted = y + mean;
        y = (shifted * r) + min;
        if (std::isinf(y)) {
            const double exact = double(shifted) * double(r) + double(min);
            y = static_cast<float>(std::clamp(exact, -kLargest, kLargest));
        }
    }
    return samples;
}

Result<std::vector<float>> decompress(std::span<const std::uint8_t> stream) {
    auto header = from_bytes(stream);
    if (!header) return fail(header.error());
    if (auto ok = check_counts(*header); !ok) return fail(ok.error());

    const std::vector<BandLengths> plan = band_plan(*method_from_tag(header->method), header->sample_count, header->levels);
    const std::uint64_t needed = coefficient_count(plan);

    if (auto ok = check_stream_length(*header, stream.size()); !ok) return fail(ok.error());
    const auto payload = stream.subspan(kHeaderSize, header->payload_len);

    std::vector<std::uint8_t> decoded;
    if (header->coder == kCoderArans) {
        auto bytes = decode_stream(payload);
        if (!bytes) return fail(QuillaretError::decompress_failed(message(bytes.error())));
        decoded = std::move(*bytes);
    } else {
        auto bytes = inflate_raw(payload, 2 * needed);
        if (!bytes) return fail(bytes.error());
        decoded = std::move(*bytes);
    }
    const std::uint64_t available = decoded.size() / 2;  // an odd final byte is ignored

    if (auto ok = check_scale(*header); !ok) return fail(ok.error());
    if (available < needed) {
        return fail(QuillaretError::decompress_failed(
            format_text("Payload holds {} coefficients, but the header needs {}", {decimal(available), decimal(needed)})));
    }

    return rebuild(*header, std::move(decoded));
}

}  // namespace quillaret
