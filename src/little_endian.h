// little_endian: unsigned fields of 1 to 8 bytes stored low byte first, the
// byte order of every field of a frame whatever the machine's own.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace quillaret {

inline std::uint64_t get_le(const std::uint8_t* in, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i-- > 0;) v = (v << 8) | in[i];
    return v;
}

inline void put_le(std::uint8_t* out, std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The unsigned type of Size bytes.
template <std::size_t Size>
using Word = std::conditional_t<Size == 1, std::uint8_t,
                                std::conditional_t<Size == 2, std::uint16_t,
                                                   std::conditional_t<Size == 4, std::uint32_t, std::uint64_t>>>;

// The low Size bytes of each of n values, one after another. On a
// little-endian machine those bytes are the value's narrowed copy, which
// compilers turn into vector stores; elsewhere they are put byte by byte.
template <std::size_t Size>
void pack_le(const std::uint64_t* values, std::size_t n, std::uint8_t* out) {
    using Narrow = Word<Size>;
    static_assert(sizeof(Narrow) == Size);
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t j = 0; j < n; ++j) {
            const auto v = static_cast<Narrow>(values[j]);
            std::memcpy(out + j * Size, &v, Size);
        }
    } else {
        for (std::size_t j = 0; j < n; ++j) put_le(out + j * Size, values[j], Size);
    }
}

// The inverse: n values of Size bytes each, one after another, widened
// (vector loads on a little-endian machine).
template <std::size_t Size>
void unpack_le(const std::uint8_t* in, std::size_t n, std::uint64_t* values) {
    if constexpr (std::endian::native == std::endian::little) {
        for (std::size_t j = 0; j < n; ++j) {
            Word<Size> v;
            std::memcpy(&v, in + j * Size, Size);
            values[j] = v;
        }
    } else {
        for (std::size_t j = 0; j < n; ++j) values[j] = get_le(in + j * Size, Size);
    }
}

inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace quillaret
