// wavelet: the three filter banks, the level bookkeeping and the band plan.
//
// Every level works in single precision with one rounding per operation; a
// lifting step v + c*(a + b) rounds the sum, the product and the addition
// separately (the build forbids contraction into fused multiply-adds). The
// constants are stored as the bit patterns of their single-precision values,
// so no decimal-to-float conversion can drift.
//
// Speed comes from keeping every inner loop free of branches and index
// arithmetic: the lifting steps run in place on the two contiguous bands with
// the symmetric border values substituted outside the loops, and the 8-tap
// bank wraps indices only for the few outputs that reach across an end of
// the signal. The last lifting step of an inverse level writes straight into
// the interleaved output.
//
// Deliberately absent: any extension mode other than the one of each bank,
// any other wavelet, and any reuse of state between calls.
#include "wavelet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <utility>

namespace quillaret {
namespace {

constexpr float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// ---------------------------------------------------------------------------
// Lifting steps on a level split into s (approximation, A values) and d
// (detail, D values), with D >= 1 and A = D or A = D + 1 (A = D + 1 exactly
// when the level's sample count N = A + D is odd). The whole-sample symmetric
// extension x[-1] = x[1], x[N] = x[N-2] shows up as three substitutions:
// s[A] := s[A-1] (N even), d[-1] := d[0], d[D] := d[D-1] (N odd).

// predict(c): d[i] <- d[i] + c*(s[i] + s[i+1]) for i = 0..D-1.
void predict(float* __restrict d, const float* __restrict s, std::size_t a_len, std::size_t d_len, float c) {
    const std::size_t inner = a_len > d_len ? d_len : d_len - 1;  // i with s[i+1] inside the band
    for (std::size_t i = 0; i < inner; ++i) d[i] = d[i] + c * (s[i] + s[i + 1]);
    // N even: d[D-1] <- d[D-1] + c*(s[A-1] + s[A-1]), as s[A] := s[A-1].
    if (a_len == d_len) d[d_len - 1] = d[d_len - 1] + c * (s[d_len - 1] + s[d_len - 1]);
}

// update(c): s[i] <- s[i] + c*(d[i-1] + d[i]) for i = 0..A-1.
void update(float* __restrict s, const float* __restrict d, std::size_t a_len, std::size_t d_len, float c) {
    // s[0] <- s[0] + c*(d[0] + d[0]), as d[-1] := d[0].
    s[0] = s[0] + c * (d[0] + d[0]);
    for (std::size_t i = 1; i < d_len; ++i) s[i] = s[i] + c * (d[i - 1] + d[i]);
    // N odd: s[D] <- s[D] + c*(d[D-1] + d[D-1]), as d[D] := d[D-1].
    if (a_len > d_len) s[d_len] = s[d_len] + c * (d[d_len - 1] + d[d_len - 1]);
}

// The last inverse step, predict(c), fused with the interleaving:
// y[2i] = s[i], y[2i+1] = d[i] + c*(s[i] + s[i+1]), and for odd N the last
// sample y[N-1] = s[A-1].
void predict_interleave(float* __restrict y, const float* __restrict s, const float* __restrict d,
                        std::size_t a_len, std::size_t d_len, float c) {
    const std::size_t inner = a_len > d_len ? d_len : d_len - 1;
    for (std::size_t i = 0; i < inner; ++i) {
        y[2 * i] = s[i];
        y[2 * i + 1] = d[i] + c * (s[i] + s[i + 1]);
    }
    if (a_len == d_len) {
        // N even: y[N-1] = d[D-1] + c*(s[A-1] + s[A-1]), as s[A] := s[A-1].
        y[2 * d_len - 2] = s[d_len - 1];
        y[2 * d_len - 1] = d[d_len - 1] + c * (s[d_len - 1] + s[d_len - 1]);
    } else {
        y[2 * d_len] = s[d_len];
    }
}

// s[i] = x[2i], d[i] = x[2i+1].
void split(const float* __restrict x, float* __restrict s, float* __restrict d, std::size_t a_len, std::size_t d_len) {
    for (std::size_t i = 0; i < d_len; ++i) {
        s[i] = x[2 * i];
        d[i] = x[2 * i + 1];
    }
    if (a_len > d_len) s[d_len] = x[2 * d_len];
}

void scale(float* __restrict v, std::size_t len, float factor) {
    for (std::size_t i = 0; i < len; ++i) v[i] = factor * v[i];
}

std::size_t half_up(std::size_t x) { return x / 2 + (x & 1); }

// Shared by both lifting schemes: band lengths with their lower bounds, and
// the size checks of an inverse level.
class LiftingTransform : public WaveletTransform {
public:
    BandLengths band_lengths(std::size_t x) const final {
        return {std::max<std::size_t>(half_up(x), 2), std::max<std::size_t>(x / 2, min_detail_)};
    }

protected:
    constexpr LiftingTransform(std::size_t min_detail) : min_detail_(min_detail) {}

