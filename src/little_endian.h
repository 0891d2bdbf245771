// little_endian: unsigned fields of 1 to 8 bytes stored low byte first, the
// byte order of every field of a frame whatever the machine's own.
#pragma once

#include <cstddef>
#include <cstdint>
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

inline void append_le(std::vector<std::uint8_t>& out, std::uint64_t v, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace quillaret
