// Throughput of the rANS byte coder against zlib level 6 on the same bytes.
//
// Build and run by hand (not part of the test suite):
//   cmake --preset bench && cmake --build --preset bench
//   build/bench/cmake/bench/arans_bench [output-file]
//   build/bench/cmake/bench/arans_bench --estimate   (the size estimate's error)
// The input is ~8 MB of synthetic serialised int16 wavelet coefficients
// (Laplacian magnitudes, many small, a few large bands). When an output file is
// named, the input is written there so other coders can be timed on it, e.g.
// Python's lzma in raw mode. Times are the best of a few runs, in CPU time.
//
// First, before anything else has grown the process, it encodes 32 MiB of the
// same kind of data once (the coefficients of a 16M-sample signal) and prints
// how far that raised the peak resident set: the encoder's working memory.
#include <sys/resource.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "arans.h"
#include "timing.h"

namespace {

using bench::best_seconds;
using bench::deflate_raw;

std::vector<std::uint8_t> coefficients(std::size_t count) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::uint8_t> out;
    out.reserve(2 * count);
    // Finest bands first: half the values at the smallest spread, a quarter
    // at the next, and so on, as a multi-level decomposition lays them out.
    std::size_t band = count / 2, done = 0;
    double spread = 2.0;
    while (done < count) {
        const std::size_t end = std::min(count, done + std::max<std::size_t>(band, 1));
        for (; done < end; ++done) {
            const double u = unit(rng);
            double m = -spread * std::log(1.0 - unit(rng));
            if (spread < 4.0 && m < 1.5) m = 0;  // small detail values are zeroed
            const long v = std::lround(u < 0.5 ? -m : m);
            const auto w = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(v, -32768L, 32767L)));
            out.push_back(static_cast<std::uint8_t>(w));
            out.push_back(static_cast<std::uint8_t>(w >> 8));
        }
        band /= 2;
        spread *= 2.2;
    }
    return out;
}

std::vector<std::uint8_t> inflate_raw(const std::vector<std::uint8_t>& in, std::size_t size) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::vector<std::uint8_t> out(size);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    inflate(&z, Z_FINISH);
    inflateEnd(&z);
    return out;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Peak extra resident memory of one encode_stream call on 32 MiB.
void encoder_memory() {
    const auto input = coefficients(std::size_t{16} << 20);
    const long before = peak_rss_kib();
    const auto stream = quillaret::encode_stream(input);
    const long extra = peak_rss_kib() - before;
    std::printf("encode_stream on %.1f MiB: peak extra RSS %.1f MiB = %.2fx the input (stream %.1f MiB)\n",
                static_cast<double>(input.size()) / (1 << 20), static_cast<double>(extra) / 1024,
                static_cast<double>(extra) * 1024 / static_cast<double>(input.size()),
                static_cast<double>(stream.size()) / (1 << 20));
}