    std::optional<std::string> fit_approximation(std::vector<float>& approximation, std::size_t detail_length,
                                                 bool /*coarsest*/) const final {
        const std::size_t a_len = approximation.size();
        const std::size_t n = a_len + detail_length;
        const BandLengths required = band_lengths(n);
        if (a_len != required.approximation) {
            return format_text("Approximate size {} does not match required size {}",
                               {decimal(a_len), decimal(required.approximation)});
        }
        if (detail_length != required.detail) {
            return format_text("Details size {} does not match required size {}",
                               {decimal(detail_length), decimal(required.detail)});
        }
        // Accepted bands always have A = ceil(N/2) >= 2 and D = floor(N/2) >= 1.
        return std::nullopt;
    }

private:
    std::size_t min_detail_;
};

// CDF 5/3: predict(-1/2), update(1/4); no scaling.
class Cdf53Transform final : public LiftingTransform {
public:
    constexpr Cdf53Transform() : LiftingTransform(1) {}
    std::size_t minimum_length() const override { return 6; }
    std::size_t smallest_level_input() const override { return 3; }

protected:
    DecompositionLevel forward_level(std::span<const float> x) const override {
        const std::size_t a_len = half_up(x.size()), d_len = x.size() / 2;
        DecompositionLevel level{std::vector<float>(a_len), std::vector<float>(d_len)};
        float* s = level.approximation.data();
        float* d = level.detail.data();
        split(x.data(), s, d, a_len, d_len);
        predict(d, s, a_len, d_len, -0.5f);  // d[i] <- d[i] - 1/2 (s[i] + s[i+1])
        update(s, d, a_len, d_len, 0.25f);   // s[i] <- s[i] + 1/4 (d[i-1] + d[i])
        return level;
    }

    std::vector<float> inverse_level(std::vector<float>& approximation, std::span<const float> detail,
                                     std::vector<float>& /*scratch*/) const override {
        const std::size_t a_len = approximation.size(), d_len = detail.size();
        float* s = approximation.data();
        update(s, detail.data(), a_len, d_len, -0.25f);  // s[i] <- s[i] - 1/4 (d[i-1] + d[i])
        std::vector<float> y(a_len + d_len);
        predict_interleave(y.data(), s, detail.data(), a_len, d_len, 0.5f);  // d[i] <- d[i] + 1/2 (s[i] + s[i+1])
        return y;
    }
};

// CDF 9/7 lifting constants, as single-precision bit patterns.
constexpr float kAlpha = from_bits(0xBFCB0673);  // -1.58613431
constexpr float kBeta = from_bits(0xBD5901AE);   // -0.0529801175
constexpr float kGamma = from_bits(0x3F620676);  //  0.882911086
constexpr float kDelta = from_bits(0x3EE31355);  //  0.443506867
constexpr float kK = from_bits(0x3F93263D);      //  1.14960444
constexpr float kInvK = from_bits(0x3F5EAF70);   //  0.869864464, used as given, not 1/kK

// CDF 9/7: predict(alpha), update(beta), predict(gamma), update(delta), then
// s scaled by K and d by 1/K.
class Cdf97Transform final : public LiftingTransform {
public:
    constexpr Cdf97Transform() : LiftingTransform(2) {}
    std::size_t minimum_length() const override { return 10; }
    std::size_t smallest_level_input() const override { return 4; }

protected:
    DecompositionLevel forward_level(std::span<const float> x) const override {
        const std::size_t a_len = half_up(x.size()), d_len = x.size() / 2;
        DecompositionLevel level{std::vector<float>(a_len), std::vector<float>(d_len)};
        float* s = level.approximation.data();
        float* d = level.detail.data();
        split(x.data(), s, d, a_len, d_len);
        predict(d, s, a_len, d_len, kAlpha);  // d[i] <- d[i] + alpha (s[i] + s[i+1])
        update(s, d, a_len, d_len, kBeta);    // s[i] <- s[i] + beta (d[i-1] + d[i])
        predict(d, s, a_len, d_len, kGamma);  // d[i] <- d[i] + gamma (s[i] + s[i+1])
        update(s, d, a_len, d_len, kDelta);   // s[i] <- s[i] + delta (d[i-1] + d[i])
        scale(s, a_len, kK);                  // s[i] <- K s[i]
        scale(d, d_len, kInvK);               // d[i] <- (1/K) d[i]
        return level;
    }

