// repeat_segment: see repeat_segment.h.
#include "frame/repeat_segment.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "frame/elements.h"
#include "frame/exact_list.h"
#include "frame/segment_layout.h"
#include "integer_prediction.h"
#include "little_endian.h"

namespace quillaret {
namespace {

// Whether the repeated element `from` may stand for x: the same bits, or
// both finite and within the bound where there is one.
template <class T>
bool stands_for(std::uint64_t from, std::uint64_t x, const SegmentSettings& s, double& error) {
    error = 0.0;
    if (from == x) return true;
    // Without a usable bound only identical bits pass, which the line above has already settled.
    // That line also lets a NaN stand for the same NaN, with error 0.
    if (s.mode == ErrorMode::Lossless || s.mode == ErrorMode::None || !(s.absolute_bound > 0)) return false;
    const T a = from_bits<T>(from), b = from_bits<T>(x);
    if (!finite(a) || !finite(b)) return false;
    // Reached only with two finite values, so the error that feeds the segment's max_error is
    // never taken from a NaN or an infinity.
    error = error_of(a, b);
    return error <= s.absolute_bound;
}

template <class T>
std::optional<EncodedSegment> encode_typed(std::span<const std::uint64_t> elements, const SegmentSettings& s,
                                           std::span<const std::uint64_t> first, std::uint64_t period,
                                           std::uint64_t position) {
    const std::size_t n = elements.size();
    const std::uint64_t start = first.size() - period;
    // The stretch is the last `period` elements of `first`, and phase is where in it this segment
    // begins. With 10 elements in `first`, period 4 and position 20, start is 6 and phase is (20 -
    // 6) % 4 = 2, so element 0 is read from first[8], a whole number of periods before 20.
    const std::uint64_t phase = (position - start) % period;
    const auto decoded = std::make_unique_for_overwrite<std::uint64_t[]>(n);  // every one written
    Exact exact;
    double max_error = 0.0;
    std::uint64_t kmin = UINT64_MAX, kmax = 0;
    for (std::size_t i = 0, at = phase; i < n; ++i) {
        const std::uint64_t from = first[start + at];
        if (++at == period) at = 0;
        double error = 0.0;
        if (stands_for<T>(from, elements[i], s, error)) {
            decoded[i] = from;
            max_error = std::max(max_error, error);
        } else {
            // Gives up on the miss that would take the list past a quarter of the elements: with n
            // = 8 two misses are kept and the third ends the attempt. Below 4 elements n / 4 is 0,
            // so a single miss is enough.
            if (exact.positions.size() >= n / 4) return std::nullopt;
            exact.positions.push_back(static_cast<std::uint32_t>(i));
            exact.elements.push_back(elements[i]);
            decoded[i] = elements[i];
        }
        // Taken from decoded[i] rather than elements[i], so the extremes describe what the decoder
        // returns, exact elements included. Non-finite values are left out.
        if (const T v = from_bits<T>(decoded[i]); finite(v)) kmin = std::min(kmin, key(v)), kmax = std::max(kmax, key(v));
    }
    // With no finite element kmin stays at UINT64_MAX above kmax at 0, and both extremes are then
    // stored as 0.
    const bool any = kmin <= kmax;
    FixedPart fixed{Kind::Repeat, Correction::None, ResidualForm::None, 0, any ? to_bits(unkey<T>(kmin)) : 0,
                    any ? to_bits(unkey<T>(kmax)) : 0};
    // Covers the decoded elements, not the originals: under a bound the two may differ, and the
    // decoder can only recompute this one.
    fixed.decoded_crc = elements_crc(std::span<const std::uint64_t>(decoded.get(), n), sizeof(T));
    std::vector<std::uint8_t> body;
    // The decoder reads these three at offsets 0, 8 and 16 and requires exactly 24 bytes, so order
    // and width are part of the format.
    append_le(body, period, 8);
    append_le(body, start, 8);
    append_le(body, phase, 8);
    return EncodedSegment{write_segment(fixed, {}, body, encode_exact(exact, sizeof(T))), max_error, 0};
}

}  // namespace

std::optional<std::uint64_t> repeat_period(std::span<const std::uint64_t> elements) {
    static_assert(kMaxRepeatPeriod == integers::kMaxRepeatDistance, "the period found is one a repeat may state");
    const auto d = integers::repeat_distance(elements, 0, elements.size());
    if (!d) return std::nullopt;
    return *d;
}

std::optional<EncodedSegment> encode_repeat_segment(std::span<const std::uint64_t> elements, const SegmentSettings& settings,
                                                    std::span<const std::uint64_t> first, std::uint64_t period,
                                                    std::uint64_t position) {
    // These checks also keep encode_typed's unsigned arithmetic from wrapping: period <=
    // first.size() for start, position >= first.size() for position - start, and a nonzero period
    // for the modulo.
    if (period == 0 || period > kMaxRepeatPeriod || period > first.size() || position < first.size()) return std::nullopt;
    return dispatch(settings.type, [&]<class T>(T) { return encode_typed<T>(elements, settings, first, period, position); });
}

std::expected<void, std::string> decode_repeat_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                       std::uint64_t n, const ElementSink& sink, const FirstSegment* first) {
    using Failure = std::unexpected<std::string>;
    const std::size_t size = element_size(settings.type);
    if (first == nullptr) return Failure("a row's first segment cannot be a repeat");
    const FixedPart fixed = read_fixed(bytes);
    if (fixed.correction != Correction::None || fixed.form != ResidualForm::None || fixed.predictor != 0 ||
        fixed.stream_len != 0) {
        return Failure("repeat segment is malformed");
    }
    // Leaves out the segment's own CRC, its last 4 bytes. What remains is the three repeat fields
    // followed by the exact list, which is split off from the end.
    auto body = bytes.subspan(segment_offset::body, bytes.size() - segment_offset::body - 4);
    if (fixed.exact_len > body.size()) return Failure("exact list runs past the segment");
    const auto exact = decode_exact(body.last(fixed.exact_len), n, size);
    if (!exact) return Failure(exact.error());
    body = body.first(body.size() - fixed.exact_len);
    if (body.size() != 24) return Failure("repeat segment is malformed");
    const std::uint64_t period = get_le(body.data(), 8), start = get_le(body.data() + 8, 8);
    const std::uint64_t phase = get_le(body.data() + 16, 8);
    // The order matters: start is compared with the count first so that count - start cannot wrap,
    // and the period is held against that difference because start + period could overflow. The
    // cap on the period also limits the stretch allocated below to 2^20 elements.
    if (period == 0 || period > kMaxRepeatPeriod || phase >= period || start > first->count ||
        period > first->count - start) {
        return Failure("repeat is invalid");
    }
    std::vector<std::uint64_t> stretch(period);
    if (auto ok = first->read(start, stretch); !ok) return Failure("repeat's source: " + ok.error());

    std::array<std::uint64_t, kDecodeBlock> block;
    std::uint32_t crc = 0;
    std::size_t next_exact = 0;
    // `from` carries over from block to block, since a period need not divide kDecodeBlock.
    for (std::uint64_t at = 0, from = phase; at < n; at += kDecodeBlock) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(kDecodeBlock, n - at));
        for (std::size_t i = 0; i < count; ++i) {
            block[i] = stretch[from];
            if (++from == period) from = 0;
        }
        // Overwrites the cyclic values with the exact ones that fall in this block. next_exact
        // only moves forward, which relies on positions in ascending order, as the encoder lists
        // them.
        for (; next_exact < exact->positions.size() && exact->positions[next_exact] < at + count; ++next_exact) {
            block[exact->positions[next_exact] - at] = exact->elements[next_exact];
        }
        const std::span<const std::uint64_t> out(block.data(), count);
        crc = elements_crc(out, size, crc);
        sink(at, out);
    }
    // The running CRC is complete only after the last block, so the sink has already received
    // every element when a mismatch is reported.
    if (crc != fixed.decoded_crc) return Failure("decoded values do not match their checksum");
    return {};
}

}  // namespace quillaret
