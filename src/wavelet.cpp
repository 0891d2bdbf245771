// wavelet: the three filter banks, the level bookkeeping and the band plan.
//
// Every level works in single precision with one rounding per operation; a
// lifting step v + c*(a + b) rounds the sum, the product and the addition
// separately (the build forbids contraction into fused multiply-adds). The
// constants are stored as the bit patterns of their single-precision values,
// so no decimal-to-float conversion can drift.
//
// Speed comes from keeping every inner loop free of branches and index
// arithmetic, and from touching memory as little as possible: the lifting
// steps run in place on the two contiguous bands with the symmetric border
// values substituted outside the loops, block by block so that a level makes
// one pass over memory; the 8-tap bank wraps indices only for the few outputs
// that reach across an end of the signal; the last lifting step of an inverse
// level writes straight into the interleaved output; and a multi-level
// inverse works in two buffers, one of which becomes the result.
//
// Deliberately absent: any extension mode other than the one of each bank,
// any other wavelet, and any reuse of state between calls.
#include "wavelet.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <memory>
#include <utility>

#include "error.h"

namespace quillaret {
namespace {

constexpr float from_bits(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The hot loops are compiled twice, for plain x86-64 and for AVX2, and the
// better one is picked when the program loads. Both evaluate exactly the same
// single-precision operations in the same order (AVX2 does not include fused
// multiply-adds, and contraction is off), so the results are identical; only
// the number of lanes differs.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define QUILLARET_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QUILLARET_VECTOR_CLONES
#endif

// ---------------------------------------------------------------------------
// Lifting steps on a level split into s (approximation, A values) and d
// (detail, D values), with D >= 1 and A = D or A = D + 1 (A = D + 1 exactly
// when the level's sample count N = A + D is odd). The whole-sample symmetric
// extension x[-1] = x[1], x[N] = x[N-2] shows up as three substitutions:
// s[A] := s[A-1] (N even), d[-1] := d[0], d[D] := d[D-1] (N odd).
//
// Each step works on the indices of its band within [lo, hi), clipped to the
// band. A level runs its steps block by block, each step lagging the one it
// depends on by as many indices as its reach, so a block passes through all
// steps while it is in cache: predict at i reads s[i+1], update at i reads
// d[i] and d[i-1]. Every coefficient still goes through the same operations
// in the same order as with whole-band steps.

using Index = std::ptrdiff_t;
constexpr Index kBlock = 512;

struct Span {
    std::size_t begin, end;
};

inline Span clip(Index lo, Index hi, std::size_t len) {
    const auto bound = [len](Index v) {
        return static_cast<std::size_t>(std::clamp<Index>(v, 0, static_cast<Index>(len)));
    };
    return {bound(lo), bound(hi)};
}

// Appends s[i] = x[2i] and d[i] = x[2i+1] for the indices within [lo, hi) to
// the bands, which hold every index below lo and have room for the rest.
// Going through a small buffer writes each band's memory once, where sizing
// the band first would also fill it with zeros.
inline void split_append(const float* __restrict x, std::vector<float>& s, std::vector<float>& d, std::size_t a_len,
                         std::size_t d_len, Index lo, Index hi) {
    float block[kBlock];
    const Span rs = clip(lo, hi, a_len), rd = clip(lo, hi, d_len);
    for (std::size_t i = rs.begin; i < rs.end; ++i) block[i - rs.begin] = x[2 * i];
    s.insert(s.end(), block, block + (rs.end - rs.begin));
    for (std::size_t i = rd.begin; i < rd.end; ++i) block[i - rd.begin] = x[2 * i + 1];
    d.insert(d.end(), block, block + (rd.end - rd.begin));
}

// predict(c): d[i] <- d[i] + c*(s[i] + s[i+1]).
inline void predict(float* __restrict d, const float* __restrict s, std::size_t a_len, std::size_t d_len, float c,
                    Index lo, Index hi) {
    const Span r = clip(lo, hi, d_len);
    const std::size_t inner = a_len > d_len ? d_len : d_len - 1;  // i with s[i+1] inside the band
    const std::size_t inner_end = std::min(r.end, inner);
    for (std::size_t i = r.begin; i < inner_end; ++i) d[i] = d[i] + c * (s[i] + s[i + 1]);
    // N even: d[D-1] <- d[D-1] + c*(s[A-1] + s[A-1]), as s[A] := s[A-1].
    if (a_len == d_len && r.begin < d_len && r.end == d_len) {
        d[d_len - 1] = d[d_len - 1] + c * (s[d_len - 1] + s[d_len - 1]);
    }
}

// update(c): s[i] <- s[i] + c*(d[i-1] + d[i]).
inline void update(float* __restrict s, const float* __restrict d, std::size_t a_len, std::size_t d_len, float c,
                   Index lo, Index hi) {
    Span r = clip(lo, hi, a_len);
    if (r.begin >= r.end) return;
    if (r.begin == 0) {
        // s[0] <- s[0] + c*(d[0] + d[0]), as d[-1] := d[0].
        s[0] = s[0] + c * (d[0] + d[0]);
        r.begin = 1;
    }
    const std::size_t inner_end = std::min(r.end, d_len);
    for (std::size_t i = r.begin; i < inner_end; ++i) s[i] = s[i] + c * (d[i - 1] + d[i]);
    // N odd: s[D] <- s[D] + c*(d[D-1] + d[D-1]), as d[D] := d[D-1].
    if (a_len > d_len && r.begin <= d_len && d_len < r.end) s[d_len] = s[d_len] + c * (d[d_len - 1] + d[d_len - 1]);
}

// v[i] <- factor * v[i].
inline void scale(float* __restrict v, std::size_t len, float factor, Index lo, Index hi) {
    const Span r = clip(lo, hi, len);
    for (std::size_t i = r.begin; i < r.end; ++i) v[i] = factor * v[i];
}

// out[i] = factor * v[i].
inline void scale_into(float* __restrict out, const float* __restrict v, std::size_t len, float factor, Index lo,
                       Index hi) {
    const Span r = clip(lo, hi, len);
    for (std::size_t i = r.begin; i < r.end; ++i) out[i] = factor * v[i];
}

// The last inverse step, predict(c), fused with the interleaving:
// y[2i] = s[i], y[2i+1] = d[i] + c*(s[i] + s[i+1]), and for odd N the last
// sample y[N-1] = s[A-1]. Works on the indices i of s within [lo, hi).
inline void predict_interleave(float* __restrict y, const float* __restrict s, const float* __restrict d,
                               std::size_t a_len, std::size_t d_len, float c, Index lo, Index hi) {
    const Span r = clip(lo, hi, a_len);
    const std::size_t inner = a_len > d_len ? d_len : d_len - 1;
    const std::size_t inner_end = std::min(r.end, inner);
    for (std::size_t i = r.begin; i < inner_end; ++i) {
        y[2 * i] = s[i];
        y[2 * i + 1] = d[i] + c * (s[i] + s[i + 1]);
    }
    if (r.begin <= inner && inner < r.end) {
        if (a_len == d_len) {
            // N even: y[N-1] = d[D-1] + c*(s[A-1] + s[A-1]), as s[A] := s[A-1].
            y[2 * d_len - 2] = s[d_len - 1];
            y[2 * d_len - 1] = d[d_len - 1] + c * (s[d_len - 1] + s[d_len - 1]);
        } else {
            y[2 * d_len] = s[d_len];
        }
    }
}

// CDF 5/3 forward: predict(-1/2), update(1/4). The bands are empty, with
// room reserved for their lengths.
QUILLARET_VECTOR_CLONES
void cdf53_forward(const float* x, DecompositionLevel& level, std::size_t a_len, std::size_t d_len) {
    float* s = level.approximation.data();
    float* d = level.detail.data();
    for (Index lo = 0; lo < static_cast<Index>(a_len) + 1; lo += kBlock) {
        const Index hi = lo + kBlock;
        split_append(x, level.approximation, level.detail, a_len, d_len, lo, hi);
        predict(d, s, a_len, d_len, -0.5f, lo - 1, hi - 1);  // d[i] <- d[i] - 1/2 (s[i] + s[i+1])
        update(s, d, a_len, d_len, 0.25f, lo - 1, hi - 1);   // s[i] <- s[i] + 1/4 (d[i-1] + d[i])
    }
}

// CDF 5/3 inverse: update(-1/4), then predict(1/2) into the interleaved output.
QUILLARET_VECTOR_CLONES
void cdf53_inverse(float* s, const float* d, float* y, std::size_t a_len, std::size_t d_len) {
    for (Index lo = 0; lo < static_cast<Index>(a_len) + 1; lo += kBlock) {
        const Index hi = lo + kBlock;
        update(s, d, a_len, d_len, -0.25f, lo, hi);                       // s[i] <- s[i] - 1/4 (d[i-1] + d[i])
        predict_interleave(y, s, d, a_len, d_len, 0.5f, lo - 1, hi - 1);  // d[i] <- d[i] + 1/2 (s[i] + s[i+1])
    }
}

// CDF 9/7 lifting constants, as single-precision bit patterns.
constexpr float kAlpha = from_bits(0xBFCB0673);  // -1.58613431
constexpr float kBeta = from_bits(0xBD5901AE);   // -0.0529801175
constexpr float kGamma = from_bits(0x3F620676);  //  0.882911086
constexpr float kDelta = from_bits(0x3EE31355);  //  0.443506867
constexpr float kK = from_bits(0x3F93263D);      //  1.14960444
constexpr float kInvK = from_bits(0x3F5EAF70);   //  0.869864464, used as given, not 1/kK

// CDF 9/7 forward: predict(alpha), update(beta), predict(gamma),
// update(delta), then s scaled by K and d by 1/K (d only once update(delta)
// no longer reads it). The bands are empty, with room reserved for their
// lengths.
QUILLARET_VECTOR_CLONES
void cdf97_forward(const float* x, DecompositionLevel& level, std::size_t a_len, std::size_t d_len) {
    float* s = level.approximation.data();
    float* d = level.detail.data();
    for (Index lo = 0; lo < static_cast<Index>(a_len) + 3; lo += kBlock) {
        const Index hi = lo + kBlock;
        split_append(x, level.approximation, level.detail, a_len, d_len, lo, hi);
        predict(d, s, a_len, d_len, kAlpha, lo - 1, hi - 1);  // d[i] <- d[i] + alpha (s[i] + s[i+1])
        update(s, d, a_len, d_len, kBeta, lo - 1, hi - 1);    // s[i] <- s[i] + beta (d[i-1] + d[i])
        predict(d, s, a_len, d_len, kGamma, lo - 2, hi - 2);  // d[i] <- d[i] + gamma (s[i] + s[i+1])
        update(s, d, a_len, d_len, kDelta, lo - 2, hi - 2);   // s[i] <- s[i] + delta (d[i-1] + d[i])
        scale(s, a_len, kK, lo - 2, hi - 2);                  // s[i] <- K s[i]
        scale(d, d_len, kInvK, lo - 3, hi - 3);               // d[i] <- (1/K) d[i]
    }
}

// CDF 9/7 inverse: s scaled by 1/K and d by K (into `dk`, which may be the
// detail band itself), then update(-delta),
// predict(-gamma), update(-beta), and predict(-alpha) into the interleaved
// output.
QUILLARET_VECTOR_CLONES
void cdf97_inverse(float* s, const float* detail, float* dk, float* y, std::size_t a_len, std::size_t d_len) {
    for (Index lo = 0; lo < static_cast<Index>(a_len) + 2; lo += kBlock) {
        const Index hi = lo + kBlock;
        scale(s, a_len, kInvK, lo, hi);                                      // s[i] <- (1/K) s[i]
        if (dk == detail) {
            scale(dk, d_len, kK, lo, hi);  // d[i] <- K d[i], in the caller's band
        } else {
            scale_into(dk, detail, d_len, kK, lo, hi);  // d[i] <- K d[i]
        }
        update(s, dk, a_len, d_len, -kDelta, lo, hi);                        // s[i] <- s[i] - delta (d[i-1] + d[i])
        predict(dk, s, a_len, d_len, -kGamma, lo - 1, hi - 1);               // d[i] <- d[i] - gamma (s[i] + s[i+1])
        update(s, dk, a_len, d_len, -kBeta, lo - 1, hi - 1);                 // s[i] <- s[i] - beta (d[i-1] + d[i])
        predict_interleave(y, s, dk, a_len, d_len, -kAlpha, lo - 2, hi - 2);  // d[i] <- d[i] - alpha (s[i] + s[i+1])
    }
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

    // Accepted bands always have A = ceil(N/2) >= 2 and D = floor(N/2) >= 1.
    std::optional<std::string> check_inverse_level(std::size_t a_len, std::size_t detail_length,
                                                   bool /*coarsest*/) const final {
        const BandLengths required = band_lengths(a_len + detail_length);
        if (a_len != required.approximation) {
            return format_text("Approximate size {} does not match required size {}",
                               {decimal(a_len), decimal(required.approximation)});
        }
        if (detail_length != required.detail) {
            return format_text("Details size {} does not match required size {}",
                               {decimal(detail_length), decimal(required.detail)});
        }
        return std::nullopt;
    }

    std::size_t inverse_output_length(std::size_t a_len, std::size_t detail_length) const final {
        return a_len + detail_length;
    }

    // Both bands of one forward level, empty, with room for their lengths.
    static DecompositionLevel bands_for(std::size_t n) {
        DecompositionLevel level;
        level.approximation.reserve(half_up(n));
        level.detail.reserve(n / 2);
        return level;
    }

private:
    std::size_t min_detail_;
};

class Cdf53Transform final : public LiftingTransform {
public:
    constexpr Cdf53Transform() : LiftingTransform(1) {}
    std::size_t minimum_length() const override { return 6; }
    std::size_t smallest_level_input() const override { return 3; }

protected:
    DecompositionLevel forward_level(std::span<const float> x) const override {
        DecompositionLevel level = bands_for(x.size());
        cdf53_forward(x.data(), level, half_up(x.size()), x.size() / 2);
        return level;
    }

    void inverse_level(std::span<float> approximation, std::span<const float> detail, float* out,
                       float* /*scratch*/) const override {
        cdf53_inverse(approximation.data(), detail.data(), out, approximation.size(), detail.size());
    }
};

class Cdf97Transform final : public LiftingTransform {
public:
    constexpr Cdf97Transform() : LiftingTransform(2) {}
    std::size_t minimum_length() const override { return 10; }
    std::size_t smallest_level_input() const override { return 4; }

protected:
    DecompositionLevel forward_level(std::span<const float> x) const override {
        DecompositionLevel level = bands_for(x.size());
        cdf97_forward(x.data(), level, half_up(x.size()), x.size() / 2);
        return level;
    }

    void inverse_level(std::span<float> approximation, std::span<const float> detail, float* out,
                       float* scratch) const override {
        cdf97_inverse(approximation.data(), detail.data(), scratch, out, approximation.size(), detail.size());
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

// a[i] = sum_k h[k] p[2i+k], d[i] = sum_k g[k] p[2i+k] for i < count, the
// products added in tap order.
QUILLARET_VECTOR_CLONES
void eight_tap_analysis(const float* __restrict p, float* __restrict a, float* __restrict d, const Taps& low,
                        const Taps& high, std::size_t count) {
    const Taps h = low, g = high;
    for (std::size_t i = 0; i < count; ++i) {
        const float* q = p + 2 * i;
        a[i] = h[0] * q[0] + h[1] * q[1] + h[2] * q[2] + h[3] * q[3] + h[4] * q[4] + h[5] * q[5] + h[6] * q[6] +
               h[7] * q[7];
        d[i] = g[0] * q[0] + g[1] * q[1] + g[2] * q[2] + g[3] * q[3] + g[4] * q[4] + g[5] * q[5] + g[6] * q[6] +
               g[7] * q[7];
    }
}

// y[t] = sum of h[k] a[i] + g[k] d[i] over 2i+k-6 = t, t = 0..2m-7.
// Even t = 2j takes the even taps k = 2q with i = j+3-q, odd t = 2j+1 the
// odd taps k = 2q+1 with the same i; for j = 0..m-4 every such i lies in
// 0..m-1, so no pair needs a bounds check and none is missing.
QUILLARET_VECTOR_CLONES
void eight_tap_synthesis(const float* __restrict a, const float* __restrict d, float* __restrict out,
                         const Taps& low, const Taps& high, std::size_t m) {
    const Taps h = low, g = high;
    for (std::size_t j = 0; j + 3 < m; ++j) {
        const float* pa = a + j;
        const float* pd = d + j;
        out[2 * j] = h[0] * pa[3] + g[0] * pd[3] + h[2] * pa[2] + g[2] * pd[2] + h[4] * pa[1] + g[4] * pd[1] +
                     h[6] * pa[0] + g[6] * pd[0];
        out[2 * j + 1] = h[1] * pa[3] + g[1] * pd[3] + h[3] * pa[2] + g[3] * pd[2] + h[5] * pa[1] + g[5] * pd[1] +
                         h[7] * pa[0] + g[7] * pd[0];
    }
}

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
    // The outputs are made block by block in a small buffer and appended, so
    // each band's memory is written once.
    DecompositionLevel forward_level(std::span<const float> x) const override {
        const std::size_t n = x.size();
        const std::size_t m = band_lengths(n).approximation;
        DecompositionLevel level;
        level.approximation.reserve(m);
        level.detail.reserve(m);
        const float* __restrict xs = x.data();

        // Output i reads x~[2i-6 .. 2i+1]; it stays inside the signal for
        // 3 <= i <= (n-2)/2, a non-empty range as n >= 8.
        const std::size_t first_inner = 3, end_inner = (n - 2) / 2 + 1;
        float a[kBlock], d[kBlock];
        const auto wrapped = [&](std::size_t i, std::size_t at) {
            float sa = 0.0f, sd = 0.0f;
            for (std::size_t k = 0; k < 8; ++k) {
                // 2i+k-6 lies in [-6, n+6], and n >= 8: one correction suffices.
                std::ptrdiff_t j = static_cast<std::ptrdiff_t>(2 * i + k) - 6;
                if (j < 0) j += static_cast<std::ptrdiff_t>(n);
                if (j >= static_cast<std::ptrdiff_t>(n)) j -= static_cast<std::ptrdiff_t>(n);
                sa = sa + h_[k] * xs[j];
                sd = sd + g_[k] * xs[j];
            }
            a[at] = sa;
            d[at] = sd;
        };
        for (std::size_t begin = 0; begin < m; begin += kBlock) {
            const std::size_t end = std::min<std::size_t>(m, begin + kBlock);
            const std::size_t inner_begin = std::clamp(first_inner, begin, end);
            const std::size_t inner_end = std::clamp(end_inner, inner_begin, end);
            for (std::size_t i = begin; i < inner_begin; ++i) wrapped(i, i - begin);
            eight_tap_analysis(xs + 2 * inner_begin - 6, a + (inner_begin - begin), d + (inner_begin - begin), h_, g_,
                               inner_end - inner_begin);
            for (std::size_t i = inner_end; i < end; ++i) wrapped(i, i - begin);
            level.approximation.insert(level.approximation.end(), a, a + (end - begin));
            level.detail.insert(level.detail.end(), d, d + (end - begin));
        }
        return level;
    }

    // The coarsest bands must have equal lengths; below that, the rebuilt
    // approximation may carry one surplus sample, which is not used.
    std::optional<std::string> check_inverse_level(std::size_t a_len, std::size_t detail_length,
                                                   bool coarsest) const override {
        if (coarsest ? a_len != detail_length : a_len < detail_length) {
            return format_text("Approx and details must match, but they don't {}x{}",
                               {decimal(a_len), decimal(detail_length)});
        }
        return std::nullopt;
    }

    // 2m - 6 samples from bands of m.
    std::size_t inverse_output_length(std::size_t /*a_len*/, std::size_t detail_length) const override {
        return detail_length < 4 ? 0 : 2 * detail_length - 6;
    }

    // The first detail.size() samples of the approximation are its band.
    void inverse_level(std::span<float> approximation, std::span<const float> detail, float* out,
                       float* /*scratch*/) const override {
        eight_tap_synthesis(approximation.data(), detail.data(), out, h_, g_, detail.size());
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

constexpr std::array<Method, kMethodCount> kMethods{{
    {CompressionMethod::Cdf53, {'c', 'f', '5', '3'}, "cdf53", kCdf53},
    {CompressionMethod::Cdf97, {'c', 'f', '9', '7'}, "cdf97", kCdf97},
    {CompressionMethod::Db4, {'d', 'b', '0', '4'}, "db4", kDb4},
    {CompressionMethod::Sym4, {'s', 'y', 'm', '4'}, "sym4", kSym4},
}};

// Row i is the method of value i, and no two rows share a tag, a name or a
// transform. A row left out does not compile: its transform has no default.
constexpr bool methods_are_one_table() {
    for (std::size_t i = 0; i < kMethods.size(); ++i) {
        if (static_cast<std::size_t>(kMethods[i].value) != i || kMethods[i].name.empty()) return false;
        for (std::size_t j = 0; j < i; ++j) {
            if (kMethods[i].tag == kMethods[j].tag || kMethods[i].name == kMethods[j].name ||
                &kMethods[i].transform == &kMethods[j].transform) {
                return false;
            }
        }
    }
    return true;
}
static_assert(methods_are_one_table());

const WaveletTransform& WaveletTransform::for_method(CompressionMethod method) {
    return method_entry(method).transform;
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
    return inverse_bands(approximation, details, false);
}

WaveletResult<std::vector<float>> WaveletTransform::inverse_consuming(std::span<const float> approximation,
                                                                      std::span<const std::span<float>> details) const {
    const std::vector<std::span<const float>> bands(details.begin(), details.end());
    return inverse_bands(approximation, bands, true);
}

WaveletResult<std::vector<float>> WaveletTransform::inverse_bands(std::span<const float> approximation,
                                                                  std::span<const std::span<const float>> details,
                                                                  bool details_are_scratch) const {
    if (details.empty() || approximation.empty()) {
        return std::unexpected(std::string("Zero sized input is not supported"));
    }
    // Every size check first, coarsest level first, so that a failure leaves
    // nothing computed; then the levels, alternating between two buffers so
    // that the finest lands in the result. Step j (0 = coarsest) rebuilds
    // out[j] samples from the band of details[L-1-j].
    const std::size_t levels = details.size();
    std::vector<std::size_t> out(levels);
    std::size_t length = approximation.size(), longest_detail = 0;
    for (std::size_t j = 0; j < levels; ++j) {
        const std::size_t detail_length = details[levels - 1 - j].size();
        if (auto failure = check_inverse_level(length, detail_length, j == 0)) {
            return std::unexpected(std::move(*failure));
        }
        length = out[j] = inverse_output_length(length, detail_length);
        longest_detail = std::max(longest_detail, detail_length);
    }
    // Step j writes to the result when levels-1-j is even, else to `other`;
    // the caller's approximation starts in the buffer step 0 does not write.
    const auto in_result = [levels](std::size_t j) { return (levels - 1 - j) % 2 == 0; };
    std::size_t result_size = 0, other_size = 0;
    (in_result(0) ? other_size : result_size) = approximation.size();
    for (std::size_t j = 0; j < levels; ++j) {
        std::size_t& size = in_result(j) ? result_size : other_size;
        size = std::max(size, out[j]);
    }

    std::vector<float> result(result_size);
    const auto other = std::make_unique_for_overwrite<float[]>(other_size);
    const auto scratch = std::make_unique_for_overwrite<float[]>(details_are_scratch ? 0 : longest_detail);
    float* current = in_result(0) ? other.get() : result.data();
    std::copy(approximation.begin(), approximation.end(), current);
    std::size_t current_size = approximation.size();
    for (std::size_t j = 0; j < levels; ++j) {
        float* target = in_result(j) ? result.data() : other.get();
        const std::span<const float> detail = details[levels - 1 - j];
        // The caller handed these bands over as mutable memory.
        float* working = details_are_scratch ? const_cast<float*>(detail.data()) : scratch.get();
        inverse_level({current, current_size}, detail, target, working);
        current = target;
        current_size = out[j];
    }
    result.resize(out[levels - 1]);
    return result;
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
