// compress and decompress end to end: stream layout, normalisation, quantiser,
// every decoder refusal, and round trips across all options.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "arans.h"
#include "compressor.h"
#include "decompressor.h"
#include "error_bound.h"
#include "header.h"
#include "wavelet.h"

namespace quillaret {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Every method of the table, so a new one is covered without an edit here.
const std::vector<CompressionMethod> kAllMethods = [] {
    std::vector<CompressionMethod> out;
    for (const Method& method : kMethods) out.push_back(method.value);
    return out;
}();
std::string_view name_of(CompressionMethod method) { return method_entry(method).name; }
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

CompressionOptions options(CompressionMethod method = CompressionMethod::Cdf97, std::uint8_t scale = 11,
                           CutoffLevel cutoff = CutoffLevel::Low, EntropyCoder coder = EntropyCoder::Auto) {
    return {method, scale, cutoff, coder};
}

Bytes compressed(std::span<const float> samples, CompressionOptions opts = options()) {
    auto stream = compress(samples, opts);
    EXPECT_TRUE(stream.has_value()) << stream.error().message();
    return stream ? *stream : Bytes{};
}

QuillaretHeader header_of(const Bytes& stream) { return *from_bytes(stream); }

// The stored coefficient sequence of an aRANS stream.
std::vector<std::int16_t> stored_coefficients(const Bytes& stream) {
    const auto header = header_of(stream);
    auto bytes = decode_stream(std::span(stream).subspan(kHeaderSize, header.payload_len));
    EXPECT_TRUE(bytes.has_value());
    std::vector<std::int16_t> out(bytes->size() / 2);
    for (std::size_t j = 0; j < out.size(); ++j) {
        out[j] = static_cast<std::int16_t>((*bytes)[2 * j] | ((*bytes)[2 * j + 1] << 8));
    }
    return out;
}

std::string failure(std::span<const std::uint8_t> stream) {
    auto result = decompress(stream);
    return result ? "" : result.error().message();
}

std::vector<float> smooth_signal(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 64.0;
        x[i] = static_cast<float>(3.0 * std::sin(t) + 0.5 * std::sin(7.3 * t + 1.0)) + noise(rng);
    }
    return x;
}

TEST(Compress, RefusesEmptyAndOversizedInput) {
    EXPECT_EQ(compress({}, options()).error().message(), "Unsupported compression configuration 'Can't compress empty data'");
    // Only the length is looked at before refusing, so no memory is needed.
    const float one = 1.0f;
    const std::span<const float> huge(&one, std::size_t{2147483648u});
    EXPECT_EQ(compress(huge, options()).error().message(),
              "Unsupported compression configuration 'Can't compress data bigger than 2147483647, but data was "
              "2147483648'");
}

TEST(Compress, RangeBeyondTheLargestFloatIsRefusedNotWrittenUnreadable) {
    const std::vector<float> x = {-3e38f, 3e38f, 0.0f};
    const auto stream = compress(x, options());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind(), QuillaretError::Kind::UnsupportedConfiguration);
    // The largest finite range still works.
    const std::vector<float> wide = {-1.5e38f, 1.5e38f, 0.0f, 1e38f};
    const auto back = decompress(compressed(wide));
    ASSERT_TRUE(back.has_value());
    for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_NEAR((*back)[i], wide[i], 3e38 / 2048.0 * 8);
}

TEST(RoundTrip, SignalsAtTheTopOfTheFloatRangeNeverDecodeToInfinity) {
    // A square wave between 0 and the largest float: the transform's ringing
    // overshoots the top, where the decoder's last addition would round to
    // an infinity.
    constexpr float kLargest = std::numeric_limits<float>::max();
    std::vector<float> x(256);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i / 16) % 2 ? kLargest : 0.0f;
    for (const auto& method : kMethods) {
        const auto back = decompress(compressed(x, {.method = method.value}));
        ASSERT_TRUE(back.has_value());
        for (std::size_t i = 0; i < x.size(); ++i) {
            ASSERT_TRUE(std::isfinite((*back)[i])) << method.name << " sample " << i;
            EXPECT_NEAR((*back)[i], x[i], kLargest / 16) << method.name << " sample " << i;
        }
    }
}

