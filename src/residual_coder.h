#pragma once
// residual_coder: the correction layer's residuals <-> one adaptive block.
//
// A lossless coder for sequences of zig-zag residuals (any 64-bit value),
// built for what a frame's correction layer produces: mostly zeros at coarse
// bounds, a few bits of near-Laplacian noise at fine ones, with a magnitude
// that drifts along the signal. Each residual is split into binary decisions
// (zero or not, sign, magnitude class, the class's top bits) modelled from
// the magnitudes just before it, the remaining low bits stored as they are,
// all through one binary range coder. The block holds nothing but the coded
// bytes: the decoder is told the count. See residual_coder.cpp for the
// binarisation, the models and the invariants.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

namespace quillaret {

enum class ResidualCoderError : std::uint8_t { Truncated, Malformed, TrailingBytes };

// The fixed text for each decoding failure.
const char* message(ResidualCoderError error);

// Codes the zig-zag residuals z; the result depends on them alone.
std::vector<std::uint8_t> encode_adaptive_residuals(std::span<const std::uint64_t> z);

// Decodes a block's residuals a piece at a time, so that memory need not
// follow the count a caller was told: each read() gives the next
// out.size() residuals, and finish() then says whether the block held
// exactly the residuals read. Safe on arbitrary bytes, as below.
class AdaptiveResidualReader {
public:
    explicit AdaptiveResidualReader(std::span<const std::uint8_t> block);
    AdaptiveResidualReader(AdaptiveResidualReader&&) noexcept;
    ~AdaptiveResidualReader();
    std::expected<void, ResidualCoderError> read(std::span<std::uint64_t> out);
    std::expected<void, ResidualCoderError> finish() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Decodes exactly out.size() residuals from a whole block. Safe on arbitrary
// bytes: never reads outside the block, uses fixed memory besides `out`, and
// refuses a block that ends early, holds bytes past the last one needed, or
// decodes a magnitude no zig-zag value has.
std::expected<void, ResidualCoderError> decode_adaptive_residuals(std::span<const std::uint8_t> block,
                                                                  std::span<std::uint64_t> out);

}  // namespace quillaret
