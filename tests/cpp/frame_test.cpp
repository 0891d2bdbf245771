// Frames end to end: the error guarantee over a corpus of element types,
// ranges and non-finite mixes; layouts (byte order, memory order, time axis);
// windows; trailing runs and constant rows; thread independence; refusal of
// every damaged byte; and the refusals of bad layouts and options. The oracle
// is always the original array, compared in float64 or bit for bit.
#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "little_endian.h"
#include "frame/segment.h"

namespace quillaret {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

template <class T>
ElementType type_of() {
    if constexpr (std::is_same_v<T, std::int8_t>) return ElementType::Int8;
    if constexpr (std::is_same_v<T, std::int16_t>) return ElementType::Int16;
    if constexpr (std::is_same_v<T, std::int32_t>) return ElementType::Int32;
    if constexpr (std::is_same_v<T, std::int64_t>) return ElementType::Int64;
    if constexpr (std::is_same_v<T, std::uint8_t>) return ElementType::Uint8;
    if constexpr (std::is_same_v<T, std::uint16_t>) return ElementType::Uint16;
    if constexpr (std::is_same_v<T, std::uint32_t>) return ElementType::Uint32;
    if constexpr (std::is_same_v<T, std::uint64_t>) return ElementType::Uint64;
    if constexpr (std::is_same_v<T, float>) return ElementType::Float32;
    return ElementType::Float64;
}

template <class T>
std::span<const std::uint8_t> bytes_of(const std::vector<T>& v) {
    return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

template <class T>
std::span<std::uint8_t> bytes_of(std::vector<T>& v) {
    return {reinterpret_cast<std::uint8_t*>(v.data()), v.size() * sizeof(T)};
}

// The effort the guarantee's tests run with (FrameGuarantee below): unset
// for the stream coder, set for the grid coder. Modes without a bound keep
// the stream coder either way.
std::optional<unsigned> g_effort;

FrameOptions max_error(double bound, std::uint64_t segment_length = 0) {
    FrameOptions o;
    o.effort = g_effort;
    o.mode = ErrorMode::MaxError;
    o.bound = bound;
    o.segment_length = segment_length;
    return o;
}

FrameOptions with_mode(ErrorMode mode) {
    FrameOptions o;
    o.mode = mode;
    if (mode != ErrorMode::None) o.effort = g_effort;
    return o;
}

template <class T>
Bytes encode(const std::vector<T>& x, std::vector<std::uint64_t> shape, const FrameOptions& o) {
    ArrayLayout layout;
    layout.type = type_of<T>();
    layout.shape = std::move(shape);
    auto frame = encode_frame(bytes_of(x), layout, o);
    EXPECT_TRUE(frame.has_value()) << frame.error().message();
    return frame ? *frame : Bytes{};
}

template <class T>
std::vector<T> decode(const Bytes& frame, std::size_t count, unsigned threads = 0) {
    std::vector<T> y(count);
    auto ok = decode_frame(frame, bytes_of(y), threads);
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return y;
}

template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

std::vector<double> random_walk(std::size_t n, std::uint64_t seed, double step = 1.0) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(n);
    double w = 0;
    for (auto& v : x) v = (w += step * normal(rng));
    return x;
}

template <class T>
std::vector<T> cast(const std::vector<double>& x) {
    std::vector<T> out;
    for (const double v : x) out.push_back(static_cast<T>(v));
    return out;
}

// ---------------------------------------------------------------------------
// The guarantee, kept by every coder: the stream coder, and the grid coder at
// its fastest and its smallest.

class FrameGuarantee : public testing::TestWithParam<std::optional<unsigned>> {
protected:
    void SetUp() override { g_effort = GetParam(); }
    void TearDown() override { g_effort.reset(); }
};

INSTANTIATE_TEST_SUITE_P(Coders, FrameGuarantee, testing::Values(std::nullopt, 1u, 9u),
                         [](const testing::TestParamInfo<std::optional<unsigned>>& p) {
                             return p.param ? "effort" + std::to_string(*p.param) : std::string("stream");
                         });

struct Case {
    const char* name;
    std::vector<double> x;
};

std::vector<Case> float_corpus() {
    std::vector<Case> corpus;
    corpus.push_back({"walk", random_walk(30000, 1)});
    std::vector<double> tone(20000);
    std::mt19937_64 rng(2);
    std::normal_distribution<double> noise;
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::sin(0.05 * static_cast<double>(i)) + 0.01 * noise(rng);
    corpus.push_back({"tone", tone});
    // Ranges a stream alone returns as one constant, or as 1.0.
    auto tiny = tone;
    for (auto& v : tiny) v *= 1e-12;
    corpus.push_back({"tesla", tiny});
    auto offset_tiny = random_walk(5000, 3, 1e-9);
    for (auto& v : offset_tiny) v += 12345.678;
    corpus.push_back({"offset-micro", offset_tiny});
    auto huge = tone;
    for (auto& v : huge) v *= 1e300;
    corpus.push_back({"huge", huge});
    corpus.push_back({"whole-double-range", {-1.7e308, 1.7e308, 0.0, -1.0, 1e-300, 5e-324, 1.7e308, -1.7e308}});
    // NaN payloads, infinities and signed zeros among the values.
    auto mixed = random_walk(3000, 4);
    mixed[0] = kNaN;
    mixed[10] = kInf;
    mixed[11] = -kInf;
    mixed[12] = std::bit_cast<double>(0x7FF000000000BEEFull);  // signalling NaN with a payload
    mixed[13] = std::bit_cast<double>(0xFFF8000000000123ull);
    mixed[14] = -0.0;
    for (std::size_t i = 100; i < 200; ++i) mixed[i] = kNaN;
    mixed.back() = kInf;
    corpus.push_back({"nan-mix", mixed});
    corpus.push_back({"only-nan", {kNaN, kNaN, std::bit_cast<double>(0x7FF8000000000001ull), -kInf}});
    return corpus;
}

template <class T>
void check_bounded(const char* name, const std::vector<T>& x, const FrameOptions& o, double bound) {
    SCOPED_TRACE(testing::Message() << name << " bound " << bound);
    const Bytes frame = encode(x, {x.size()}, o);
    const auto y = decode<T>(frame, x.size());
    const auto info = read_frame_info(frame);
    ASSERT_TRUE(info.has_value());
    double worst = 0;
    std::size_t violations = 0, changed_non_finite = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double a = static_cast<double>(x[i]), b = static_cast<double>(y[i]);
        if (!std::isfinite(a)) {
            changed_non_finite += !same_bits(x[i], y[i]);
            continue;
        }
        // Integers' errors in 128 bits: exact for every pair of 64-bit values.
        double e;
        if constexpr (std::is_integral_v<T>) {
            const __int128 d = static_cast<__int128>(x[i]) - static_cast<__int128>(y[i]);
            e = static_cast<double>(d < 0 ? -d : d);
        } else {
            e = std::fabs(a - b);
        }
        worst = std::max(worst, e);
        // A bound of 0 keeps every element bit for bit: -0 too.
        violations += !(e <= bound) || (bound == 0 && !same_bits(x[i], y[i]));
    }
    EXPECT_EQ(violations, 0u) << "worst " << worst;
    EXPECT_EQ(changed_non_finite, 0u);
    EXPECT_EQ(info->bound_reached, worst);
}

