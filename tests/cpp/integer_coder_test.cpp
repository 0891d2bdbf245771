#include "integer_coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quillaret {
namespace {

struct Case {
    std::string name;
    std::vector<std::uint64_t> k;
};

std::vector<Case> cases() {
    std::mt19937_64 rng(7);
    std::vector<Case> all;
    all.push_back({"empty", {}});
    all.push_back({"one", {42}});
    all.push_back({"constant", std::vector<std::uint64_t>(1000, 123456789)});
    {
        // Every magnitude, wrapped differences included: extremes next to
        // each other make residuals whose zig-zag value needs all 64 bits.
        std::vector<std::uint64_t> k;
        for (int i = 0; i < 64; ++i) k.insert(k.end(), {0, UINT64_MAX, std::uint64_t{1} << i, std::uint64_t{INT64_MAX}, std::uint64_t{1} << 63});
        all.push_back({"extremes", k});
    }
    {
        std::vector<std::uint64_t> k(70000);
        for (auto& v : k) v = rng();
        all.push_back({"random 64-bit over two blocks", k});
    }
    {
        // A slow wave with noise whose size changes along the signal: the
        // contexts' and orders' cases over blocks, the last one partial.
        std::vector<std::uint64_t> k(150001);
        std::normal_distribution<double> noise(0, 1);
        for (std::size_t i = 0; i < k.size(); ++i) {
            const double amplitude = (i / 5000) % 3 == 0 ? 0.3 : 40.0;
            k[i] = static_cast<std::uint64_t>(static_cast<std::int64_t>(
                std::llround(20000 * std::sin(i * 1e-3) + amplitude * noise(rng))));
        }
        all.push_back({"wave with changing noise", k});
    }
    return all;
}

TEST(IntegerCoder, EveryEffortRestoresEveryCase) {
    for (const auto& c : cases()) {
        for (unsigned effort = 1; effort <= 9; ++effort) {
            std::vector<std::uint8_t> coded;
            encode_integers(c.k, effort, coded);
            std::vector<std::uint64_t> back(c.k.size());
            const auto ok = decode_integers(coded, back);
            ASSERT_TRUE(ok) << c.name << " effort " << effort << ": " << ok.error();
            ASSERT_EQ(back, c.k) << c.name << " effort " << effort;
        }
    }
}

TEST(IntegerCoder, PiecesReadAsTheWhole) {
    const auto all = cases();
    const auto& k = all.back().k;
    std::vector<std::uint8_t> coded;
    encode_integers(k, 6, coded);
    auto reader = IntegerReader::open(coded, k.size());
    ASSERT_TRUE(reader);
    std::vector<std::uint64_t> back(k.size());
    std::size_t at = 0;
    for (std::size_t piece = 1; at < k.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, k.size() - at);
        ASSERT_TRUE(reader->read(std::span(back).subspan(at, n)));
        at += n;
    }
    ASSERT_TRUE(reader->finish());
    EXPECT_EQ(back, k);
}

TEST(IntegerCoder, NoisierDataCostsMoreAndQuietDataLittle) {
    // A constant costs its tables; small noise about its entropy (a
    // Laplacian-like residual of scale ~1 is about 2-3 bits).
    std::vector<std::uint8_t> constant, noisy;
    encode_integers(std::vector<std::uint64_t>(65536, 5), 5, constant);
    std::mt19937_64 rng(3);
    std::vector<std::uint64_t> k(65536);
    std::int64_t v = 0;
    for (auto& x : k) x = static_cast<std::uint64_t>(v += static_cast<std::int64_t>(rng() % 5) - 2);
    encode_integers(k, 5, noisy);
    EXPECT_LT(constant.size(), 64u);
    // log2(5) = 2.32 bits a step.
    EXPECT_LT(noisy.size() * 8.0 / k.size(), 2.4);
    EXPECT_GT(noisy.size() * 8.0 / k.size(), 2.3);
}

// A resonance whose pitch moves every 4096 samples, as speech's does, and
// one that holds still: from effort 6 the first codes in blocks of 2^12,
// each with a predictor of its own, the second stays in long blocks.
TEST(IntegerCoder, AMovingSpectrumCodesInShortBlocks) {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> noise(0, 20);
    const auto resonance = [&](bool moving) {
        std::vector<std::uint64_t> k(65536);
        double y1 = 0, y2 = 0;
        for (std::size_t i = 0; i < k.size(); ++i) {
            const double pitch = moving ? 0.02 + 0.25 * static_cast<double>((i / 4096) % 4) : 0.3;
            const double y = 2 * 0.995 * std::cos(pitch) * y1 - 0.995 * 0.995 * y2 + noise(rng);
            y2 = y1, y1 = y;
            k[i] = static_cast<std::uint64_t>(std::llround(y));
        }
        return k;
    };
    for (const bool moving : {true, false}) {
        const auto k = resonance(moving);
        std::vector<std::uint8_t> fast, short_blocks;
        encode_integers(k, 5, fast);
        encode_integers(k, 6, short_blocks);
        EXPECT_EQ(short_blocks[0], moving ? 12 : 16) << moving;
        if (moving) {
            EXPECT_LT(short_blocks.size() * 1.05, fast.size());
        }
        std::vector<std::uint64_t> back(k.size());
        ASSERT_TRUE(decode_integers(short_blocks, back));
        EXPECT_EQ(back, k);
    }
}

