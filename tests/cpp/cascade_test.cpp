// The adaptive residual predictor: the Cascade against a slow reference that
// keeps its window as a plain shifted list, sums its energy afresh each time
// and computes in 128 bits, so a wrong ring index, a drifting energy or an
// int64 overflow on extreme inputs all show as a difference; and that it
// learns. Segments that use it: segment_test.cpp.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "frame/cascade.h"
#include "signals.h"
#include "little_endian.h"

namespace quillaret {
namespace {

using i128 = __int128;

i128 clamp128(i128 v, i128 limit) { return v < -limit ? -limit : v > limit ? limit : v; }

// One filter: prediction = floor((sum w h + 2^13) / 2^14); learning adds
// floor(g h / 2^13) to each weight, g = floor(miss * 2^24 / 2^b) with 2^b
// the least power of two above energy + 16.
struct SlowFilter {
    std::vector<i128> weights = std::vector<i128>(16, 0);
    std::vector<i128> window = std::vector<i128>(16, 0);  // latest first
    i128 prediction = 0;

    i128 predict() const {
        i128 sum = 0;
        for (std::size_t k = 0; k < 16; ++k) sum += weights[k] * window[k];
        return (sum + 8192) >> 14;
    }
    void learn(i128 input, i128 miss) {
        i128 energy = 0;
        for (const i128 h : window) energy += h * h;
        int b = 0;
        while ((i128{1} << b) <= energy + 16) ++b;
        const i128 g = (clamp128(miss, i128{1} << 24) * (i128{1} << 24)) >> b;
        for (std::size_t k = 0; k < 16; ++k) weights[k] = clamp128(weights[k] + ((g * window[k]) >> 13), i128{1} << 24);
        window.insert(window.begin(), clamp128(input, i128{1} << 24));
        window.pop_back();
    }
};

struct SlowCascade {
    SlowFilter first, second;
    i128 previous = 0;

    i128 predict() {
        first.prediction = first.predict();
        second.prediction = second.predict();
        return previous + first.prediction + second.prediction;
    }
    void update(i128 s) {
        s = clamp128(s, i128{1} << 32);
        const i128 difference = s - previous;
        const i128 miss = difference - first.prediction;
        first.learn(difference, miss);
        second.learn(miss, miss - second.prediction);
        previous = s;
    }
};

TEST(Cascade, MatchesTheSlowReferenceOnOrdinaryAndExtremeInput) {
    std::mt19937_64 rng(17);
    const std::int64_t big = std::numeric_limits<std::int64_t>::max(), small = std::numeric_limits<std::int64_t>::min();
    std::vector<std::int64_t> extremes, uniform, steps;
    const std::int64_t picks[] = {big, small, std::int64_t{1} << 40, -(std::int64_t{1} << 40), std::int64_t{1} << 32,
                                  -(std::int64_t{1} << 32), (std::int64_t{1} << 24) + 1, 0, 1, -1};
    for (int i = 0; i < 5000; ++i) extremes.push_back(picks[rng() % std::size(picks)]);
    for (int i = 0; i < 5000; ++i) uniform.push_back(static_cast<std::int64_t>(rng()));
    // Long runs at +-2^31 then a jump: weights pushed to their limits.
    for (int i = 0; i < 5000; ++i) steps.push_back((i / 300) % 2 ? std::int64_t{1} << 31 : -(std::int64_t{1} << 31) + i);
    const struct {
        const char* name;
        std::vector<std::int64_t> s;
    } cases[] = {{"tone", tone(20000, 3000.0, 1)},
                 {"loud tone", tone(5000, 1e9, 2)},
                 {"extremes", extremes},
                 {"uniform int64", uniform},
                 {"steps", steps}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cascade fast;
        SlowCascade slow;
        for (std::size_t i = 0; i < c.s.size(); ++i) {
            const std::int64_t p = fast.predict();
            ASSERT_TRUE(static_cast<i128>(p) == slow.predict()) << "at " << i;
            fast.update(c.s[i]);
            slow.update(c.s[i]);
        }
    }
}

// On a steady two-tone signal it learns: after a warm-up its misses are a
// small fraction of the signal's own first differences (what predicting the
// last value would miss).
TEST(Cascade, LearnsASteadySignal) {
    const auto s = tone(20000, 3000.0, 3);
    Cascade c;
    double miss = 0, difference = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const std::int64_t p = c.predict();
        if (i >= 5000) {
            miss += std::fabs(static_cast<double>(s[i] - p));
            difference += std::fabs(static_cast<double>(s[i] - s[i - 1]));
        }
        c.update(s[i]);
    }
    EXPECT_LT(miss, 0.1 * difference);
}

}  // namespace
}  // namespace quillaret