TEST_P(FrameGuarantee, EveryFiniteSampleWithinTheBoundAndNonFiniteExact) {
    for (const Case& c : float_corpus()) {
        double lo = kInf, hi = -kInf;
        for (const double v : c.x) {
            if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
        }
        const double range = hi > lo ? hi * 0.5 - lo * 0.5 : 1.0;  // half the range: the full one may overflow
        for (const double relative : {1e-1, 1e-3, 1e-5, 1e-7}) {
            check_bounded(c.name, c.x, max_error(relative * range), relative * range);
            FrameOptions o = with_mode(ErrorMode::MaxRelativeError);
            o.bound = relative;
            check_bounded(c.name, cast<float>(c.x), o, relative * 2 * range);
        }
        check_bounded(c.name, c.x, with_mode(ErrorMode::Lossless), 0.0);
        check_bounded(c.name, cast<float>(c.x), with_mode(ErrorMode::Lossless), 0.0);
        check_bounded(c.name, c.x, max_error(0.0), 0.0);
    }
}

TEST_P(FrameGuarantee, LosslessIsBitExact) {
    for (const Case& c : float_corpus()) {
        SCOPED_TRACE(c.name);
        const Bytes frame = encode(c.x, {c.x.size()}, with_mode(ErrorMode::Lossless));
        const auto y = decode<double>(frame, c.x.size());
        EXPECT_EQ(std::memcmp(y.data(), c.x.data(), 8 * c.x.size()), 0);
    }
}

// A bound finer than the spacing of float32 values near the samples: the
// correction must make them exact rather than merely close.
TEST_P(FrameGuarantee, BoundFinerThanFloat32Steps) {
    std::vector<float> x = cast<float>(random_walk(4000, 5));
    for (auto& v : x) v += 1000.0f;
    check_bounded("float32 near 1000", x, max_error(1e-9), 1e-9);
}

