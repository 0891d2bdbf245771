// The adaptive residual coder, both ways. Even first byte: the rest, read as
// little-endian u64 residuals shifted right by the second byte (mod 64, so
// small magnitudes and zero runs come up as often as full-width values),
// must come back exactly and encode the same way twice. Odd first byte: the
// rest is a hostile block for 16 times the second byte residuals, which must
// decode or be refused without reading outside it.
#include <span>
#include <vector>

#include "fuzz_check.h"
#include "little_endian.h"
#include "residual_coder.h"

using namespace quillaret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> rest(data + 2, size - 2);
    if (data[0] & 1) {
        std::vector<std::uint64_t> out(16 * std::size_t{data[1]});
        const auto decoded = decode_adaptive_residuals(rest, out);
        if (!decoded) FUZZ_CHECK(fuzz::valid_utf8(message(decoded.error())));
        return 0;
    }
    std::vector<std::uint64_t> z;
    for (std::size_t i = 0; i + 8 <= rest.size(); i += 8) z.push_back(get_le(rest.data() + i, 8) >> (data[1] % 64));
    const auto block = encode_adaptive_residuals(z);
    FUZZ_CHECK(encode_adaptive_residuals(z) == block);
    std::vector<std::uint64_t> back(z.size());
    FUZZ_CHECK(decode_adaptive_residuals(block, back).has_value());
    FUZZ_CHECK(back == z);
    return 0;
}
