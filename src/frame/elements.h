// elements: what a segment's arithmetic knows of an element type.
//
// Elements travel as bit patterns: the element's little-endian bytes,
// zero-extended to 64 bits. Here they become values of their own type T and
// come back; the ordered image (key) is the unsigned integer both the
// correction and the bound checks count in, so that a distance between two
// images is exact for every type, 64-bit integers and floats alike.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

#include "frame/frame.h"
#include "frame/segment_layout.h"
#include "little_endian.h"

namespace quillaret {

template <class T>
using Unsigned = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t, std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
T from_bits(std::uint64_t bits) {
    return std::bit_cast<T>(static_cast<Unsigned<T>>(bits));
}

template <class T>
std::uint64_t to_bits(T value) {
    return std::bit_cast<Unsigned<T>>(value);
}

// The ordered image: an unsigned integer whose order is the order of the
// values. For integers the difference of two images is the difference of the
// values; for floats it counts the representable values between them, with
// -0 just below +0.
template <class T>
std::uint64_t key(T value) {
    if constexpr (std::floating_point<T>) {
        using U = Unsigned<T>;
        constexpr U sign = U{1} << (8 * sizeof(T) - 1);
        // Negatives flip every bit, the rest only the sign: a mask, not a
        // branch on signs that alternate in any signal crossing zero.
        const U u = std::bit_cast<U>(value);
        const U flip = static_cast<U>(U{0} - (u >> (8 * sizeof(T) - 1))) | sign;
        return static_cast<U>(u ^ flip);
    } else if constexpr (std::signed_integral<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) ^ (std::uint64_t{1} << 63);
    } else {
        return value;
    }
}

template <class T>
T unkey(std::uint64_t k) {
    if constexpr (std::floating_point<T>) {
        using U = Unsigned<T>;
        constexpr U sign = U{1} << (8 * sizeof(T) - 1);
        const auto o = static_cast<U>(k);
        const U flip = static_cast<U>((o >> (8 * sizeof(T) - 1)) - U{1}) | sign;
        return std::bit_cast<T>(static_cast<U>(o ^ flip));
    } else if constexpr (std::signed_integral<T>) {
        return static_cast<T>(static_cast<std::int64_t>(k ^ (std::uint64_t{1} << 63)));
    } else {
        return static_cast<T>(k);
    }
}

// The folded image of a float's bits whose lowest `shift` are zero: its
// magnitude's bits above them doubled, the sign below them. Noise about
// zero keeps its exponent in the image's leading bits, where the integer
// coder's tokens see it, instead of in raw bits below an ordered image's
// leading ones, which every value shares.
template <std::floating_point T>
std::uint64_t folded(std::uint64_t bits, unsigned shift) {
    constexpr unsigned top = 8 * sizeof(T) - 1;
    return (bits & ((std::uint64_t{1} << top) - 1)) >> shift << 1 | bits >> top;
}
template <std::floating_point T>
std::uint64_t unfolded(std::uint64_t image, unsigned shift) {
    constexpr unsigned top = 8 * sizeof(T) - 1;
    return image >> 1 << shift | (image & 1) << top;
}

// std::round (half away from zero) without the library call the baseline
// instruction set needs for it: below 2^52 truncation and the fraction are
// exact; from there on every double is whole already. The sign is v's, so -0.3
// gives -0 as std::round does.
[[gnu::always_inline]] inline double round_half_away(double v) {
    if (!(std::fabs(v) < 0x1p52)) return v;
    const double r = static_cast<double>(static_cast<std::int64_t>(v));
    // The fraction lies in (-1, 1), so twice it truncates to -1, 0 or 1
    // exactly when it is at most -0.5, between, or at least 0.5: the
    // rounding step without a branch on the fraction, which is as good as
    // random and would mispredict half the time.
    const double step = static_cast<double>(static_cast<std::int64_t>((v - r) * 2.0));
    return std::copysign(r + step, v);
}

