// exact_list: see exact_list.h.
#include "frame/exact_list.h"

#include "arans.h"
#include "arans_internal.h"
#include "little_endian.h"

namespace quillaret {
namespace {

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::vector<std::uint8_t> encode_exact(const Exact& exact, std::size_t size) {
    if (exact.positions.empty()) return {};
    std::vector<std::uint8_t> raw;
    append_leb128(raw, exact.positions.size());
    std::uint64_t next = 0;
    for (const std::uint32_t p : exact.positions) {
        // The gap counts the elements skipped since the previous position, so 3, 4, 9 is stored as
        // 3, 0, 4. Positions must strictly increase, or the unsigned difference wraps.
        append_leb128(raw, p - next);
        // Widened before the addition, so the largest 32-bit position does not wrap to 0.
        next = std::uint64_t{p} + 1;
    }
    for (const std::uint64_t e : exact.elements) append_le(raw, e, size);
    return encode_stream(raw);
}

std::expected<Exact, std::string> decode_exact(std::span<const std::uint8_t> coded, std::size_t n, std::size_t size) {
    Exact exact;
    // Mirrors encode_exact, which writes no bytes for an empty list; a coded count of 0 is
    // therefore refused below.
    if (coded.empty()) return exact;
    const auto malformed = [] { return std::unexpected(std::string("exact list is malformed")); };
    // Count, gaps and elements: at most 10 + n * (10 + size) bytes.
    const auto length = decoded_length(coded);
    if (!length || *length > 10 + n * (10 + size)) return malformed();
    auto raw = decode_stream(coded);
    if (!raw) return malformed();
    std::uint64_t pos = 0;
    const auto count = read_leb128(*raw, pos);
    // Each entry takes a gap byte and an element: a count past what the
    // list holds is refused before room is made for it.
    if (!count || *count == 0 || *count > n || *count > raw->size() / (1 + size)) return malformed();
    exact.positions.reserve(*count);
    std::uint64_t next = 0;
    for (std::uint64_t i = 0; i < *count; ++i) {
        const auto gap = read_leb128(*raw, pos);
        // next never exceeds n, so the subtraction cannot wrap. With n = 10 and next = 8, only
        // gaps 0 and 1 pass.
        if (!gap || *gap >= n - next) return malformed();
        exact.positions.push_back(static_cast<std::uint32_t>(next + *gap));
        next += *gap + 1;
    }
    // pos is now just past the last gap; requiring an exact fit keeps every get_le below inside
    // raw and refuses trailing bytes.
    if (raw->size() - pos != *count * size) return malformed();
    exact.elements.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) exact.elements.push_back(get_le(raw->data() + pos + i * size, size));
    return exact;
}

}  // namespace quillaret
