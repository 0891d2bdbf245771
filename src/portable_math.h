// portable_math: the logarithms the encoder weighs its choices with,
// computed the same on every machine, so that the same input and options
// give the same bytes everywhere. The C library's log2 may differ in its
// last bit between libraries, and between the variants one library picks
// for the processor it runs on (with or without fused multiply-add); a
// choice near a tie, or a floor near a power of two, then goes another way.
#pragma once

#include <cmath>

namespace quillaret {

// floor(log2 v) for finite v > 0, exactly, from its binary exponent. (The
// library's log2 rounds to the next integer just below a power of two.)
inline int floor_log2(double v) {
    int exponent = 0;
    std::frexp(v, &exponent);  // v = m 2^exponent, m in [1/2, 1)
    return exponent - 1;
}

// log2 x for x >= 1, by an atanh series in IEEE arithmetic alone, within
// 8 units in the last place of the true value.
inline double portable_log2(double x) {
    int exponent = 0;
    double m = std::frexp(x, &exponent);
    if (m < 0x1.6a09e667f3bcdp-1) {  // 1/sqrt(2): m then lies in [1/sqrt(2), sqrt(2))
        m *= 2.0;
        --exponent;
    }
    // ln m = 2 atanh z with |z| < 0.172: 12 terms take the rest below 1e-19.
    const double z = (m - 1.0) / (m + 1.0), z2 = z * z;
    double sum = 0.0, power = z;
    for (int k = 1; k <= 23; k += 2, power *= z2) sum += power / k;
    constexpr double kTwoOverLn2 = 2.8853900817779268;  // 2 / ln 2
    return static_cast<double>(exponent) + kTwoOverLn2 * sum;
}

}  // namespace quillaret
