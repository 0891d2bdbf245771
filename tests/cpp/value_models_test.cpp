// Value models on the grid coder: floats that are counts in disguise (EDF,
// MNE and edflib scalings of int16, 24- and 32-bit counts, ADC gains, decimal
// text, with NaN gaps and outliers) come back bit for bit, at the cost of the counts
// themselves: the oracle is the lossless frame of the counts the floats were
// made from, encoded at the same effort. Under a bound finer than the
// values' spacing they come back exactly as well, and under a coarser one
// within it. Floats held in a wider type cost what the narrow type costs.
// Hostile grid parameters are refused with their reason.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "frame/elements.h"
#include "frame/frame.h"
#include "frame/segment.h"
#include "little_endian.h"

namespace quillaret {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kN = 150000;  // more than two segments of the default length

template <class T>
ElementType type_of() {
    if constexpr (std::is_same_v<T, float>) return ElementType::Float32;
    if constexpr (std::is_same_v<T, double>) return ElementType::Float64;
    if constexpr (std::is_same_v<T, std::int16_t>) return ElementType::Int16;
    if constexpr (std::is_same_v<T, std::int32_t>) return ElementType::Int32;
    return ElementType::Int64;
}

template <class T>
Bytes encode(const std::vector<T>& x, FrameOptions o) {
    ArrayLayout layout;
    layout.type = type_of<T>();
    layout.shape = {x.size()};
    o.threads = 1;
    auto frame = encode_frame({reinterpret_cast<const std::uint8_t*>(x.data()), x.size() * sizeof(T)}, layout, o);
    EXPECT_TRUE(frame.has_value()) << frame.error().message();
    return frame ? *frame : Bytes{};
}

template <class T>
std::vector<T> decode(const Bytes& frame, std::size_t n) {
    std::vector<T> y(n);
    auto ok = decode_frame(frame, {reinterpret_cast<std::uint8_t*>(y.data()), n * sizeof(T)});
    EXPECT_TRUE(ok.has_value()) << ok.error().message();
    return y;
}

FrameOptions options(ErrorMode mode, unsigned effort, double bound = 0.0) {
    FrameOptions o;
    o.mode = mode;
    o.bound = bound;
    o.effort = effort;
    return o;
}

// Counts as a recording's converter gives them: a slow wander, a rhythm and
// noise, within [lowest, highest].
std::vector<std::int64_t> counts(std::size_t n, double scale, std::int64_t lowest, std::int64_t highest,
                                 std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    std::vector<std::int64_t> d(n);
    double wander = 0;
    for (std::size_t i = 0; i < n; ++i) {
        wander = 0.999 * wander + 0.05 * normal(rng);
        const double v = scale * (wander + 0.5 * std::sin(0.05 * static_cast<double>(i)) + 0.1 * normal(rng));
        d[i] = std::clamp(static_cast<std::int64_t>(std::lround(v)), lowest, highest);
    }
    return d;
}

// An EDF reader's physical values: (d - dmin) * ((pmax - pmin) / (dmax - dmin)) + pmin.
std::vector<double> edf(const std::vector<std::int64_t>& d, double dmin, double dmax, double pmin, double pmax) {
    const double gain = (pmax - pmin) / (dmax - dmin);
    std::vector<double> x;
    for (const std::int64_t v : d) x.push_back((static_cast<double>(v) - dmin) * gain + pmin);
    return x;
}

// MNE's: (d * cal + (pmin - dmin * cal)) * unit, in that order, unit the
// factor to volts of the file's dimension (1e-6 for microvolts, 1e-3 for
// millivolts, 1 where it knows none).
std::vector<double> mne(const std::vector<std::int64_t>& d, double dmin, double dmax, double pmin, double pmax,
                        double unit = 1.0) {
    const double cal = (pmax - pmin) / (dmax - dmin), offset = pmin - dmin * cal;
    std::vector<double> x;
    for (const std::int64_t v : d) x.push_back((static_cast<double>(v) * cal + offset) * unit);
    return x;
}

// edflib's, and so pyEDFlib's: bitvalue * (offset + d).
std::vector<double> edflib(const std::vector<std::int64_t>& d, double dmin, double dmax, double pmin, double pmax) {
    const double bitvalue = (pmax - pmin) / (dmax - dmin), offset = pmax / bitvalue - dmax;
    std::vector<double> x;
    for (const std::int64_t v : d) x.push_back(bitvalue * (offset + static_cast<double>(v)));
    return x;
}

// Counts / 10^decimals printed with that many decimals and parsed back.
std::vector<double> decimal_text(const std::vector<std::int64_t>& d, int decimals, double shift) {
    std::vector<double> x;
    char text[64];
    for (const std::int64_t v : d) {
        std::snprintf(text, sizeof(text), "%.*f", decimals, shift + static_cast<double>(v) / std::pow(10.0, decimals));
        x.push_back(std::strtod(text, nullptr));
    }
    return x;
}

// A header field as an EDF writer such as pyEDFlib puts it: the value's
// decimals cut to the field's 8 characters, parsed back.
double header_field(double v) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", v);
    text[8] = '\0';
    return std::strtod(text, nullptr);
}