template <class T>
bool finite(T value) {
    if constexpr (std::floating_point<T>) {
        return std::isfinite(value);
    } else {
        return true;
    }
}

// The element nearest to v within [lo, hi]; NaN gives lo. Integers round
// half away from zero.
template <class T>
T to_element(double v, T lo, T hi) {
    if (!(v > static_cast<double>(lo))) return lo;
    if (!(v < static_cast<double>(hi))) return hi;
    if constexpr (std::floating_point<T>) {
        return static_cast<T>(v);
    } else {
        // lo < v < hi as doubles, so the rounded value converts without
        // overflow; the conversion of hi may have rounded up, hence the clamp.
        return std::clamp(static_cast<T>(round_half_away(v)), lo, hi);
    }
}

inline std::uint64_t zigzag(std::int64_t q) {
    return (static_cast<std::uint64_t>(q) << 1) ^ static_cast<std::uint64_t>(q >> 63);
}

inline std::int64_t unzigzag(std::uint64_t z) { return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1))); }

// d / (2h + 1) rounded to nearest, on the full int64 range without overflow.
inline std::int64_t divide_rounded(std::int64_t d, std::uint64_t h) {
    // Exact integers and lossless counts divide by 1: no division needed,
    // and a 64-bit one is slow.
    if (h == 0) return d;
    const std::uint64_t step = 2 * h + 1;
    if (d >= 0) return static_cast<std::int64_t>((static_cast<std::uint64_t>(d) + h) / step);
    // Negated as unsigned: the quotient of -2^63 by 1 is 2^63.
    return static_cast<std::int64_t>(0 - (0 - static_cast<std::uint64_t>(d) + h) / step);
}

inline std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// |v - x|: for integers the distance of their images, exact before its one
// rounding to double (a difference of int64 values past 2^53 taken in
// double would be off by up to 2^10 units).
template <class T>
double error_of(T v, T x) {
    if constexpr (std::floating_point<T>) {
        return std::fabs(static_cast<double>(v) - static_cast<double>(x));
    } else {
        return static_cast<double>(distance(key(v), key(x)));
    }
}

// CRC32 of the elements as the frame stores them: element_size bytes each,
// low byte first.
// `crc` continues the CRC of elements before these.
inline std::uint32_t elements_crc(std::span<const std::uint64_t> elements, std::size_t size, std::uint32_t crc = 0) {
    std::uint8_t buffer[4096];
    const std::size_t per_block = sizeof(buffer) / size;
    std::uint32_t c = crc;
    for (std::size_t i = 0; i < elements.size(); i += per_block) {
        const std::size_t count = std::min(per_block, elements.size() - i);
        // One loop per width, so each element is one store.
        switch (size) {
            case 1: pack_le<1>(elements.data() + i, count, buffer); break;
            case 2: pack_le<2>(elements.data() + i, count, buffer); break;
            case 4: pack_le<4>(elements.data() + i, count, buffer); break;
            default: pack_le<8>(elements.data() + i, count, buffer); break;
        }
        c = crc32_of(std::span<const std::uint8_t>(buffer, count * size), c);
    }
    return c;
}

// Calls f with a value of the element type's C++ type.
template <class F>
auto dispatch(ElementType type, F&& f) {
    switch (type) {
        case ElementType::Int8: return f(std::int8_t{});
        case ElementType::Int16: return f(std::int16_t{});
        case ElementType::Int32: return f(std::int32_t{});
        case ElementType::Int64: return f(std::int64_t{});
        case ElementType::Uint8: return f(std::uint8_t{});
        case ElementType::Uint16: return f(std::uint16_t{});
        case ElementType::Uint32: return f(std::uint32_t{});
        case ElementType::Uint64: return f(std::uint64_t{});
        case ElementType::Float32: return f(float{});
        case ElementType::Float64: break;
    }
    return f(double{});
}


}  // namespace quillaret