// Counts held as floats (an ADC's output after a cast) under a bound below one
// half come back exactly and cost what the same counts cost as integers; an
// element that is not a whole number, a -0 or a count past the float's run of
// consecutive integers sends the segment the float way, still within the
// bound and, lossless, bit for bit.
template <class T>
void check_whole_numbers() {
    std::vector<double> counts = random_walk(20000, 8, 4.0);
    for (auto& v : counts) v = std::round(v) + 0.0;  // + 0.0: -0 would be a float's own value
    const std::vector<T> x = cast<T>(counts);
    const Bytes as_integers = encode(cast<std::int32_t>(counts), {counts.size()}, with_mode(ErrorMode::Lossless));
    for (const FrameOptions& o : {max_error(0.4), with_mode(ErrorMode::Lossless)}) {
        const Bytes frame = encode(x, {x.size()}, o);
        EXPECT_EQ(decode<T>(frame, x.size()), x);
        EXPECT_LE(frame.size(), as_integers.size() + 64);
    }
    const T far = T(std::uint64_t{1} << std::numeric_limits<T>::digits) * 2;
    for (const T odd : {T(0.5), T(-0.0), far}) {
        SCOPED_TRACE(testing::Message() << odd);
        std::vector<T> mixed = x;
        mixed[777] = odd;
        const auto y = decode<T>(encode(mixed, {mixed.size()}, with_mode(ErrorMode::Lossless)), mixed.size());
        EXPECT_EQ(std::memcmp(y.data(), mixed.data(), sizeof(T) * mixed.size()), 0);
        check_bounded("mixed", mixed, max_error(0.4), 0.4);
    }
    // Whole numbers that are all one number, +0 and -0 mixed: no constant
    // segment of int64 elements for a float row.
    std::vector<T> zeros(300, T(0));
    for (std::size_t i = 0; i < zeros.size(); i += 3) zeros[i] = T(-0.0);
    check_bounded("signed zeros", zeros, max_error(0.4), 0.4);
    // Bound 0: the sign of a zero is kept, as the value's own bits.
    check_bounded("signed zeros at bound 0", zeros, max_error(0.0), 0.0);
    std::vector<T> counts_and_zero = x;
    counts_and_zero[123] = T(-0.0);
    check_bounded("counts and -0 at bound 0", counts_and_zero, max_error(0.0), 0.0);
}

TEST_P(FrameGuarantee, WholeNumbersHeldAsFloats) {
    check_whole_numbers<float>();
    check_whole_numbers<double>();
}

template <class T>
void check_integers(const std::vector<double>& source) {
    const std::vector<T> x = cast<T>(source);
    const T lo = *std::min_element(x.begin(), x.end()), hi = *std::max_element(x.begin(), x.end());
    for (const double bound : {0.0, 0.4, 1.0, 3.7, 100.0}) {
        SCOPED_TRACE(testing::Message() << "bound " << bound);
        const auto y = decode<T>(encode(x, {x.size()}, max_error(bound)), x.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Integers compare exactly: within the bound's whole part.
            const T d = x[i] > y[i] ? x[i] - y[i] : y[i] - x[i];
            ASSERT_LE(static_cast<double>(d), std::floor(bound)) << "at " << i;
        }
    }
    const auto exact = decode<T>(encode(x, {x.size()}, with_mode(ErrorMode::Lossless)), x.size());
    EXPECT_EQ(exact, x);
    // Without a bound: rounded, and never outside the original range (a cast
    // of an overshoot would wrap around).
    const auto loose = decode<T>(encode(x, {x.size()}, FrameOptions{}), x.size());
    for (const T v : loose) ASSERT_TRUE(v >= lo && v <= hi) << +v;
}

TEST_P(FrameGuarantee, IntegersOfEveryWidth) {
    // A full-scale square wave: the case where stream overshoot flips signs.
    std::vector<double> square(6000);
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 50) % 2 ? 32767 : -32768;
    check_integers<std::int16_t>(square);
    const auto walk = random_walk(6000, 6, 3.0);
    const auto clamped = [&](double scale, double offset, double lo, double hi) {
        std::vector<double> w;
        for (const double v : walk) w.push_back(std::clamp(std::round(v * scale + offset), lo, hi));
        return w;
    };
    check_integers<std::int8_t>(clamped(1, 0, -128, 127));
    check_integers<std::uint8_t>(clamped(1, 200, 0, 255));
    check_integers<std::uint16_t>(clamped(100, 30000, 0, 65535));
    // Seismic-like counts: quiet noise and one huge event.
    auto quake = random_walk(20000, 7, 2.0);
    for (std::size_t i = 9000; i < 9400; ++i) quake[i] += 2e6 * std::sin(static_cast<double>(i - 9000) * 0.05);
    check_integers<std::int32_t>(quake);
}