std::vector<float> narrowed(const std::vector<double>& x) {
    std::vector<float> out;
    for (const double v : x) out.push_back(static_cast<float>(v));
    return out;
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

struct Case {
    const char* name;
    std::vector<std::int64_t> counts;  // what the oracle frame holds, as int32
    std::vector<double> values;        // the floats made from them
    std::size_t exact = 0;             // values put off the model on purpose
};

std::vector<Case> cases() {
    const auto eeg = counts(kN, 400, -32768, 32767, 1);
    const auto bdf = counts(kN, 40000, -8388608, 8388607, 2);
    const auto temperature = counts(kN, 30, -100000, 100000, 3);
    const auto ecg = counts(kN, 60, -1024, 1023, 7);
    auto ppm = counts(kN, 200, 0, 100000, 4);
    for (auto& v : ppm) v += 4000;
    // 24-bit counts near zero, the physical range the converter's counts
    // times 1.5e-3: the offset cancels all but a little of the product,
    // whose rounding every value carries; the counts either side of zero, or
    // all above it.
    const auto seismic = counts(kN, 800, -8388608, 8388607, 6);
    auto above = seismic;
    for (auto& v : above) v += 5000;
    const double bottom = -8388608.0, top = 8388607.0;
    std::vector<Case> out = {
        {"edf-int16-symmetric", eeg, edf(eeg, -32768, 32767, -3276.8, 3276.7)},
        {"edf-int16-microvolts", eeg, edf(eeg, -32768, 32767, -187.5, 187.5)},
        {"edf-int16-unsigned-range", eeg, edf(eeg, -32767, 32767, 0, 1000)},
        {"mne-int16", eeg, mne(eeg, -32768, 32767, -3276.8, 3276.7)},
        // In volts: the conversion rounds each affine value once more.
        {"mne-int16-microvolts-as-volts", eeg, mne(eeg, -32768, 32767, -3276.8, 3276.7, 1e-6)},
        {"mne-int11-millivolts-as-volts", ecg, mne(ecg, -1024, 1023, -5.12, 5.115, 1e-3)},
        {"edflib-int16-symmetric", eeg, edflib(eeg, -32768, 32767, -3276.8, 3276.7)},
        {"edflib-int16-microvolts", eeg, edflib(eeg, -32768, 32767, -187.5, 187.5)},
        {"edflib-int16-unsigned-range", eeg, edflib(eeg, -32767, 32767, 0, 1000)},
        {"bdf-int24", bdf, edf(bdf, -8388608, 8388607, -262144, 262143.96875)},
        {"bdf-int24-near-zero", seismic, edf(seismic, bottom, top, bottom * 1.5e-3, top * 1.5e-3)},
        {"bdf-int24-above-zero", above, edf(above, bottom, top, bottom * 1.5e-3, top * 1.5e-3)},
        // The same counts as MNE reads them in volts from a header whose
        // physical range lost its last decimals to the 8-character fields
        // (-12582.9 and 12582.91): count 0 lies a few steps from zero.
        {"mne-bdf-int24-cut-header-as-volts", seismic,
         mne(seismic, bottom, top, header_field(bottom * 1.5e-3), header_field(top * 1.5e-3), 1e-6)},
        {"adc-gain", eeg, [&] {
             std::vector<double> x;
             for (const auto v : eeg) x.push_back(static_cast<double>(v) * 0.195);
             return x;
         }()},
        {"decimal-2", temperature, decimal_text(temperature, 2, 0.0)},
        {"decimal-3-offset", temperature, decimal_text(temperature, 3, 20.0)},
        {"ppm-1", ppm, decimal_text(ppm, 1, 0.0)},
        // Steps of 0.005 logged with three decimals: they count in fives.
        {"decimal-3-in-fives", eeg, [&] {
             std::vector<std::int64_t> fives;
             for (const auto v : eeg) fives.push_back(5 * v);
             return decimal_text(fives, 3, 0.0);
         }()},
    };
    // ppm with NaN gaps, and an EDF recording with a few values off its
    // lattice (one a spike far past its range): the exact list takes them.
    Case gaps{"ppm-1-nan-gaps", ppm, decimal_text(ppm, 1, 0.0)};
    for (std::size_t i = 1000; i < kN; i += 3001) {
        for (std::size_t j = 0; j < 5; ++j) gaps.values[i + j] = std::numeric_limits<double>::quiet_NaN();
        gaps.exact += 5;
    }
    out.push_back(gaps);
    Case outliers{"edf-int16-outliers", eeg, edf(eeg, -32768, 32767, -3276.8, 3276.7)};
    for (std::size_t i = 777; i < kN; i += 7919) {
        outliers.values[i] += 1e-7;
        ++outliers.exact;
    }
    outliers.values[4242] = 1e6;
    ++outliers.exact;
    out.push_back(outliers);
    return out;
}

template <class T>
std::vector<T> as(const std::vector<double>& x) {
    if constexpr (std::is_same_v<T, double>) {
        return x;
    } else {
        return narrowed(x);
    }
}

template <class T>
void check_lossless(const Case& c, unsigned effort) {
    const std::vector<T> x = as<T>(c.values);
    std::vector<std::int32_t> d;
    for (const auto v : c.counts) d.push_back(static_cast<std::int32_t>(v));
    const Bytes frame = encode(x, options(ErrorMode::Lossless, effort));
    const Bytes oracle = encode(d, options(ErrorMode::Lossless, effort));
    EXPECT_TRUE(same_bits(decode<T>(frame, x.size()), x));
    // An element kept exactly costs its bytes and its position.
    const double allowance = 1.10 * static_cast<double>(oracle.size()) + static_cast<double>(c.exact * (sizeof(T) + 4));
    EXPECT_LE(static_cast<double>(frame.size()), allowance)
        << "frame " << frame.size() << " bytes, the counts' " << oracle.size();
}

class ValueModels : public testing::TestWithParam<unsigned> {};

TEST_P(ValueModels, Float64FromCountsCostsWhatTheCountsCost) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        check_lossless<double>(c, GetParam());
    }
}