    std::vector<float> inverse_level(std::vector<float>& approximation, std::span<const float> detail,
                                     std::vector<float>& scratch) const override {
        const std::size_t a_len = approximation.size(), d_len = detail.size();
        float* s = approximation.data();
        scratch.resize(d_len);
        float* d = scratch.data();
        scale(s, a_len, kInvK);  // s[i] <- (1/K) s[i]
        for (std::size_t i = 0; i < d_len; ++i) d[i] = kK * detail[i];  // d[i] <- K d[i]
        update(s, d, a_len, d_len, -kDelta);  // s[i] <- s[i] - delta (d[i-1] + d[i])
        predict(d, s, a_len, d_len, -kGamma);  // d[i] <- d[i] - gamma (s[i] + s[i+1])
        update(s, d, a_len, d_len, -kBeta);   // s[i] <- s[i] - beta (d[i-1] + d[i])
        std::vector<float> y(a_len + d_len);
        predict_interleave(y.data(), s, d, a_len, d_len, -kAlpha);  // d[i] <- d[i] - alpha (s[i] + s[i+1])
        return y;
    }
};

// ---------------------------------------------------------------------------
// 8-tap orthogonal banks on the periodically extended signal.

using Taps = std::array<float, 8>;

constexpr Taps taps_from_bits(const std::array<std::uint32_t, 8>& bits) {
    Taps h{};
    for (std::size_t k = 0; k < 8; ++k) h[k] = from_bits(bits[k]);
    return h;
}

// g[k] = (-1)^k h[7-k], from the single-precision h.
constexpr Taps high_pass(const Taps& h) {
    Taps g{};
    for (std::size_t k = 0; k < 8; ++k) g[k] = (k % 2 == 0) ? h[7 - k] : -h[7 - k];
    return g;
}

// Low-pass taps h[0..7] in the order the analysis sum uses them.
constexpr Taps kDb4Low = taps_from_bits({0x3E6BE829, 0x3F37002F, 0x3F218167, 0xBCE53E38,  //
                                         0xBE3F860E, 0x3CFCA711, 0x3D06B056, 0xBC2DA0BA});
constexpr Taps kSym4Low = taps_from_bits({0x3D03FC5F, 0xBC4E80DF, 0xBDCB339E, 0x3E9880D1,  //
                                          0x3F4DC1D3, 0x3EFEC7E0, 0xBCF2C635, 0xBD9B2B0E});

class EightTapTransform final : public WaveletTransform {
public:
    constexpr explicit EightTapTransform(const Taps& low) : h_(low), g_(high_pass(low)) {}

