// exact_list: the elements a segment restores bit for bit.
//
// The elements restored bit for bit (non-finite values, and
// those the correction cannot bring within the bound). Coded as the count,
// the gaps between positions (LEB128), then the elements, all through the
// byte coder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quillaret {

struct Exact {
    std::vector<std::uint32_t> positions;
    std::vector<std::uint64_t> elements;
};

// The coded list of `size`-byte elements; empty when the list is.
std::vector<std::uint8_t> encode_exact(const Exact& exact, std::size_t size);

// The list of a segment of n elements: positions below n and increasing.
std::expected<Exact, std::string> decode_exact(std::span<const std::uint8_t> coded, std::size_t n, std::size_t size);

}  // namespace quillaret
