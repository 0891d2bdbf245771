// Time spent in each stage of compress() and decompress() on one signal.
//
// Built by the project's CMake with QUILLARET_BUILD_BENCH (bench/bench.py
// does it on the fly into build/bench/cmake/). Run:
//   stages_bench SIGNAL.f32 [method] [scale] [repeats]
// SIGNAL.f32 holds raw little-endian float32 samples; method is cdf53, cdf97
// (default), db4 or sym4; scale 6..12 (default 11); repeats default 5.
//
// Prints one JSON object: the median CPU seconds of each stage (after one
// warm-up), the coefficient byte count and the rANS coder's nanoseconds per
// binary decision (8 per byte, so 16 per coefficient). The whole calls are
// timed as well; what they spend outside the timed stages (sanitising,
// normalising, the level choice, copies into the stream or out of it) is
// reported as the remainder, so it follows whatever the library does there.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "arans.h"
#include "compressor.h"
#include "decompressor.h"
#include "header.h"
#include "wavelet.h"
#include "timing.h"

namespace {

using bench::median_seconds;
using bench::deflate_raw;

using quillaret::CompressionMethod;

bool parse_method(const std::string& name, CompressionMethod& method) {
    for (const quillaret::Method& entry : quillaret::kMethods) {
        if (name == entry.name) {
            method = entry.value;
            return true;
        }
    }
    return false;
}

std::vector<float> read_samples(const char* path) {
    std::vector<float> samples;
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return samples;
    float buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, sizeof(float), 4096, f)) > 0) samples.insert(samples.end(), buffer, buffer + got);
    std::fclose(f);
    return samples;
}