    std::size_t minimum_length() const override { return 8; }
    std::size_t smallest_level_input() const override { return 8; }
    BandLengths band_lengths(std::size_t x) const override {
        const std::size_t m = x / 2 + 3 + (x & 1);  // floor((x + 7) / 2) without overflow
        return {m, m};
    }

protected:
    // a[i] = sum_k h[k] x~[2i+k-6], d[i] = sum_k g[k] x~[2i+k-6], x~[j] = x[j mod n].
    DecompositionLevel forward_level(std::span<const float> x) const override {
        const std::size_t n = x.size();
        const std::size_t m = band_lengths(n).approximation;
        DecompositionLevel level{std::vector<float>(m), std::vector<float>(m)};
        float* __restrict a = level.approximation.data();
        float* __restrict d = level.detail.data();
        const float* __restrict xs = x.data();
        const Taps h = h_, g = g_;

        // Output i reads x~[2i-6 .. 2i+1]; it stays inside the signal for
        // 3 <= i <= (n-2)/2, a non-empty range as n >= 8.
        const std::size_t first_inner = 3, end_inner = (n - 2) / 2 + 1;
        const auto wrapped = [&](std::size_t i) {
            float sa = 0.0f, sd = 0.0f;
            for (std::size_t k = 0; k < 8; ++k) {
                // 2i+k-6 lies in [-6, n+6], and n >= 8: one correction suffices.
                std::ptrdiff_t j = static_cast<std::ptrdiff_t>(2 * i + k) - 6;
                if (j < 0) j += static_cast<std::ptrdiff_t>(n);
                if (j >= static_cast<std::ptrdiff_t>(n)) j -= static_cast<std::ptrdiff_t>(n);
                sa = sa + h[k] * xs[j];
                sd = sd + g[k] * xs[j];
            }
            a[i] = sa;
            d[i] = sd;
        };
        for (std::size_t i = 0; i < first_inner; ++i) wrapped(i);
        for (std::size_t i = first_inner; i < end_inner; ++i) {
            const float* p = xs + 2 * i - 6;
            a[i] = h[0] * p[0] + h[1] * p[1] + h[2] * p[2] + h[3] * p[3] + h[4] * p[4] + h[5] * p[5] +
                   h[6] * p[6] + h[7] * p[7];
            d[i] = g[0] * p[0] + g[1] * p[1] + g[2] * p[2] + g[3] * p[3] + g[4] * p[4] + g[5] * p[5] +
                   g[6] * p[6] + g[7] * p[7];
        }
        for (std::size_t i = end_inner; i < m; ++i) wrapped(i);
        return level;
    }

    // The coarsest bands must have equal lengths; below that, the rebuilt
    // approximation may carry one surplus sample, which is dropped.
    std::optional<std::string> fit_approximation(std::vector<float>& approximation, std::size_t detail_length,
                                                 bool coarsest) const override {
        const std::size_t a_len = approximation.size();
        if (coarsest ? a_len != detail_length : a_len < detail_length) {
            return format_text("Approx and details must match, but they don't {}x{}",
                               {decimal(a_len), decimal(detail_length)});
        }
        approximation.resize(detail_length);
        return std::nullopt;
    }

