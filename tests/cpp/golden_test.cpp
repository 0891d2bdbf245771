// Golden checksums of whole streams per signal and options: any change to the
// arithmetic, the quantiser, the layout or the aRANS coder shows up here as a
// changed stream. DEFLATE payloads depend on the DEFLATE library, so for them
// the checksum covers the header (less the payload length) and the decoded
// samples instead.
//
// The signals are built from integer arithmetic only, so they are the same on
// every machine. To print a new table (after a deliberate format change):
//   QUILLARET_PRINT_GOLDEN=1 ./golden_test
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "compressor.h"
#include "decompressor.h"
#include "header.h"
#include "wavelet.h"

namespace quillaret {
namespace {

std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    return h;
}

struct Lcg {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
    int symmetric(int span) { return static_cast<int>(next() % (2 * span + 1)) - span; }
};

std::vector<float> golden_signal(int which) {
    Lcg rng{static_cast<std::uint64_t>(which) + 7};
    std::vector<float> x;
    switch (which) {
        case 0:  // noisy triangle wave, 3000 samples
            for (int i = 0; i < 3000; ++i) {
                const int phase = i % 200;
                x.push_back(static_cast<float>(phase < 100 ? phase : 200 - phase) / 25.0f +
                            static_cast<float>(rng.symmetric(50)) / 400.0f);
            }
            break;
        case 1:  // spikes on a flat line with small noise, 1777 samples (odd)
            for (int i = 0; i < 1777; ++i) {
                x.push_back(static_cast<float>(rng.symmetric(10)) / 1000.0f + (i % 250 == 17 ? 2.5f : 0.0f));
            }
            break;
        case 2:  // short signals repeated by lengthening
            x = {0.5f, -1.25f, 3.0f, 0.0f, 2.0f};
            break;
        case 3:  // random walk, 20000 samples
        default: {
            int level = 0;
            for (int i = 0; i < 20000; ++i) {
                level += rng.symmetric(3);
                x.push_back(static_cast<float>(level) / 16.0f);
            }
            break;
        }
    }
    return x;
}

struct Golden {
    int signal;
    CompressionOptions options;
    std::uint64_t checksum;
};

constexpr auto M0 = CompressionMethod::Cdf53, M1 = CompressionMethod::Cdf97, M2 = CompressionMethod::Db4,
               M3 = CompressionMethod::Sym4;
constexpr auto LO = CutoffLevel::Low, HI = CutoffLevel::High;
constexpr auto AR = EntropyCoder::Arans, DE = EntropyCoder::Deflate;

// clang-format off
const Golden kGolden[] = {
#include "golden_table.inc"
};
// clang-format on

std::uint64_t checksum_of(const Golden& g) {
    const auto x = golden_signal(g.signal);
    const auto stream = compress(x, g.options);
    if (!stream) return 0;
    if (g.options.coder != EntropyCoder::Deflate) return fnv1a(*stream);
    std::vector<std::uint8_t> bytes(stream->begin(), stream->begin() + header_offset::payload_len);
    const auto samples = decompress(*stream);
    if (!samples) return 1;
    const auto* raw = reinterpret_cast<const std::uint8_t*>(samples->data());
    bytes.insert(bytes.end(), raw, raw + 4 * samples->size());
    return fnv1a(bytes);
}

TEST(Golden, StreamsAreUnchanged) {
    if (std::getenv("QUILLARET_PRINT_GOLDEN")) {
        for (int signal = 0; signal < 4; ++signal) {
            for (const Method& method : kMethods) {
                for (int scale : {6, 11, 12}) {
                    for (const char* cutoff : {"LO", "HI"}) {
                        for (const char* coder : {"AR", "DE"}) {
                            Golden g{signal,
                                     {method.value, static_cast<std::uint8_t>(scale), cutoff[0] == 'L' ? LO : HI,
                                      coder[0] == 'A' ? AR : DE},
                                     0};
                            std::printf("{%d, {M%d, %d, %s, %s}, 0x%016llxull},\n", signal,
                                        static_cast<int>(method.value), scale, cutoff, coder,
                                        static_cast<unsigned long long>(checksum_of(g)));
                        }
                    }
                }
            }
        }
        return;
    }
    for (const auto& g : kGolden) {
        EXPECT_EQ(checksum_of(g), g.checksum)
            << "signal " << g.signal << " method " << method_entry(g.options.method).name << " scale "
            << int(g.options.scale) << " cutoff " << int(g.options.cutoff) << " coder " << int(g.options.coder);
    }
}

// A method added to the table without its golden streams fails here rather
// than going unpinned.
TEST(Golden, EveryMethodHasStreamsWithBothCoders) {
    for (const Method& method : kMethods) {
        for (const EntropyCoder coder : {AR, DE}) {
            const bool listed = std::ranges::any_of(
                kGolden, [&](const Golden& g) { return g.options.method == method.value && g.options.coder == coder; });
            EXPECT_TRUE(listed) << method.name << " coder " << int(coder);
        }
    }
}

}  // namespace
}  // namespace quillaret