// Integers spaced wider than the bound's step (24-bit audio read as int32,
// an ADC's counts shifted left, counts times a gain) cost what their counts
// cost as int64, give or take a segment header each, and come back exactly:
// the frame of the counts is the oracle.
template <class T>
void check_spaced(T origin, std::uint64_t spacing, std::int64_t most, const FrameOptions& o) {
    SCOPED_TRACE(testing::Message() << "spacing " << spacing << ", origin " << +origin);
    std::mt19937_64 rng(12);
    std::normal_distribution<double> noise(0.0, 3.0);
    std::vector<std::int64_t> counts(150000);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const double tone = 0.5 * static_cast<double>(most) * (1 + 0.8 * std::sin(0.0007 * static_cast<double>(i)));
        counts[i] = std::clamp<std::int64_t>(std::llround(tone + noise(rng)), 0, most);
    }
    std::vector<T> x;
    // In 64-bit unsigned arithmetic: origin + c * spacing lies within T, the
    // product alone may not (int32 counts of 256 from its minimum).
    for (const std::int64_t c : counts) {
        x.push_back(static_cast<T>(static_cast<std::uint64_t>(origin) + static_cast<std::uint64_t>(c) * spacing));
    }
    const Bytes frame = encode(x, {x.size()}, o);
    EXPECT_EQ(decode<T>(frame, x.size()), x);
    const Bytes oracle = encode(counts, {counts.size()}, with_mode(ErrorMode::Lossless));
    EXPECT_LE(frame.size(), oracle.size() + 64 * 3);  // three segments
}

TEST_P(FrameGuarantee, IntegersOnACoarserSpacingCostWhatTheirCountsCost) {
    const FrameOptions lossless = with_mode(ErrorMode::Lossless);
    check_spaced<std::int32_t>(std::numeric_limits<std::int32_t>::min(), 256, (1 << 24) - 1, lossless);
    check_spaced<std::int16_t>(-32768, 16, 4095, lossless);
    check_spaced<std::int8_t>(-128, 2, 127, lossless);
    check_spaced<std::uint16_t>(7, 5, 13000, max_error(1.0));  // step 3, spacing 5
    check_spaced<std::int64_t>(std::numeric_limits<std::int64_t>::min() + 5, 3, 1'000'000, lossless);
    check_spaced<std::uint64_t>(0, std::uint64_t{1} << 40, (1 << 23) - 1, max_error(1000.0));
}

TEST_P(FrameGuarantee, SixtyFourBitIntegersAtTheirLimits) {
    const std::vector<std::int64_t> s = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                         std::numeric_limits<std::int64_t>::max(), (std::int64_t{1} << 53) + 1,
                                         -(std::int64_t{1} << 60) - 7, 42, 42, 43};
    EXPECT_EQ(decode<std::int64_t>(encode(s, {s.size()}, with_mode(ErrorMode::Lossless)), s.size()), s);
    const std::vector<std::uint64_t> u = {0, std::numeric_limits<std::uint64_t>::max(), 1, (std::uint64_t{1} << 63) + 5,
                                          123456789012345678ull, 7};
    EXPECT_EQ(decode<std::uint64_t>(encode(u, {u.size()}, with_mode(ErrorMode::Lossless)), u.size()), u);
    check_bounded("uint64 at its limits", u, max_error(1000.0), 1000.0);
    // Far past 2^53, where doubles are 2^10 apart: the error reached is the
    // integers' own, not that of their nearest doubles.
    std::vector<std::int64_t> big;
    std::vector<std::uint64_t> ubig;
    for (const double w : random_walk(3000, 22, 300.0)) {
        big.push_back((std::int64_t{1} << 62) + static_cast<std::int64_t>(w));
        ubig.push_back((std::uint64_t{1} << 63) + static_cast<std::uint64_t>(static_cast<std::int64_t>(w)));
    }
    check_bounded("int64 past 2^62", big, max_error(255.0), 255.0);
    check_bounded("uint64 past 2^63", ubig, max_error(19.0), 19.0);
}