    // y[t] = sum of h[k] a[i] + g[k] d[i] over 2i+k-6 = t, t = 0..2m-7.
    // Even t = 2j takes the even taps k = 2q with i = j+3-q, odd t = 2j+1 the
    // odd taps k = 2q+1 with the same i; for j = 0..m-4 every such i lies in
    // 0..m-1, so no pair needs a bounds check and none is missing.
    std::vector<float> inverse_level(std::vector<float>& approximation, std::span<const float> detail,
                                     std::vector<float>& /*scratch*/) const override {
        const std::size_t m = detail.size();
        if (m < 4) return {};  // 2m-6 <= 0 output samples
        std::vector<float> y(2 * m - 6);
        float* __restrict out = y.data();
        const float* __restrict a = approximation.data();
        const float* __restrict d = detail.data();
        const Taps h = h_, g = g_;
        for (std::size_t j = 0; j + 3 < m; ++j) {
            const float* pa = a + j;
            const float* pd = d + j;
            out[2 * j] = h[0] * pa[3] + g[0] * pd[3] + h[2] * pa[2] + g[2] * pd[2] + h[4] * pa[1] + g[4] * pd[1] +
                         h[6] * pa[0] + g[6] * pd[0];
            out[2 * j + 1] = h[1] * pa[3] + g[1] * pd[3] + h[3] * pa[2] + g[3] * pd[2] + h[5] * pa[1] +
                             g[5] * pd[1] + h[7] * pa[0] + g[7] * pd[0];
        }
        return y;
    }

private:
    Taps h_;
    Taps g_;
};

constinit const Cdf53Transform kCdf53;
constinit const Cdf97Transform kCdf97;
constinit const EightTapTransform kDb4(kDb4Low);
constinit const EightTapTransform kSym4(kSym4Low);

}  // namespace

const WaveletTransform& WaveletTransform::for_method(CompressionMethod method) {
    switch (method) {
        case CompressionMethod::Cdf53: return kCdf53;
        case CompressionMethod::Cdf97: return kCdf97;
        case CompressionMethod::Db4: return kDb4;
        case CompressionMethod::Sym4: return kSym4;
    }
    return kCdf97;  // not a method value; the codec's default bank
}

WaveletResult<std::vector<DecompositionLevel>> WaveletTransform::forward(std::span<const float> samples,
                                                                         unsigned levels) const {
    std::vector<DecompositionLevel> result;
    // Every level at least nearly halves its input, so no input survives more
    // than 64 levels: the reservation stays small whatever `levels` says.
    result.reserve(std::min(levels, 64u));
    std::span<const float> current = samples;
    for (unsigned k = 0; k < levels; ++k) {
        if (current.size() < smallest_level_input()) {
            return std::unexpected(std::string("Buffer was too small for provided level"));
        }
        result.push_back(forward_level(current));
        current = result.back().approximation;  // read in place; the level list owns it
    }
    return result;
}

WaveletResult<std::vector<float>> WaveletTransform::inverse(std::span<const float> approximation,
                                                            std::span<const std::span<const float>> details) const {
    if (details.empty() || approximation.empty()) {
        return std::unexpected(std::string("Zero sized input is not supported"));
    }
    std::vector<float> y(approximation.begin(), approximation.end());
    std::vector<float> scratch;
    for (std::size_t k = details.size(); k-- > 0;) {
        const std::span<const float> detail = details[k];
        if (auto failure = fit_approximation(y, detail.size(), k + 1 == details.size())) {
            return std::unexpected(std::move(*failure));
        }
        y = inverse_level(y, detail, scratch);
    }
    return y;
}

void pad_to_minimum(std::vector<float>& samples, std::size_t minimum_length) {
    const std::size_t n = samples.size();
    if (n == 0 || n >= minimum_length) return;
    samples.resize(minimum_length);
    // Appended sample i is x[i mod n]; x[j - n] already holds it for j >= n.
    for (std::size_t j = n; j < minimum_length; ++j) samples[j] = samples[j - n];
}

unsigned compute_max_levels(std::uint64_t n, std::size_t minimum_length) {
    if (minimum_length == 0 || n < minimum_length) return 1;
    const std::uint64_t q = n / minimum_length;
    if (q == 1) return 1;
    return std::min(static_cast<unsigned>(std::bit_width(q) - 1), 8u);  // floor(log2 q), at most 8
}

unsigned level_count(std::uint64_t n, std::size_t minimum_length) {
    if (n < 80) return static_cast<unsigned>(n / 20) + 1;  // 1, 2, 3, 4 levels below 20, 40, 60, 80
    return compute_max_levels(n, minimum_length);
}

std::vector<BandLengths> band_plan(CompressionMethod method, std::uint64_t n, unsigned levels) {
    const WaveletTransform& transform = WaveletTransform::for_method(method);
    std::vector<BandLengths> plan;
    plan.reserve(levels);
    std::size_t input = static_cast<std::size_t>(std::max<std::uint64_t>(n, transform.minimum_length()));
    for (unsigned k = 0; k < levels; ++k) {
        plan.push_back(transform.band_lengths(input));
        input = plan.back().approximation;
    }
    return plan;
}

}  // namespace quillaret
