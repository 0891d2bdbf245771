// residual_forms: see residual_forms.h.
#include "frame/residual_forms.h"

#include <algorithm>

#include "arans.h"
#include "frame/elements.h"
#include "little_endian.h"

namespace quillaret {
namespace {

// Undoes the plane split: even places of the decoded stream hold the first half of the residuals,
// odd places the second. With n = 5, half is 3, so residuals 0 to 2 come from places 0, 2, 4 and
// residuals 3 and 4 from places 1 and 3.
std::expected<std::vector<std::uint8_t>, std::string> decode_halves(std::span<const std::uint8_t> coded,
                                                                    std::size_t n) {
    const auto length = decoded_length(coded);
    // The stated length is compared before decoding, so a stream of the wrong size is refused
    // without the work, and the indexing below stays within n.
    if (!length || *length != n) return std::unexpected(std::string("residual length does not match the segment"));
    const auto interleaved = decode_stream(coded);
    if (!interleaved) return std::unexpected(std::string("residuals: ") + message(interleaved.error()));
    const std::size_t half = (n + 1) / 2;
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = (*interleaved)[i < half ? 2 * i : 2 * (i - half) + 1];
    return bytes;
}

}  // namespace

void append_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> block) {
    append_le(out, block.size(), 4);
    out.insert(out.end(), block.begin(), block.end());
}

// None when every residual is 0, else Adaptive: one block of u32 length +
// bytes.
std::pair<ResidualForm, std::vector<std::uint8_t>> encode_residuals(std::span<const std::int64_t> q) {
    // An empty q also takes this path, giving the None form and no block.
    if (std::all_of(q.begin(), q.end(), [](std::int64_t v) { return v == 0; })) return {ResidualForm::None, {}};
    std::vector<std::uint64_t> z(q.size());
    std::transform(q.begin(), q.end(), z.begin(), zigzag);
    std::vector<std::uint8_t> out;
    append_block(out, encode_adaptive_residuals(z));
    return {ResidualForm::Adaptive, std::move(out)};
}

// The block (u32 length + bytes) at the front of `body`, which is advanced
// past it; none when it runs past the end.
std::optional<std::span<const std::uint8_t>> take_block(std::span<const std::uint8_t>& body) {
    // The length is compared with what is left after its own 4 bytes, not added to them, and the
    // size test comes first so that the subtraction cannot wrap. On failure `body` is left as it
    // was.
    if (body.size() < 4 || get_le(body.data(), 4) > body.size() - 4) return std::nullopt;
    const auto block = body.subspan(4, get_le(body.data(), 4));
    body = body.subspan(4 + block.size());
    return block;
}

// The caller passes as many blocks as residual_blocks(form) gives, since they are indexed here
// unchecked. For Widths, bits_ is a view into the caller's bytes, which must outlive the reader.
std::expected<ResidualReader, std::string> ResidualReader::open(std::span<const std::span<const std::uint8_t>> blocks,
                                                       ResidualForm form, std::size_t n) {
    ResidualReader r;
    r.form_ = form;
    if (form == ResidualForm::Adaptive) r.adaptive_.emplace(blocks[0]);
    if (form != ResidualForm::Bytes && form != ResidualForm::Widths) return r;
    auto bytes = decode_halves(blocks[0], n);
    if (!bytes) return std::unexpected(bytes.error());
    r.bytes_ = std::move(*bytes);
    if (form == ResidualForm::Bytes) return r;
    r.bits_ = blocks[1];
    std::uint64_t total = 0;
    for (const std::uint8_t width : r.bytes_) {
        if (width > 64) return std::unexpected(std::string("residual width is invalid"));
        // The leading one is implied by the width, so a width w stores w - 1 bits, and widths 0
        // and 1 store none. Widths 0, 1, 3 and 9 make 0 + 0 + 2 + 8 = 10 bits, which take 2 bytes.
        total += width > 1 ? width - 1 : 0;
    }
    // Requiring the exact size here is what lets read() fetch bits without a check of its own.
    if (r.bits_.size() != (total + 7) / 8) return std::unexpected(std::string("residual bits do not match their widths"));
    return r;
}

// Calls continue where the last one stopped, through next_ and at_. For Bytes and Widths the
// pieces together must not exceed the n given to open, as bytes_ is indexed unchecked.
std::expected<void, std::string> ResidualReader::read(std::span<std::uint64_t> z) {
    switch (form_) {
        case ResidualForm::None: std::fill(z.begin(), z.end(), 0); break;
        case ResidualForm::Adaptive:
            if (const auto ok = adaptive_->read(z); !ok) return std::unexpected(std::string("residuals: ") + message(ok.error()));
            break;
        case ResidualForm::Bytes:
            for (auto& v : z) v = bytes_[next_++];
            break;
        case ResidualForm::Widths:
            for (auto& v : z) {
                const unsigned width = bytes_[next_++];
                v = 0;
                // A zero has no leading one, and the shift below would wrap its count at width 0.
                if (width == 0) continue;
                v = std::uint64_t{1} << (width - 1);
                // Fills in the bits under the leading one, lowest first: width 3 starts from 4,
                // and stored bits 1 then 0 make it 5.
                for (unsigned b = 0; b + 1 < width; ++b, ++at_) v |= static_cast<std::uint64_t>((bits_[at_ / 8] >> (at_ % 8)) & 1) << b;
            }
            break;
    }
    return {};
}

std::expected<void, std::string> ResidualReader::finish() const {
    // Only the adaptive form has a coder to close; open has already matched the sizes of the
    // others.
    if (!adaptive_) return {};
    if (const auto ok = adaptive_->finish(); !ok) return std::unexpected(std::string("residuals: ") + message(ok.error()));
    return {};
}

}  // namespace quillaret