TEST_P(ValueModels, Float32FromCountsCostsWhatTheCountsCost) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        check_lossless<float>(c, GetParam());
    }
}

// A 32-bit converter's counts near zero the same way, the product's
// rounding coarser still. Float64 only: as float32 the values round where
// that rounding decides, and lo's own origin holds for them only in part.
TEST_P(ValueModels, Float64FromWideCountsNearZeroCostsWhatTheCountsCost) {
    const auto seismic = counts(kN, 800, -2147483648, 2147483647, 6);
    const double bottom = -2147483648.0, top = 2147483647.0;
    for (const double gain : {1.5e-3, 0.1}) {
        SCOPED_TRACE(gain);
        check_lossless<double>({"int32-near-zero", seismic, edf(seismic, bottom, top, bottom * gain, top * gain)},
                               GetParam());
    }
}

// 24-bit counts as two more readers give them: MNE's volts of a header one
// count short of the converter's range, as BioSemi writes it (count 0 a
// fraction of a step from zero), and edflib's scaling of counts near zero.
// Float64 only: as float32 the volts round where the counts differ.
TEST_P(ValueModels, Float64FromMoreReadersCostsWhatTheCountsCost) {
    const auto bdf = counts(kN, 40000, -8388608, 8388607, 2);
    const auto seismic = counts(kN, 800, -8388608, 8388607, 6);
    const double bottom = -8388608.0, top = 8388607.0;
    for (const Case& c : std::vector<Case>{
             {"mne-bdf-int24-biosemi-as-volts", bdf, mne(bdf, bottom, top, -262144, 262143, 1e-6)},
             {"edflib-bdf-int24-near-zero", seismic, edflib(seismic, bottom, top, bottom * 1.5e-3, top * 1.5e-3)},
         }) {
        SCOPED_TRACE(c.name);
        check_lossless<double>(c, GetParam());
    }
}