TEST(RoundTrip, RangeNearTheLargestFloatKeepsSamplesNearZero) {
    // min near -3.4e38, max small: (y + mean) * r passes the largest float for
    // samples near the top of the range although ((y + mean) * r) + min is
    // near 0; such samples must not come back as the largest float.
    std::vector<float> x(64, 0.0f);
    x[0] = -3.39e38f;
    x[1] = 4.9e35f;
    for (std::size_t i = 2; i < x.size(); ++i) x[i] = static_cast<float>(i % 7) * 1e34f;
    for (const auto& method : kMethods) {
        const auto stream = compressed(x, {.method = method.value, .scale = 6, .cutoff = CutoffLevel::High});
        const auto back = decompress(stream);
        ASSERT_TRUE(back.has_value());
        const auto header = from_bytes(stream);
        ASSERT_TRUE(header.has_value());
        EXPECT_LE(max_error(x, *back), error_bound(*header, extent_of(x), CutoffLevel::High)) << method.name;
    }
}

TEST(Compress, HeaderNormalisationFields) {
    const struct {
        const char* name;
        std::vector<float> samples;
        float min, max, mean;
        bool flat;
    } cases[] = {
        {"one sample", {4.5f}, 4.5f, 4.5f, 0.0f, true},
        {"constant", std::vector<float>(100, -2.0f), -2.0f, -2.0f, 0.0f, true},
        {"range equal to the flatness threshold", {0.0f, 1e-5f}, 0.0f, 1e-5f, 0.0f, true},
        {"just above it", {0.0f, 2e-5f}, 0.0f, 2e-5f, 0.5f, false},
        {"NaN becomes +0", {kNaN, 1.0f, 2.0f}, 0.0f, 2.0f, 0.5f, false},
        {"+inf becomes 1", {kInf, 0.0f}, 0.0f, 1.0f, 0.5f, false},
        {"-inf becomes +0", {-kInf, 5.0f}, 0.0f, 5.0f, 0.5f, false},
        {"all NaN is flat", {kNaN, -kNaN, kNaN}, 0.0f, 0.0f, 0.0f, true},
        // r = 1/3 in float; the sequential sum 0, r, 1, 2 gives the mean 0.5 exactly.
        {"0 1 2 3", {0.0f, 1.0f, 2.0f, 3.0f}, 0.0f, 3.0f, 0.5f, false},
    };
    for (const auto& c : cases) {
        const auto stream = compressed(c.samples);
        const auto h = header_of(stream);
        EXPECT_EQ(h.min, c.min) << c.name;
        EXPECT_EQ(h.max, c.max) << c.name;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(h.mean), std::bit_cast<std::uint32_t>(c.mean)) << c.name;
        EXPECT_EQ(h.sample_count, c.samples.size()) << c.name;
        const auto coefficients = stored_coefficients(stream);
        const bool all_zero = std::all_of(coefficients.begin(), coefficients.end(), [](auto q) { return q == 0; });
        EXPECT_EQ(all_zero, c.flat) << c.name;
    }
}

TEST(Compress, Db4LayoutOfSixtySamples) {
    const auto x = smooth_signal(60, 1);
    const auto stream = compressed(x, options(CompressionMethod::Db4));
    const auto h = header_of(stream);
    EXPECT_EQ(h.levels, 4);
    EXPECT_EQ(h.scale, 11);
    EXPECT_EQ(h.coder, kCoderArans);
    EXPECT_EQ(h.sample_count, 60u);
    EXPECT_EQ(h.payload_len, stream.size() - kHeaderSize);
    EXPECT_EQ(std::memcmp(stream.data() + header_offset::method, "db04", 4), 0);
    EXPECT_EQ(stored_coefficients(stream).size(), 86u);  // 10 + 33 + 20 + 13 + 10
}

