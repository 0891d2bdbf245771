// segment_layout: see segment_layout.h.
#include "frame/segment_layout.h"

#include <zlib.h>
#if QUILLARET_DEFLATE_WITH_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>

#include "frame/segment.h"
#include "little_endian.h"

namespace quillaret {

// libdeflate's CRC32 folds with carry-less multiplies where the machine has
// them, several times zlib's speed; both compute the same CRC.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
#if QUILLARET_DEFLATE_WITH_LIBDEFLATE
    // Both libraries take the running CRC first and start from 0, so a CRC can be carried across
    // calls whichever branch is built.
    return libdeflate_crc32(crc, bytes.data(), bytes.size());
#else
    return static_cast<std::uint32_t>(crc32_z(crc, bytes.data(), bytes.size()));
#endif
}

// The residual length has no field of its own: it is what remains of the total. With 10 stream, 5
// residual and 3 exact bytes the segment is 36 + 18 = 54 bytes, and 54 - 36 - 10 - 3 gives the 5
// back. The lengths stored come from the spans, not from `fixed`.
std::vector<std::uint8_t> write_segment(const FixedPart& fixed, std::span<const std::uint8_t> stream,
                                        std::span<const std::uint8_t> residuals, std::span<const std::uint8_t> exact) {
    namespace at = segment_offset;
    std::vector<std::uint8_t> out(kMinSegmentSize + stream.size() + residuals.size() + exact.size());
    std::uint8_t* p = out.data();
    p[at::kind] = static_cast<std::uint8_t>(fixed.kind);
    p[at::correction] = static_cast<std::uint8_t>(fixed.correction);
    p[at::residual_form] = static_cast<std::uint8_t>(fixed.form);
    // Only the low 8 bits are kept, so the predictor must be at most 255.
    p[at::predictor] = static_cast<std::uint8_t>(fixed.predictor);
    put_le(p + at::min, fixed.min, 8);
    put_le(p + at::max, fixed.max, 8);
    // Both lengths get 4 bytes, so each part must be shorter than 2^32 bytes.
    put_le(p + at::stream_len, stream.size(), 4);
    put_le(p + at::exact_len, exact.size(), 4);
    put_le(p + at::decoded_crc, fixed.decoded_crc, 4);
    std::uint8_t* body = std::copy(stream.begin(), stream.end(), p + at::body);
    body = std::copy(residuals.begin(), residuals.end(), body);
    std::copy(exact.begin(), exact.end(), body);
    // Sealing comes last because the CRC covers every byte written above.
    seal_segment(out, 0);
    return out;
}

FixedPart read_fixed(std::span<const std::uint8_t> bytes) {
    namespace at = segment_offset;
    const std::uint8_t* p = bytes.data();
    FixedPart f;
    // The enums have a fixed 8-bit underlying type, so casting an unlisted byte is well defined
    // and keeps its value.
    f.kind = static_cast<Kind>(p[at::kind]);
    f.correction = static_cast<Correction>(p[at::correction]);
    f.form = static_cast<ResidualForm>(p[at::residual_form]);
    f.predictor = p[at::predictor];
    f.min = get_le(p + at::min, 8);
    f.max = get_le(p + at::max, 8);
    f.stream_len = static_cast<std::uint32_t>(get_le(p + at::stream_len, 4));
    f.exact_len = static_cast<std::uint32_t>(get_le(p + at::exact_len, 4));
    f.decoded_crc = static_cast<std::uint32_t>(get_le(p + at::decoded_crc, 4));
    return f;
}

// Each number fills its own 8 bytes, so (1, 2) and (2, 1) hash different input.
std::uint32_t position_seed(std::uint64_t row, std::uint64_t index) {
    std::uint8_t position[16];
    put_le(position, row, 8);
    put_le(position + 8, index, 8);
    return crc32_of(position);
}

// Overwrites the last 4 bytes with the CRC of all those before them, so `bytes` must already have
// room for it and hold at least 4 bytes. For 54 bytes, the CRC covers 0 to 49 and lands at 50.
void seal_segment(std::span<std::uint8_t> bytes, std::uint32_t seed) {
    const std::size_t end = bytes.size() - 4;
    put_le(bytes.data() + end, crc32_of(bytes.first(end), seed), 4);
}

}  // namespace quillaret