// 2048 counts of a 24-bit converter (BioSemi's header) through the EDF
// formula: the larger sample of efforts 3 to 9 refused the lattice that the
// fastest effort's sample keeps, and those efforts coded the floats by their
// bits, 3.4x larger. A higher effort codes them no larger.
TEST(ValueModelEfforts, AHigherEffortNeverCodesOnACoarserModel) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "value-models" / "edf-24bit-counts.bin",
                     std::ios::binary);
    const Bytes raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_EQ(raw.size(), 2048u * 4);
    std::vector<std::int64_t> d;
    for (std::size_t i = 0; i < raw.size(); i += 4) {
        d.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(raw.data() + i, 4))));
    }
    const auto x = edf(d, -8388608, 8388607, -262144, 262143);
    const auto fastest = encode(x, options(ErrorMode::Lossless, 1));
    for (const unsigned effort : {3u, 9u}) {
        const auto frame = encode(x, options(ErrorMode::Lossless, effort));
        EXPECT_LE(frame.size(), fastest.size()) << "effort " << effort;
        const auto y = decode<double>(frame, x.size());
        EXPECT_EQ(std::memcmp(y.data(), x.data(), x.size() * sizeof(double)), 0) << "effort " << effort;
    }
}

// Under a bound finer than half the spacing the lattice is kept exactly, at
// the lossless cost; under a coarser one every value is within it and the
// frame is no larger than the lossless one.
TEST_P(ValueModels, BoundsAroundTheSpacing) {
    const auto eeg = counts(kN, 400, -32768, 32767, 5);
    const double pmin = -3276.8, pmax = 3276.7, gain = (pmax - pmin) / 65535;
    const std::vector<double> x = edf(eeg, -32768, 32767, pmin, pmax);
    const std::vector<double> t = decimal_text(eeg, 2, 0.0);
    for (const auto& [name, values, spacing] :
         {std::tuple{"edf", x, gain}, std::tuple{"decimal", t, 0.01}}) {
        SCOPED_TRACE(name);
        const Bytes lossless = encode(values, options(ErrorMode::Lossless, GetParam()));
        for (const double fraction : {0.1, 0.3, 0.49}) {
            const Bytes fine = encode(values, options(ErrorMode::MaxError, GetParam(), fraction * spacing));
            EXPECT_TRUE(same_bits(decode<double>(fine, values.size()), values)) << fraction;
            EXPECT_LE(fine.size(), lossless.size() + 64) << fraction;
        }
        for (const double multiple : {0.8, 3.0, 40.0}) {
            const double bound = multiple * spacing;
            const Bytes coarse = encode(values, options(ErrorMode::MaxError, GetParam(), bound));
            const std::vector<double> y = decode<double>(coarse, values.size());
            double worst = 0;
            for (std::size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - values[i]));
            EXPECT_LE(worst, bound) << multiple;
            EXPECT_LE(coarse.size(), lossless.size() + 64) << multiple;
        }
    }
}