TEST(Compress, ShortSignalsAreLengthenedButRecordTheirOwnCount) {
    const std::vector<float> x = {0.0f, 1.0f, 0.25f};
    const auto stream = compressed(x, options(CompressionMethod::Cdf53));
    EXPECT_EQ(header_of(stream).sample_count, 3u);
    EXPECT_EQ(header_of(stream).levels, 1);
    EXPECT_EQ(stored_coefficients(stream).size(), 6u);  // bands of 3 and 3 from six samples
}

TEST(Compress, CoderChoiceAndCoderByte) {
    const auto x = smooth_signal(1000, 2);
    const auto automatic = compressed(x, options(CompressionMethod::Cdf97, 11, CutoffLevel::Low, EntropyCoder::Auto));
    const auto arans = compressed(x, options(CompressionMethod::Cdf97, 11, CutoffLevel::Low, EntropyCoder::Arans));
    const auto deflate = compressed(x, options(CompressionMethod::Cdf97, 11, CutoffLevel::Low, EntropyCoder::Deflate));
    EXPECT_EQ(automatic, arans);
    EXPECT_EQ(automatic[header_offset::coder], kCoderArans);
    EXPECT_EQ(deflate[header_offset::coder], kCoderDeflate);
    EXPECT_EQ(*decompress(automatic), *decompress(deflate));
}

TEST(Compress, CoderDecisionAtTheAransLimit) {
    const std::uint64_t limit_bytes = 2 * kMaxPlaneLength;  // serialised bytes whose planes just fit
    EXPECT_EQ(*choose_coder(EntropyCoder::Auto, limit_bytes), kCoderArans);
    EXPECT_EQ(*choose_coder(EntropyCoder::Auto, limit_bytes + 1), kCoderArans);  // odd byte is not in a plane
    EXPECT_EQ(*choose_coder(EntropyCoder::Auto, limit_bytes + 2), kCoderDeflate);
    EXPECT_EQ(*choose_coder(EntropyCoder::Arans, limit_bytes), kCoderArans);
    EXPECT_EQ(*choose_coder(EntropyCoder::Deflate, limit_bytes + 2), kCoderDeflate);
    const auto refused = choose_coder(EntropyCoder::Arans, limit_bytes + 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "Unsupported compression configuration 'Can't code more than 268435456 coefficients with the arans "
              "coder, but data had 268435457'");
}

TEST(Compress, ExplicitAransPastItsLimitIsRefusedBeforeAnyWork) {
    // The span claims 2^28 + 2^20 samples over a single float: reading any
    // sample past the first would be caught by the sanitizers.
    const float one = 1.0f;
    const std::span<const float> huge(&one, (std::size_t{1} << 28) + (1u << 20));
    const struct {
        CompressionMethod method;
        const char* had;
    } cases[] = {{CompressionMethod::Cdf97, "269484032"}, {CompressionMethod::Db4, "269484038"}};
    for (const auto& c : cases) {
        const auto refused = compress(huge, options(c.method, 11, CutoffLevel::Low, EntropyCoder::Arans));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().message(),
                  std::string("Unsupported compression configuration 'Can't code more than 268435456 coefficients "
                              "with the arans coder, but data had ") +
                      c.had + "'");
    }
}

TEST(Quantiser, TruncatesAndClamps) {
    const float f12 = 4096.0f;
    const struct {
        float c, factor;
        std::int16_t q;
    } cases[] = {
        {1.9f / 2048, 2048.0f, 1},   {-1.9f / 2048, 2048.0f, -1}, {8.0f, f12, 32767},     {-8.0f, f12, -32768},
        {7.9999f, f12, 32767},       {100.0f, f12, 32767},        {-0.00001f, f12, 0},    {kNaN, f12, 32767},
        {kInf, f12, 32767},          {-kInf, f12, -32768},        {32767.9f / 4096, f12, 32767},
    };
    for (const auto& c : cases) EXPECT_EQ(quantise(c.c, c.factor), c.q) << c.c;
}

