// segment_decoder: a segment's bytes -> its elements, for every frame
// version (see segment.h for the kinds of segment and frame/correction.h for
// the arithmetic it shares with the encoder). Segments are outside input:
// every field is checked, in the order docs/format.md lists, before it is
// used, and a failure is the reason as text.
#include <algorithm>
#include <array>
#include <concepts>
#include <optional>

#include "decompressor.h"
#include "frame/correction.h"
#include "frame/elements.h"
#include "frame/exact_list.h"
#include "frame/grid_segment.h"
#include "frame/repeat_segment.h"
#include "frame/residual_forms.h"
#include "frame/segment.h"
#include "frame/segment_layout.h"
#include "header.h"
#include "little_endian.h"

namespace quillaret {
namespace {

// Reading a segment. Elements go to the sink a block at a time as they are
// decoded, so besides what the segment's own bytes decode to (its stream,
// its exact list) a segment costs fixed memory however many elements it
// claims.

// Hands decoded blocks to the sink in order, keeping their CRC.
class BlockWriter {
public:
    // Keeps a reference to the sink, so the sink must outlive the writer; size is the element's
    // width in bytes, which the CRC needs.
    BlockWriter(const ElementSink& sink, std::size_t size) : sink_(sink), size_(size) {}

    // The CRC so far is passed back in with the next block, so crc() covers the whole segment once
    // the last block is in. Blocks must therefore come in element order and without gaps; the sink
    // is told the index of the block's first element.
    void write(std::span<const std::uint64_t> block) {
        crc_ = elements_crc(block, size_, crc_);
        sink_(written_, block);
        written_ += block.size();
    }