// Floats held in a wider type: float32 values as float64 cost what their
// float32 frame costs, and bfloat16 values as float32 what their 16-bit
// images (sign and magnitude as an int16) cost, NaN gaps aside.
TEST_P(ValueModels, NarrowFloatsCostWhatTheNarrowTypeCosts) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    std::vector<float> narrow(kN);
    double w = 0;
    for (auto& v : narrow) v = static_cast<float>((w += normal(rng)) * 1e-7);
    std::vector<double> held(narrow.begin(), narrow.end());
    for (std::size_t i = 500; i < kN; i += 20011) held[i] = std::numeric_limits<double>::quiet_NaN();
    const Bytes frame = encode(held, options(ErrorMode::Lossless, GetParam()));
    EXPECT_TRUE(same_bits(decode<double>(frame, held.size()), held));
    const Bytes oracle = encode(narrow, options(ErrorMode::Lossless, GetParam()));
    EXPECT_LE(static_cast<double>(frame.size()), 1.10 * static_cast<double>(oracle.size()) + 100);

    std::vector<float> brain(kN);
    std::vector<std::int16_t> images(kN);
    w = 0;
    for (std::size_t i = 0; i < kN; ++i) {
        const auto b = std::bit_cast<std::uint32_t>(static_cast<float>((w += normal(rng)) * 0.01)) & 0xFFFF0000u;
        brain[i] = std::bit_cast<float>(b);
        const auto magnitude = static_cast<std::int16_t>((b >> 16) & 0x7FFF);
        images[i] = b >> 31 ? static_cast<std::int16_t>(-magnitude) : magnitude;
    }
    const Bytes bframe = encode(brain, options(ErrorMode::Lossless, GetParam()));
    EXPECT_TRUE(same_bits(decode<float>(bframe, brain.size()), brain));
    const Bytes boracle = encode(images, options(ErrorMode::Lossless, GetParam()));
    EXPECT_LE(static_cast<double>(bframe.size()), 1.10 * static_cast<double>(boracle.size()));
}

// Floats on no lattice about zero (white noise, in either width, and with
// their lowest mantissa bits zero: float16's precision held as float32,
// float32 values held as float64) code their exponents in tokens, by the
// folded image: as small as the entropy of sign and exponent plus the
// mantissa's bits allows, within 2%, and bit for bit, zeros of either sign,
// subnormals, the largest and non-finite values included. A random walk
// keeps the ordered image, whose differences are small where the folded
// ones jump at each sign change.
TEST_P(ValueModels, NoiseAboutZeroCostsItsEntropy) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> normal;
    const auto entropy_bits = [](const std::vector<std::uint64_t>& signs_and_exponents, unsigned mantissa) {
        std::map<std::uint64_t, double> seen;
        for (const auto e : signs_and_exponents) seen[e] += 1;
        double bits = 0;
        const auto n = static_cast<double>(signs_and_exponents.size());
        for (const auto& [e, count] : seen) bits -= count * std::log2(count / n);
        return bits + n * mantissa;
    };
    // Back bit for bit, within 2% of the entropy of sign and exponent plus
    // the mantissa's `mantissa` bits that are not always zero.
    const auto costs_its_entropy = [&]<class T>(const char* name, const std::vector<T>& x, unsigned mantissa) {
        SCOPED_TRACE(name);
        std::vector<std::uint64_t> heads;
        for (const T v : x) heads.push_back(to_bits(v) >> (std::same_as<T, float> ? 23 : 52));
        const Bytes f = encode(x, options(ErrorMode::Lossless, GetParam()));
        EXPECT_TRUE(same_bits(decode<T>(f, x.size()), x));
        EXPECT_LE(8.0 * static_cast<double>(f.size()), 1.02 * entropy_bits(heads, mantissa));
    };
    std::vector<float> single(kN);
    std::vector<double> twice(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        single[i] = static_cast<float>(normal(rng));
        twice[i] = normal(rng);
    }
    const std::array<float, 6> odd = {-0.0f, 0.0f, 1e-42f, std::numeric_limits<float>::max(),
                                      std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    for (std::size_t j = 0; j < odd.size(); ++j) {
        single[1000 + 7919 * j] = odd[j];
        twice[1000 + 7919 * j] = static_cast<double>(odd[j]);
    }
    costs_its_entropy("float32", single, 23);
    costs_its_entropy("float64", twice, 52);
    std::vector<float> half(kN);
    std::vector<double> widened(kN);
    for (std::size_t i = 0; i < kN; ++i) {
        half[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(single[i]) & ~std::uint32_t{0x1fff});
        widened[i] = static_cast<double>(single[i]);
    }
    costs_its_entropy("float16's precision in float32", half, 10);
    costs_its_entropy("float32 in float64", widened, 23);

    // A random walk: the folded image's sign changes would cost more.
    std::vector<float> walk(kN);
    double w = 0;
    for (auto& v : walk) v = static_cast<float>(w += normal(rng) * 0.01);
    const Bytes fw = encode(walk, options(ErrorMode::Lossless, GetParam()));
    EXPECT_TRUE(same_bits(decode<float>(fw, walk.size()), walk));
    std::vector<std::uint64_t> bits;
    for (const float v : walk) bits.push_back(std::bit_cast<std::uint32_t>(v));
    SegmentSettings s;
    s.type = ElementType::Float32;
    s.mode = ErrorMode::Lossless;
    s.effort = GetParam();
    const auto segment = encode_segment(std::span(bits).first(1 << 16), s);
    ASSERT_TRUE(segment.has_value());
    EXPECT_EQ(segment->bytes[segment_offset::predictor], 1);
}

