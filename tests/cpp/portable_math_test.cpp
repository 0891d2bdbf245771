// The encoder's logarithms against the C library's long double log2, which
// carries 11 more bits than a double: floor_log2 exact at and around every
// power of two (where a rounded log2 goes wrong), portable_log2 within its
// stated units in the last place over the range the encoder uses it on.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>

#include "portable_math.h"

namespace quillaret {
namespace {

TEST(FloorLog2, ExactAroundEveryPowerOfTwo) {
    for (int k = -1074; k <= 1023; ++k) {
        const double power = std::ldexp(1.0, k);
        EXPECT_EQ(floor_log2(power), k);
        if (k == -1074) continue;  // the smallest subnormal: nothing below it, nor half a step above
        EXPECT_EQ(floor_log2(std::nextafter(power, 0.0)), k - 1) << "just below 2^" << k;
        EXPECT_EQ(floor_log2(1.5 * power), k);
    }
    EXPECT_EQ(floor_log2(DBL_MAX), 1023);
}

TEST(PortableLog2, WithinEightUnitsInTheLastPlace) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent(0.0, 64.0);
    for (int i = 0; i < 1'000'000; ++i) {
        const double x = i < 20'000 ? 1.0 + i : std::exp2(exponent(rng));
        const long double truth = log2l(static_cast<long double>(x));
        const double got = portable_log2(x);
        if (x == 1.0) {
            EXPECT_EQ(got, 0.0);
            continue;
        }
        const double unit = std::nextafter(static_cast<double>(truth), INFINITY) - static_cast<double>(truth);
        ASSERT_LE(std::fabs(static_cast<double>(got - truth)), 8 * unit) << "x = " << x;
    }
    for (int k = 0; k < 64; ++k) EXPECT_EQ(portable_log2(std::ldexp(1.0, k)), k);
}

}  // namespace
}  // namespace quillaret