TEST(Quantiser, DetailThresholdTable) {
    const std::uint16_t expected[7][3] = {{0, 0, 0}, {0, 0, 0}, {1, 3, 7}, {1, 3, 7}, {2, 6, 14}, {2, 6, 14}, {3, 9, 21}};
    for (std::uint8_t scale = 6; scale <= 12; ++scale) {
        for (int cutoff = 0; cutoff < 3; ++cutoff) {
            EXPECT_EQ(detail_threshold(scale, static_cast<CutoffLevel>(cutoff)), expected[scale - 6][cutoff]);
        }
    }
}

// At scale 11 under High, a detail of magnitude 13 is zeroed and 14 survives;
// the approximation keeps its small values. Cdf53 on eight samples is one
// level, and with min 0 and max 1 the normalisation only subtracts the mean,
// so each odd sample between two zero neighbours sets its detail directly.
TEST(Quantiser, SmallDetailsAreZeroedApproximationIsNot) {
    const float step = 1.0f / 2048;
    std::vector<float> x = {0, 13.5f * step, 0, -13.5f * step, 0, 14.5f * step, 0, 1.0f};
    x.insert(x.end(), {0, -14.5f * step, 0, 0});
    const auto stream = compressed(x, options(CompressionMethod::Cdf53, 11, CutoffLevel::High));
    const auto q = stored_coefficients(stream);
    ASSERT_EQ(q.size(), 12u);  // A of 6, D of 6
    const std::vector<std::int16_t> details(q.begin() + 6, q.end());
    EXPECT_EQ(details[0], 0);
    EXPECT_EQ(details[1], 0);
    EXPECT_EQ(details[2], 14);
    EXPECT_EQ(details[4], -14);
    const auto low = stored_coefficients(compressed(x, options(CompressionMethod::Cdf53, 11, CutoffLevel::Low)));
    EXPECT_EQ(low[6], 13);
    EXPECT_EQ(low[7], -13);
    // The approximation is never thresholded: its values near -mean stay non-zero.
    EXPECT_TRUE(std::any_of(q.begin(), q.begin() + 6, [](auto v) { return v != 0 && std::abs(v) < 200; }));
}

double error_bound(const Bytes& stream, std::span<const float> x, CutoffLevel cutoff) {
    return error_bound(header_of(stream), extent_of(x), cutoff);
}

TEST(RoundTrip, EveryLengthEveryMethodBothCoders) {
    for (auto method : kAllMethods) {
        for (auto coder : {EntropyCoder::Arans, EntropyCoder::Deflate}) {
            for (std::size_t n = 1; n <= 700; n += (n < 120 ? 1 : 7)) {
                const auto x = smooth_signal(n, static_cast<unsigned>(n));
                const auto stream = compressed(x, options(method, 11, CutoffLevel::Low, coder));
                const auto back = decompress(stream);
                ASSERT_TRUE(back.has_value()) << back.error().message();
                ASSERT_EQ(back->size(), n);
                ASSERT_LE(max_error(x, *back), error_bound(stream, x, CutoffLevel::Low))
                    << name_of(method) << " n " << n;
            }
        }
    }
}

TEST(RoundTrip, EveryOptionCombination) {
    const auto x = smooth_signal(2500, 3);
    for (auto method : kAllMethods) {
        for (std::uint8_t scale = 6; scale <= 12; ++scale) {
            for (auto cutoff : {CutoffLevel::Low, CutoffLevel::Medium, CutoffLevel::High}) {
                for (auto coder : {EntropyCoder::Auto, EntropyCoder::Deflate}) {
                    const auto stream = compressed(x, options(method, scale, cutoff, coder));
                    const auto back = decompress(stream);
                    ASSERT_TRUE(back.has_value());
                    ASSERT_EQ(back->size(), x.size());
                    ASSERT_LE(max_error(x, *back), error_bound(stream, x, cutoff))
                        << name_of(method) << " scale " << int(scale) << " cutoff " << int(cutoff);
                }
            }
        }
    }
}

