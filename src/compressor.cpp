// compressor: see compressor.h for the pipeline.
#include "compressor.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "arans.h"
#include "decompressor.h"
#include "deflate_writer.h"
#include "header.h"
#include "wavelet.h"

namespace quillaret {
namespace {

// max - min at or below this counts as a flat signal (bits 0x3727C5AC, ~1e-5).
const float kFlatnessThreshold = std::bit_cast<float>(0x3727C5ACu);

// Detail magnitudes below base[scale] * multiplier[cutoff] become zero.
constexpr std::uint16_t kThresholdBase[kMaxScale + 1] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 3};
constexpr std::uint16_t kCutoffMultiplier[3] = {1, 3, 7};

struct Normalised {
    float min;
    float max;
    float mean;
};

// Copies the samples into `work` with NaN -> +0, +inf -> 1, -inf -> +0, and
// finds min and max in the same pass.
void sanitise(std::span<const float> samples, std::vector<float>& work, float& min, float& max) {
    min = std::numeric_limits<float>::infinity();
    max = -std::numeric_limits<float>::infinity();
    work.resize(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        float v = samples[i];
        if (!std::isfinite(v)) v = (v == std::numeric_limits<float>::infinity()) ? 1.0f : 0.0f;
        work[i] = v;
        if (v > max) max = v;
        if (v < min) min = v;
    }
}

// Maps the signal to [0, 1] by the reciprocal of its range and removes the
// mean. The sum runs strictly in index order so the mean is reproducible bit
// for bit; every other loop is free to vectorise.
Normalised normalise(std::vector<float>& w, float min, float max) {
    const float d = max - min;
    if (!(d > kFlatnessThreshold)) {
        std::fill(w.begin(), w.end(), 0.0f);
        return {min, max, 0.0f};
    }
    const float r = 1.0f / d;
    for (float& v : w) v = (v - min) * r;
    float s = 0.0f;
    for (float v : w) s = s + v;
    const float mean = s / static_cast<float>(w.size());
    for (float& v : w) v = v - mean;
    return {min, max, mean};
}

inline void put_le16(std::uint8_t* out, std::int16_t q) {
    const auto u = static_cast<std::uint16_t>(q);
    out[0] = static_cast<std::uint8_t>(u);
    out[1] = static_cast<std::uint8_t>(u >> 8);
}

void serialise_approximation(std::span<const float> band, float factor, std::uint8_t* out) {
    for (std::size_t i = 0; i < band.size(); ++i) put_le16(out + 2 * i, quantise(band[i], factor));
}

void serialise_detail(std::span<const float> band, float factor, std::uint16_t threshold, std::uint8_t* out) {
    for (std::size_t i = 0; i < band.size(); ++i) {
        std::int16_t q = quantise(band[i], factor);
        // Magnitude as unsigned 16-bit, so |-32768| is 32768.
        const auto magnitude = static_cast<std::uint16_t>(q < 0 ? -static_cast<std::int32_t>(q) : q);
        if (magnitude < threshold) q = 0;
        put_le16(out + 2 * i, q);
    }
}

std::uint8_t to_u8(std::size_t v) { return static_cast<std::uint8_t>(v); }

// True when every value of the band quantises without clamping:
// -32769 < c * factor < 32768, so trunc(c * factor) is in -32768..32767.
bool fits_int16(std::span<const float> band, float factor) {
    unsigned outside = 0;  // an unsigned mask, not a bool, so the loop vectorises
    for (const float c : band) {
        const float y = c * factor;
        outside |= static_cast<unsigned>(!(y > -32769.0f)) | static_cast<unsigned>(!(y < 32768.0f));
    }
    return outside == 0;
}

// The largest m <= bands.size() for which the approximation of level m and
// the details of levels 1..m all fit int16 at `factor`. A decomposition with
// m levels is the first m levels of the full one, so no transform is redone.
// The approximation of the first level is within a few times the normalised
// samples (|x| <= 1) and always fits; m is at least 1 regardless.
std::size_t levels_without_clamping(std::span<const DecompositionLevel> bands, float factor) {
    std::size_t m = 0;
    while (m < bands.size() && fits_int16(bands[m].detail, factor)) ++m;
    while (m > 1 && !fits_int16(bands[m - 1].approximation, factor)) --m;
    return std::max<std::size_t>(m, 1);
}

}  // namespace

std::uint16_t detail_threshold(std::uint8_t scale, CutoffLevel cutoff) {
    return static_cast<std::uint16_t>(kThresholdBase[scale] * kCutoffMultiplier[static_cast<std::size_t>(cutoff)]);
}

Result<std::uint8_t> choose_coder(EntropyCoder coder, std::uint64_t serialised_bytes) {
    if (coder == EntropyCoder::Deflate) return kCoderDeflate;
    const bool arans_readable = (serialised_bytes >> 1) <= kMaxPlaneLength;
    if (arans_readable) return kCoderArans;
    if (coder == EntropyCoder::Auto) return kCoderDeflate;
    return std::unexpected(QuillaretError::unsupported_configuration(
        format_text("Can't code more than {} coefficients with the arans coder, but data had {}",
                    {decimal(kMaxPlaneLength), decimal(serialised_bytes >> 1)})));
}