    std::uint32_t crc() const { return crc_; }

private:
    const ElementSink& sink_;
    std::size_t size_;
    std::uint64_t written_ = 0;
    std::uint32_t crc_ = 0;
};

// Expects bytes that decode_segment has already checked for length and checksum. marked is the
// kind a coded segment has to carry here: Coded, or Whole when a float segment is decoded again as
// int64. The decoded CRC can be compared only after the last block, so the sink may have received
// elements of a segment that then fails; they count only once this returns success.
template <class T>
std::expected<void, std::string> decode_typed(std::span<const std::uint8_t> bytes, const SegmentSettings& s,
                                              std::size_t n, const ElementSink& sink, Kind marked = Kind::Coded) {
    using Failure = std::unexpected<std::string>;
    constexpr bool floats = std::floating_point<T>;
    const std::size_t size = sizeof(T);
    const FixedPart fixed = read_fixed(bytes);
    const Kind kind = fixed.kind;
    const Correction correction = fixed.correction;
    const ResidualForm form = fixed.form;
    const unsigned predictor = fixed.predictor;
    const std::uint64_t min_bits = fixed.min, max_bits = fixed.max;
    const std::uint64_t stream_len = fixed.stream_len, exact_len = fixed.exact_len;
    const std::uint32_t decoded_crc = fixed.decoded_crc;

    if constexpr (floats) {
        // Decoded as the int64 segment of its whole numbers (its decoded CRC
        // covers those), each converted back exactly.
        if (kind == Kind::Whole) {
            // The nested call delivers at most kDecodeBlock elements at a time, so one fixed array
            // holds any block it passes on.
            const ElementSink to_floats = [&](std::uint64_t first, std::span<const std::uint64_t> block) {
                std::array<std::uint64_t, kDecodeBlock> converted;
                for (std::size_t i = 0; i < block.size(); ++i) {
                    converted[i] = to_bits(static_cast<T>(static_cast<std::int64_t>(block[i])));
                }
                sink(first, std::span<const std::uint64_t>(converted.data(), block.size()));
            };
            // The same bytes are read a second time with T as int64, so min, max and the exact
            // list are now taken as int64 bits. Passing Whole lets the kind check below accept
            // them, and the recursion stops there because int64 is not a float.
            return decode_typed<std::int64_t>(bytes, whole_settings(s), n, to_floats, Kind::Whole);
        }
    } else if (kind == Kind::Factored && marked == Kind::Coded) {
        // The factor, then the coded int64 segment of the counts of it
        // from min, which must run from 0 to exactly (max - min) / factor.
        const std::size_t body = segment_offset::body;
        // The body is the 8-byte factor and the inner segment, followed by the outer 4-byte
        // checksum. The outer fields for a stream, residuals and exact list must be empty, as the
        // inner segment has its own. The length test comes before read_fixed so that the inner
        // fixed part is there to read, and requiring Coded inside keeps factored segments from
        // nesting.
        if (correction != Correction::None || form != ResidualForm::None || predictor != 0 || stream_len != 0 ||
            exact_len != 0 || bytes.size() < body + 8 + kMinSegmentSize + 4 ||
            read_fixed(bytes.subspan(body + 8)).kind != Kind::Coded) {
            return Failure("factored segment is malformed");
        }
        const std::uint64_t kmin = key(from_bits<T>(min_bits)), kmax = key(from_bits<T>(max_bits));
        const std::uint64_t g = get_le(bytes.data() + body, 8);
        const auto inner = bytes.subspan(body + 8, bytes.size() - body - 8 - 4);
        const std::uint64_t inner_min = read_fixed(inner).min;
        const std::uint64_t inner_max = read_fixed(inner).max;
        // The order matters: kmin < kmax keeps the subtraction from wrapping, and g < 2 is ruled
        // out before g divides. With keys 3000 apart and a factor of 1000, the inner segment must
        // run from 0 to 3.
        if (!(kmin < kmax) || g < 2 || (kmax - kmin) % g != 0 || inner_min != 0 || inner_max != (kmax - kmin) / g) {
            return Failure("factor is invalid");
        }
        // Coded counts lie within the inner segment's [0, (max - min) / g];
        // its exact list could hold any.
        bool past_max = false;
        // Kept apart from the inner segment's CRC, which covers the int64 counts; this one covers
        // the elements of type T made from them.
        std::uint32_t crc = 0;
        const ElementSink to_values = [&](std::uint64_t first, std::span<const std::uint64_t> block) {
            std::array<std::uint64_t, kDecodeBlock> values;
            for (std::size_t i = 0; i < block.size(); ++i) {
                // The sink cannot report a failure, so a count too large is noted here and refused
                // after the call, while the clamp keeps the product within max. With a factor of
                // 1000 and inner_max 3, a count of 5 gives kmin + 3000 and sets the flag. A
                // negative count is a huge unsigned number and is caught the same way.
                past_max |= block[i] > inner_max;
                values[i] = to_bits(unkey<T>(kmin + std::min(block[i], inner_max) * g));
            }
            const std::span<const std::uint64_t> out(values.data(), block.size());
            crc = elements_crc(out, size, crc);
            sink(first, out);
        };
        // Going through decode_segment rather than decode_typed gives the inner segment its own
        // length and checksum tests.
        if (auto counts = decode_segment(inner, factored_settings(s), n, to_values); !counts) {
            return Failure("factored: " + counts.error());
        }
        if (past_max) return Failure("factored counts run past max");
        if (crc != decoded_crc) return Failure("decoded values do not match their checksum");
        return {};
    }
    if (kind == Kind::Grid && marked == Kind::Coded) return decode_grid_segment(bytes, s, n, sink);
    // A factored float segment or a whole-number integer segment was taken by no branch above, so
    // it ends here as unknown.
    if (kind != Kind::Constant && kind != marked) return Failure("unknown segment kind");
    const bool none_expected = s.mode == ErrorMode::None || kind == Kind::Constant;
    // Mirrors correction_for in the encoder: Scaled needs a float type and an error bound, Ordered
    // works for any type with a bound or lossless, and a correction value outside the three is
    // refused.
    const bool correction_fits = correction == Correction::None       ? none_expected
                                 : correction == Correction::Scaled ? !none_expected && floats &&
                                                                          s.mode != ErrorMode::Lossless
                                 : correction == Correction::Ordered ? !none_expected
                                                                     : false;
    if (!correction_fits) return Failure("correction does not fit the frame's error mode");
    // Form None is valid with a correction too: it means that every residual is 0. The other forms
    // carry residuals, which mean nothing without a correction.
    const bool form_fits = form == ResidualForm::None ||
                           (correction != Correction::None && (form == ResidualForm::Bytes || form == ResidualForm::Widths ||
                                                               form == ResidualForm::Adaptive));
    if (!form_fits) return Failure("residual form is invalid");
    if (!valid_predictor(predictor) || (predictor != 0 && correction == Correction::None) ||
        (predictor == kLatticeCode && correction != Correction::Scaled)) {
        return Failure("residual predictor is invalid");
    }

    // Stream, residuals and exact list must fill the body exactly.
    std::span<const std::uint8_t> body = bytes.subspan(segment_offset::body, bytes.size() - kMinSegmentSize);
    // Tested before first() and subspan(), which need a length within the body.
    if (stream_len > body.size()) return Failure("stream runs past the segment");
    const auto stream = body.first(stream_len);
    body = body.subspan(stream_len);
    std::optional<Linear> linear;
    // The predictor's block precedes the residual blocks, in the order correct() appends them. A
    // segment has one predictor code, so at most one of the linear and lattice blocks is present.
    if (predictor == kLinearCode) {
        const auto block = take_block(body);
        if (!block) return Failure("residuals run past the segment");
        linear = decode_linear(*block);
        if (!linear) return Failure("linear predictor is invalid");
    }
    std::optional<Lattice> lattice;
    if (predictor == kLatticeCode) {
        const auto block = take_block(body);
        if (!block) return Failure("residuals run past the segment");
        lattice = decode_lattice(*block, static_cast<double>(from_bits<T>(min_bits)), static_cast<double>(from_bits<T>(max_bits)));
        if (!lattice) return Failure("lattice is invalid");
    }
    std::vector<std::span<const std::uint8_t>> blocks;
    for (std::size_t k = 0; k < residual_blocks(form); ++k) {
        const auto block = take_block(body);
        if (!block) return Failure("residuals run past the segment");
        blocks.push_back(*block);
    }
    // Everything before the exact list has been cut from the front by now, so the remainder must
    // match its stated length to the byte.
    if (exact_len != body.size()) return Failure("exact list does not end the segment");
    // Both loops below walk this list with a single cursor, so they rely on its positions being
    // ascending and less than n.
    auto exact = decode_exact(body, n, size);
    if (!exact) return Failure(exact.error());

    BlockWriter writer(sink, size);
    std::array<std::uint64_t, kDecodeBlock> values;
    const auto check_crc = [&]() -> std::expected<void, std::string> {
        if (writer.crc() != decoded_crc) return Failure("decoded values do not match their checksum");
        return {};
    };
    if (kind == Kind::Constant) {
        if (stream_len != 0) return Failure("constant segment holds a stream");
        std::size_t next_exact = 0;
        for (std::size_t at = 0; at < n; at += kDecodeBlock) {
            const std::size_t count = std::min(kDecodeBlock, n - at);
            // The fill is copied as raw bits and not tested for being finite: encode_constant uses
            // the first element's bits when no element is finite, which may be a NaN.
            std::fill_n(values.begin(), count, min_bits);
            // The cursor carries over from block to block. Positions count from the start of the
            // segment, so position at + 3 goes into slot 3 of this block.
            for (; next_exact < exact->positions.size() && exact->positions[next_exact] < at + count; ++next_exact) {
                values[exact->positions[next_exact] - at] = exact->elements[next_exact];
            }
            writer.write(std::span(values).first(count));
        }
        return check_crc();
    }

    const T lo = from_bits<T>(min_bits), hi = from_bits<T>(max_bits);
    // Equal ends are refused as well, since the encoder writes such a segment as a constant one.
    // The range used below is thus never empty.
    if (!finite(lo) || !finite(hi) || !(key(lo) < key(hi))) return Failure("min and max are invalid");
    // A coded segment without a stream predicts from its values alone.
    std::vector<float> y;
    if (stream_len == 0) {
        // Predictor codes up to kMaxOrder work on the stream's misses. A segment without
        // correction has predictor 0, so it always needs its stream.
        if (predictor <= kMaxOrder) return Failure("segment has neither stream nor a predictor without one");
    } else {
        const auto header = from_bytes(stream);
        if (!header) return Failure("stream: " + header.error().message());
        // Compared from the header alone, before the samples are decompressed, so a stream that
        // claims another length costs no decoding. It also ensures that the loop below finds a
        // sample for each element.
        if (header->sample_count != n) {
            return Failure(format_text("stream holds {} samples, the segment {}",
                                       {decimal(header->sample_count), decimal(n)}));
        }
        auto decoded = decompress(stream);
        if (!decoded) return Failure("stream: " + decoded.error().message());
        y = std::move(*decoded);
    }
    auto residuals = ResidualReader::open(blocks, form, n);
    if (!residuals) return Failure(residuals.error());

    const double dlo = static_cast<double>(lo), dhi = static_cast<double>(hi);
    // The prescale is not stored; it is worked out from min and max just as the encoder does, so
    // both sides must use the same arithmetic.
    const Prescale p = prescale(dlo, dhi);
    const double streamless = predict(0.0f, p, dlo, dhi);
    // The corrector is given pointers into linear and lattice, so those must stay in place while
    // it is in use. It carries state from element to element, which is why there is one for the
    // whole segment and not one per block.
    Corrector<T> c(correction, {predictor, linear ? &*linear : nullptr, lattice ? &*lattice : nullptr}, s, lo, hi,
                   p.offset);
    std::array<std::uint64_t, kDecodeBlock> z;
    std::size_t next_exact = 0;
    for (std::size_t at = 0; at < n; at += kDecodeBlock) {
        const std::size_t count = std::min(kDecodeBlock, n - at);
        // Elements kept exactly have a residual too, written as 0 by the encoder, so residual i
        // always belongs to element i.
        if (auto ok = residuals->read(std::span(z).first(count)); !ok) return Failure(ok.error());
        for (std::size_t i = at; i < at + count; ++i) {
            c.start(y.empty() ? streamless : predict(y[i], p, dlo, dhi));
            T v;
            if (next_exact < exact->positions.size() && exact->positions[next_exact] == i) {
                v = from_bits<T>(exact->elements[next_exact++]);
            } else {
                // Undoes the zig-zag order, in which 0, 1, 2, 3 stand for 0, -1, 1, -2.
                v = c.value(unzigzag(z[i - at]));
            }
            values[i - at] = to_bits(v);
            // The corrector must see the final value, exact ones included, because later
            // predictions build on it. The encoder's correct() does the same; leaving out an exact
            // element would put the two out of step from there on.
            c.finish(v);
        }
        writer.write(std::span(values).first(count));
    }
    if (auto ok = residuals->finish(); !ok) return Failure(ok.error());
    return check_crc();
}

}  // namespace

// Casting an enum to unsigned lets one comparison catch values outside it at either end. A forced
// values_predictor may be a difference of the values, the adaptive or the lattice predictor; the
// linear code is refused, since choose_plan passes a forced predictor no coefficients. The tests
// that read an optional come after the one for its being unset.
bool valid_settings(const SegmentSettings& s) {
    const CompressionOptions& o = s.stream;
    return static_cast<unsigned>(s.type) <= static_cast<unsigned>(ElementType::Float64) &&
           static_cast<unsigned>(s.mode) <= static_cast<unsigned>(ErrorMode::Lossless) &&
           std::isfinite(s.absolute_bound) && s.absolute_bound >= 0 &&
           static_cast<std::size_t>(o.method) < kMethodCount &&
           o.scale >= kMinScale && o.scale <= kMaxScale &&
           static_cast<unsigned>(o.cutoff) <= static_cast<unsigned>(CutoffLevel::High) &&
           static_cast<unsigned>(o.coder) <= static_cast<unsigned>(EntropyCoder::Auto) &&
           (!s.effort || (*s.effort >= kLowestEffort && *s.effort <= kHighestEffort)) &&
           (!s.values_predictor || (*s.values_predictor >= (kFromValues | 1) && *s.values_predictor <= (kFromValues | kMaxOrder)) ||
            *s.values_predictor == kAdaptiveCode || *s.values_predictor == kLatticeCode);
}

// The entry point for a segment of any kind. The seed enters the segment's checksum, so it must be
// the one used when the segment was written; first is used by repeat segments alone.
std::expected<void, std::string> decode_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                std::uint64_t count, const ElementSink& sink, std::uint32_t seed,
                                                const FirstSegment* first) {
    // Comes first because the checksum position is counted back from the end and read_fixed needs
    // the full fixed part.
    if (bytes.size() < kMinSegmentSize) return std::unexpected(std::string("segment is shorter than its fixed part"));
    const std::uint64_t stored = get_le(bytes.data() + bytes.size() - 4, 4);
    if (crc32_of(bytes.first(bytes.size() - 4), seed) != stored) return std::unexpected(std::string("checksum mismatch"));
    // Handled before the dispatch on element type because decode_typed has no branch for a repeat
    // segment and is not given first.
    if (read_fixed(bytes).kind == Kind::Repeat) return decode_repeat_segment(bytes, settings, count, sink, first);
    return dispatch(settings.type, [&]<class T>(T) { return decode_typed<T>(bytes, settings, count, sink); });
}

// Decodes into memory: the size of out is the element count, so the blocks fill it exactly on
// success. After a failure it may be partly overwritten.
std::expected<void, std::string> decode_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                std::span<std::uint64_t> out) {
    return decode_segment(bytes, settings, out.size(), [&](std::uint64_t first, std::span<const std::uint64_t> block) {
        std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
    });
}

}  // namespace quillaret