// The bound of error_bound.h on a longer signal, at several scales and cutoffs.
TEST(RoundTrip, ErrorWithinWhatTheScalePromises) {
    const auto x = smooth_signal(20000, 4);
    for (auto method : kAllMethods) {
        for (std::uint8_t scale : {8, 11, 12}) {
            for (auto cutoff : {CutoffLevel::Low, CutoffLevel::High}) {
                const auto stream = compressed(x, options(method, scale, cutoff));
                EXPECT_LE(max_error(x, *decompress(stream)), error_bound(stream, x, cutoff))
                    << name_of(method) << " scale " << int(scale) << " cutoff " << int(cutoff);
            }
        }
    }
}

// A random walk with strong slow swings: after eight levels the coarse
// approximation of the 9/7 and 8-tap banks grows past int16 at scale 12.
std::vector<float> random_walk(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> step(0.0f, 1.0f);
    std::vector<float> x(n);
    float level = 0.0f;
    for (auto& v : x) v = level = level + step(rng);
    return x;
}


// The level count is lowered until no stored coefficient clamps, so asking for
// a finer scale never returns a worse signal. A clamped coefficient is stored
// as 32767 or -32768; an unclamped one this close to the edge does not occur
// on these signals.
TEST(NoSaturation, FinerScaleIsNeverWorseAndNothingClamps) {
    for (std::size_t n : {std::size_t{1} << 16, std::size_t{1} << 20}) {
        const auto x = random_walk(n, 21);
        for (auto method : kAllMethods) {
            std::vector<double> errors;
            bool lowered = false;
            for (std::uint8_t scale = kMinScale; scale <= kMaxScale; ++scale) {
                if (n > (1u << 16) && scale < 11) continue;
                const auto stream = compressed(x, options(method, scale));
                for (const std::int16_t q : stored_coefficients(stream)) {
                    ASSERT_TRUE(q > -32768 && q < 32767) << int(method) << " scale " << int(scale);
                }
                const auto levels = header_of(stream).levels;
                lowered |= levels < level_count(n, WaveletTransform::for_method(method).minimum_length());
                errors.push_back(max_error(x, *decompress(stream)));
            }
            EXPECT_LE(errors.back(), errors[errors.size() - 2]) << "n " << n << " method " << int(method);
            // The shorter walk swings hard enough to need the rule with the 9/7
            // and 8-tap banks, so the test exercises it.
            if (n == (1u << 16) && method != CompressionMethod::Cdf53) {
                EXPECT_TRUE(lowered) << "n " << n << " method " << int(method);
            }
        }
    }
}

// Signals far from the int16 edge keep the full level count, hence the very
// streams they had before the rule (the golden checksums guard the bytes).
TEST(NoSaturation, QuietSignalsKeepEveryLevel) {
    const auto x = smooth_signal(50000, 5);
    for (auto method : kAllMethods) {
        const auto stream = compressed(x, options(method, 12));
        EXPECT_EQ(header_of(stream).levels, level_count(x.size(), WaveletTransform::for_method(method).minimum_length()));
    }
}

TEST(RoundTrip, ConstantAndFlatSignalsDecodeToTheirMinimum) {
    for (auto method : kAllMethods) {
        for (std::size_t n : {1u, 2u, 7u, 64u, 1000u}) {
            const std::vector<float> x(n, -3.25f);
            EXPECT_EQ(*decompress(compressed(x, options(method))), x);
        }
        const std::vector<float> flat = {0.0f, 0.000001f};
        EXPECT_EQ(*decompress(compressed(flat, options(method))), (std::vector<float>{0.0f, 0.0f}));
    }
}

