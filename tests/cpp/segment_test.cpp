// Segments on their own, below the frame: made to predict from the values
// alone with each predictor that can (the adaptive ones above all), on every
// element type, range and bound, checked against the original values; the
// encoder's own choice against every forced one; pinned adaptive segments.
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

#include "frame/segment.h"
#include "little_endian.h"
#include "signals.h"

namespace quillaret {
namespace {

// The bound holds and non-finite values come back bit for bit, on every
// range the prescale meets.

template <class T>
std::vector<std::uint64_t> bits_of(const std::vector<T>& x) {
    std::vector<std::uint64_t> bits;
    for (const T v : x) {
        std::uint64_t b = 0;
        std::memcpy(&b, &v, sizeof(T));  // little-endian: the low bytes
        bits.push_back(b);
    }
    return bits;
}

template <class T>
ElementType type_of() {
    if constexpr (std::is_same_v<T, float>) return ElementType::Float32;
    if constexpr (std::is_same_v<T, double>) return ElementType::Float64;
    if constexpr (std::is_same_v<T, std::int16_t>) return ElementType::Int16;
    if constexpr (std::is_same_v<T, std::int64_t>) return ElementType::Int64;
    return ElementType::Uint64;
}

// `predictor` unset: the encoder's own choice. `expected`: the predictor the
// segment must hold.
template <class T>
void check_forced(const char* name, const std::vector<T>& x, ErrorMode mode, double bound,
                  std::optional<unsigned> predictor, std::optional<unsigned> expected) {
    SCOPED_TRACE(testing::Message() << name << " bound " << bound << " predictor " << predictor.value_or(0));
    SegmentSettings s;
    s.type = type_of<T>();
    s.mode = mode;
    s.absolute_bound = bound;
    s.values_predictor = predictor;
    ASSERT_TRUE(valid_settings(s));
    const auto bits = bits_of(x);
    const auto segment = encode_segment(bits, s);
    ASSERT_TRUE(segment.has_value()) << segment.error().message();
    const auto& bytes = segment->bytes;
    std::vector<std::uint64_t> out(x.size());
    const auto decoded = decode_segment(bytes, s, out);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    if (expected) {
        EXPECT_EQ(bytes[segment_offset::predictor], *expected);
        EXPECT_EQ(get_le(bytes.data() + segment_offset::stream_len, 4), 0u);
    }
    for (std::size_t i = 0; i < x.size(); ++i) {
        T y;
        std::memcpy(&y, &out[i], sizeof(T));
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(x[i])) {
                ASSERT_EQ(out[i], bits[i]) << "at " << i;
                continue;
            }
            ASSERT_LE(std::fabs(static_cast<double>(y) - static_cast<double>(x[i])), bound) << "at " << i;
        } else {
            const auto d = x[i] > y ? static_cast<std::uint64_t>(x[i]) - static_cast<std::uint64_t>(y)
                                    : static_cast<std::uint64_t>(y) - static_cast<std::uint64_t>(x[i]);
            ASSERT_LE(static_cast<double>(d), std::floor(bound)) << "at " << i;
        }
    }
}

