// Rows that repeat themselves past a segment: their later segments repeat
// the first one's stretch instead of coding the period again. The oracle is
// the original array (bit for bit, or within the bound), and the size a
// frame of the first segment alone takes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/segment.h"
#include "little_endian.h"

namespace quillaret {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kSegment = 4096;

template <class T>
ElementType type_of() {
    if constexpr (std::is_same_v<T, std::int16_t>) return ElementType::Int16;
    if constexpr (std::is_same_v<T, float>) return ElementType::Float32;
    return ElementType::Float64;
}

template <class T>
Bytes encode(const std::vector<T>& x, std::uint64_t rows, ErrorMode mode, double bound, unsigned effort,
             unsigned threads = 1) {
    ArrayLayout layout;
    layout.type = type_of<T>();
    layout.shape = {rows, x.size() / rows};
    FrameOptions o;
    o.mode = mode;
    o.bound = bound;
    o.effort = effort;
    o.segment_length = kSegment;
    o.threads = threads;
    auto frame = encode_frame({reinterpret_cast<const std::uint8_t*>(x.data()), x.size() * sizeof(T)}, layout, o);
    EXPECT_TRUE(frame.has_value()) << frame.error().message();
    return frame ? *frame : Bytes{};
}

template <class T>
std::vector<T> decode_window(const Bytes& frame, std::uint64_t rows, std::uint64_t start, std::uint64_t count) {
    std::vector<T> y(rows * count);
    auto ok = decode_frame_window(frame, start, count, {reinterpret_cast<std::uint8_t*>(y.data()), y.size() * sizeof(T)});
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return y;
}

// A random walk's first `period` values, then the same again and again.
std::vector<double> looped(std::size_t n, std::size_t period, std::uint64_t seed, double scale) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<double> x(n);
    double w = 0;
    for (std::size_t i = 0; i < n; ++i) x[i] = i < period ? (w += scale * normal(rng)) : x[i - period];
    return x;
}

template <class T>
std::vector<T> as(const std::vector<double>& x) {
    std::vector<T> out;
    for (const double v : x) out.push_back(static_cast<T>(v));
    return out;
}

struct Case {
    std::string name;
    ErrorMode mode;
    double bound;
    std::size_t changed;  // samples past the first segment altered
};

template <class T>
void check(const Case& c, const std::vector<double>& source) {
    std::vector<T> x = as<T>(source);
    const std::uint64_t rows = 2, t = x.size() / rows;
    // Row 1 loops; row 0 is noise, which nothing repeats.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    for (std::uint64_t i = 0; i < t; ++i) x[i] = static_cast<T>(1000 * normal(rng));
    for (std::size_t k = 0; k < c.changed; ++k) x[t + kSegment + 997 * k] += static_cast<T>(100);
    for (const unsigned effort : {1u, 3u}) {
        SCOPED_TRACE(testing::Message() << c.name << " effort " << effort);
        const Bytes frame = encode(x, rows, c.mode, c.bound, effort);
        EXPECT_EQ(encode(x, rows, c.mode, c.bound, effort, 2), frame);
        const auto y = decode_window<T>(frame, rows, 0, t);
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (c.mode == ErrorMode::Lossless) {
                ASSERT_EQ(std::memcmp(&x[i], &y[i], sizeof(T)), 0) << i;
            } else {
                ASSERT_LE(std::fabs(static_cast<double>(x[i]) - static_cast<double>(y[i])), c.bound) << i;
            }
        }
        // The looped row costs about its first segment: each later one a
        // repeat's few bytes and its changed samples.
        const std::vector<T> head(x.begin() + static_cast<std::ptrdiff_t>(t), x.begin() + static_cast<std::ptrdiff_t>(t + kSegment));
        const std::vector<T> noise(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(t));
        const std::size_t segments = t / kSegment;
        EXPECT_LE(frame.size(), encode(noise, 1, c.mode, c.bound, effort).size() + encode(head, 1, c.mode, c.bound, effort).size() +
                                    segments * 80 + c.changed * 24);
        // Windows inside later segments read the first one too.
        for (const auto& [start, count] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                 {kSegment, 10}, {3 * kSegment + 5, kSegment}, {t - 1, 1}, {1000, 2 * kSegment}}) {
            const auto part = decode_window<T>(frame, rows, start, count);
            for (std::uint64_t r = 0; r < rows; ++r) {
                for (std::uint64_t i = 0; i < count; ++i) {
                    ASSERT_EQ(std::memcmp(&part[r * count + i], &y[r * t + start + i], sizeof(T)), 0) << start << "+" << i;
                }
            }
        }
    }
}

TEST(RepeatSegments, LoopedRowsPayTheirPeriodOnce) {
    const std::vector<Case> cases = {
        {"lossless", ErrorMode::Lossless, 0.0, 0},
        {"bound", ErrorMode::MaxError, 0.5, 0},
        {"lossless, samples changed", ErrorMode::Lossless, 0.0, 12},
    };
    const auto wave = looped(2 * 6 * kSegment, 1500, 3, 10.0);
    for (const Case& c : cases) {
        check<float>(c, wave);
        check<std::int16_t>(c, wave);
    }
    // A period that does not divide the segment, in a float64 row at a bound.
    check<double>({"float64 bound", ErrorMode::MaxError, 1e-3, 3}, looped(2 * 5 * kSegment, 2731, 4, 1.0));
}

// A repeat's fields come from outside: each is checked before its source
// is read, and a row's first segment cannot be one.
TEST(RepeatSegments, HostileFieldsAreRefused) {
    const auto wave = as<float>(looped(3 * kSegment, 1000, 5, 1.0));
    const Bytes frame = encode(wave, 1, ErrorMode::Lossless, 0.0, 3);
    const auto info = read_frame_info(frame);
    ASSERT_TRUE(info.has_value());
    const std::size_t table = frame_offset::shape + 2 * 8 + 16;
    const std::size_t data = table + 8 * info->segment_count + 4;
    const auto begin = [&](std::size_t index) { return index == 0 ? data : data + get_le(frame.data() + table + 8 * (index - 1), 8); };
    ASSERT_EQ(frame[begin(1)], 5) << "segment 1 repeats segment 0";
    const std::size_t body = begin(1) + segment_offset::body;
    const auto refused = [&](Bytes damaged, std::size_t index, const std::string& reason) {
        const std::size_t end = data + get_le(frame.data() + table + 8 * index, 8);
        seal_segment(std::span(damaged).subspan(begin(index), end - begin(index)), position_seed(0, index));
        std::vector<float> out(wave.size());
        const auto result = decode_frame(damaged, {reinterpret_cast<std::uint8_t*>(out.data()), out.size() * 4});
        ASSERT_FALSE(result.has_value()) << reason;
        EXPECT_EQ(result.error().message(), "Can't decompress data, reason: row 0, segment " + std::to_string(index) + ": " + reason);
    };
    const auto with = [&](std::size_t at, std::uint64_t v) {
        Bytes d = frame;
        put_le(d.data() + at, v, 8);
        return d;
    };
    refused(with(body, 0), 1, "repeat is invalid");                       // period 0
    refused(with(body, (1u << 20) + 1), 1, "repeat is invalid");          // period past the largest
    refused(with(body + 8, kSegment), 1, "repeat is invalid");            // stretch past the first segment
    refused(with(body + 16, get_le(frame.data() + body, 8)), 1, "repeat is invalid");  // phase a whole period
    Bytes first = frame;
    first[begin(0)] = 5;
    refused(first, 0, "a row's first segment cannot be a repeat");
}

}  // namespace
}  // namespace quillaret