// How far estimated_stream_bits lies from encode_stream's size over inputs of
// every kind: the coefficients at many lengths (the two context widths and
// several encoder blocks), random bytes, constant bytes, bytes of one skewed
// bit, every length up to 64 of several patterns, and (with `huge`) 64 MiB.
// Prints the largest error either way, absolute and relative, and how much of
// the stated margin the worst input used.
void estimate_error(bool huge) {
    std::mt19937_64 rng(7);
    std::vector<std::vector<std::uint8_t>> inputs;
    for (const std::size_t count : {3u, 100u, 4'000u, 8'191u, 8'192u, 30'000u, 65'536u, 300'000u, 2'000'000u}) {
        inputs.push_back(coefficients(count));
    }
    if (huge) inputs.push_back(coefficients(std::size_t{32} << 20));
    for (const std::size_t len : {6u, 1'000u, 16'383u, 16'384u, 1'000'000u}) {
        std::vector<std::uint8_t> random(len), constant(len, 0x5A), skewed(len);
        for (auto& b : random) b = static_cast<std::uint8_t>(rng());
        for (auto& b : skewed) b = (rng() % 97 == 0) ? 1 : 0;
        inputs.push_back(random);
        inputs.push_back(constant);
        inputs.push_back(skewed);
    }
    for (std::size_t len = 0; len <= 64; ++len) {
        std::vector<std::uint8_t> ramp(len), random(len);
        for (std::size_t i = 0; i < len; ++i) ramp[i] = static_cast<std::uint8_t>(i * 37);
        for (auto& b : random) b = static_cast<std::uint8_t>(rng());
        inputs.push_back(ramp);
        inputs.push_back(random);
    }
    double low = 0, high = 0, low_rel = 0, high_rel = 0, used = 0;
    for (const auto& input : inputs) {
        const double estimate = quillaret::estimated_stream_bits(input);
        const double real = 8.0 * static_cast<double>(quillaret::encode_stream(input).size());
        const double error = real - estimate;
        low = std::min(low, error);
        high = std::max(high, error);
        low_rel = std::min(low_rel, error / estimate);
        high_rel = std::max(high_rel, error / estimate);
        used = std::max(used, std::fabs(error) / quillaret::estimate_margin(estimate));
        std::printf("  len %9zu  real %11.0f  estimate %13.3f  error %+8.3f bits %+.2e\n", input.size(), real, estimate, error, error / estimate);
    }
    std::printf("estimate error over %zu inputs: %+.1f to %+.1f bits, %+.2e to %+.2e relative; "
                "worst used %.2f of the margin\n",
                inputs.size(), low, high, low_rel, high_rel, used);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--estimate") {
        estimate_error(true);
        return 0;
    }
    encoder_memory();
    const auto input = coefficients(4'000'000);
    if (argc > 1) {
        std::FILE* f = std::fopen(argv[1], "wb");
        if (!f || std::fwrite(input.data(), 1, input.size(), f) != input.size()) return 1;
        std::fclose(f);
    }
    const double mb = static_cast<double>(input.size()) / 1e6;
    const double decisions = 8.0 * static_cast<double>(input.size() - (input.size() & 1));

    std::vector<std::uint8_t> stream, decoded, deflated, inflated;
    const double enc = best_seconds(5, [&] { stream = quillaret::encode_stream(input); });
    const double dec = best_seconds(5, [&] { decoded = *quillaret::decode_stream(stream); });
    double estimate = 0;
    const double est = best_seconds(5, [&] { estimate = quillaret::estimated_stream_bits(input); });
    const double zenc = best_seconds(3, [&] { deflated = deflate_raw(input); });
    const double zdec = best_seconds(5, [&] { inflated = inflate_raw(deflated, input.size()); });
    if (decoded != input || inflated != input) {
        std::puts("round trip FAILED");
        return 1;
    }
    std::printf("input %.2f MB\n", mb);
    std::printf("arans   encode %7.1f MB/s  %5.2f ns/decision  ratio %.3f\n", mb / enc, enc * 1e9 / decisions,
                static_cast<double>(stream.size()) / static_cast<double>(input.size()));
    std::printf("arans   decode %7.1f MB/s  %5.2f ns/decision\n", mb / dec, dec * 1e9 / decisions);
    std::printf("arans   size estimate %7.1f MB/s  %5.2f ns/decision  %.2fx encode's time, off by %+.1f bits\n",
                mb / est, est * 1e9 / decisions, est / enc, 8.0 * static_cast<double>(stream.size()) - estimate);
    // At a frame segment's size (the coefficients of 64Ki samples): one
    // encoder block, so the encoder runs its model once, as the estimate does.
    const auto segment = coefficients(std::size_t{1} << 16);
    const double segment_enc = best_seconds(50, [&] { stream = quillaret::encode_stream(segment); });
    const double segment_est = best_seconds(50, [&] { estimate = quillaret::estimated_stream_bits(segment); });
    std::printf("arans   size estimate on 128 KiB: %.2fx encode's time\n", segment_est / segment_enc);
    std::printf("zlib-6  encode %7.1f MB/s                     ratio %.3f\n", mb / zenc,
                static_cast<double>(deflated.size()) / static_cast<double>(input.size()));
    std::printf("zlib-6  decode %7.1f MB/s\n", mb / zdec);
    std::printf("encode vs zlib-6: %.2fx\n", zenc / enc);
    return 0;
}