// Coded to within a quantum: what decodes is what the encoder said it
// coded, each within quantum / 2 of the integer wanted, across blocks and
// read in pieces too.
TEST(IntegerCoder, WithinAQuantumDecodesWhatWasCoded) {
    for (const auto& c : cases()) {
        if (c.name == "extremes" || c.name.starts_with("random")) continue;  // differences past 2^62
        for (const std::uint64_t quantum : {2ull, 3ull, 29ull, 1000ull, 65537ull, (1ull << 32) - 1}) {
            for (const unsigned effort : {1u, 4u, 9u}) {
                std::vector<std::uint64_t> near = c.k;
                std::vector<std::uint8_t> coded;
                encode_integers_near(near, quantum, effort, coded);
                for (std::size_t i = 0; i < near.size(); ++i) {
                    const auto d = static_cast<std::int64_t>(near[i] - c.k[i]);
                    ASSERT_LE(static_cast<std::uint64_t>(std::abs(d)), quantum / 2) << c.name << " at " << i;
                }
                auto reader = IntegerReader::open(coded, near.size());
                ASSERT_TRUE(reader);
                std::vector<std::uint64_t> back(near.size());
                for (std::size_t at = 0, piece = 1000; at < back.size(); at += piece) {
                    ASSERT_TRUE(reader->read(std::span(back).subspan(at, std::min(piece, back.size() - at))));
                }
                ASSERT_TRUE(reader->finish());
                ASSERT_EQ(back, near) << c.name << " quantum " << quantum << " effort " << effort;
            }
        }
    }
}

// The quantum's slack is spent: noise of scale 40 costs about log2(29)
// bits less within 29 than exactly; and a smooth wave far coarser than its
// curvature costs almost nothing, as interpolating between the integers
// already coded predicts it within the quantum.
TEST(IntegerCoder, AQuantumSavesItsBits) {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> noise(0, 40);
    std::vector<std::uint64_t> noisy(65536), wave(65536);
    for (std::size_t i = 0; i < noisy.size(); ++i) {
        noisy[i] = static_cast<std::uint64_t>(std::llround(noise(rng)));
        wave[i] = static_cast<std::uint64_t>(std::llround(20000 * std::sin(static_cast<double>(i) * 1e-3)));
    }
    const auto bits = [](std::vector<std::uint64_t> k, std::uint64_t quantum) {
        std::vector<std::uint8_t> coded;
        encode_integers_near(k, quantum, 3, coded);
        return 8.0 * static_cast<double>(coded.size()) / static_cast<double>(k.size());
    };
    EXPECT_LT(bits(noisy, 29), bits(noisy, 1) - 0.9 * std::log2(29.0));
    EXPECT_LT(bits(wave, 201), 0.1);
}

// A noise pattern looped (a test signal, a recording played twice) costs
// about its first period in each block, exactly or within a quantum.
TEST(IntegerCoder, ARepeatingSignalCostsItsPeriod) {
    std::mt19937_64 rng(9);
    std::vector<std::uint64_t> period(1000);
    for (auto& v : period) v = rng() % 65536;
    std::vector<std::uint64_t> looped;
    while (looped.size() < 150000) looped.insert(looped.end(), period.begin(), period.end());
    for (const std::uint64_t quantum : {1ull, 29ull}) {
        std::vector<std::uint64_t> near = looped;
        std::vector<std::uint8_t> coded;
        encode_integers_near(near, quantum, 3, coded);
        // Three blocks' first periods at about 16 bits each, and tables.
        EXPECT_LT(8.0 * static_cast<double>(coded.size()) / static_cast<double>(looped.size()), 0.6) << quantum;
        std::vector<std::uint64_t> back(near.size());
        ASSERT_TRUE(decode_integers(coded, back));
        EXPECT_EQ(back, near);
        for (std::size_t i = 0; i < near.size(); ++i) {
            ASSERT_LE(std::abs(static_cast<std::int64_t>(near[i] - looped[i])), static_cast<std::int64_t>(quantum / 2));
        }
    }
}

TEST(IntegerCoder, DamageIsRefusedNeverRead) {
    const auto all = cases();
    const auto& k = all.back().k;
    std::vector<std::uint8_t> coded;
    encode_integers(std::span(k).first(3000), 6, coded);
    std::vector<std::uint64_t> back(3000);
    // Every shorter prefix and one byte more are refused.
    for (std::size_t size = 0; size < coded.size(); size += 1 + size / 16) {
        EXPECT_FALSE(decode_integers(std::span(coded).first(size), back)) << size;
    }
    auto longer = coded;
    longer.push_back(0);
    EXPECT_FALSE(decode_integers(longer, back));
    // A count other than the one coded.
    std::vector<std::uint64_t> fewer(2999), more(3001);
    EXPECT_FALSE(decode_integers(coded, fewer));
    EXPECT_FALSE(decode_integers(coded, more));
    // Any single flipped bit is refused or gives other integers, never a
    // crash (the sanitizer builds run this).
    for (std::size_t byte = 0; byte < coded.size(); byte += 7) {
        auto damaged = coded;
        damaged[byte] ^= 1u << (byte % 8);
        (void)decode_integers(damaged, back);
    }
}

}  // namespace
}  // namespace quillaret