// One big event must not loosen the bound in the quiet part: the bound is in
// data units, not a fraction of whatever range the call happened to see.
TEST_P(FrameGuarantee, QuietPartKeepsTheBoundBesideOneBigEvent) {
    auto x = random_walk(40000, 8, 0.01);
    for (std::size_t i = 20000; i < 20100; ++i) x[i] += 1e4;
    const auto y = decode<double>(encode(x, {x.size()}, max_error(1e-3)), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_LE(std::fabs(x[i] - y[i]), 1e-3) << i;
}

TEST_P(FrameGuarantee, NoBoundReportsTheErrorReachedAndClampsToTheRange) {
    const auto x = random_walk(10000, 9);
    const Bytes frame = encode(x, {x.size()}, FrameOptions{});
    const auto y = decode<double>(frame, x.size());
    const auto info = read_frame_info(frame);
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
    EXPECT_EQ(info->bound_reached, worst);
    EXPECT_GT(worst, 0.0);
    EXPECT_EQ(info->scale, 11);
    EXPECT_EQ(info->method, CompressionMethod::Cdf97);
    const auto [lo, hi] = std::minmax_element(x.begin(), x.end());
    for (const double v : y) ASSERT_TRUE(v >= *lo && v <= *hi);
}

// ---------------------------------------------------------------------------
// Layouts, rows, windows.

// A 3-D int16 array (channels x trials x time) with distinct rows; each
// layout must come back byte for byte in the same layout.
TEST(FrameLayout, ByteOrderMemoryOrderAndTimeAxisRoundTrip) {
    const std::uint64_t a = 3, b = 4, t = 700;
    std::vector<std::int16_t> logical(a * b * t);  // C order, time last
    std::mt19937 rng(10);
    for (std::size_t i = 0; i < logical.size(); ++i) {
        logical[i] = static_cast<std::int16_t>(static_cast<int>(i % t) * static_cast<int>(i / t) % 3000 +
                                               static_cast<int>(rng() % 50) - 1000);
    }
    struct Variant {
        bool big_endian, fortran;
        std::int32_t time_axis;
    };
    for (const Variant v : {Variant{false, false, -1}, Variant{true, false, 2}, Variant{false, true, -1},
                            Variant{true, true, 0}, Variant{false, false, 1}}) {
        SCOPED_TRACE(testing::Message() << v.big_endian << v.fortran << v.time_axis);
        // The same logical array laid out as the variant says.
        std::vector<std::uint8_t> raw(logical.size() * 2);
        for (std::uint64_t i = 0; i < a; ++i) {
            for (std::uint64_t j = 0; j < b; ++j) {
                for (std::uint64_t k = 0; k < t; ++k) {
                    const std::uint64_t at = v.fortran ? i + a * (j + b * k) : (i * b + j) * t + k;
                    const auto value = static_cast<std::uint16_t>(logical[(i * b + j) * t + k]);
                    raw[2 * at + (v.big_endian ? 1 : 0)] = static_cast<std::uint8_t>(value);
                    raw[2 * at + (v.big_endian ? 0 : 1)] = static_cast<std::uint8_t>(value >> 8);
                }
            }
        }
        ArrayLayout layout{ElementType::Int16, v.big_endian, {a, b, t}, v.fortran, v.time_axis};
        FrameOptions o = with_mode(ErrorMode::Lossless);
        o.segment_length = 256;
        const auto frame = encode_frame(raw, layout, o);
        ASSERT_TRUE(frame.has_value()) << frame.error().message();
        const auto info = read_frame_info(*frame);
        ASSERT_TRUE(info.has_value());
        const std::uint64_t axis = v.time_axis < 0 ? 2 : static_cast<std::uint64_t>(v.time_axis);
        EXPECT_EQ(info->layout.time_axis, static_cast<std::int32_t>(axis));
        EXPECT_EQ(info->row_length, layout.shape[axis]);
        EXPECT_EQ(info->row_count, a * b * t / layout.shape[axis]);
        EXPECT_EQ(info->raw_bytes, raw.size());
        std::vector<std::uint8_t> out(raw.size());
        ASSERT_TRUE(decode_frame(*frame, out).has_value());
        EXPECT_EQ(out, raw);
    }
}

// Rows are coded on their own: a constant row and a padded row cost no
// segments for their constant parts, and a loud row does not widen the
// error of a quiet one.
TEST(FrameLayout, RowsTrailingRunsAndConstantRows) {
    const std::uint64_t t = 5000;
    std::vector<double> x(4 * t);
    const auto quiet = random_walk(t, 11, 1e-3);
    const auto loud = random_walk(t, 12, 1e3);
    for (std::uint64_t i = 0; i < t; ++i) {
        x[i] = quiet[i];
        x[t + i] = loud[i];
        x[2 * t + i] = -7.25;                          // constant row
        x[3 * t + i] = i < 3000 ? quiet[i] : kNaN;     // edge chunk padded with NaN
    }
    FrameOptions o = max_error(1e-5, 1000);
    const Bytes frame = encode(x, {4, t}, o);
    const auto info = read_frame_info(frame);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->segment_count, 5u + 5u + 0u + 3u);
    const auto y = decode<double>(frame, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::isnan(x[i])) {
            ASSERT_TRUE(same_bits(x[i], y[i])) << i;
        } else {
            ASSERT_LE(std::fabs(x[i] - y[i]), 1e-5) << i;
        }
    }
    EXPECT_EQ(y[2 * t + 17], -7.25);
}

