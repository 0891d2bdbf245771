// Test signals shared by the tests of the adaptive predictor and of
// segments.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quillaret {

// Two tones, one of them gliding, in noise: a signal whose spectrum moves,
// as speech does, rounded to integers.
inline std::vector<std::int64_t> tone(std::size_t n, double amplitude, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> noise;
    std::vector<std::int64_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i);
        s[i] = std::llround(amplitude * (std::sin(0.07 * t) + 0.5 * std::sin(0.31 * t + 0.0004 * t * t / 100)) +
                            noise(rng));
    }
    return s;
}

}  // namespace quillaret
