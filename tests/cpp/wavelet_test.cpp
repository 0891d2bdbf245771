// The wavelet stage: exact coefficients of small signals, the borders of each
// filter bank against a direct evaluation on the extended signal, level
// counts, band plans, every failure text, and forward-then-inverse for every
// method over many lengths.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "wavelet.h"

namespace quillaret {
namespace {

using Samples = std::vector<float>;
float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Every method of the table, so a new one is covered without an edit here.
std::vector<CompressionMethod> all_methods() {
    std::vector<CompressionMethod> out;
    for (const Method& method : kMethods) out.push_back(method.value);
    return out;
}
const std::vector<CompressionMethod> kAllMethods = all_methods();

std::string name_of(CompressionMethod method) { return std::string(method_entry(method).name); }

const WaveletTransform& transform(CompressionMethod method) { return WaveletTransform::for_method(method); }

bool is_lifting(CompressionMethod method) {
    return method == CompressionMethod::Cdf53 || method == CompressionMethod::Cdf97;
}

// Samples in [-1, 1], the same on every platform; both extremes included.
Samples test_signal(std::size_t n, std::uint64_t seed) {
    Samples x(n);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& v : x) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        v = static_cast<float>(static_cast<std::int32_t>(state >> 40) - (1 << 23)) / static_cast<float>(1 << 23);
    }
    if (n > 2) x[n / 2] = 1.0f, x[n / 3] = -1.0f;
    return x;
}

WaveletResult<Samples> inverse_of(CompressionMethod method, const std::vector<DecompositionLevel>& levels) {
    std::vector<std::span<const float>> details;
    for (const auto& level : levels) details.push_back(level.detail);
    return transform(method).inverse(levels.back().approximation, details);
}

// Bands of zeros: approximation length, then detail lengths level 1 first.
WaveletResult<Samples> inverse_of_lengths(CompressionMethod method, std::size_t approximation,
                                          const std::vector<std::size_t>& detail_lengths) {
    const Samples a(approximation, 0.0f);
    std::vector<Samples> bands;
    for (const std::size_t len : detail_lengths) bands.emplace_back(len, 0.0f);
    std::vector<std::span<const float>> details(bands.begin(), bands.end());
    return transform(method).inverse(a, details);
}

// ---------------------------------------------------------------------------
// Exact coefficients of small signals, and their exact inversion.

struct SmallExample {
    const char* name;
    CompressionMethod method;
    Samples input;
    Samples approximation;
    Samples detail;
};

class SmallExamples : public ::testing::TestWithParam<SmallExample> {};

TEST_P(SmallExamples, OneLevelIsExactAndInvertsExactly) {
    const SmallExample& c = GetParam();
    const auto levels = transform(c.method).forward(c.input, 1);
    ASSERT_TRUE(levels) << levels.error();
    ASSERT_EQ(levels->size(), 1u);
    EXPECT_EQ((*levels)[0].approximation, c.approximation);
    EXPECT_EQ((*levels)[0].detail, c.detail);
    if (c.method == CompressionMethod::Cdf53) {
        const auto back = inverse_of(c.method, *levels);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c.input);
    }
}

const float kRoot2 = from_bits(0x3FB504F3);  // 1.41421354

INSTANTIATE_TEST_SUITE_P(
    Wavelet, SmallExamples,
    ::testing::Values(SmallExample{"Cdf53EvenLength", CompressionMethod::Cdf53, {0, 1, 2, 3}, {0, 2.25f}, {0, 1}},
                      SmallExample{"Cdf53OddRamp", CompressionMethod::Cdf53, {0, 1, 2, 3, 4}, {0, 2, 4}, {0, 0}},
                      // Unfused steps: the details of a constant cancel exactly.
                      SmallExample{"Cdf97ConstantOfFour", CompressionMethod::Cdf97, Samples(4, 1.0f),
                                   {kRoot2, kRoot2}, {0, 0}},
                      SmallExample{"Cdf97ConstantOfTen", CompressionMethod::Cdf97, Samples(10, 1.0f),
                                   Samples(5, kRoot2), Samples(5, 0.0f)}),
    [](const auto& info) { return std::string(info.param.name); });

std::vector<std::uint32_t> bits_of(const Samples& v) {
    std::vector<std::uint32_t> out;
    for (const float f : v) out.push_back(std::bit_cast<std::uint32_t>(f));
    return out;
}