TEST(FrameLayout, WindowsMatchTheWholeDecodeAndReadOnlyTheirSegments) {
    const std::uint64_t rows = 3, t = 2500, segment = 400;
    std::vector<float> x(rows * t);
    const auto walk = random_walk(x.size(), 13);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(walk[i]);
    // Trailing runs inside the window range: row 1's from a segment's
    // boundary, row 2's from inside its last segment, so that windows start
    // in the run past a segment that begins before them.
    for (std::uint64_t i = 2000; i < t; ++i) x[t + i] = 0.0f;
    for (std::uint64_t i = 2150; i < t; ++i) x[2 * t + i] = 5.0f;
    const Bytes frame = encode(x, {rows, t}, max_error(0.01, segment));
    const auto whole = decode<float>(frame, x.size());
    for (const auto& [start, count] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, t}, {0, 1}, {399, 2}, {400, 400}, {1234, 1000}, {2149, 2}, {2150, 10}, {2200, 300},
             {2400, 100}, {2499, 1}, {100, 0}, {t, 0}}) {
        SCOPED_TRACE(testing::Message() << start << "+" << count);
        std::vector<float> part(rows * count);
        ASSERT_TRUE(decode_frame_window(frame, start, count, bytes_of(part)).has_value());
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(part[r * count + i], whole[r * t + start + i]);
        }
    }
    // Damage inside segment 3 of row 1 (time 1200..1600): windows elsewhere
    // still decode, windows over it name it.
    const auto info = read_frame_info(frame);
    Bytes damaged = frame;
    const std::uint64_t table = frame_offset::shape + 16 + 16 * rows;
    const std::uint64_t data = table + 8 * info->segment_count + 4;
    const std::uint64_t index = 7 + 3;  // row 0 has 7 segments (2500 / 400)
    const std::uint64_t begin = data + [&] {
        std::uint64_t v = 0;
        for (int k = 7; k >= 0; --k) v = (v << 8) | frame[table + 8 * (index - 1) + k];
        return v;
    }();
    damaged[begin + 40] ^= 0x10;
    std::vector<float> part(rows * 100);
    EXPECT_TRUE(decode_frame_window(damaged, 100, 100, bytes_of(part)).has_value());
    const auto failed = decode_frame_window(damaged, 1500, 100, bytes_of(part));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Can't decompress data, reason: row 1, segment 3: checksum mismatch");
}

// A caller may decode in place: the frame copied to the front (or the
// back) of the buffer the array is decoded into, whole or as a window.
TEST(FrameLayout, DecodesIntoMemoryItsFrameOccupies) {
    const auto x = random_walk(6000, 21);
    const Bytes frame = encode(x, {2, 3000}, max_error(0.01, 500));
    const auto whole = decode<double>(frame, x.size());
    for (const bool at_front : {true, false}) {
        std::vector<double> buffer(x.size());
        const auto bytes = bytes_of(buffer);
        ASSERT_LT(frame.size(), bytes.size());
        const std::size_t at = at_front ? 0 : bytes.size() - frame.size();
        std::copy(frame.begin(), frame.end(), bytes.begin() + at);
        ASSERT_TRUE(decode_frame(bytes.subspan(at, frame.size()), bytes).has_value());
        EXPECT_EQ(buffer, whole) << at_front;

        std::vector<double> window(2 * 1000);
        const auto window_bytes = bytes_of(window);
        const Bytes small = encode(std::vector<double>(x.begin(), x.begin() + 2000), {2, 1000}, max_error(0.01, 300));
        std::copy(small.begin(), small.end(), window_bytes.begin());
        ASSERT_TRUE(decode_frame_window(std::span(window_bytes).first(small.size()), 0, 1000, window_bytes).has_value());
        EXPECT_EQ(window, decode<double>(small, 2000));
    }
}