// The signal as compress() hands it to the transform: mapped to [0, 1] and
// mean-free (non-finite samples are not expected in benchmark signals).
std::vector<float> normalised(std::span<const float> samples) {
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    const float min = *lo, r = 1.0f / (*hi - *lo);
    std::vector<float> w(samples.begin(), samples.end());
    float s = 0.0f;
    for (float& v : w) s += (v = (v - min) * r);
    const float mean = s / static_cast<float>(w.size());
    for (float& v : w) v -= mean;
    return w;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SIGNAL.f32 [method] [scale] [repeats]\n", argv[0]);
        return 2;
    }
    quillaret::CompressionOptions options;
    if (argc > 2 && !parse_method(argv[2], options.method)) {
        std::fprintf(stderr, "unknown method %s\n", argv[2]);
        return 2;
    }
    if (argc > 3) options.scale = static_cast<std::uint8_t>(std::atoi(argv[3]));
    const int repeats = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
    const std::vector<float> samples = read_samples(argv[1]);
    if (samples.size() < 100) {
        std::fprintf(stderr, "%s: need at least 100 float32 samples\n", argv[1]);
        return 2;
    }

    // The whole calls, and the stream whose header fixes the level count.
    std::vector<std::uint8_t> stream;
    const double t_compress = median_seconds(repeats, [&] { stream = *quillaret::compress(samples, options); });
    std::vector<float> decoded_samples;
    const double t_decompress =
        median_seconds(repeats, [&] { decoded_samples = *quillaret::decompress(stream); });
    const unsigned written_levels = stream[quillaret::header_offset::levels];
    if (stream[quillaret::header_offset::coder] != quillaret::kCoderArans || decoded_samples.size() != samples.size()) {
        std::fprintf(stderr, "unexpected stream (coder %u, %zu samples back)\n",
                     unsigned{stream[quillaret::header_offset::coder]}, decoded_samples.size());
        return 1;
    }

    // Compression stages.
    const auto& transform = quillaret::WaveletTransform::for_method(options.method);
    std::vector<float> work = normalised(samples);
    quillaret::pad_to_minimum(work, transform.minimum_length());
    const unsigned levels = quillaret::level_count(samples.size(), transform.minimum_length());
    std::vector<quillaret::DecompositionLevel> bands;
    const double t_forward = median_seconds(repeats, [&] { bands = *transform.forward(work, levels); });
    bands.resize(written_levels);

    const float factor = static_cast<float>(1u << options.scale);
    const std::uint16_t threshold = quillaret::detail_threshold(options.scale, options.cutoff);
    std::size_t count = bands.back().approximation.size();
    for (const auto& level : bands) count += level.detail.size();
    std::vector<std::uint8_t> serialised;
    const double t_quantise = median_seconds(repeats, [&] {
        serialised.assign(2 * count, 0);
        std::uint8_t* out = serialised.data();
        const auto put = [&out](std::int16_t q) {
            const auto u = static_cast<std::uint16_t>(q);
            *out++ = static_cast<std::uint8_t>(u);
            *out++ = static_cast<std::uint8_t>(u >> 8);
        };
        for (const float c : bands.back().approximation) put(quillaret::quantise(c, factor));
        for (const auto& level : bands) {
            for (const float c : level.detail) {
                std::int16_t q = quillaret::quantise(c, factor);
                const auto magnitude = static_cast<std::uint16_t>(q < 0 ? -static_cast<std::int32_t>(q) : q);
                if (magnitude < threshold) q = 0;
                put(q);
            }
        }
    });
    std::vector<std::uint8_t> coded, deflated;
    const double t_encode = median_seconds(repeats, [&] { coded = quillaret::encode_stream(serialised); });
    const double t_deflate = median_seconds(std::max(1, repeats / 2), [&] { deflated = deflate_raw(serialised); });

    // Decompression stages.
    std::vector<std::uint8_t> bytes;
    const double t_decode = median_seconds(repeats, [&] { bytes = *quillaret::decode_stream(coded); });
    if (bytes != serialised) {
        std::fprintf(stderr, "rANS round trip failed\n");
        return 1;
    }
    const float step = 1.0f / factor;
    std::vector<float> coefficients;
    const double t_dequantise = median_seconds(repeats, [&] {
        coefficients.resize(count);
        for (std::size_t j = 0; j < count; ++j) {
            const auto q = static_cast<std::int16_t>(bytes[2 * j] | (bytes[2 * j + 1] << 8));
            coefficients[j] = static_cast<float>(q) * step;
        }
    });
    const auto plan = quillaret::band_plan(options.method, samples.size(), written_levels);
    const std::span<const float> all(coefficients);
    const auto approximation = all.first(plan.back().approximation);
    std::vector<std::span<const float>> details;
    std::size_t offset = approximation.size();
    for (const auto& band : plan) {
        details.push_back(all.subspan(offset, band.detail));
        offset += band.detail;
    }
    std::vector<float> rebuilt;
    const double t_inverse = median_seconds(repeats, [&] { rebuilt = *transform.inverse(approximation, details); });

    const double decisions = 8.0 * static_cast<double>(serialised.size());
    std::printf(
        "{\"samples\": %zu, \"levels\": %u, \"coefficient_bytes\": %zu, \"arans_bytes\": %zu, "
        "\"compress\": %.6g, \"forward\": %.6g, \"quantise\": %.6g, \"arans_encode\": %.6g, "
        "\"normalise_other\": %.6g, \"deflate_encode\": %.6g, "
        "\"decompress\": %.6g, \"arans_decode\": %.6g, \"dequantise\": %.6g, \"inverse\": %.6g, "
        "\"denormalise_other\": %.6g, \"encode_ns_per_decision\": %.4g, \"decode_ns_per_decision\": %.4g}\n",
        samples.size(), written_levels, serialised.size(), coded.size(), t_compress, t_forward, t_quantise, t_encode,
        t_compress - t_forward - t_quantise - t_encode, t_deflate, t_decompress, t_decode, t_dequantise, t_inverse,
        t_decompress - t_decode - t_dequantise - t_inverse, t_encode * 1e9 / decisions, t_decode * 1e9 / decisions);
    return 0;
}