// Bit patterns from an independent step-by-step evaluation in single
// precision with one rounding per operation, as this build computes (no
// fused multiply-adds). They pin all six constants, 1/K as listed
// (3F5EAF70, not the 3F5EAF6F that 1/K rounds to), and both border
// substitutions of each parity in each direction.
TEST(Wavelet, Cdf97UnfusedBits) {
    const WaveletTransform& t = transform(CompressionMethod::Cdf97);
    const auto levels = t.forward(Samples{0.5f, -0.25f, 1, 0, -1, 0.75f, 0.125f, -0.5f, 0.25f}, 1);
    ASSERT_TRUE(levels) << levels.error();
    EXPECT_EQ(bits_of((*levels)[0].approximation),
              (std::vector<std::uint32_t>{0xBD72B856, 0x3F58238B, 0xBF25D8E2, 0x3EAD4133, 0xBE9B4C29}));
    EXPECT_EQ(bits_of((*levels)[0].detail),
              (std::vector<std::uint32_t>{0xBF506809, 0x3CA3C667, 0x3F877388, 0xBF1E1FB5}));

    const Samples a{1, 0.5f, -1, 0.25f}, d{0.5f, -0.125f, 0, 1};
    const std::span<const float> details[] = {d};
    const auto back = t.inverse(a, details);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(bits_of(*back), (std::vector<std::uint32_t>{0x3EBA96B2, 0x3F850FCC, 0x3E877F16, 0xBECA2D44, 0xBF3C6DFA,
                                                          0xBEE134BC, 0xBE1C6959, 0x3F9736FC}));
}

// Low-pass taps h[0..7] as single-precision bit patterns.
using TapBits = std::array<std::uint32_t, 8>;
constexpr TapBits kDb4Taps = {0x3E6BE829, 0x3F37002F, 0x3F218167, 0xBCE53E38,
                              0xBE3F860E, 0x3CFCA711, 0x3D06B056, 0xBC2DA0BA};
constexpr TapBits kSym4Taps = {0x3D03FC5F, 0xBC4E80DF, 0xBDCB339E, 0x3E9880D1,
                               0x3F4DC1D3, 0x3EFEC7E0, 0xBCF2C635, 0xBD9B2B0E};

struct Taps {
    float h[8], g[8];
};

// g[k] = (-1)^k h[7-k].
Taps taps_of(CompressionMethod method) {
    const TapBits& bits = method == CompressionMethod::Db4 ? kDb4Taps : kSym4Taps;
    Taps t{};
    for (int k = 0; k < 8; ++k) t.h[k] = from_bits(bits[k]);
    for (int k = 0; k < 8; ++k) t.g[k] = (k % 2 == 0) ? t.h[7 - k] : -t.h[7 - k];
    return t;
}

// An impulse at 0 picks single taps: a[i] = h[(6 - 2i) mod 8], d[i] likewise
// from g; outputs 4..6 wrap round to the impulse.
class EightTapImpulse : public ::testing::TestWithParam<CompressionMethod> {};

TEST_P(EightTapImpulse, PicksTheTapsInOrder) {
    const auto [h, g] = taps_of(GetParam());
    const auto levels = transform(GetParam()).forward(Samples{1, 0, 0, 0, 0, 0, 0, 0}, 1);
    ASSERT_TRUE(levels) << levels.error();
    EXPECT_EQ((*levels)[0].approximation, (Samples{h[6], h[4], h[2], h[0], h[6], h[4], h[2]}));
    EXPECT_EQ((*levels)[0].detail, (Samples{g[6], g[4], g[2], g[0], g[6], g[4], g[2]}));
}

INSTANTIATE_TEST_SUITE_P(Wavelet, EightTapImpulse, ::testing::Values(CompressionMethod::Db4, CompressionMethod::Sym4),
                         [](const auto& info) { return name_of(info.param); });

// ---------------------------------------------------------------------------
// One level against a direct double-precision evaluation on the extended
// signal, with no border rule of its own: whole-sample symmetric extension
// for the lifting schemes (the lifting steps run across the extended signal,
// far enough out that its cut ends cannot reach the kept part), periodic
// extension for the 8-tap banks (the filter sums read x[j mod n]).

std::size_t reflect(std::ptrdiff_t j, std::size_t n) {
    const auto period = static_cast<std::ptrdiff_t>(2 * (n - 1));
    j %= period;
    if (j < 0) j += period;
    return static_cast<std::size_t>(j < static_cast<std::ptrdiff_t>(n) ? j : period - j);
}

