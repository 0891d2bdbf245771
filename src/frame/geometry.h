// geometry: where element (row, t) of an array lies in memory, and elements
// read and written in either byte order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "frame/frame.h"
#include "little_endian.h"

namespace quillaret {

// Arrays stay below 2^62 bytes, so no product of extents can overflow.
inline constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 62;

struct Geometry {
    std::vector<std::uint64_t> shape;
    std::uint32_t time_axis = 0;
    bool fortran_order = false;
    std::size_t element_size = 1;
    std::uint64_t rows = 0;    // product of the other axes
    std::uint64_t length = 0;  // extent of the time axis
    std::vector<std::uint64_t> strides;  // in elements

    std::uint64_t elements() const { return rows * length; }
    std::uint64_t time_stride() const { return strides[time_axis]; }

    // The offset of (row, 0): the row's index spelled out over the other
    // axes, last axis fastest.
    std::uint64_t row_base(std::uint64_t row) const {
        std::uint64_t base = 0;
        for (std::size_t k = shape.size(); k-- > 0;) {
            if (k == time_axis) continue;
            base += (row % shape[k]) * strides[k];
            row /= shape[k];
        }
        return base;
    }
};

// Checks the axes and element count: the total byte size stays below 2^62,
// so no product below can overflow.
inline std::optional<Geometry> make_geometry(std::span<const std::uint64_t> shape, std::uint32_t time_axis, bool fortran,
                                      std::size_t element_size) {
    Geometry g;
    g.shape.assign(shape.begin(), shape.end());
    g.time_axis = time_axis;
    g.fortran_order = fortran;
    g.element_size = element_size;
    // Zero extents are skipped, so that the product of any subset of the
    // axes (the row count among them) is bounded too.
    std::uint64_t bytes = element_size;
    for (const std::uint64_t extent : shape) {
        if (extent == 0) continue;
        if (extent > kMaxBytes / bytes) return std::nullopt;
        bytes *= extent;
    }
    g.strides.assign(shape.size(), 0);
    std::uint64_t stride = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::size_t k = fortran ? i : shape.size() - 1 - i;
        g.strides[k] = stride;
        stride *= std::max<std::uint64_t>(shape[k], 1);
    }
    g.length = shape[time_axis];
    g.rows = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k != time_axis) g.rows *= shape[k];
    }
    return g;
}

inline std::uint64_t read_element(const std::uint8_t* p, std::size_t size, bool big_endian) {
    if (!big_endian) return get_le(p, size);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

inline void write_element(std::uint8_t* p, std::uint64_t v, std::size_t size, bool big_endian) {
    if (!big_endian) return put_le(p, v, size);
    for (std::size_t i = size; i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// Calls f with the element size (1, 2, 4 or 8) as a compile-time constant,
// so that the loops over elements inside it read and write each element in
// one move rather than byte by byte.
template <class F>
void with_element_size(std::size_t size, F&& f) {
    switch (size) {
        case 1: return f(std::integral_constant<std::size_t, 1>{});
        case 2: return f(std::integral_constant<std::size_t, 2>{});
        case 4: return f(std::integral_constant<std::size_t, 4>{});
        default: return f(std::integral_constant<std::size_t, 8>{});
    }
}

inline double element_value(std::uint64_t bits, ElementType type) {
    switch (type) {
        case ElementType::Int8: return static_cast<std::int8_t>(bits);
        case ElementType::Int16: return static_cast<std::int16_t>(bits);
        case ElementType::Int32: return static_cast<std::int32_t>(bits);
        case ElementType::Int64: return static_cast<double>(static_cast<std::int64_t>(bits));
        case ElementType::Float32: return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        case ElementType::Float64: return std::bit_cast<double>(bits);
        default: return static_cast<double>(bits);
    }
}

}  // namespace quillaret