// The samples rebuilt from a prepared stream are the decoder's, bit for bit,
// and finishing it gives the stream compress() writes. The
// signals reach the decoder's awkward paths: lengths around the transform's
// minimum and odd 8-tap levels, levels lowered against clamping (a random
// walk at a fine scale), a flat signal, non-finite samples, and a range near
// the largest float where the last step is redone in double precision.
TEST(PreparedStream, RebuildsExactlyWhatDecompressGives) {
    std::vector<std::pair<std::string, std::vector<float>>> signals;
    for (std::size_t n : {1u, 2u, 5u, 8u, 9u, 17u, 63u, 64u, 65u, 127u, 1000u, 4097u}) {
        signals.emplace_back("smooth " + std::to_string(n), smooth_signal(n, static_cast<unsigned>(n)));
    }
    signals.emplace_back("random walk", random_walk(70000, 8));
    signals.emplace_back("flat", std::vector<float>(100, 2.5f));
    auto holes = smooth_signal(300, 9);
    holes[0] = kNaN, holes[17] = kInf, holes[18] = -kInf, holes[299] = kNaN;
    signals.emplace_back("non-finite", holes);
    std::vector<float> huge(256);
    for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = (i / 16) % 2 ? std::numeric_limits<float>::max() : 0.0f;
    signals.emplace_back("largest float", huge);

    for (const auto& [name, x] : signals) {
        for (auto method : kAllMethods) {
            for (std::uint8_t scale : {6, 9, 12}) {
                for (auto coder : {EntropyCoder::Arans, EntropyCoder::Deflate}) {
                    for (auto cutoff : {CutoffLevel::Low, CutoffLevel::High}) {
                        const auto opts = options(method, scale, cutoff, coder);
                        const auto prepared = prepare_stream(x, opts);
                        ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
                        const std::string where =
                            name + " " + std::string(name_of(method)) + " scale " + std::to_string(scale);
                        const auto stream = finish_stream(*prepared);
                        ASSERT_TRUE(stream.has_value()) << where;
                        ASSERT_EQ(*stream, compressed(x, opts)) << where;
                        const auto decoded = decompress(*stream);
                        ASSERT_TRUE(decoded.has_value()) << where;
                        const auto rebuilt = rebuilt_samples(*prepared);
                        ASSERT_TRUE(rebuilt.has_value()) << where;
                        ASSERT_EQ(rebuilt->size(), decoded->size()) << where;
                        ASSERT_EQ(0, std::memcmp(rebuilt->data(), decoded->data(), decoded->size() * sizeof(float)))
                            << where;
                    }
                }
            }
        }
    }
}

TEST(RoundTrip, AppendedBytesChangeNothing) {
    const auto x = smooth_signal(333, 5);
    for (auto coder : {EntropyCoder::Arans, EntropyCoder::Deflate}) {
        auto stream = compressed(x, options(CompressionMethod::Sym4, 11, CutoffLevel::Low, coder));
        const auto before = *decompress(stream);
        stream.insert(stream.end(), {0xFF, 0x00, 0x13, 0x37, 0xFF});
        EXPECT_EQ(*decompress(stream), before);
    }
}

TEST(RoundTrip, SampleCountZeroYieldsNoSamples) {
    auto stream = compressed(std::vector<float>{1.5f}, options(CompressionMethod::Cdf97));
    std::memset(stream.data() + header_offset::sample_count, 0, 4);
    const auto back = decompress(stream);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_TRUE(back->empty());
}

const std::string kReason = "Can't decompress data, reason: ";