DecompositionLevel lifting_reference(CompressionMethod method, const Samples& x) {
    const std::size_t n = x.size();
    constexpr std::ptrdiff_t kMargin = 8;  // even, so sample parity is kept
    std::vector<double> e(n + 2 * kMargin);
    for (std::size_t k = 0; k < e.size(); ++k) e[k] = x[reflect(static_cast<std::ptrdiff_t>(k) - kMargin, n)];
    const auto step = [&](std::size_t parity, double c) {
        std::vector<double> next = e;
        for (std::size_t k = 1; k + 1 < e.size(); ++k) {
            if (k % 2 == parity) next[k] = e[k] + c * (e[k - 1] + e[k + 1]);
        }
        e = next;
    };
    double ks = 1.0, kd = 1.0;
    if (method == CompressionMethod::Cdf53) {
        step(1, -0.5), step(0, 0.25);
    } else {
        step(1, from_bits(0xBFCB0673)), step(0, from_bits(0xBD5901AE)), step(1, from_bits(0x3F620676)),
            step(0, from_bits(0x3EE31355));
        ks = from_bits(0x3F93263D), kd = from_bits(0x3F5EAF70);
    }
    DecompositionLevel out;
    for (std::size_t i = 0; 2 * i < n; ++i) out.approximation.push_back(static_cast<float>(ks * e[kMargin + 2 * i]));
    for (std::size_t i = 0; 2 * i + 1 < n; ++i) out.detail.push_back(static_cast<float>(kd * e[kMargin + 2 * i + 1]));
    return out;
}

DecompositionLevel eight_tap_reference(const Taps& taps, const Samples& x) {
    const std::size_t n = x.size();
    const std::size_t m = (n + 7) / 2;
    DecompositionLevel out{Samples(m), Samples(m)};
    for (std::size_t i = 0; i < m; ++i) {
        double a = 0, d = 0;
        for (std::size_t k = 0; k < 8; ++k) {
            const double v = x[(2 * i + k + n * 8 - 6) % n];
            a += double{taps.h[k]} * v;
            d += double{taps.g[k]} * v;
        }
        out.approximation[i] = static_cast<float>(a);
        out.detail[i] = static_cast<float>(d);
    }
    return out;
}

class Borders : public ::testing::TestWithParam<CompressionMethod> {};

