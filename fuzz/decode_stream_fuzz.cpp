// decode_stream on arbitrary bytes. Properties: no out-of-bounds read, no
// undefined behaviour, no leak; streams of at most 5 bytes decode to
// themselves; a failure is one of the two fixed texts; a decoded framed stream
// has twice the plane length plus the odd-length flag's byte.
#include <cstring>
#include <span>
#include <string_view>

#include "arans_internal.h"
#include "fuzz_check.h"

using namespace quillaret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> stream(data, size);
    const auto decoded = decode_stream(stream);

    if (size <= 5) {
        FUZZ_CHECK(decoded.has_value());
        FUZZ_CHECK(decoded->size() == size);
        FUZZ_CHECK(size == 0 || std::memcmp(decoded->data(), data, size) == 0);
        return 0;
    }
    if (!decoded) {
        const std::string_view text = message(decoded.error());
        FUZZ_CHECK(text == "Stream truncated" || text == "Inconsistent or oversized length in stream");
        return 0;
    }

    std::uint64_t position = 2;
    const auto plane_length = read_leb128(stream, position);
    FUZZ_CHECK(plane_length.has_value());
    FUZZ_CHECK(*plane_length <= kMaxPlaneLength);
    FUZZ_CHECK(decoded->size() == 2 * *plane_length + (data[0] & 1u));
    if (data[0] & 1u) FUZZ_CHECK(decoded->back() == data[size - 1]);
    return 0;
}
