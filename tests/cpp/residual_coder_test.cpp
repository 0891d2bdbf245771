// The adaptive residual coder: exact round trips over the distributions a
// correction layer produces and the extremes of the zig-zag range, costs
// checked against the empirical entropy of the input (an oracle the coder
// does not compute), pinned bytes, and hostile blocks refused cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "residual_coder.h"

namespace quillaret {
namespace {

using Residuals = std::vector<std::uint64_t>;

std::uint64_t zigzag(std::int64_t q) {
    return (static_cast<std::uint64_t>(q) << 1) ^ static_cast<std::uint64_t>(q >> 63);
}

// Order-0 entropy of the values, in bytes: what a coder without context
// would need at best.
double entropy_bytes(const Residuals& z) {
    std::map<std::uint64_t, double> counts;
    for (const std::uint64_t v : z) counts[v] += 1;
    double bits = 0;
    for (const auto& [v, c] : counts) bits += c * std::log2(static_cast<double>(z.size()) / c);
    return bits / 8;
}

Residuals decoded(const std::vector<std::uint8_t>& block, std::size_t n) {
    Residuals out(n, 0xDEADBEEF);
    const auto ok = decode_adaptive_residuals(block, out);
    EXPECT_TRUE(ok.has_value()) << message(ok.error());
    return out;
}

struct Case {
    std::string name;
    Residuals z;
};

std::vector<Case> cases() {
    std::mt19937_64 rng(16);
    std::vector<Case> out;
    out.push_back({"empty", {}});
    out.push_back({"one zero", {0}});
    out.push_back({"all zero", Residuals(100'000, 0)});
    Residuals sparse(100'000, 0);
    for (std::size_t i = 0; i < sparse.size(); i += 97 + rng() % 200) sparse[i] = 1 + rng() % 2;
    out.push_back({"sparse unit steps", sparse});
    Residuals laplace;
    std::exponential_distribution<double> e(1.0 / 300);
    for (int i = 0; i < 50'000; ++i) {
        const auto m = static_cast<std::int64_t>(e(rng));
        laplace.push_back(zigzag(rng() & 1 ? m : -m));
    }
    out.push_back({"laplacian", laplace});
    Residuals cauchy;
    std::cauchy_distribution<double> c(0, 3);
    for (int i = 0; i < 50'000; ++i) cauchy.push_back(zigzag(static_cast<std::int64_t>(std::clamp(c(rng), -1e18, 1e18))));
    out.push_back({"heavy tailed", cauchy});
    Residuals bursts;  // quiet stretches and loud ones: the level must follow both ways
    for (int b = 0; b < 40; ++b) {
        for (int i = 0; i < 1000; ++i) bursts.push_back(b % 2 ? rng() >> (64 - 20) : (rng() % 50 == 0));
    }
    out.push_back({"bursts", bursts});
    const std::uint64_t top = ~std::uint64_t{0};
    out.push_back({"extremes",
                   {top, top - 1, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1, 0, top, 1, 2, top, 0, 0,
                    std::uint64_t{1} << 62, top - 2, 3}});
    Residuals every_width;
    for (unsigned w = 0; w <= 64; ++w) {
        every_width.push_back(w == 0 ? 0 : std::uint64_t{1} << (w - 1));
        every_width.push_back(w == 0 ? 0 : top >> (64 - w));
    }
    out.push_back({"every width, both ends", every_width});
    Residuals uniform;
    for (int i = 0; i < 20'000; ++i) uniform.push_back(rng());
    out.push_back({"uniform 64-bit", uniform});
    return out;
}

TEST(ResidualCoder, RoundTripsEveryDistributionExactly) {
    for (const Case& c : cases()) {
        const auto block = encode_adaptive_residuals(c.z);
        EXPECT_EQ(decoded(block, c.z.size()), c.z) << c.name;
        EXPECT_EQ(encode_adaptive_residuals(c.z), block) << c.name;
    }
}

// The contexts and the range coder must not lose much against a coder that
// knows the exact histogram in advance, where that histogram is all there
// is to know; sparse data pays for the quick half of the adaptation, which
// follows real residuals better. Where the histogram is not the point,
// the information the generator put in is the measure; and a zero must cost
// next to nothing.
TEST(ResidualCoder, CostsNearTheInformationAndZerosAlmostNothing) {
    const std::map<std::string, double> slack = {{"sparse unit steps", 1.3}, {"laplacian", 1.05}, {"heavy tailed", 1.05}};
    std::map<std::string, Residuals> by_name;
    for (Case& c : cases()) by_name[c.name] = std::move(c.z);
    for (const auto& [name, factor] : slack) {
        const Residuals& z = by_name.at(name);
        EXPECT_LE(static_cast<double>(encode_adaptive_residuals(z).size()), factor * entropy_bytes(z) + 16) << name;
    }
    // Bursts: 20 uniform bits for each loud residual, H(1/50) bits for each quiet one.
    const double quiet = -(0.02 * std::log2(0.02) + 0.98 * std::log2(0.98));
    EXPECT_LE(static_cast<double>(encode_adaptive_residuals(by_name.at("bursts")).size()),
              1.03 * (20'000 * (20 + quiet) / 8) + 16);
    // Uniform 64-bit values: 8 bytes each, and little more.
    EXPECT_LE(static_cast<double>(encode_adaptive_residuals(by_name.at("uniform 64-bit")).size()), 8.05 * 20'000);
    EXPECT_LE(encode_adaptive_residuals(Residuals(1'000'000, 0)).size(), 24u);
}

// The bytes are part of the frame format: the same on every machine.
TEST(ResidualCoder, PinnedBytes) {
    Residuals z;
    for (std::uint64_t i = 0; i < 3000; ++i) z.push_back(i % 7 == 0 ? (i * i) % 97 : i % 50 == 0 ? i << 40 : 0);
    const auto block = encode_adaptive_residuals(z);
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const std::uint8_t b : block) h = (h ^ b) * 0x100000001b3ull;
    EXPECT_EQ(h, 11840207491045711651u) << block.size();
}

TEST(ResidualCoder, HostileBlocksAreRefused) {
    const Residuals z = cases()[4].z;  // laplacian: raw bits and range coder bytes both
    const auto block = encode_adaptive_residuals(z);
    Residuals out(z.size());
    const auto refusal = [&](std::span<const std::uint8_t> b, std::size_t n) {
        out.assign(n, 0);
        const auto r = decode_adaptive_residuals(b, out);
        return r ? std::optional<ResidualCoderError>() : std::optional(r.error());
    };
    EXPECT_EQ(refusal({}, 1), ResidualCoderError::Truncated);
    EXPECT_EQ(refusal({}, 0), ResidualCoderError::Truncated);
    auto first = block;
    first[0] = 1;
    EXPECT_EQ(refusal(first, z.size()), ResidualCoderError::Malformed);
    // Every cut, a byte more, a count too large or too small: refused.
    for (std::size_t cut = 0; cut < block.size(); cut += 1 + cut / 8) {
        EXPECT_TRUE(refusal(std::span(block).first(cut), z.size()).has_value()) << cut;
    }
    auto longer = block;
    longer.push_back(0);
    EXPECT_TRUE(refusal(longer, z.size()).has_value());
    EXPECT_TRUE(refusal(block, z.size() + 1).has_value());
    EXPECT_TRUE(refusal(block, z.size() - 1).has_value());
    // Random blocks: decoded or refused, never read outside (which the
    // sanitizer build checks).
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> junk(rng() % 64);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xFF : rng());
        if (!junk.empty() && rng() % 2) junk[0] = 0;
        refusal(junk, rng() % 300);
    }
}

}  // namespace
}  // namespace quillaret