TEST(FrameLayout, EmptyAndSingleElementArrays) {
    for (const auto& shape : std::vector<std::vector<std::uint64_t>>{{0}, {3, 0}, {0, 5}, {1}, {1, 1, 1}}) {
        std::uint64_t count = 1;
        for (const auto e : shape) count *= e;
        std::vector<double> x(count, 2.5);
        const Bytes frame = encode(x, shape, max_error(0.1));
        EXPECT_EQ(decode<double>(frame, count), x);
    }
}

// ---------------------------------------------------------------------------
// Threads, integrity, refusals.

TEST(FrameThreads, SameBytesAndValuesOnAnyThreadCount) {
    const auto x = random_walk(50000, 14);
    FrameOptions o = max_error(0.05, 4096);
    o.threads = 1;
    const Bytes one = encode(x, {5, 10000}, o);
    for (const unsigned threads : {2u, 3u, 8u}) {
        o.threads = threads;
        EXPECT_EQ(encode(x, {5, 10000}, o), one) << threads;
        EXPECT_EQ(decode<double>(one, x.size(), threads), decode<double>(one, x.size(), 1)) << threads;
    }
}

TEST(FrameIntegrity, EveryDamagedByteIsRefused) {
    std::vector<double> x = random_walk(300, 15);
    x[7] = kNaN;
    for (std::size_t i = 250; i < 300; ++i) x[i] = 0.0;
    FrameOptions o = max_error(0.01, 100);
    const Bytes frame = encode(x, {3, 100}, o);
    std::vector<double> out(x.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        for (const std::uint8_t flip : {0x01, 0x80}) {
            Bytes damaged = frame;
            damaged[i] ^= flip;
            const auto result = decode_frame(damaged, bytes_of(out));
            ASSERT_FALSE(result.has_value()) << "byte " << i;
            ASSERT_EQ(result.error().kind(), QuillaretError::Kind::DecompressFailed) << result.error().message();
        }
    }
    for (std::size_t cut = 0; cut < frame.size(); cut += 7) {
        EXPECT_FALSE(decode_frame(std::span(frame).first(cut), bytes_of(out)).has_value()) << cut;
    }
    Bytes longer = frame;
    longer.push_back(0);
    EXPECT_FALSE(decode_frame(longer, bytes_of(out)).has_value());
}

TEST(FrameRefusals, BadLayoutsOptionsAndBuffers) {
    const std::vector<double> x(12, 1.0);
    const auto refused = [&](ArrayLayout layout, FrameOptions o, std::span<const std::uint8_t> data) {
        const auto frame = encode_frame(data, layout, o);
        EXPECT_FALSE(frame.has_value());
        if (frame) return std::string();
        EXPECT_EQ(frame.error().kind(), QuillaretError::Kind::UnsupportedConfiguration);
        return frame.error().message();
    };
    const std::string prefix = "Unsupported compression configuration '";
    const ArrayLayout good{ElementType::Float64, false, {3, 4}, false, -1};
    const auto data = bytes_of(x);
    EXPECT_EQ(refused({ElementType::Float64, false, {3, 5}, false, -1}, {}, data),
              prefix + "array needs 120 bytes, but 96 were given'");
    EXPECT_EQ(refused({static_cast<ElementType>(10), false, {3, 4}, false, -1}, {}, data),
              prefix + "element type 10 is unknown'");
    EXPECT_EQ(refused({ElementType::Float64, false, {}, false, -1}, {}, data),
              prefix + "arrays need 1 to 32 axes, but this one has 0'");
    EXPECT_EQ(refused({ElementType::Float64, false, {3, 4}, false, 2}, {}, data),
              prefix + "time axis 2 is outside the array's 2 axes'");
    EXPECT_EQ(refused({ElementType::Float64, false, {3, 4}, false, -3}, {}, data),
              prefix + "time axis -3 is outside the array's 2 axes'");
    EXPECT_EQ(refused({ElementType::Float64, false, {1ull << 40, 1ull << 30}, false, -1}, {}, data),
              prefix + "array holds 2^62 bytes or more'");
    for (const double bad : {-1.0, kInf, kNaN}) {
        EXPECT_EQ(refused(good, max_error(bad), data), prefix + "the error bound must be finite and at least 0'");
    }
    FrameOptions o;
    o.scale = 13;
    EXPECT_EQ(refused(good, o, data), prefix + "scale must be 6..12, but it was 13'");
    o = {};
    o.segment_length = 1ull << 31;
    EXPECT_EQ(refused(good, o, data), prefix + "segment length must be 1..2147483647, but it was 2147483648'");

    const Bytes frame = encode(x, {3, 4}, {});
    std::vector<double> small(11);
    EXPECT_EQ(decode_frame(frame, bytes_of(small)).error().message(),
              prefix + "output holds 88 bytes, but the array needs 96'");
    EXPECT_EQ(decode_frame_window(frame, 3, 2, bytes_of(small)).error().message(),
              prefix + "window [3, 3 + 2) is outside the time axis of 4 samples'");
}