Result<PreparedStream> prepare_stream(std::span<const float> samples, CompressionOptions options) {
    const std::uint64_t n = samples.size();
    if (n == 0) return fail(QuillaretError::unsupported_configuration("Can't compress empty data"));
    if (n > kMaxSampleCount) {
        return fail(QuillaretError::unsupported_configuration(format_text(
            "Can't compress data bigger than {}, but data was {}", {decimal(kMaxSampleCount), decimal(n)})));
    }

    // An explicit aRANS request the coder cannot honour is refused before any
    // work. One level gives the fewest coefficients (more levels only add the
    // 8-tap banks' border coefficients), so this refuses only what the exact
    // check after the transform would refuse too.
    const WaveletTransform& transform = WaveletTransform::for_method(options.method);
    if (options.coder == EntropyCoder::Arans) {
        const BandLengths one_level = band_plan(options.method, n, 1).front();
        const auto coder = choose_coder(options.coder, 2 * (one_level.approximation + one_level.detail));
        if (!coder) return fail(coder.error());
    }

    std::vector<float> work;
    float min, max;
    sanitise(samples, work, min, max);
    // A range past the largest float would normalise to NaN and give a
    // stream no decoder can read back.
    if (!std::isfinite(max - min)) {
        return fail(QuillaretError::unsupported_configuration(
            "Can't compress data whose range max - min exceeds the largest float"));
    }
    const Normalised norm = normalise(work, min, max);

    const std::size_t minimum = transform.minimum_length();
    pad_to_minimum(work, minimum);
    const unsigned levels = level_count(n, minimum);
    auto decomposition = transform.forward(work, levels);
    if (!decomposition) return fail(QuillaretError::wavelet(std::move(decomposition.error())));
    std::vector<float>().swap(work);
    // A level count at which coarse coefficients would clamp is lowered: at a
    // fine scale the low band of a signal with strong slow swings grows past
    // int16 after a few levels, and clamping would lose far more than the
    // levels gain.
    const float factor = static_cast<float>(1u << options.scale);
    decomposition->resize(levels_without_clamping(*decomposition, factor));
    const auto& bands = *decomposition;
    const unsigned levels_written = static_cast<unsigned>(bands.size());

    std::uint64_t detail_count = 0;
    for (const auto& level : bands) detail_count += level.detail.size();
    const std::uint64_t coefficient_count = bands.back().approximation.size() + detail_count;

    const auto coder = choose_coder(options.coder, 2 * coefficient_count);
    if (!coder) return fail(coder.error());

    std::vector<std::uint8_t> serialised;
    try {
        serialised.resize(2 * coefficient_count);
    } catch (const std::bad_alloc&) {
        return fail(QuillaretError::out_of_memory(detail_count));
    } catch (const std::length_error&) {
        return fail(QuillaretError::out_of_memory(detail_count));
    }
    const std::uint16_t threshold = detail_threshold(options.scale, options.cutoff);
    std::uint8_t* out = serialised.data();
    serialise_approximation(bands.back().approximation, factor, out);
    out += 2 * bands.back().approximation.size();
    for (const auto& level : bands) {
        serialise_detail(level.detail, factor, threshold, out);
        out += 2 * level.detail.size();
    }
    decomposition = {};
    PreparedStream prepared{make_header(options.method, to_u8(levels_written), options.scale, *coder,
                                        static_cast<std::uint32_t>(n), norm.min, norm.max, norm.mean, 0),
                            std::move(serialised)};
    return prepared;
}

Result<std::vector<std::uint8_t>> finish_stream(PreparedStream prepared) {
    std::vector<std::uint8_t> payload;
    if (prepared.header.coder == kCoderArans) {
        payload = encode_stream(prepared.quantised);
    } else {
        auto deflated = deflate_raw(prepared.quantised);
        if (!deflated) return fail(deflated.error());
        payload = std::move(*deflated);
    }
    std::vector<std::uint8_t>().swap(prepared.quantised);
    if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
        return fail(QuillaretError::unsupported_configuration(
            format_text("Can't write a payload of {} bytes, the stream holds at most {}",
                        {decimal(payload.size()), decimal(std::numeric_limits<std::uint32_t>::max())})));
    }

    std::vector<std::uint8_t> stream(kHeaderSize + payload.size());
    prepared.header.payload_len = static_cast<std::uint32_t>(payload.size());
    write_header(prepared.header, std::span<std::uint8_t, kHeaderSize>(stream.data(), kHeaderSize));
    std::copy(payload.begin(), payload.end(), stream.begin() + kHeaderSize);
    return stream;
}

Result<std::vector<std::uint8_t>> compress(std::span<const float> samples, CompressionOptions options) {
    auto prepared = prepare_stream(samples, options);
    if (!prepared) return fail(prepared.error());
    return finish_stream(std::move(*prepared));
}

Result<std::vector<float>> rebuilt_samples(const PreparedStream& prepared) {
    return rebuild(prepared.header, prepared.quantised);
}

}  // namespace quillaret
