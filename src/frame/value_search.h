#pragma once
// value_search: what the value models' searches share (value_models.cpp
// chooses a model; affine_search.cpp finds the affine and scaled grids):
// the sample they look at, the roundings they allow for, and the affine
// search itself, which the converted grid's search runs on the values
// behind a unit conversion.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "frame/elements.h"
#include "frame/value_models.h"

namespace quillaret::value_search {

// Values the search looks at: fewer at the fastest efforts, where the
// search would otherwise cost as much as coding the segment.
constexpr std::size_t sample_size(unsigned effort) { return effort <= 2 ? 1024 : 4096; }

// The finite values of a sample evenly spread over the segment.
template <class T>
std::vector<double> sample_of(std::span<const std::uint64_t> bits, unsigned effort) {
    const std::size_t n = bits.size(), m = std::min(n, sample_size(effort));
    std::vector<double> sample;
    sample.reserve(m);
    for (std::size_t j = 0; j < m; ++j) {
        const T x = from_bits<T>(bits[j * n / m]);
        if (std::isfinite(x)) sample.push_back(static_cast<double>(x));
    }
    return sample;
}

// Half the gap from |x| to the next T above it: how far the double a value
// was rounded from may lie from the value.
template <class T>
double half_ulp(double x) {
    const T a = static_cast<T>(std::fabs(x));
    return (static_cast<double>(std::nextafter(a, std::numeric_limits<T>::infinity())) - static_cast<double>(a)) * 0.5;
}

template <class T>
bool same(T a, double x) {
    return to_bits(a) == to_bits(static_cast<T>(x));
}

// The gap from |x| to the next double above it, x finite: the power of two
// of its exponent less 52, read from its bits where that is a normal double.
inline double ulp_of(double x) {
    const std::uint64_t exponent = std::bit_cast<std::uint64_t>(std::fabs(x)) & 0x7FF0000000000000u;
    if (exponent > (std::uint64_t{53} << 52)) return std::bit_cast<double>(exponent - (std::uint64_t{52} << 52));
    return 2 * half_ulp<double>(x);
}

// Sampled values a model may miss and still be kept: the exact list takes
// them at little cost.
inline std::size_t allowed_misses(std::size_t sampled) { return sampled / 64; }

// The value of k on an affine or scaled grid.
template <class T>
T lattice_value(Grid grid, std::uint64_t k, double step, double offset, T lo, T hi) {
    return grid == Grid::Affine ? affine_value<T>(k, step, offset, lo, hi) : scaled_value<T>(k, step, offset, lo, hi);
}

// The affine or scaled grid that gives back all but a few sampled values
// (a sample of `bits`, lo and hi their extremes), its step coarser than
// `coarser_than`.
template <class T>
std::optional<ValueModel> find_affine(std::span<const std::uint64_t> bits, std::span<const double> sample, T lo, T hi,
                                      unsigned effort, double coarser_than);

}  // namespace quillaret::value_search
