// Forward and inverse speed of each filter bank on one signal, at the level
// count compress chooses for its length.
//
// Build and run by hand (not part of the test suite):
//   cmake --preset bench && cmake --build --preset bench
//   build/bench/cmake/bench/wavelet_bench [samples] [repeats]
// Defaults: 1,000,000
// samples, best of 15. The signal is a deterministic mix of slow sines and
// noise in [-1, 1], as compress hands it over. Prints the best CPU time of
// each direction (thread CPU time, so a busy machine skews it less than wall
// time) and the worst round-trip error as a check.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <span>
#include <vector>

#include "wavelet.h"
#include "timing.h"

namespace {

using bench::best_seconds;


std::vector<float> signal(std::size_t n) {
    std::vector<float> x(n);
    std::uint64_t state = 42;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        const double noise = static_cast<double>(state >> 40) / static_cast<double>(1 << 24) - 0.5;
        const double t = static_cast<double>(i);
        x[i] = static_cast<float>(0.5 * std::sin(t * 0.001) + 0.3 * std::sin(t * 0.05) + 0.2 * noise);
    }
    return x;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 15;
    const std::vector<float> x = signal(n);
    std::printf("%zu samples, best of %d\n", n, repeats);
    for (const quillaret::Method& m : quillaret::kMethods) {
        const auto& t = m.transform;
        std::vector<float> work = x;
        quillaret::pad_to_minimum(work, t.minimum_length());
        const unsigned levels = quillaret::level_count(n, t.minimum_length());

        std::vector<quillaret::DecompositionLevel> bands;
        const double fwd = best_seconds(repeats, [&] { bands = *t.forward(work, levels); });
        std::vector<std::span<const float>> details;
        for (const auto& level : bands) details.push_back(level.detail);
        std::vector<float> back;
        const double inv = best_seconds(repeats, [&] { back = *t.inverse(bands.back().approximation, details); });

        float worst = 0;
        for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(back[i] - x[i]));
        std::printf("%-6.*s levels %u  forward %7.3f ms  inverse %7.3f ms  (%.0f / %.0f Msamples/s)  max error %.2g\n",
                    static_cast<int>(m.name.size()), m.name.data(), levels, fwd * 1e3, inv * 1e3, static_cast<double>(n) / fwd / 1e6,
                    static_cast<double>(n) / inv / 1e6, static_cast<double>(worst));
    }
    return 0;
}