TEST(ValuesPredictors, EveryRangeAndBoundOnEveryType) {
    std::vector<double> walk(6000);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    double w = 0;
    for (auto& v : walk) v = (w += normal(rng));
    const auto scaled = [&](double factor, double offset) {
        auto v = walk;
        for (auto& e : v) e = e * factor + offset;
        return v;
    };
    auto mixed = walk;
    mixed[0] = std::numeric_limits<double>::quiet_NaN();
    mixed[7] = std::numeric_limits<double>::infinity();
    for (std::size_t i = 100; i < 150; ++i) mixed[i] = -std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::vector<double> x;
    } floats[] = {{"walk", walk},
                  {"tesla", scaled(1e-12, 0)},
                  {"offset micro", scaled(1e-9, 12345.678)},
                  {"huge", scaled(1e300, 0)},
                  {"subnormal", scaled(1e-318, 0)},
                  {"whole double range", {-1.7e308, 1.7e308, 0.0, -1.0, 1e-300, 5e-324, 1.7e308, -1.7e308, 3.0}},
                  {"nan mix", mixed}};
    const std::vector<std::int16_t> speech = [] {
        std::vector<std::int16_t> v;
        for (const std::int64_t s : tone(6000, 9000.0, 9)) v.push_back(static_cast<std::int16_t>(s));
        return v;
    }();
    const std::vector<std::int64_t> wide = {std::numeric_limits<std::int64_t>::min(), -1, 0, 1,
                                            std::numeric_limits<std::int64_t>::max(), (std::int64_t{1} << 53) + 1,
                                            -(std::int64_t{1} << 60) - 7, 42, 42, 43};
    const std::vector<std::uint64_t> unsigned_wide = {0, std::numeric_limits<std::uint64_t>::max(), 1,
                                                      (std::uint64_t{1} << 63) + 5, 123456789012345678ull, 7};
    for (const unsigned predictor : {5u, 6u, 7u, 9u}) {
        for (const auto& c : floats) {
            double lo = INFINITY, hi = -INFINITY;
            for (const double v : c.x) {
                if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
            }
            const double half = hi * 0.5 - lo * 0.5;
            for (const double relative : {1e-2, 1e-5, 1e-9}) {
                check_forced(c.name, c.x, ErrorMode::MaxError, relative * half, predictor, std::nullopt);
                std::vector<float> f;
                for (const double v : c.x) f.push_back(static_cast<float>(v));
                check_forced(c.name, f, ErrorMode::MaxError, relative * half, predictor, std::nullopt);
            }
            check_forced(c.name, c.x, ErrorMode::Lossless, 0.0, predictor, std::nullopt);
        }
        for (const double bound : {0.0, 3.7}) {
            const ErrorMode mode = bound == 0 ? ErrorMode::Lossless : ErrorMode::MaxError;
            check_forced("speech", speech, mode, bound, predictor, predictor);
            check_forced("int64 limits", wide, mode, bound, predictor, predictor);
            check_forced("uint64 limits", unsigned_wide, mode, bound, predictor, predictor);
        }
    }
}

// ADC counts times a gain, with NaNs among them: at a bound finer than half
// a count the values' lattice is found, chosen, and keeps the bound; at a
// coarser one, or where float32 rounding strays past an eighth of the bound,
// there is none to force.
template <class T>
void check_lattice(std::initializer_list<std::pair<double, bool>> bounds) {
    std::mt19937_64 rng(11);
    std::vector<T> x;
    std::int64_t count = 1024;
    for (int i = 0; i < 6000; ++i) {
        count += static_cast<std::int64_t>(rng() % 9) - 4;
        x.push_back(static_cast<T>(static_cast<double>(count - 1024) / 200.0));
    }
    x[5] = x[700] = std::numeric_limits<T>::quiet_NaN();
    for (const auto& [bound, on_lattice] : bounds) {
        if (on_lattice) {
            check_forced("counts", x, ErrorMode::MaxError, bound, std::nullopt, 10u);
            continue;
        }
        check_forced("counts", x, ErrorMode::MaxError, bound, 10u, std::nullopt);
        SegmentSettings s;
        s.type = type_of<T>();
        s.mode = ErrorMode::MaxError;
        s.absolute_bound = bound;
        s.values_predictor = 10;
        const auto segment = encode_segment(bits_of(x), s);
        ASSERT_TRUE(segment.has_value());
        EXPECT_NE(segment->bytes[segment_offset::predictor], 10u) << bound;
    }
}

TEST(ValuesPredictors, LatticeOfCountsTimesAGain) {
    check_lattice<float>({{1e-3, true}, {1e-4, true}, {1e-2, false}, {1e-8, false}});
    check_lattice<double>({{1e-3, true}, {1e-4, true}, {1e-8, true}, {1e-2, false}});
}

