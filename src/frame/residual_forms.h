// residual_forms: a segment's correction residuals <-> their blocks.
//
// Residuals are zig-zag values z, in one of three forms. The encoder writes
// Adaptive (or None when every residual is 0); Bytes and Widths, which
// earlier encoders wrote, are still read.
// - Adaptive: one block from encode_adaptive_residuals (residual_coder.h),
//   which models each residual after the magnitudes and signs just before
//   it: at coarse bounds, where nearly every residual is 0, a zero costs far
//   less than the byte coder's eight saturated decisions.
// - Bytes (all z below 256): one byte per residual.
// - Widths: the bit width of each z (0..64) one byte per residual, then the
//   bits of each z below its leading one, packed low bit first and stored as
//   they are: those bits are close to uniform, and the widths carry what the
//   byte coder can model (magnitude, and how it moves from one residual to
//   the next), which a split into 16-bit planes would leave in the low
//   plane's uncorrelated bytes.
// Bytes and Widths send their byte sequences through encode_stream with the
// first half of the residuals in its even plane and the second half in its
// odd one, so each byte's context is the previous residual's byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "frame/segment_layout.h"
#include "residual_coder.h"

namespace quillaret {

// The number of u32-length blocks a form's residuals take.
inline std::size_t residual_blocks(ResidualForm form) {
    switch (form) {
        case ResidualForm::None: return 0;
        case ResidualForm::Widths: return 2;
        case ResidualForm::Bytes:
        case ResidualForm::Adaptive: break;
    }
    return 1;
}

// A block: its u32 length, then its bytes.
void append_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> block);

// None when every residual is 0, else Adaptive: one block.
std::pair<ResidualForm, std::vector<std::uint8_t>> encode_residuals(std::span<const std::int64_t> q);

// The block (u32 length + bytes) at the front of `body`, which is advanced
// past it; none when it runs past the end.
std::optional<std::span<const std::uint8_t>> take_block(std::span<const std::uint8_t>& body);

// A segment's residuals, read a piece at a time in order, so that memory
// follows the bytes a form holds rather than the count the segment claims.
class ResidualReader {
public:
    // The reader of n residuals in `form` from its blocks.
    static std::expected<ResidualReader, std::string> open(std::span<const std::span<const std::uint8_t>> blocks,
                                                           ResidualForm form, std::size_t n);

    // The next z.size() zig-zag residuals.
    std::expected<void, std::string> read(std::span<std::uint64_t> z);

    // After every residual is read: the block held exactly those.
    std::expected<void, std::string> finish() const;

private:
    ResidualForm form_ = ResidualForm::None;
    std::optional<AdaptiveResidualReader> adaptive_;
    std::vector<std::uint8_t> bytes_;  // Bytes: the residuals; Widths: their widths
    std::span<const std::uint8_t> bits_;
    std::size_t next_ = 0;
    std::uint64_t at_ = 0;  // bit position in bits_
};

}  // namespace quillaret
