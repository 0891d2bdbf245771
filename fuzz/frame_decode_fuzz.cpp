// Frame decoding on arbitrary bytes. Properties: read_frame_info and the
// decoders either succeed or fail with a UTF-8 message; a frame whose info
// reads decodes (into a buffer of at most 1 MiB) or is refused without any
// out-of-bounds access, undefined behaviour or leak; a window over the whole
// time axis gives the same bytes as the whole decode; memory stays within the
// fuzzer's RSS limit however large the frame's claims.
#include <cstring>
#include <span>
#include <vector>

#include "frame/frame.h"
#include "fuzz_check.h"

using namespace quillaret;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> frame(data, size);
    const auto info = read_frame_info(frame);
    if (!info) {
        FUZZ_CHECK(fuzz::valid_utf8(info.error().message()));
        return 0;
    }
    if (info->raw_bytes > (1u << 20)) return 0;
    std::vector<std::uint8_t> whole(info->raw_bytes);
    const auto decoded = decode_frame(frame, whole, 1);
    if (!decoded) {
        FUZZ_CHECK(fuzz::valid_utf8(decoded.error().message()));
        return 0;
    }
    std::vector<std::uint8_t> window(info->raw_bytes);
    FUZZ_CHECK(decode_frame_window(frame, 0, info->row_length, window, 2).has_value());
    FUZZ_CHECK(window == whole);
    return 0;
}