// A float32 signal built from integers alone (so it is the same on every
// machine), with a NaN and a trailing run.
std::vector<float> pinned_signal() {
    std::vector<float> x(3000);
    std::uint32_t state = 12345;
    std::int32_t walk = 0;
    for (auto& v : x) {
        state = state * 1664525u + 1013904223u;
        walk += static_cast<std::int32_t>(state >> 24) - 128;
        v = static_cast<float>(walk) / 64.0f;
    }
    x[100] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 2900; i < 3000; ++i) x[i] = 1.5f;
    return x;
}

// The same input and options give the same bytes on every machine: this
// frame's Adler-32 is pinned. Not its CRC32: the frame holds the CRC32 of its
// header right after the header, and a CRC32 run over bytes followed by
// their own CRC32 always ends in the same state, so the frame's CRC32 would
// not see a change in the header.
TEST(FrameDeterminism, PinnedFrame) {
    const Bytes frame = encode(pinned_signal(), {2, 1500}, max_error(0.05, 1000));
    EXPECT_EQ(adler32_z(1, frame.data(), frame.size()), 2051559392u) << frame.size();
}

Bytes earlier_frame(const char* name) {
    const auto folder = std::filesystem::path(__FILE__).parent_path() / "earlier-frames";
    std::ifstream in(folder / name, std::ios::binary);
    return Bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A version 3 frame, written before segment checksums covered their place,
// reads as written: it decodes to today's values for the same input, as its
// segments differ from today's in their checksums alone; and its segments,
// not bound to their place, still decode as windows.
TEST(FrameDeterminism, VersionThreeReadsAsWritten) {
    const Bytes earlier = earlier_frame("float32-version-3.bin");
    ASSERT_EQ(get_le(earlier.data() + frame_offset::version, 2), 3u);
    const auto x = pinned_signal();
    const Bytes today = encode(x, {2, 1500}, max_error(0.05, 1000));
    ASSERT_EQ(earlier.size(), today.size());
    const auto y = decode<float>(earlier, x.size());
    const auto z = decode<float>(today, x.size());
    EXPECT_EQ(std::memcmp(y.data(), z.data(), 4 * x.size()), 0);
    std::vector<float> part(2 * 700);
    ASSERT_TRUE(decode_frame_window(earlier, 800, 700, bytes_of(part)).has_value());
    for (std::size_t i = 0; i < 700; ++i) ASSERT_TRUE(same_bits(part[700 + i], z[1500 + 800 + i])) << i;
}

// A frame written before the adaptive residual coder, whose segments hold the
// two earlier residual forms (1: bytes, 2: widths and bits), still decodes to
// the values its encoder checked (the decoded checksum in each segment) and
// within its bound of the signal it was made from, rebuilt here.
TEST(FrameDeterminism, EarlierResidualFormsDecodeAsWritten) {
    std::vector<std::int16_t> x(2 * 600);
    std::uint32_t state = 2024;
    std::int32_t walk = 0;
    for (std::size_t i = 0; i < 600; ++i) {
        state = state * 1664525u + 1013904223u;
        walk += static_cast<std::int32_t>(state >> 28) - 8;
        x[i] = static_cast<std::int16_t>(walk);
        x[600 + i] = static_cast<std::int16_t>(static_cast<std::int32_t>(state >> 16) - 32768);
    }
    const Bytes frame = earlier_frame("int16-bytes-and-widths.bin");
    const auto info = read_frame_info(frame);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    ASSERT_EQ(info->segment_count, 2u);
    // Segment table, header checksum, then the segments: the first holds
    // form 1, the second form 2.
    const std::size_t table = frame_offset::shape + 8 * 2 + 16 * 2;
    const std::size_t data = table + 8 * 2 + 4;
    EXPECT_EQ(frame[data + segment_offset::residual_form], 1);
    EXPECT_EQ(frame[data + get_le(frame.data() + table, 8) + segment_offset::residual_form], 2);

    const auto y = decode<std::int16_t>(frame, x.size());
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_LE(std::abs(y[i] - x[i]), 2) << i;
}

}  // namespace
}  // namespace quillaret