TEST(Decompress, RefusalsInOrder) {
    const auto x = smooth_signal(500, 6);
    const auto arans = compressed(x);
    const auto deflate = compressed(x, options(CompressionMethod::Cdf97, 11, CutoffLevel::Low, EntropyCoder::Deflate));
    const struct {
        const char* name;
        const Bytes& base;
        void (*damage)(Bytes&);
        std::string message;
    } cases[] = {
        {"bad magic", arans, [](Bytes& s) { s[0] = 'X'; }, "Magic should be 'QLRT' but it was 'XLRT'"},
        {"levels 0 before payload", arans, [](Bytes& s) { s[header_offset::levels] = 0; s.resize(60); },
         kReason + "Min supported level is 1 but it was 0"},
        {"levels 11", arans, [](Bytes& s) { s[header_offset::levels] = 11; }, kReason + "Max supported level is 10 but it was 11"},
        {"sample count 2^31 before levels", arans,
         [](Bytes& s) { s[header_offset::sample_count + 3] = 0x80; s[header_offset::levels] = 0; },
         kReason + "Can't decompress data bigger than 2147483647, but data was " +
             std::to_string(2147483648u + 500)},
        {"cut inside the payload", arans, [](Bytes& s) { s.pop_back(); },
         kReason + "Minimum data size is " + std::to_string(arans.size()) + ", but it was " +
             std::to_string(arans.size() - 1)},
        {"scale 13, intact payload", arans, [](Bytes& s) { s[header_offset::scale] = 13; },
         kReason + "Supported scales only [6, 12] but it was 13"},
        {"scale 5, deflate", deflate, [](Bytes& s) { s[header_offset::scale] = 5; },
         kReason + "Supported scales only [6, 12] but it was 5"},
        {"deflate payload of 0xFF", deflate,
         [](Bytes& s) { std::memset(s.data() + kHeaderSize, 0xFF, s.size() - kHeaderSize); },
         kReason + "corrupt deflate stream"},
        {"damaged payload reported before the scale", deflate,
         [](Bytes& s) { std::memset(s.data() + kHeaderSize, 0xFF, s.size() - kHeaderSize); s[header_offset::scale] = 5; },
         kReason + "corrupt deflate stream"},
        {"aRANS context bits 9", arans, [](Bytes& s) { s[kHeaderSize + 1] = 9; },
         kReason + "Inconsistent or oversized length in stream"},
        {"aRANS payload cut short", arans,
         [](Bytes& s) {
             s.resize(s.size() - 10);
             const auto len = static_cast<std::uint32_t>(s.size() - kHeaderSize);
             std::memcpy(s.data() + header_offset::payload_len, &len, 4);
         },
         kReason + "Stream truncated"},
    };
    for (const auto& c : cases) {
        Bytes stream = c.base;
        c.damage(stream);
        EXPECT_EQ(failure(stream), c.message) << c.name;
    }
}

TEST(Decompress, PayloadShorterThanThePlanIsRefused) {
    const auto x = smooth_signal(500, 7);
    // A DEFLATE payload that ends early decodes without error but holds too
    // few coefficients; so does a valid payload under a larger sample count.
    auto deflate = compressed(x, options(CompressionMethod::Cdf97, 11, CutoffLevel::Low, EntropyCoder::Deflate));
    deflate.resize(kHeaderSize + 20);
    const std::uint32_t len = 20;
    std::memcpy(deflate.data() + header_offset::payload_len, &len, 4);
    EXPECT_NE(failure(deflate).find(kReason + "Payload holds "), std::string::npos) << failure(deflate);

    auto arans = compressed(x);
    const std::uint32_t claimed = 2147483647u;
    std::memcpy(arans.data() + header_offset::sample_count, &claimed, 4);
    EXPECT_NE(failure(arans).find(kReason + "Payload holds "), std::string::npos) << failure(arans);
}

TEST(Decompress, ImpossibleLevelCountReportsTheTransform) {
    // Ten samples of Cdf97 with three levels: the plan runs below one level's
    // smallest input and the inverse names the approximation sizes 4 and 3.
    auto stream = compressed(smooth_signal(10, 8), options(CompressionMethod::Cdf97));
    const auto plan = band_plan(CompressionMethod::Cdf97, 10, 3);
    std::size_t total = plan.back().approximation;
    for (const auto& b : plan) total += b.detail;
    const Bytes zeros(2 * total, 0);
    const auto payload = encode_stream(zeros);
    stream.resize(kHeaderSize);
    stream.insert(stream.end(), payload.begin(), payload.end());
    stream[header_offset::levels] = 3;
    const auto len = static_cast<std::uint32_t>(payload.size());
    std::memcpy(stream.data() + header_offset::payload_len, &len, 4);
    EXPECT_EQ(failure(stream), "Approximate size 4 does not match required size 3");
}

}  // namespace
}  // namespace quillaret