TEST_P(Borders, OneLevelMatchesTheExtendedSignal) {
    const CompressionMethod method = GetParam();
    const WaveletTransform& t = transform(method);
    for (std::size_t n = t.smallest_level_input(); n <= 64; ++n) {
        const Samples x = test_signal(n, n);
        const auto levels = t.forward(x, 1);
        ASSERT_TRUE(levels) << levels.error();
        const DecompositionLevel want =
            is_lifting(method) ? lifting_reference(method, x) : eight_tap_reference(taps_of(method), x);
        const DecompositionLevel& got = (*levels)[0];
        ASSERT_EQ(got.approximation.size(), want.approximation.size()) << "n = " << n;
        ASSERT_EQ(got.detail.size(), want.detail.size()) << "n = " << n;
        for (std::size_t i = 0; i < want.approximation.size(); ++i) {
            EXPECT_NEAR(got.approximation[i], want.approximation[i], 1e-5) << "n = " << n << ", a[" << i << "]";
        }
        for (std::size_t i = 0; i < want.detail.size(); ++i) {
            EXPECT_NEAR(got.detail[i], want.detail[i], 1e-5) << "n = " << n << ", d[" << i << "]";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Wavelet, Borders, ::testing::ValuesIn(kAllMethods),
                         [](const auto& info) { return name_of(info.param); });

// ---------------------------------------------------------------------------
// Level counts and band plans.

TEST(Wavelet, MinimumLengthAndSmallestLevelInput) {
    const std::size_t minimum[] = {6, 10, 8, 8}, smallest[] = {3, 4, 8, 8};
    for (int i = 0; i < 4; ++i) {
        const WaveletTransform& t = transform(kAllMethods[i]);
        EXPECT_EQ(t.minimum_length(), minimum[i]) << name_of(kAllMethods[i]);
        EXPECT_EQ(t.smallest_level_input(), smallest[i]) << name_of(kAllMethods[i]);
        EXPECT_TRUE(t.forward(Samples(smallest[i], 0.5f), 1)) << name_of(kAllMethods[i]);
    }
}

TEST(Wavelet, LevelCount) {
    struct Row {
        std::uint64_t n;
        unsigned cdf53, cdf97, eight_tap;
    };
    const Row rows[] = {
        {1, 1, 1, 1},       {19, 1, 1, 1},      {20, 2, 2, 2},      {39, 2, 2, 2},    {40, 3, 3, 3},
        {59, 3, 3, 3},      {60, 4, 4, 4},      {79, 4, 4, 4},      {80, 3, 3, 3},    {96, 4, 3, 3},
        {128, 4, 3, 4},     {160, 4, 4, 4},     {1536, 8, 7, 7},    {2047, 8, 7, 7},  {2048, 8, 7, 8},
        {2559, 8, 7, 8},    {2560, 8, 8, 8},    {1u << 20, 8, 8, 8}, {(1ull << 31) - 1, 8, 8, 8},
    };
    for (const Row& row : rows) {
        const unsigned want[] = {row.cdf53, row.cdf97, row.eight_tap, row.eight_tap};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(level_count(row.n, transform(kAllMethods[i]).minimum_length()), want[i])
                << "n = " << row.n << ", " << name_of(kAllMethods[i]);
        }
    }
}

TEST(Wavelet, ComputeMaxLevels) {
    struct Row {
        std::uint64_t n;
        std::size_t minimum;
        unsigned levels;
    };
    // Below L, and a quotient of 1, 2 or 3, all give one level.
    const Row rows[] = {{5, 6, 1},   {10, 10, 1},  {19, 10, 1},    {20, 10, 1},           {39, 10, 1},
                        {40, 10, 2}, {79, 10, 2},  {80, 10, 3},    {2559, 10, 7},         {2560, 10, 8},
                        {1u << 30, 6, 8}};
    for (const Row& row : rows) {
        EXPECT_EQ(compute_max_levels(row.n, row.minimum), row.levels) << row.n << " / " << row.minimum;
    }
}

TEST(Wavelet, BandPlan) {
    struct Row {
        CompressionMethod method;
        std::uint64_t n;
        std::vector<BandLengths> plan;
    };
    const Row rows[] = {
        {CompressionMethod::Db4, 60, {{33, 33}, {20, 20}, {13, 13}, {10, 10}}},
        {CompressionMethod::Sym4, 60, {{33, 33}, {20, 20}, {13, 13}, {10, 10}}},
        {CompressionMethod::Sym4, 8, {{7, 7}}},
        {CompressionMethod::Db4, 9, {{8, 8}}},
        // Short signals: the plan starts from L, not from n.
        {CompressionMethod::Cdf97, 5, {{5, 5}}},
        {CompressionMethod::Cdf97, 1, {{5, 5}}},
        {CompressionMethod::Cdf53, 3, {{3, 3}}},
        {CompressionMethod::Cdf53, 101, {{51, 50}, {26, 25}, {13, 13}, {7, 6}}},
        // Plans compress never makes: the lower bounds 2 and 1 (Cdf53) or 2 (Cdf97).
        {CompressionMethod::Cdf97, 10, {{5, 5}, {3, 2}, {2, 2}, {2, 2}}},
        {CompressionMethod::Cdf53, 6, {{3, 3}, {2, 1}, {2, 1}}},
        {CompressionMethod::Db4, 8, {{7, 7}, {7, 7}}},
    };
    for (const Row& row : rows) {
        const auto plan = band_plan(row.method, row.n, static_cast<unsigned>(row.plan.size()));
        ASSERT_EQ(plan.size(), row.plan.size());
        for (std::size_t k = 0; k < plan.size(); ++k) {
            EXPECT_EQ(plan[k], row.plan[k]) << name_of(row.method) << " n = " << row.n << " level " << k + 1 << ": ("
                                            << plan[k].approximation << ", " << plan[k].detail << ")";
        }
    }
    // Db4, 60 samples, 4 levels: 10 + 33 + 20 + 13 + 10 coefficients.
    std::size_t total = 0;
    const auto plan = band_plan(CompressionMethod::Db4, 60, 4);
    for (const auto& band : plan) total += band.detail;
    EXPECT_EQ(total + plan.back().approximation, 86u);
}

// ---------------------------------------------------------------------------
// Every failure text of the stage.

struct FailureCase {
    std::string name;
    CompressionMethod method;
    // Forward when `forward_length` is set, otherwise an inverse of zero bands
    // of the given lengths (details level 1 first).
    std::size_t forward_length;
    unsigned levels;
    std::size_t approximation;
    std::vector<std::size_t> details;
    std::string message;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, ReportTheExactText) {
    const FailureCase& c = GetParam();
    std::string got;
    if (c.forward_length > 0) {
        const auto r = transform(c.method).forward(Samples(c.forward_length, 0.25f), c.levels);
        ASSERT_FALSE(r);
        got = r.error();
    } else {
        const auto r = inverse_of_lengths(c.method, c.approximation, c.details);
        ASSERT_FALSE(r);
        got = r.error();
    }
    EXPECT_EQ(got, c.message);
}

const std::string kTooSmall = "Buffer was too small for provided level";
const std::string kZero = "Zero sized input is not supported";

INSTANTIATE_TEST_SUITE_P(
    Wavelet, Failures,
    ::testing::Values(
        // One sample short of the smallest input of one level.
        FailureCase{"Cdf53Two", CompressionMethod::Cdf53, 2, 1, 0, {}, kTooSmall},
        FailureCase{"Cdf97Three", CompressionMethod::Cdf97, 3, 1, 0, {}, kTooSmall},
        FailureCase{"Db4Seven", CompressionMethod::Db4, 7, 1, 0, {}, kTooSmall},
        FailureCase{"Sym4Seven", CompressionMethod::Sym4, 7, 1, 0, {}, kTooSmall},
        // A later level runs short: 6 -> 3 -> 2 samples; 10 -> 5 -> 3.
        FailureCase{"Cdf53ThirdLevel", CompressionMethod::Cdf53, 6, 3, 0, {}, kTooSmall},
        FailureCase{"Cdf97ThirdLevel", CompressionMethod::Cdf97, 10, 3, 0, {}, kTooSmall},
        FailureCase{"NoDetails", CompressionMethod::Cdf97, 0, 0, 5, {}, kZero},
        FailureCase{"NoApproximation", CompressionMethod::Db4, 0, 0, 0, {7}, kZero},
        FailureCase{"NoBandsAtAll", CompressionMethod::Sym4, 0, 0, 0, {}, kZero},
        // (7, 7) rebuilds 8 samples, too few for a level-1 detail band of 9.
        FailureCase{"EightTapRebuiltTooShort", CompressionMethod::Db4, 0, 0, 7, {9, 7},
                    "Approx and details must match, but they don't 8x9"},
        FailureCase{"EightTapCoarsestUnequal", CompressionMethod::Sym4, 0, 0, 7, {8},
                    "Approx and details must match, but they don't 7x8"},
        // Cdf97, n = 10, 3 levels: plan (5, 5), (3, 2), (2, 2); level 3
        // rebuilds 4 samples where level 2 needs 3.
        FailureCase{"Cdf97TenSamplesThreeLevels", CompressionMethod::Cdf97, 0, 0, 2, {5, 2, 2},
                    "Approximate size 4 does not match required size 3"},
        FailureCase{"Cdf53Approximation", CompressionMethod::Cdf53, 0, 0, 3, {1},
                    "Approximate size 3 does not match required size 2"},
        // Both sizes wrong: the approximation is named.
        FailureCase{"ApproximationCheckedFirst", CompressionMethod::Cdf53, 0, 0, 3, {5},
                    "Approximate size 3 does not match required size 4"},
        FailureCase{"Cdf53EmptyDetail", CompressionMethod::Cdf53, 0, 0, 2, {0},
                    "Details size 0 does not match required size 1"},
        FailureCase{"Cdf97DetailBelowTwo", CompressionMethod::Cdf97, 0, 0, 2, {1},
                    "Details size 1 does not match required size 2"},
        FailureCase{"Cdf97EmptyDetail", CompressionMethod::Cdf97, 0, 0, 2, {0},
                    "Details size 0 does not match required size 2"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Forward, then inverse from bands of the band plan's lengths.
//
// Tolerance 2e-6 absolute for samples in [-1, 1], "about 1e-6": every
// operation rounds by up to half an ulp (6e-8 near 1), a 9/7 level makes
// about twenty roundings per sample each way on intermediate values up to a
// few units, and up to 8 levels each way add up. The worst error seen over
// thousands of signals is 3e-7 (5/3), 7e-7 (8-tap) and 1.3e-6 (9/7).
//
// What this catches: band lengths that disagree with the band plan, a lost or
// misplaced sample, an inverse that is not the inverse of its forward (an
// 8-tap synthesis tap, an interleaving, a level order). What it cannot catch:
// a lifting scheme inverts exactly whatever its constants and border rules
// are, so a changed constant or border substitution applied the same way in
// both directions still round-trips. Those are pinned by the exact-value
// tests above (SmallExamples, Cdf97UnfusedBits, Borders) and by the golden
// stream checksums.
constexpr float kRoundTripTolerance = 2e-6f;

class RoundTrip : public ::testing::TestWithParam<CompressionMethod> {};

TEST_P(RoundTrip, ReturnsEverySample) {
    const CompressionMethod method = GetParam();
    const WaveletTransform& t = transform(method);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 300; ++n) lengths.push_back(n);
    for (const std::size_t n : {511u, 512u, 1000u, 1001u, 4095u, 4096u, 65537u, 1000000u}) lengths.push_back(n);

    for (const std::size_t n : lengths) {
        const Samples x = test_signal(n, n);
        Samples work = x;
        pad_to_minimum(work, t.minimum_length());
        const unsigned levels = level_count(n, t.minimum_length());
        const auto bands = t.forward(work, levels);
        ASSERT_TRUE(bands) << "n = " << n << ": " << bands.error();

        const auto plan = band_plan(method, n, levels);
        ASSERT_EQ(bands->size(), plan.size()) << "n = " << n;
        for (std::size_t k = 0; k < plan.size(); ++k) {
            ASSERT_EQ((*bands)[k].approximation.size(), plan[k].approximation) << "n = " << n << " level " << k + 1;
            ASSERT_EQ((*bands)[k].detail.size(), plan[k].detail) << "n = " << n << " level " << k + 1;
        }

        const auto back = inverse_of(method, *bands);
        ASSERT_TRUE(back) << "n = " << n << ": " << back.error();
        // The 8-tap banks rebuild one surplus sample from an odd input; it
        // approximates the input's first sample.
        const std::size_t padded = work.size();
        const std::size_t expected_size = is_lifting(method) ? padded : padded + padded % 2;
        ASSERT_EQ(back->size(), expected_size) << "n = " << n;
        if (back->size() > padded) {
            EXPECT_NEAR(back->back(), work[0], kRoundTripTolerance) << "n = " << n;
        }

        // Working in the caller's detail bands changes nothing in the result.
        auto consumed = *bands;
        std::vector<std::span<float>> details;
        for (auto& level : consumed) details.push_back(level.detail);
        const auto back_consuming = t.inverse_consuming(consumed.back().approximation, details);
        ASSERT_TRUE(back_consuming) << "n = " << n;
        ASSERT_EQ(bits_of(*back_consuming), bits_of(*back)) << "n = " << n;

        float worst = 0;
        std::size_t at = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float error = std::fabs((*back)[i] - x[i]);
            if (!(error <= worst)) worst = error, at = i;
        }
        EXPECT_LE(worst, kRoundTripTolerance) << "n = " << n << ", sample " << at;
    }
}

INSTANTIATE_TEST_SUITE_P(Wavelet, RoundTrip, ::testing::ValuesIn(kAllMethods),
                         [](const auto& info) { return name_of(info.param); });

// ---------------------------------------------------------------------------

TEST(Wavelet, ConstantUnderCdf53HasZeroDetailsAtEveryLevel) {
    const WaveletTransform& t = transform(CompressionMethod::Cdf53);
    for (const float c : {0.3f, -1.0f, 0.7071f}) {
        for (const std::size_t n : {6u, 7u, 97u, 160u, 1001u, 4096u}) {
            const auto bands = t.forward(Samples(n, c), level_count(n, t.minimum_length()));
            ASSERT_TRUE(bands);
            for (std::size_t k = 0; k < bands->size(); ++k) {
                for (const float v : (*bands)[k].detail) {
                    ASSERT_EQ(v, 0.0f) << "c = " << c << ", n = " << n << ", level " << k + 1;
                }
            }
        }
    }
}

TEST(Wavelet, PadToMinimumRepeatsTheSignalFromItsStart) {
    struct Row {
        Samples in;
        std::size_t minimum;
        Samples out;
    };
    const Row rows[] = {
        {{0.5f}, 10, Samples(10, 0.5f)},
        {{1, 2, 3}, 6, {1, 2, 3, 1, 2, 3}},
        {{1, 2, 3, 4}, 10, {1, 2, 3, 4, 1, 2, 3, 4, 1, 2}},
        {{1, 2, 3, 4, 5, 6, 7}, 8, {1, 2, 3, 4, 5, 6, 7, 1}},
        {{1, 2, 3, 4, 5, 6}, 6, {1, 2, 3, 4, 5, 6}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Row& row : rows) {
        Samples x = row.in;
        pad_to_minimum(x, row.minimum);
        EXPECT_EQ(x, row.out) << row.in.size() << " samples to " << row.minimum;
    }
}

}  // namespace
}  // namespace quillaret