INSTANTIATE_TEST_SUITE_P(Efforts, ValueModels, testing::Values(1u, 5u, 9u));

// ---------------------------------------------------------------------------
// Hostile grid parameters: each segment is changed, resealed, and refused.

template <class T>
Bytes segment_of(const std::vector<T>& x, ElementType type, std::uint8_t grid) {
    std::vector<std::uint64_t> bits;
    for (const T v : x) bits.push_back(to_bits(v));
    SegmentSettings s;
    s.type = type;
    s.mode = ErrorMode::Lossless;
    s.effort = 3;
    auto segment = encode_segment(bits, s);
    EXPECT_TRUE(segment.has_value());
    if (!segment) return {};
    EXPECT_EQ(segment->bytes[segment_offset::kind], 4);
    EXPECT_EQ(segment->bytes[segment_offset::predictor], grid);
    return segment->bytes;
}

TEST(ValueModelsRefuse, HostileGridParameters) {
    const auto d = counts(2000, 100, -30000, 30000, 6);
    const std::vector<double> decimal = decimal_text(d, 2, 0.0);
    const std::vector<double> affine = edf(d, -32768, 32767, -3276.8, 3276.7);
    std::vector<std::int16_t> ints;
    for (const auto v : d) ints.push_back(static_cast<std::int16_t>(v));
    const Bytes dec = segment_of(decimal, ElementType::Float64, 3);
    const Bytes aff = segment_of(affine, ElementType::Float64, 2);
    const Bytes con = segment_of(mne(d, -32768, 32767, -3276.8, 3276.7, 1e-6), ElementType::Float64, 6);
    const Bytes ord = segment_of(ints, ElementType::Int16, 1);
    std::vector<double> held;
    // Magnitudes over more than 2^40: on no affine lattice.
    for (const auto v : d) held.push_back(static_cast<float>(1e-12 * static_cast<double>(v * v * v)));
    const Bytes nar = segment_of(held, ElementType::Float64, 5);
    // Noise about zero over six decades: folded.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> decades(-3, 3);
    std::vector<double> noise(2000);
    for (auto& v : noise) v = normal(rng) * std::pow(10.0, decades(rng));
    const Bytes fol = segment_of(noise, ElementType::Float64, 7);
    const Bytes fol32 = segment_of(std::vector<float>(noise.begin(), noise.end()), ElementType::Float32, 7);
    namespace seg = segment_offset;
    struct Hostile {
        const char* name;
        const Bytes& segment;
        ElementType type;
        std::function<void(Bytes&)> change;
        const char* reason;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Hostile> table = {
        {"exponent-23", dec, ElementType::Float64, [](Bytes& s) { s[seg::body] = 23; }, "decimal exponent is invalid"},
        {"exponent-255", dec, ElementType::Float64, [](Bytes& s) { s[seg::body] = 255; },
         "decimal exponent is invalid"},
        {"decimal-on-integers", ord, ElementType::Int16, [](Bytes& s) { s[seg::predictor] = 3; }, "grid is unknown"},
        {"decimal-multiple-0", dec, ElementType::Float64, [](Bytes& s) { put_le(s.data() + seg::body + 1, 0, 8); },
         "grid step is invalid"},
        {"decimal-truncated", dec, ElementType::Float64,
         [](Bytes& s) { s.erase(s.begin() + seg::body + 1, s.end() - 4); put_le(s.data() + seg::exact_len, 0, 4); },
         "grid is truncated"},
        {"grid-8", dec, ElementType::Float64, [](Bytes& s) { s[seg::predictor] = 8; }, "grid is unknown"},
        {"folded-on-integers", ord, ElementType::Int16, [](Bytes& s) { s[seg::predictor] = 7; }, "grid is unknown"},
        {"folded-range-past-the-images", fol, ElementType::Float64,
         [](Bytes& s) { put_le(s.data() + seg::body + 9, ~std::uint64_t{0}, 8); }, "grid range is invalid"},
        {"folded-float32-least-past-the-images", fol32, ElementType::Float32,
         [](Bytes& s) { put_le(s.data() + seg::body + 1, std::uint64_t{1} << 32, 8); }, "grid range is invalid"},
        // A shift leaves fewer images: the least that fit at 0 no longer does.
        {"folded-shift-shrinks-the-images", fol32, ElementType::Float32, [](Bytes& s) { s[seg::body] = 30; },
         "grid range is invalid"},
        {"folded-shift-past-the-width", fol32, ElementType::Float32, [](Bytes& s) { s[seg::body] = 31; },
         "grid shift is invalid"},
        {"folded-truncated", fol, ElementType::Float64,
         [](Bytes& s) { s.erase(s.begin() + seg::body + 9, s.end() - 4); put_le(s.data() + seg::exact_len, 0, 4); },
         "grid is truncated"},
        {"folded-read-as-ordered", fol, ElementType::Float64, [](Bytes& s) { s[seg::predictor] = 1; }, nullptr},
        {"converted-unit-0", con, ElementType::Float64, [](Bytes& s) { put_le(s.data() + seg::body + 16, 0, 8); },
         "grid step is invalid"},
        {"converted-unit-negative", con, ElementType::Float64,
         [](Bytes& s) { put_le(s.data() + seg::body + 16, std::bit_cast<std::uint64_t>(-1e-6), 8); },
         "grid step is invalid"},
        {"converted-truncated", con, ElementType::Float64,
         [](Bytes& s) { s.erase(s.begin() + seg::body + 16, s.end() - 4); put_le(s.data() + seg::exact_len, 0, 4); },
         "grid is truncated"},
        {"converted-on-integers", ord, ElementType::Int16, [](Bytes& s) { s[seg::predictor] = 6; }, "grid is unknown"},
        {"affine-read-as-converted", aff, ElementType::Float64, [](Bytes& s) { s[seg::predictor] = 6; }, nullptr},
        {"scaled-on-integers", ord, ElementType::Int16, [](Bytes& s) { s[seg::predictor] = 4; }, "grid is unknown"},
        {"affine-step-nan", aff, ElementType::Float64,
         [&](Bytes& s) { put_le(s.data() + seg::body, std::bit_cast<std::uint64_t>(nan), 8); }, "grid step is invalid"},
        {"affine-step-negative", aff, ElementType::Float64,
         [](Bytes& s) { put_le(s.data() + seg::body, std::bit_cast<std::uint64_t>(-0.1), 8); },
         "grid step is invalid"},
        {"shift-0", nar, ElementType::Float64, [](Bytes& s) { s[seg::body] = 0; }, "grid shift is invalid"},
        {"shift-63", nar, ElementType::Float64, [](Bytes& s) { s[seg::body] = 63; }, "grid shift is invalid"},
        {"min-off-the-narrow-grid", nar, ElementType::Float64, [](Bytes& s) { s[seg::min] |= 1; },
         "grid shift is invalid"},
        {"narrow-on-integers", ord, ElementType::Int16, [](Bytes& s) { s[seg::predictor] = 5; }, "grid is unknown"},
        {"decimal-read-as-affine", dec, ElementType::Float64, [](Bytes& s) { s[seg::predictor] = 2; }, nullptr},
    };
    for (const Hostile& h : table) {
        SCOPED_TRACE(h.name);
        Bytes s = h.segment;
        h.change(s);
        seal_segment(s, 0);
        SegmentSettings settings;
        settings.type = h.type;
        settings.mode = ErrorMode::Lossless;
        settings.effort = 3;
        std::vector<std::uint64_t> out(2000);
        const auto ok = decode_segment(s, settings, out);
        ASSERT_FALSE(ok.has_value());
        if (h.reason) {
            EXPECT_NE(ok.error().find(h.reason), std::string::npos) << ok.error();
        }
    }
}

}  // namespace
}  // namespace quillaret