// The encoder's own choice costs no more than the cheapest predictor it
// could have forced (an adaptive one may cost its margin more): at a coarse
// bound the residual coder's context (zero runs, the magnitudes just before)
// makes a plain difference cheaper than its residual histogram suggests.
// One segment, shorter than the choice's windows, so they see all of it.
TEST(ValuesPredictors, OwnChoiceNoLargerThanAnyForced) {
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal;
    const auto make = [&](auto&& value) {
        std::vector<std::uint16_t> x(7000);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<std::uint16_t>(std::lround(value(static_cast<double>(i))));
        return x;
    };
    const struct {
        const char* name;
        std::vector<std::uint16_t> x;
        double bound;
    } cases[] = {
        {"pulse", make([&](double t) { return 30000 + 8000 * std::pow(std::sin(t / 90.0), 8) + 20 * normal(rng); }), 300},
        {"slow wave", make([&](double t) { return 30000 + 9000 * std::sin(t / 700.0) + 4 * normal(rng); }), 100},
        {"quiet then burst",
         make([&](double t) { return 30000 + (std::fmod(t, 2000.0) < 300 ? 6000 * normal(rng) : 30 * normal(rng)); }),
         500},
        {"noisy wave", make([&](double t) { return 30000 + 5000 * std::sin(t / 300.0) + 300 * normal(rng); }), 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SegmentSettings s;
        s.type = ElementType::Uint16;
        s.mode = ErrorMode::MaxError;
        s.absolute_bound = c.bound;
        const auto size = [&](std::optional<unsigned> predictor) {
            s.values_predictor = predictor;
            const auto segment = encode_segment(bits_of(c.x), s);
            EXPECT_TRUE(segment.has_value());
            return segment ? static_cast<double>(segment->bytes.size()) : 0.0;
        };
        const double own = size(std::nullopt);
        for (const unsigned predictor : {5u, 6u, 7u}) EXPECT_LE(own, size(predictor)) << predictor;
        EXPECT_LE(own, 1.03 * size(9u));
    }
}

// Encoder and decoder share the adaptive predictor's arithmetic, so a change
// to it (a faster filter, a quicker image) keeps every round trip above
// within its bound, yet makes frames that earlier decoders read wrongly and
// that it no longer reads as written. The segment bytes of each way the
// predictor meets its values are pinned (their Adler-32, as FrameDeterminism
// pins a frame's): float images in a power-of-two unit (lossless) and in the
// scaled step, integers in single units (lossless) and in steps of 7 (bound
// 3.7), and lattices of a power-of-two spacing and of another.
TEST(ValuesPredictors, AdaptiveSegmentsArePinned) {
    std::vector<double> walk(5000);
    std::vector<std::int16_t> speech;
    std::vector<float> counts_256, counts_200;
    std::uint32_t state = 77;
    std::int64_t w = 0, count = 1024;
    for (std::size_t i = 0; i < walk.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        w += static_cast<std::int64_t>(state >> 24) - 128;
        walk[i] = static_cast<double>(w) / 64.0;
        count += static_cast<std::int64_t>(state % 9) - 4;
        counts_256.push_back(static_cast<float>(static_cast<double>(count - 1024) / 256.0));
        counts_200.push_back(static_cast<float>(static_cast<double>(count - 1024) / 200.0));
    }
    for (const std::int64_t v : tone(5000, 9000.0, 3)) speech.push_back(static_cast<std::int16_t>(v));
    const std::vector<float> walk32(walk.begin(), walk.end());
    const auto pinned = [](const char* name, std::vector<std::uint64_t> bits, ElementType type, ErrorMode mode,
                           double bound, unsigned predictor, std::uint32_t adler) {
        SegmentSettings s;
        s.type = type;
        s.mode = mode;
        s.absolute_bound = bound;
        s.values_predictor = predictor;
        const auto segment = encode_segment(bits, s);
        ASSERT_TRUE(segment.has_value()) << name;
        EXPECT_EQ(segment->bytes[segment_offset::predictor], predictor) << name;
        EXPECT_EQ(adler32_z(1, segment->bytes.data(), segment->bytes.size()), adler) << name;
    };
    pinned("float64 lossless", bits_of(walk), ElementType::Float64, ErrorMode::Lossless, 0.0, 9, 1296455120u);
    pinned("float32 scaled", bits_of(walk32), ElementType::Float32, ErrorMode::MaxError, 0.3, 9, 2718361407u);
    pinned("int16 lossless", bits_of(speech), ElementType::Int16, ErrorMode::Lossless, 0.0, 9, 129808052u);
    pinned("int16 bound 3.7", bits_of(speech), ElementType::Int16, ErrorMode::MaxError, 3.7, 9, 2090776146u);
    pinned("lattice 1/256", bits_of(counts_256), ElementType::Float32, ErrorMode::MaxError, 1e-3, 10, 690119547u);
    pinned("lattice 1/200", bits_of(counts_200), ElementType::Float32, ErrorMode::MaxError, 1e-3, 10, 118319025u);
}

}  // namespace
}  // namespace quillaret
