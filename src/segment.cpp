// segment: see segment.h for the layout and the kinds of segment.
//
// The encoder and the decoder share every step that turns a stream's output
// into an element (predict, to_element, the residual steps), and the encoder
// checks each element it would decode against the original before it
// commits to it. So the bound holds by construction as long as the decoder
// gets the same float32 samples out of the stream, which the build keeps
// true (no contraction, no fast math), and the decoded CRC reports it if a
// machine ever did otherwise.
#include "segment.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>

#include "arans.h"
#include "arans_internal.h"
#include "cascade.h"
#include "compressor.h"
#include "decompressor.h"
#include "header.h"
#include "little_endian.h"
#include "portable_math.h"
#include "residual_coder.h"

namespace quillaret {
namespace {

enum class Kind : std::uint8_t { Constant = 0, Coded = 1, Whole = 2, Factored = 3 };
enum class Correction : std::uint8_t { None = 0, Scaled = 1, Ordered = 2 };

constexpr double kMaxDouble = std::numeric_limits<double>::max();
// Past this a residual is not worth its bits; the element is kept exactly.
constexpr double kMaxResidual = 0x1p62;

// ---------------------------------------------------------------------------
// Elements: bit patterns, values, and the ordered image.

template <class T>
using Unsigned = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t, std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <class T>
T from_bits(std::uint64_t bits) {
    return std::bit_cast<T>(static_cast<Unsigned<T>>(bits));
}

template <class T>
std::uint64_t to_bits(T value) {
    return std::bit_cast<Unsigned<T>>(value);
}

// The ordered image: an unsigned integer whose order is the order of the
// values. For integers the difference of two images is the difference of the
// values; for floats it counts the representable values between them, with
// -0 just below +0.
template <class T>
std::uint64_t key(T value) {
    if constexpr (std::floating_point<T>) {
        using U = Unsigned<T>;
        constexpr U sign = U{1} << (8 * sizeof(T) - 1);
        const U u = std::bit_cast<U>(value);
        return (u & sign) ? static_cast<U>(~u) : static_cast<U>(u | sign);
    } else if constexpr (std::signed_integral<T>) {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(value)) ^ (std::uint64_t{1} << 63);
    } else {
        return value;
    }
}

template <class T>
T unkey(std::uint64_t k) {
    if constexpr (std::floating_point<T>) {
        using U = Unsigned<T>;
        constexpr U sign = U{1} << (8 * sizeof(T) - 1);
        const auto o = static_cast<U>(k);
        return std::bit_cast<T>((o & sign) ? static_cast<U>(o & ~sign) : static_cast<U>(~o));
    } else if constexpr (std::signed_integral<T>) {
        return static_cast<T>(static_cast<std::int64_t>(k ^ (std::uint64_t{1} << 63)));
    } else {
        return static_cast<T>(k);
    }
}

// std::round (half away from zero) without the library call the baseline
// instruction set needs for it: below 2^52 truncation and the fraction are
// exact; from there on every double is whole already. The sign is v's, so -0.3
// gives -0 as std::round does.
[[gnu::always_inline]] inline double round_half_away(double v) {
    if (!(std::fabs(v) < 0x1p52)) return v;
    const double r = static_cast<double>(static_cast<std::int64_t>(v));
    // The fraction lies in (-1, 1), so twice it truncates to -1, 0 or 1
    // exactly when it is at most -0.5, between, or at least 0.5: the
    // rounding step without a branch on the fraction, which is as good as
    // random and would mispredict half the time.
    const double step = static_cast<double>(static_cast<std::int64_t>((v - r) * 2.0));
    return std::copysign(r + step, v);
}

template <class T>
bool finite(T value) {
    if constexpr (std::floating_point<T>) {
        return std::isfinite(value);
    } else {
        return true;
    }
}

// The element nearest to v within [lo, hi]; NaN gives lo. Integers round
// half away from zero.
template <class T>
T to_element(double v, T lo, T hi) {
    if (!(v > static_cast<double>(lo))) return lo;
    if (!(v < static_cast<double>(hi))) return hi;
    if constexpr (std::floating_point<T>) {
        return static_cast<T>(v);
    } else {
        // lo < v < hi as doubles, so the rounded value converts without
        // overflow; the conversion of hi may have rounded up, hence the clamp.
        return std::clamp(static_cast<T>(round_half_away(v)), lo, hi);
    }
}

// ---------------------------------------------------------------------------
// Prescale and prediction.

// u = (x - offset) * 2^-exponent lies within [-1, 1] for x in [lo, hi]. Both
// halves are taken before subtracting, so a range past the largest double
// (-1e308 to 1e308) still has a finite offset and half-range.
struct Prescale {
    double offset;
    int exponent;
    // 2^-exponent and 2^exponent, when both are normal doubles: a product
    // with them is then exactly what ldexp gives, at the cost of a multiply.
    std::optional<std::pair<double, double>> factors;
};

Prescale prescale(double lo, double hi) {
    const double half = hi * 0.5 - lo * 0.5;
    int exponent = 0;
    if (half > 0) std::frexp(half, &exponent);
    Prescale p{lo * 0.5 + hi * 0.5, exponent, std::nullopt};
    if (std::abs(exponent) <= 1000) p.factors = {{std::ldexp(1.0, -exponent), std::ldexp(1.0, exponent)}};
    return p;
}

double prescaled(double x, const Prescale& p) {
    return p.factors ? (x - p.offset) * p.factors->first : std::ldexp(x - p.offset, -p.exponent);
}

// The stream's sample mapped back to data units and clamped to [lo, hi].
[[gnu::always_inline]] inline double predict(float y, const Prescale& p, double lo, double hi) {
    const double y64 = static_cast<double>(y);
    const double v = (p.factors ? y64 * p.factors->second : std::ldexp(y64, p.exponent)) + p.offset;
    if (!(v > lo)) return lo;
    return v < hi ? v : hi;
}

// ---------------------------------------------------------------------------
// Residual steps, derived from the settings alone so the decoder needs none
// stored.

// Just under twice the bound, so a residual rounded to the nearest step stays
// inside the bound despite the rounding of the float64 additions.
double scaled_step(double bound) {
    const double twice = 2.0 * bound;
    return (twice < kMaxDouble ? twice : kMaxDouble) * (1.0 - 0x1p-20);
}

// Half the ordered step: the largest integer within the bound for integers,
// 0 (exact) for floats.
std::uint64_t ordered_half_step(const SegmentSettings& s) {
    const bool floats = s.type == ElementType::Float32 || s.type == ElementType::Float64;
    if (floats || s.mode == ErrorMode::Lossless || s.mode == ErrorMode::None) return 0;
    if (!(s.absolute_bound < 0x1p62)) return std::uint64_t{1} << 62;
    return static_cast<std::uint64_t>(std::floor(s.absolute_bound));
}

// The scale of a coded segment of the given range under scale_shift.
// Integers need only land within half a unit to be exact; exact floats take
// the finest scale.
std::uint8_t scale_for(double range, const SegmentSettings& s, int shift) {
    const bool floats = s.type == ElementType::Float32 || s.type == ElementType::Float64;
    const double bound = floats ? s.absolute_bound : std::max(s.absolute_bound, 0.5);
    if (!(bound > 0)) return kMaxScale;
    const double ratio = range / bound;  // range may be +inf
    if (!(ratio < std::numeric_limits<double>::infinity())) return kMaxScale;
    if (!(ratio > 0)) return kMinScale;
    return static_cast<std::uint8_t>(std::clamp(floor_log2(ratio) + shift, int{kMinScale}, int{kMaxScale}));
}

std::uint64_t zigzag(std::int64_t q) {
    return (static_cast<std::uint64_t>(q) << 1) ^ static_cast<std::uint64_t>(q >> 63);
}

std::int64_t unzigzag(std::uint64_t z) { return static_cast<std::int64_t>((z >> 1) ^ (0 - (z & 1))); }

// d / (2h + 1) rounded to nearest, on the full int64 range without overflow.
std::int64_t divide_rounded(std::int64_t d, std::uint64_t h) {
    // Exact integers and lossless counts divide by 1: no division needed,
    // and a 64-bit one is slow.
    if (h == 0) return d;
    const std::uint64_t step = 2 * h + 1;
    if (d >= 0) return static_cast<std::int64_t>((static_cast<std::uint64_t>(d) + h) / step);
    // Negated as unsigned: the quotient of -2^63 by 1 is 2^63.
    return static_cast<std::int64_t>(0 - (0 - static_cast<std::uint64_t>(d) + h) / step);
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// |v - x|: for integers the distance of their images, exact before its one
// rounding to double (a difference of int64 values past 2^53 taken in
// double would be off by up to 2^10 units).
template <class T>
double error_of(T v, T x) {
    if constexpr (std::floating_point<T>) {
        return std::fabs(static_cast<double>(v) - static_cast<double>(x));
    } else {
        return static_cast<double>(distance(key(v), key(x)));
    }
}

// ---------------------------------------------------------------------------
// Byte helpers.

std::uint32_t crc(std::span<const std::uint8_t> bytes) {
    return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

// CRC32 of the elements as the frame stores them: element_size bytes each,
// low byte first.
// `crc` continues the CRC of elements before these.
std::uint32_t elements_crc(std::span<const std::uint64_t> elements, std::size_t size, std::uint32_t crc = 0) {
    std::uint8_t buffer[4096];
    const std::size_t per_block = sizeof(buffer) / size;
    uLong c = crc;
    for (std::size_t i = 0; i < elements.size(); i += per_block) {
        const std::size_t count = std::min(per_block, elements.size() - i);
        for (std::size_t j = 0; j < count; ++j) put_le(buffer + j * size, elements[i + j], size);
        c = crc32_z(c, buffer, count * size);
    }
    return static_cast<std::uint32_t>(c);
}

void append_leb128(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

// The length decode_stream would produce, read from the coded stream's own
// fields, so a claim can be checked before anything is allocated for it.
std::expected<std::uint64_t, std::string> coded_length(std::span<const std::uint8_t> coded) {
    if (coded.size() < 6) return coded.size();
    std::uint64_t pos = 2;
    const auto plane = read_leb128(coded, pos);
    if (!plane) return std::unexpected(std::string(message(plane.error())));
    return 2 * *plane + (coded[0] & 1);
}

// ---------------------------------------------------------------------------
// The exact list: elements restored bit for bit (non-finite values, and
// those the correction cannot bring within the bound). Coded as the count,
// the gaps between positions (LEB128), then the elements, all through the
// byte coder.

struct Exact {
    std::vector<std::uint32_t> positions;
    std::vector<std::uint64_t> elements;
};

std::vector<std::uint8_t> encode_exact(const Exact& exact, std::size_t size) {
    if (exact.positions.empty()) return {};
    std::vector<std::uint8_t> raw;
    append_leb128(raw, exact.positions.size());
    std::uint64_t next = 0;
    for (const std::uint32_t p : exact.positions) {
        append_leb128(raw, p - next);
        next = std::uint64_t{p} + 1;
    }
    for (const std::uint64_t e : exact.elements) append_le(raw, e, size);
    return encode_stream(raw);
}

std::expected<Exact, std::string> decode_exact(std::span<const std::uint8_t> coded, std::size_t n, std::size_t size) {
    Exact exact;
    if (coded.empty()) return exact;
    const auto malformed = [] { return std::unexpected(std::string("exact list is malformed")); };
    // Count, gaps and elements: at most 10 + n * (10 + size) bytes.
    const auto length = coded_length(coded);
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
        if (!gap || *gap >= n - next) return malformed();
        exact.positions.push_back(static_cast<std::uint32_t>(next + *gap));
        next += *gap + 1;
    }
    if (raw->size() - pos != *count * size) return malformed();
    exact.elements.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) exact.elements.push_back(get_le(raw->data() + pos + i * size, size));
    return exact;
}

// ---------------------------------------------------------------------------
// Residuals: zig-zag values z, in one of three forms. The encoder writes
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

enum class ResidualForm : std::uint8_t { None = 0, Bytes = 1, Widths = 2, Adaptive = 3 };

// The number of u32-length blocks a form's residuals take.
std::size_t residual_blocks(ResidualForm form) {
    switch (form) {
        case ResidualForm::None: return 0;
        case ResidualForm::Widths: return 2;
        case ResidualForm::Bytes:
        case ResidualForm::Adaptive: break;
    }
    return 1;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_halves(std::span<const std::uint8_t> coded,
                                                                    std::size_t n) {
    const auto length = coded_length(coded);
    if (!length || *length != n) return std::unexpected(std::string("residual length does not match the segment"));
    const auto interleaved = decode_stream(coded);
    if (!interleaved) return std::unexpected(std::string("residuals: ") + message(interleaved.error()));
    const std::size_t half = (n + 1) / 2;
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = (*interleaved)[i < half ? 2 * i : 2 * (i - half) + 1];
    return bytes;
}

void append_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> block) {
    append_le(out, block.size(), 4);
    out.insert(out.end(), block.begin(), block.end());
}

// None when every residual is 0, else Adaptive: one block of u32 length +
// bytes.
std::pair<ResidualForm, std::vector<std::uint8_t>> encode_residuals(std::span<const std::int64_t> q) {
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
    if (body.size() < 4 || get_le(body.data(), 4) > body.size() - 4) return std::nullopt;
    const auto block = body.subspan(4, get_le(body.data(), 4));
    body = body.subspan(4 + block.size());
    return block;
}

// A segment's residuals, read a piece at a time in order, so that memory
// follows the bytes a form holds rather than the count the segment claims.
class ResidualReader {
public:
    static std::expected<ResidualReader, std::string> open(std::span<const std::span<const std::uint8_t>> blocks,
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
            total += width > 1 ? width - 1 : 0;
        }
        if (r.bits_.size() != (total + 7) / 8) return std::unexpected(std::string("residual bits do not match their widths"));
        return r;
    }

    // The next z.size() zig-zag residuals.
    std::expected<void, std::string> read(std::span<std::uint64_t> z) {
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
                    if (width == 0) continue;
                    v = std::uint64_t{1} << (width - 1);
                    for (unsigned b = 0; b + 1 < width; ++b, ++at_) v |= static_cast<std::uint64_t>((bits_[at_ / 8] >> (at_ % 8)) & 1) << b;
                }
                break;
        }
        return {};
    }

    // After every residual is read: the block held exactly those.
    std::expected<void, std::string> finish() const {
        if (!adaptive_) return {};
        if (const auto ok = adaptive_->finish(); !ok) return std::unexpected(std::string("residuals: ") + message(ok.error()));
        return {};
    }

private:
    ResidualForm form_ = ResidualForm::None;
    std::optional<AdaptiveResidualReader> adaptive_;
    std::vector<std::uint8_t> bytes_;  // Bytes: the residuals; Widths: their widths
    std::span<const std::uint8_t> bits_;
    std::size_t next_ = 0;
    std::uint64_t at_ = 0;  // bit position in bits_
};

// ---------------------------------------------------------------------------
// Writing a segment.

struct Fixed {
    Kind kind;
    Correction correction;
    ResidualForm form;
    unsigned predictor;
    std::uint64_t min;
    std::uint64_t max;
};

std::vector<std::uint8_t> assemble(const Fixed& f, std::span<const std::uint8_t> stream,
                                   std::span<const std::uint8_t> residuals, std::span<const std::uint8_t> exact,
                                   std::uint32_t decoded_crc) {
    std::vector<std::uint8_t> out;
    out.reserve(kMinSegmentSize + stream.size() + residuals.size() + exact.size());
    out.push_back(static_cast<std::uint8_t>(f.kind));
    out.push_back(static_cast<std::uint8_t>(f.correction));
    out.push_back(static_cast<std::uint8_t>(f.form));
    out.push_back(static_cast<std::uint8_t>(f.predictor));
    append_le(out, f.min, 8);
    append_le(out, f.max, 8);
    append_le(out, stream.size(), 4);
    append_le(out, exact.size(), 4);
    append_le(out, decoded_crc, 4);
    out.insert(out.end(), stream.begin(), stream.end());
    out.insert(out.end(), residuals.begin(), residuals.end());
    out.insert(out.end(), exact.begin(), exact.end());
    append_le(out, crc(out), 4);
    return out;
}

// Which correction brings a coded segment of [lo, hi] within the bound.
template <class T>
Correction correction_for(const SegmentSettings& s, T lo, T hi) {
    if (s.mode == ErrorMode::None) return Correction::None;
    if constexpr (std::floating_point<T>) {
        if (s.mode == ErrorMode::Lossless) return Correction::Ordered;
        // A step below the resolution of the largest magnitude would spend
        // bits on rounding noise; counting representable values is exact and
        // cheaper there.
        const T magnitude = std::max(std::fabs(lo), std::fabs(hi));
        const double resolution = static_cast<double>(std::nextafter(magnitude, std::numeric_limits<T>::infinity())) -
                                  static_cast<double>(magnitude);
        return scaled_step(s.absolute_bound) >= resolution ? Correction::Scaled : Correction::Ordered;
    } else {
        return Correction::Ordered;
    }
}

// Residuals are themselves predicted, from one of two histories: the
// residuals already rebuilt (the rebuilt value minus the stream's
// prediction), as what the stream misses is often smooth too; or the rebuilt
// values alone, which wins where the stream misses mostly noise at the
// bound's scale. Predictor codes 0-3: the fixed polynomial predictor of that
// order on the residuals; 5-7 (bit 2 set): of order 1-3 on the values; 8: a
// linear predictor on the values with coefficients stored in the segment
// (order 1 to 32); 9: an adaptive predictor on the values (Cascade), which
// stores nothing and follows a signal whose spectrum moves within the
// segment, as speech does; 10 (scaled correction only): the adaptive
// predictor on a lattice origin + k * spacing that every value lies within a
// fraction of the bound of, stored in the segment, with the spacing as the
// correction's step: recorded values are often ADC counts times a gain, and
// where a count is coarser than twice the bound, residuals in counts need
// far fewer bits than residuals in steps. Encoder and decoder step through a
// segment with the same Corrector, the encoder choosing each residual, the
// decoder reading it.
constexpr unsigned kMaxOrder = 3;
constexpr unsigned kFromValues = 4;
constexpr unsigned kLinearCode = 8;
constexpr unsigned kAdaptiveCode = 9;
constexpr unsigned kLatticeCode = 10;
constexpr unsigned kMaxLinearOrder = 32;

bool valid_predictor(unsigned code) {
    return code == kLinearCode || code == kAdaptiveCode || code == kLatticeCode ||
           (code <= (kFromValues | kMaxOrder) && code != kFromValues);
}

// value ~ offset + sum over k of coefficient[k] * 2^-shift * (value k + 1
// back - offset), summed in order of k in float64. The offset is the
// segment's prescale offset, so the decoder needs only the coefficients.
struct Linear {
    unsigned shift = 0;
    std::vector<std::int32_t> coefficients;
    std::vector<double> weights;  // coefficient * 2^-shift, exact
};

Linear make_linear(unsigned shift, std::vector<std::int32_t> coefficients) {
    Linear l{shift, std::move(coefficients), {}};
    for (const std::int32_t c : l.coefficients) l.weights.push_back(std::ldexp(static_cast<double>(c), -static_cast<int>(shift)));
    return l;
}

// Linear predictors of a few orders fitted to the prescaled samples by the
// autocorrelation method (Levinson-Durbin), quantised to 14 fractional bits
// (fewer for large coefficients, so each fits 31 bits).
std::vector<Linear> fit_linear(std::span<const float> u) {
    constexpr unsigned kOrders[] = {2, 4, 8, 16};
    constexpr unsigned kTop = 16;
    u = u.first(std::min<std::size_t>(u.size(), std::size_t{1} << 16));
    std::vector<Linear> fitted;
    if (u.size() < 4 * kTop) return fitted;
    double r[kTop + 1] = {};
    // Each r[k] sums in order of i; taking the lags side by side keeps that
    // order while their sums proceed in parallel.
    for (std::size_t i = 0; i < u.size(); ++i) {
        const double ui = static_cast<double>(u[i]);
        const std::size_t top = std::min<std::size_t>(kTop, i);
        for (std::size_t k = 0; k <= top; ++k) r[k] += ui * static_cast<double>(u[i - k]);
    }
    if (!(r[0] > 0)) return fitted;
    double a[kTop + 1] = {}, next[kTop + 1] = {};
    double error = r[0] * (1 + 1e-9);
    for (unsigned m = 1; m <= kTop; ++m) {
        double acc = r[m];
        for (unsigned k = 1; k < m; ++k) acc -= a[k] * r[m - k];
        const double kappa = acc / error;
        for (unsigned k = 1; k < m; ++k) next[k] = a[k] - kappa * a[m - k];
        next[m] = kappa;
        std::copy(next + 1, next + m + 1, a + 1);
        error *= 1 - kappa * kappa;
        if (!(error > 0)) break;
        if (std::find(std::begin(kOrders), std::end(kOrders), m) == std::end(kOrders)) continue;
        double largest = 0;
        for (unsigned k = 1; k <= m; ++k) largest = std::max(largest, std::fabs(a[k]));
        int shift = 14;
        while (shift > 0 && largest * std::ldexp(1.0, shift) >= 0x1p30) --shift;
        if (!(largest * std::ldexp(1.0, shift) < 0x1p30)) continue;
        std::vector<std::int32_t> q;
        for (unsigned k = 1; k <= m; ++k) q.push_back(static_cast<std::int32_t>(std::round(std::ldexp(a[k], shift))));
        fitted.push_back(make_linear(static_cast<unsigned>(shift), std::move(q)));
    }
    return fitted;
}

// The coefficient block: order (u8), shift (u8), the coefficients (i32).
std::vector<std::uint8_t> encode_linear(const Linear& l) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(l.coefficients.size()), static_cast<std::uint8_t>(l.shift)};
    for (const std::int32_t c : l.coefficients) append_le(out, static_cast<std::uint32_t>(c), 4);
    return out;
}

std::optional<Linear> decode_linear(std::span<const std::uint8_t> block) {
    if (block.size() < 2) return std::nullopt;
    const unsigned order = block[0], shift = block[1];
    if (order == 0 || order > kMaxLinearOrder || shift > 30 || block.size() != 2 + 4 * std::size_t{order}) {
        return std::nullopt;
    }
    std::vector<std::int32_t> coefficients;
    for (unsigned k = 0; k < order; ++k) {
        coefficients.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(block.data() + 2 + 4 * k, 4))));
    }
    return make_linear(shift, std::move(coefficients));
}

// A lattice holds at most this many spacings between a segment's min and
// max, so its images stay within +-2^30.
constexpr double kMaxLatticeCount = 0x1p30;

struct Lattice {
    double origin;   // the segment's min
    double spacing;  // above the scaled step
};

// The lattice the finite values lie on, each within an eighth of the bound,
// if there is one coarser than the scaled step: its spacing is the smallest
// move between neighbouring values beyond that eighth, refined over the
// segment's range. None for integers (their correction counts whole units).
template <class T>
std::optional<Lattice> find_lattice(std::span<const T> x, double bound, double step, T lo, T hi) {
    if constexpr (!std::floating_point<T>) {
        return std::nullopt;
    } else {
        const double jitter = bound / 8;
        double smallest = std::numeric_limits<double>::infinity();
        std::optional<double> previous;
        for (const T v : x) {
            if (!finite(v)) continue;
            const double d = previous ? std::fabs(static_cast<double>(v) - *previous) : 0.0;
            if (d > jitter && d < smallest) smallest = d;
            previous = static_cast<double>(v);
        }
        const double origin = static_cast<double>(lo), range = static_cast<double>(hi) - origin;
        if (!(smallest > step) || !(range < std::numeric_limits<double>::infinity())) return std::nullopt;
        const double count = round_half_away(range / smallest);
        if (!(count >= 1 && count <= kMaxLatticeCount)) return std::nullopt;
        const Lattice lattice{origin, range / count};
        if (!(lattice.spacing > step)) return std::nullopt;
        for (const T v : x) {
            if (!finite(v)) continue;
            const double k = round_half_away((static_cast<double>(v) - origin) / lattice.spacing);
            if (!(std::fabs(static_cast<double>(v) - (origin + k * lattice.spacing)) <= jitter)) return std::nullopt;
        }
        return lattice;
    }
}

// The lattice block: origin and spacing (f64 each).
std::vector<std::uint8_t> encode_lattice(const Lattice& l) {
    std::vector<std::uint8_t> out;
    append_le(out, std::bit_cast<std::uint64_t>(l.origin), 8);
    append_le(out, std::bit_cast<std::uint64_t>(l.spacing), 8);
    return out;
}

// A lattice fits a segment of [lo, hi] when its origin is finite and its
// spacing positive and at most kMaxLatticeCount of them span the range.
std::optional<Lattice> decode_lattice(std::span<const std::uint8_t> block, double lo, double hi) {
    if (block.size() != 16) return std::nullopt;
    const Lattice l{std::bit_cast<double>(get_le(block.data(), 8)), std::bit_cast<double>(get_le(block.data() + 8, 8))};
    if (!std::isfinite(l.origin) || !(l.spacing > 0) || !((hi - lo) / l.spacing <= kMaxLatticeCount)) {
        return std::nullopt;
    }
    return l;
}

struct Predictor {
    unsigned code = 0;
    const Linear* linear = nullptr;    // code kLinearCode only
    const Lattice* lattice = nullptr;  // code kLatticeCode only
};

// What the adaptive predictor's integer image of a value counts in: for
// integers, steps of `grid` (odd) from `centre` in the ordered image, the
// correction's own step unless the range holds more than 2^30 of them; for
// floats, steps of `unit` from `origin`: the lattice's, else the scaled step
// unless finer than 2^-30 of the prescaled range from the prescale offset.
// So an image lies within about +-2^30 and a step of the correction is at
// most one step of the image.
struct Image {
    std::uint64_t centre = 0, grid = 1;
    double origin = 0.0, unit = 1.0;
    // 1 / unit where that is exact (unit a power of two whose reciprocal is
    // finite), else 0: a product with it is then the quotient by unit, bit
    // for bit, as both round the same number, and far quicker.
    double inverse = 0.0;
};

double exact_inverse(double unit) {
    int exponent = 0;
    const double inverse = 1.0 / unit;
    return std::frexp(unit, &exponent) == 0.5 && std::isfinite(inverse) ? inverse : 0.0;
}

template <class T>
Image image_for(Correction correction, std::uint64_t half, double step, T lo, T hi, double offset,
                const Lattice* lattice) {
    Image image;
    if constexpr (std::floating_point<T>) {
        if (lattice) return {0, 1, lattice->origin, lattice->spacing, exact_inverse(lattice->spacing)};
        const int exponent = prescale(static_cast<double>(lo), static_cast<double>(hi)).exponent;
        image.origin = offset;
        image.unit = std::max({correction == Correction::Scaled ? step : 0.0, std::ldexp(1.0, exponent - 30),
                               std::numeric_limits<double>::denorm_min()});
        image.inverse = exact_inverse(image.unit);
    } else {
        const std::uint64_t range = key(hi) - key(lo);
        image.centre = key(lo) + (range - range / 2);
        image.grid = 2 * half + 1;
        if (range / image.grid >= std::uint64_t{1} << 30) image.grid = 2 * (range >> 31) + 1;
    }
    return image;
}

template <class T>
class Corrector {
public:
    Corrector(Correction correction, Predictor predictor, const SegmentSettings& s, T lo, T hi, double offset)
        : correction_(correction),
          order_(predictor.code & kMaxOrder),
          from_values_((predictor.code & (kFromValues | kLinearCode)) != 0),
          linear_(predictor.linear),
          offset_(offset),
          step_(predictor.lattice ? predictor.lattice->spacing : scaled_step(s.absolute_bound)),
          inverse_step_(1.0 / step_),
          half_(ordered_half_step(s)),
          lo_(lo),
          hi_(hi),
          kmin_(key(lo)),
          kmax_(key(hi)) {
        if (linear_) deviations_.assign(2 * linear_->weights.size(), 0.0);
        if (predictor.code == kAdaptiveCode || predictor.lattice) {
            cascade_.emplace();
            image_ = image_for(correction, half_, step_, lo, hi, offset, predictor.lattice);
        }
    }

    // Starts a sample from the stream's (clamped) prediction.
    [[gnu::always_inline]] void start(double prediction) {
        if (cascade_) {
            constexpr std::int64_t kMaxImage = std::int64_t{1} << 31;
            from_image(std::clamp(cascade_->predict(), -kMaxImage, kMaxImage));
        } else if (linear_) {
            double sum = 0.0;
            const double* d = deviations_.data() + latest_;
            for (std::size_t k = 0; k < linear_->weights.size(); ++k) sum = sum + linear_->weights[k] * d[k];
            const double value = offset_ + sum;
            target_key_ = key(to_element<T>(value, lo_, hi_));
            target_ = value;
        } else if (correction_ == Correction::Ordered) {
            base_key_ = from_values_ ? 0 : key(to_element<T>(prediction, lo_, hi_));
            target_key_ = std::clamp(base_key_ + predicted(history_key_), kmin_, kmax_);
        } else if (correction_ == Correction::Scaled) {
            base_ = from_values_ ? 0.0 : prediction;
            target_ = base_ + predicted(history_);
        } else {
            target_ = prediction;
        }
    }

    // The residual that comes nearest to x; none past what is worth storing.
    std::optional<std::int64_t> residual(T x) const {
        if (correction_ == Correction::Ordered) {
            return divide_rounded(static_cast<std::int64_t>(key(x) - target_key_), half_);
        }
        if (correction_ == Correction::None) return 0;
        // The residual is the encoder's alone to choose (value() and within()
        // decide what it gives), so it may multiply by the reciprocal, which
        // is quicker than dividing, wherever the reciprocal is finite.
        const double d = static_cast<double>(x) - target_;
        const double t = round_half_away(std::isfinite(inverse_step_) ? d * inverse_step_ : d / step_);
        if (!(std::fabs(t) < kMaxResidual)) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }

    T value(std::int64_t q) const {
        if (correction_ == Correction::Ordered) {
            return unkey<T>(std::clamp(target_key_ + static_cast<std::uint64_t>(q) * (2 * half_ + 1), kmin_, kmax_));
        }
        return to_element<T>(target_ + static_cast<double>(q) * step_, lo_, hi_);
    }

    // Whether v (this sample's value) is within the bound of x.
    bool within(T v, T x, double bound) const {
        if (correction_ == Correction::None) return true;
        if (correction_ == Correction::Ordered) return distance(key(v), key(x)) <= half_;
        return std::fabs(static_cast<double>(v) - static_cast<double>(x)) <= bound;
    }

    // Ends the sample with its rebuilt value; a non-finite one repeats the
    // last residual.
    void finish(T v) {
        if (cascade_) {
            if (finite(v)) last_image_ = image(v);
            cascade_->update(last_image_);
        }
        if (linear_ && !deviations_.empty()) {
            // One step back in the ring; a non-finite value repeats the latest.
            const std::size_t m = deviations_.size() / 2;
            const double latest = finite(v) ? static_cast<double>(v) - offset_ : deviations_[latest_];
            latest_ = latest_ == 0 ? m - 1 : latest_ - 1;
            deviations_[latest_] = deviations_[latest_ + m] = latest;
        }
        // Only the fixed predictors read a history, each its correction's.
        if (order_ == 0 || cascade_) return;
        if (correction_ == Correction::Ordered) {
            push(finite(v) ? key(v) - base_key_ : history_key_[0]);
        } else {
            push(finite(v) ? static_cast<double>(v) - base_ : history_[0]);
        }
    }

private:
    template <class V>
    V predicted(const V (&h)[kMaxOrder]) const {
        switch (order_) {
            case 1: return h[0];
            case 2: return V(2) * h[0] - h[1];
            case 3: return V(3) * h[0] - V(3) * h[1] + h[2];
            default: return V(0);
        }
    }
    // The adaptive predictor's image of a rebuilt value, and the targets of
    // a predicted image.
    std::int64_t image(T v) const {
        if constexpr (std::floating_point<T>) {
            const double deviation = static_cast<double>(v) - image_.origin;
            const double steps = image_.inverse != 0.0 ? deviation * image_.inverse : deviation / image_.unit;
            // floor(steps + 1/2) clamped to +-2^31, by truncation: the
            // baseline instruction set has no floor instruction, and the
            // library's stands in the way of every element.
            const double a = steps + 0.5;
            if (!(a < 0x1p31)) return std::int64_t{1} << 31;
            if (!(a > -0x1p31)) return -(std::int64_t{1} << 31);
            const auto t = static_cast<std::int64_t>(a);
            return static_cast<double>(t) > a ? t - 1 : t;
        } else {
            return divide_rounded(static_cast<std::int64_t>(key(v) - image_.centre), image_.grid / 2);
        }
    }
    void from_image(std::int64_t s) {
        if constexpr (std::floating_point<T>) {
            const double value = image_.origin + static_cast<double>(s) * image_.unit;
            if (correction_ == Correction::Scaled) {
                target_ = std::clamp(value, static_cast<double>(lo_), static_cast<double>(hi_));
            } else {
                target_key_ = key(to_element<T>(value, lo_, hi_));
            }
        } else {
            // centre + s * grid, clamped to [kmin, kmax] without overflow.
            const std::uint64_t steps = s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
            const std::uint64_t room = s < 0 ? image_.centre - kmin_ : kmax_ - image_.centre;
            const std::uint64_t most = image_.grid == 1 ? room : room / image_.grid;
            const std::uint64_t move = steps > most ? room : steps * image_.grid;
            target_key_ = s < 0 ? image_.centre - move : image_.centre + move;
        }
    }
    void push(std::uint64_t r) { history_key_[2] = history_key_[1], history_key_[1] = history_key_[0], history_key_[0] = r; }
    void push(double r) { history_[2] = history_[1], history_[1] = history_[0], history_[0] = r; }

    Correction correction_;
    unsigned order_;
    bool from_values_;
    const Linear* linear_;
    double offset_;
    // Linear: rebuilt value - offset, latest first from latest_, in a ring
    // held twice over so the order's values always lie in a row.
    std::vector<double> deviations_;
    std::size_t latest_ = 0;
    std::optional<Cascade> cascade_;
    Image image_;
    std::int64_t last_image_ = 0;
    double step_;
    double inverse_step_;
    std::uint64_t half_;
    T lo_, hi_;
    std::uint64_t kmin_, kmax_;
    double base_ = 0, target_ = 0;
    std::uint64_t base_key_ = 0, target_key_ = 0;
    double history_[kMaxOrder] = {};
    std::uint64_t history_key_[kMaxOrder] = {};
};

// The predictor whose residuals need the fewest bits for the whole segment,
// and those bits, estimated in one pass over the predictors on kWindows
// windows spread over it (the whole segment when it is short), so a segment
// whose signal changes is judged on all of it: each predictor starts afresh
// kWarmUp elements before a window (long enough for the adaptive ones to
// settle) and predicts from its own rebuilt values as the decoder will (a
// long predictor can amplify the rebuilt values' error at a coarse bound).
// The bits: the entropy of each predictor's residual histogram over the
// windows, residuals past +-kBins costing their bit width on top of an
// escape bin; the `refined` cheapest by that are then priced by the residual
// coder itself on the same residuals (the predictors using the stream, priced
// again at every scale the search tries, keep the histogram's figure). An
// adaptive predictor takes about as long to decode as all the rest of a
// segment, so it is counted kAdaptiveMargin times its bits: it must save more
// than a few percent to be chosen.
struct Choice {
    Predictor predictor;
    double bits;
};

// The bits a predictor's own block adds to the residuals (a short segment
// can choose by them).
double block_bits(const Predictor& p) {
    if (p.linear) return 8.0 * static_cast<double>(4 + encode_linear(*p.linear).size());
    if (p.lattice) return 8.0 * static_cast<double>(4 + encode_lattice(*p.lattice).size());
    return 0.0;
}

template <class T>
Choice cheapest_predictor(std::span<const T> x, std::span<const double> predictions,
                          std::span<const Predictor> predictors, Correction correction, const SegmentSettings& s, T lo,
                          T hi, double offset, std::size_t refined) {
    const std::size_t count = predictors.size();
    constexpr std::int64_t kBins = 255;
    constexpr std::size_t kEstimateLength = 8192, kWindows = 4, kWarmUp = 512;
    const std::size_t whole = x.size();
    const std::size_t windows = whole > kEstimateLength ? kWindows : 1;
    const std::size_t length = std::min(whole, kEstimateLength / windows);
    std::vector<std::array<std::uint32_t, 2 * kBins + 2>> histogram(count);
    std::vector<double> cost(count, 0.0);
    std::vector<std::vector<std::uint64_t>> z(count);  // the zig-zag residuals counted, when some are refined
    std::vector<double> kept(count, 0.0);               // the bits of elements kept exactly
    for (std::size_t w = 0; w < windows; ++w) {
        const std::size_t first = windows == 1 ? 0 : w * (whole - length) / (windows - 1);
        std::vector<Corrector<T>> trial;
        for (const Predictor& predictor : predictors) trial.emplace_back(correction, predictor, s, lo, hi, offset);
        for (std::size_t i = first - std::min(first, kWarmUp); i < first + length; ++i) {
            for (std::size_t k = 0; k < count; ++k) {
                trial[k].start(predictions[i]);
                const auto r = finite(x[i]) ? trial[k].residual(x[i]) : std::optional<std::int64_t>(0);
                const bool counted = i >= first;
                if (counted && refined != 0) z[k].push_back(r ? zigzag(*r) : 0);
                if (counted && !r) kept[k] += 64;
                if (counted && r && *r >= -kBins && *r <= kBins) {
                    ++histogram[k][static_cast<std::size_t>(*r + kBins)];
                } else if (counted) {
                    ++histogram[k][2 * kBins + 1];
                    cost[k] += r ? std::bit_width(zigzag(*r)) : 64;
                }
                const T v = r && finite(x[i]) ? trial[k].value(*r) : x[i];
                trial[k].finish(trial[k].within(v, x[i], s.absolute_bound) ? v : x[i]);
            }
        }
    }
    const double n = static_cast<double>(windows * length);
    // The bits of the windows as the whole segment's, with the predictor's
    // own block, an adaptive one's times the margin.
    constexpr double kAdaptiveMargin = 1.03;
    const auto weigh = [&](std::size_t k, double bits) {
        const double whole_bits = bits * static_cast<double>(whole) / n + block_bits(predictors[k]);
        const bool adaptive = predictors[k].code == kAdaptiveCode || predictors[k].code == kLatticeCode;
        return adaptive ? whole_bits * kAdaptiveMargin : whole_bits;
    };
    std::vector<double> weighed(count);
    for (std::size_t k = 0; k < count; ++k) {
        for (const std::uint32_t c : histogram[k]) {
            if (c != 0) cost[k] += static_cast<double>(c) * portable_log2(n / static_cast<double>(c));
        }
        weighed[k] = weigh(k, cost[k]);
    }
    // The residual coder's own bits for the `refined` cheapest by histogram:
    // its context (zero runs, the magnitudes just before) can favour a
    // predictor whose histogram is wider, as a plain difference's mostly zero
    // residuals at a coarse bound against an adaptive predictor's.
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return weighed[a] < weighed[b]; });
    order.resize(std::clamp<std::size_t>(refined, 1, count));
    if (refined != 0) {
        for (const std::size_t k : order) {
            weighed[k] = weigh(k, 8.0 * static_cast<double>(encode_adaptive_residuals(z[k]).size()) + kept[k]);
        }
    }
    const std::size_t best = *std::min_element(order.begin(), order.end(),
                                               [&](std::size_t a, std::size_t b) { return weighed[a] < weighed[b]; });
    return {predictors[best], weighed[best]};
}

}  // namespace

// What a coded segment's predictor choice works out before the stream's scale
// matters: the fitted linear predictors, the lattice, and the cheapest
// predictor from the values alone. `without` may point into `linear` or
// `lattice`, so neither moves once set.
// Shifts that clamp to the same scale give the same segment, so each scale's
// result is kept as well, and so is the first segment that went without its
// stream, whose bytes every scale that drops the stream shares.
struct SegmentAnalysis {
    bool ready = false;
    std::vector<Linear> linear;
    std::optional<Lattice> lattice;
    std::optional<Choice> without;
    std::map<std::uint8_t, EncodedSegment> at_scale;
    std::optional<EncodedSegment> streamless;
};

namespace {

// The settings a whole-number segment of a float frame is coded under: those
// of an int64 frame with the same bound.
SegmentSettings whole_settings(SegmentSettings s) {
    s.type = ElementType::Int64;
    return s;
}

// A factored segment's inner segment is decoded with these: the counts it
// holds are exact.
SegmentSettings factored_settings(SegmentSettings s) {
    s.type = ElementType::Int64;
    s.mode = ErrorMode::Lossless;
    s.absolute_bound = 0.0;
    return s;
}

// The spacing g of integer elements that all lie on min + k * g (the largest
// g dividing every key(x) - kmin): 24-bit audio read as int32, an ADC's counts
// shifted left. 1 as soon as the differences share no factor, which on most
// data is within the first few elements.
template <class T>
std::uint64_t spacing(std::span<const T> x, std::uint64_t kmin) {
    std::uint64_t g = 0;
    for (const T v : x) {
        const std::uint64_t d = key(v) - kmin;
        if (g == 0 || d % g != 0) g = std::gcd(g, d);
        if (g == 1) break;
    }
    return g;
}

// The elements as int64 bits when they are whole numbers a bound below one
// half must keep exactly: every one finite, integral and within the float's
// run of consecutive integers, so each converts to int64 and back unchanged;
// lossless or at bound 0, none is -0. Counts held as floats then cost what
// counts cost, instead of residuals at a step far finer than their unit.
template <class T>
std::optional<std::vector<std::uint64_t>> as_whole_numbers(std::span<const T> x, const SegmentSettings& s) {
    constexpr T kLimit = T(std::uint64_t{1} << std::numeric_limits<T>::digits);
    if (s.mode == ErrorMode::None || !(s.absolute_bound < 0.5)) return std::nullopt;
    std::vector<std::uint64_t> whole(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const T v = x[i];
        if (!(std::fabs(v) <= kLimit)) return std::nullopt;
        // -0 would come back as +0: within any bound but 0, where the sign
        // is all that tells the two apart.
        if ((s.mode == ErrorMode::Lossless || s.absolute_bound == 0) && v == 0 && std::signbit(v)) return std::nullopt;
        const auto k = static_cast<std::int64_t>(v);
        if (static_cast<T>(k) != v) return std::nullopt;
        whole[i] = static_cast<std::uint64_t>(k);
    }
    // All one number (+0 and -0 under a bound): the int64 segment would be a
    // constant one, whose checksum covers int64 elements, not the float's.
    if (std::all_of(whole.begin(), whole.end(), [&](std::uint64_t w) { return w == whole[0]; })) return std::nullopt;
    return whole;
}

// Whether a coded segment's stream may pay for itself. Its samples lie
// within about one quantisation step, range / 2^scale, of the values: where
// that step is more than a few times the bound, the residuals must carry
// nearly all a stream would, and over the frame benchmark's signals and
// bounds (1e-1 to 1e-7 of the range) no such segment kept its stream. Where
// the correction is exact, a stream can still halve what the residuals carry
// (white noise kept losslessly: 7% smaller), so there it is always tried, as
// it is where it is all there is.
bool stream_may_pay(const SegmentSettings& s, Correction correction, double range, std::uint8_t scale) {
    constexpr double kStepsPerBound = 4;
    if (correction == Correction::None) return true;
    if (correction == Correction::Ordered && ordered_half_step(s) == 0) return true;
    return std::ldexp(range, -static_cast<int>(scale)) <= kStepsPerBound * s.absolute_bound;
}

// `reuse`, when given, holds the analysis of these elements under these
// settings but for their scale, or is filled with it. `marked` is the kind a
// coded segment is marked with (Whole when these are a float segment's whole
// numbers).
template <class T>
Result<EncodedSegment> encode_typed(std::span<const std::uint64_t> bits, const SegmentSettings& s,
                                    SegmentAnalysis* reuse, Kind marked = Kind::Coded) {
    const std::size_t n = bits.size();
    const std::size_t size = sizeof(T);

    std::vector<T> x(n);
    bool any_finite = false;
    std::uint64_t kmin = std::numeric_limits<std::uint64_t>::max(), kmax = 0;
    for (std::size_t i = 0; i < n; ++i) {
        x[i] = from_bits<T>(bits[i]);
        if (!finite(x[i])) continue;
        any_finite = true;
        kmin = std::min(kmin, key(x[i]));
        kmax = std::max(kmax, key(x[i]));
    }

    Exact exact;
    if (!any_finite || kmin == kmax) {
        const std::uint64_t fill = any_finite ? to_bits(unkey<T>(kmin)) : bits[0];
        for (std::size_t i = 0; i < n; ++i) {
            if (bits[i] == fill) continue;
            exact.positions.push_back(static_cast<std::uint32_t>(i));
            exact.elements.push_back(bits[i]);
        }
        return EncodedSegment{assemble({Kind::Constant, Correction::None, ResidualForm::None, 0, fill, fill}, {}, {},
                                       encode_exact(exact, size), elements_crc(bits, size)),
                              0.0, 0};
    }

    if constexpr (std::floating_point<T>) {
        if (const auto whole = as_whole_numbers<T>(x, s)) {
            return encode_typed<std::int64_t>(*whole, whole_settings(s), reuse, Kind::Whole);
        }
    } else if (marked == Kind::Coded && s.mode != ErrorMode::None) {
        // Integers spaced wider than the correction's step: the counts of
        // spacings are coded exactly instead, so the residuals do not pay
        // for the bits below the spacing. They are 0 .. (kmax - kmin) / g,
        // within int64 as g >= 2.
        if (const std::uint64_t g = spacing<T>(x, kmin); g > 2 * ordered_half_step(s) + 1) {
            std::vector<std::uint64_t> counts(n);
            for (std::size_t i = 0; i < n; ++i) counts[i] = (key(x[i]) - kmin) / g;
            auto inner = encode_typed<std::int64_t>(counts, factored_settings(s), reuse);
            if (!inner) return inner;
            std::vector<std::uint8_t> body(8);
            put_le(body.data(), g, 8);
            body.insert(body.end(), inner->bytes.begin(), inner->bytes.end());
            return EncodedSegment{assemble({Kind::Factored, Correction::None, ResidualForm::None, 0, to_bits(unkey<T>(kmin)),
                                            to_bits(unkey<T>(kmax))},
                                           {}, body, {}, elements_crc(bits, size)),
                                  0.0, inner->scale};
        }
    }

    const T lo = unkey<T>(kmin), hi = unkey<T>(kmax);
    const double dlo = static_cast<double>(lo), dhi = static_cast<double>(hi);
    const Prescale p = prescale(dlo, dhi);

    // Non-finite values become the straight line between their finite
    // neighbours (or the nearest one at an end).
    std::vector<float> u(n);
    std::size_t previous = n;  // the last finite index, n while there is none
    for (std::size_t i = 0; i < n; ++i) {
        if (!finite(x[i])) continue;
        const double ui = prescaled(static_cast<double>(x[i]), p);
        u[i] = static_cast<float>(ui);
        if (previous == n) {
            std::fill(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(i), u[i]);
        } else {
            const double u0 = prescaled(static_cast<double>(x[previous]), p);
            const double span = static_cast<double>(i - previous);
            for (std::size_t j = previous + 1; j < i; ++j) {
                u[j] = static_cast<float>(u0 + (ui - u0) * (static_cast<double>(j - previous) / span));
            }
        }
        previous = i;
    }
    std::fill(u.begin() + static_cast<std::ptrdiff_t>(previous) + 1, u.end(), u[previous]);

    CompressionOptions stream_options = s.stream;
    if (s.scale_shift) stream_options.scale = scale_for(dhi - dlo, s, *s.scale_shift);
    if (reuse) {
        if (const auto known = reuse->at_scale.find(stream_options.scale); known != reuse->at_scale.end()) {
            return known->second;
        }
    }
    const Correction correction = correction_for(s, lo, hi);
    std::optional<PreparedStream> prepared;
    if (stream_may_pay(s, correction, dhi - dlo, stream_options.scale)) {
        auto stream = prepare_stream(u, stream_options);
        if (!stream) return std::unexpected(stream.error());
        prepared = std::move(*stream);
    }
    SegmentAnalysis own;
    SegmentAnalysis& analysis = reuse ? *reuse : own;
    if (!analysis.ready && correction != Correction::None) analysis.linear = fit_linear(u);
    if (!analysis.ready && correction == Correction::Scaled) {
        analysis.lattice = find_lattice<T>(x, s.absolute_bound, scaled_step(s.absolute_bound), lo, hi);
    }
    std::vector<float>().swap(u);

    if (correction == Correction::None) {
        // Nothing to correct: the stream is kept, each finite element
        // decodes to its stream sample as the corrector turns it into an
        // element, and the others are kept exactly.
        auto stream = finish_stream(*prepared);
        if (!stream) return std::unexpected(stream.error());
        const auto y = rebuilt_samples(*prepared);
        if (!y) return std::unexpected(y.error());
        std::vector<std::uint64_t> decoded(n);
        double max_error = 0.0;
        Corrector<T> c(correction, {}, s, lo, hi, p.offset);
        for (std::size_t i = 0; i < n; ++i) {
            if (!finite(x[i])) {
                exact.positions.push_back(static_cast<std::uint32_t>(i));
                exact.elements.push_back(bits[i]);
                decoded[i] = bits[i];
                continue;
            }
            c.start(predict((*y)[i], p, dlo, dhi));
            const T v = c.value(0);
            max_error = std::max(max_error, error_of(v, x[i]));
            decoded[i] = to_bits(v);
        }
        EncodedSegment segment{assemble({marked, correction, ResidualForm::None, 0, to_bits(lo), to_bits(hi)}, *stream,
                                        {}, encode_exact(exact, size), elements_crc(decoded, size)),
                               max_error, stream_options.scale};
        if (reuse) reuse->at_scale.emplace(stream_options.scale, segment);
        return segment;
    }

    // The predictor that needs the fewest bits. Where one predicting from the
    // values alone costs less than the stream plus the best predictor using
    // it, the segment goes without its stream (and the stream's samples need
    // not be rebuilt when it alone costs more).
    std::vector<double> predictions(n, 0.0);
    Predictor predictor;
    if (!analysis.ready && correction != Correction::None) {
        // The second and third differences of the values are not tried: the
        // fitted linear predictors cover them, and over the frame
        // benchmark's signals and bounds they won 1 segment in 967, by 0.04%.
        std::vector<Predictor> candidates = {{kFromValues | 1}, {kAdaptiveCode}};
        for (const Linear& l : analysis.linear) candidates.push_back({kLinearCode, &l});
        // On a lattice the others' residuals are multiples of the spacing in
        // steps: the histogram prices them as cheap as counts, but a coder of
        // bit widths spends the bits below the spacing on them.
        if (analysis.lattice) candidates = {{kLatticeCode, nullptr, &*analysis.lattice}};
        analysis.without = cheapest_predictor<T>(x, predictions, candidates, correction, s, lo, hi, p.offset, 2);
    }
    analysis.ready = true;
    const std::optional<Choice>& without = analysis.without;

    // The stream's size in bits lies in [low, high]. Coding it is most of a
    // stream's cost and most segments drop theirs, so an aRANS stream is
    // priced by the coder's estimate, and any stream is coded only when a
    // comparison below is too close for the bounds to settle, or when it is
    // kept. Once coded, low = high = its size, so each comparison is then the
    // exact one, and as long as the size lies within the estimate's margin
    // every choice is the one coding the stream first would make.
    std::vector<std::uint8_t> stream;
    double low = 0.0, high = std::numeric_limits<double>::infinity();
    auto code_if = [&](bool needed) -> Result<void> {
        if (!needed || !stream.empty()) return {};
        auto coded = finish_stream(*prepared);
        if (!coded) return std::unexpected(coded.error());
        stream = std::move(*coded);
        low = high = 8.0 * static_cast<double>(stream.size());
        return {};
    };
    bool keep = true;
    if (s.values_predictor && correction != Correction::None &&
        (*s.values_predictor != kLatticeCode || analysis.lattice)) {
        predictor = {*s.values_predictor, nullptr, analysis.lattice ? &*analysis.lattice : nullptr};
        keep = false;
    } else if (without && !prepared) {
        predictor = without->predictor;
        keep = false;
    } else if (without) {
        if (prepared->header.coder == kCoderArans) {
            const double estimate = 8.0 * kHeaderSize + estimated_stream_bits(prepared->quantised);
            low = estimate - estimate_margin(estimate);
            high = estimate + estimate_margin(estimate);
        }
        if (const auto coded = code_if(without->bits > low && without->bits <= high); !coded) {
            return std::unexpected(coded.error());
        }
        keep = without->bits > low;
        if (!keep) predictor = without->predictor;
    }
    if (keep) {
        const auto y = rebuilt_samples(*prepared);
        if (!y) return std::unexpected(y.error());
        for (std::size_t i = 0; i < n; ++i) predictions[i] = predict((*y)[i], p, dlo, dhi);
        if (without) {
            // The stream's misses as they are, or their first difference:
            // no segment of the frame benchmark that kept its stream chose
            // the second or third difference.
            constexpr Predictor kStreamPredictors[] = {{0}, {1}};
            const Choice with =
                cheapest_predictor<T>(x, predictions, kStreamPredictors, correction, s, lo, hi, p.offset, 0);
            predictor = with.predictor;
            if (const auto coded = code_if(without->bits >= low + with.bits && without->bits < high + with.bits);
                !coded) {
                return std::unexpected(coded.error());
            }
            keep = without->bits >= low + with.bits;
            if (!keep) predictor = without->predictor;
        }
    }
    if (const auto coded = code_if(keep); !coded) return std::unexpected(coded.error());
    if (!keep) stream.clear();

    // Without its stream, what follows depends on the elements and the
    // predictor alone, not on the scale: a scale search pays for it once
    // (only a search sets streamless, so reuse is then given).
    if (stream.empty() && analysis.streamless) {
        EncodedSegment segment = *analysis.streamless;
        segment.scale = stream_options.scale;
        reuse->at_scale.emplace(stream_options.scale, segment);
        return segment;
    }

    // Step through the segment as the decoder will; an element the residual
    // cannot bring within the bound is kept exactly.
    std::vector<std::int64_t> q(n, 0);
    std::vector<std::uint64_t> decoded(n);
    double max_error = 0.0;
    Corrector<T> c(correction, predictor, s, lo, hi, p.offset);
    for (std::size_t i = 0; i < n; ++i) {
        const T xi = x[i];
        c.start(predictions[i]);
        T v = xi;
        const auto r = finite(xi) ? c.residual(xi) : std::nullopt;
        const std::optional<T> candidate = r ? std::optional<T>(c.value(*r)) : std::nullopt;
        if (candidate && c.within(*candidate, xi, s.absolute_bound)) {
            q[i] = *r;
            v = *candidate;
            max_error = std::max(max_error, error_of(v, xi));
        } else {
            exact.positions.push_back(static_cast<std::uint32_t>(i));
            exact.elements.push_back(bits[i]);
        }
        decoded[i] = to_bits(v);
        c.finish(v);
    }

    // Residuals all 0 need no block (form None).
    const auto [form, coded] = encode_residuals(q);
    std::vector<std::uint8_t> residuals;
    if (predictor.linear) append_block(residuals, encode_linear(*predictor.linear));
    if (predictor.lattice) append_block(residuals, encode_lattice(*predictor.lattice));
    residuals.insert(residuals.end(), coded.begin(), coded.end());
    EncodedSegment segment{assemble({marked, correction, form, predictor.code, to_bits(lo), to_bits(hi)}, stream,
                                    residuals, encode_exact(exact, size), elements_crc(decoded, size)),
                           max_error, stream_options.scale};
    if (reuse) reuse->at_scale.emplace(stream_options.scale, segment);
    if (reuse && stream.empty()) reuse->streamless = segment;
    return segment;
}

// ---------------------------------------------------------------------------
// Reading a segment. Elements go to the sink a block at a time as they are
// decoded, so besides what the segment's own bytes decode to (its stream,
// its exact list) a segment costs fixed memory however many elements it
// claims.

// Hands decoded blocks to the sink in order, keeping their CRC.
class BlockWriter {
public:
    BlockWriter(const ElementSink& sink, std::size_t size) : sink_(sink), size_(size) {}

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

template <class T>
std::expected<void, std::string> decode_typed(std::span<const std::uint8_t> bytes, const SegmentSettings& s,
                                              std::size_t n, const ElementSink& sink, Kind marked = Kind::Coded) {
    using Failure = std::unexpected<std::string>;
    constexpr bool floats = std::floating_point<T>;
    const std::size_t size = sizeof(T);
    const std::uint8_t* f = bytes.data();

    const auto kind = static_cast<Kind>(f[segment_offset::kind]);
    const auto correction = static_cast<Correction>(f[segment_offset::correction]);
    const auto form = static_cast<ResidualForm>(f[segment_offset::residual_form]);
    const unsigned predictor = f[segment_offset::predictor];
    const std::uint64_t min_bits = get_le(f + segment_offset::min, 8);
    const std::uint64_t max_bits = get_le(f + segment_offset::max, 8);
    const std::uint64_t stream_len = get_le(f + segment_offset::stream_len, 4);
    const std::uint64_t exact_len = get_le(f + segment_offset::exact_len, 4);
    const auto decoded_crc = static_cast<std::uint32_t>(get_le(f + segment_offset::decoded_crc, 4));

    if constexpr (floats) {
        // Decoded as the int64 segment of its whole numbers (its decoded CRC
        // covers those), each converted back exactly.
        if (kind == Kind::Whole) {
            const ElementSink to_floats = [&](std::uint64_t first, std::span<const std::uint64_t> block) {
                std::array<std::uint64_t, kDecodeBlock> converted;
                for (std::size_t i = 0; i < block.size(); ++i) {
                    converted[i] = to_bits(static_cast<T>(static_cast<std::int64_t>(block[i])));
                }
                sink(first, std::span<const std::uint64_t>(converted.data(), block.size()));
            };
            return decode_typed<std::int64_t>(bytes, whole_settings(s), n, to_floats, Kind::Whole);
        }
    } else if (kind == Kind::Factored && marked == Kind::Coded) {
        // The factor, then the coded int64 segment of the counts of it
        // from min, which must run from 0 to exactly (max - min) / factor.
        const std::size_t body = segment_offset::body;
        if (correction != Correction::None || form != ResidualForm::None || predictor != 0 || stream_len != 0 ||
            exact_len != 0 || bytes.size() < body + 8 + kMinSegmentSize + 4 ||
            static_cast<Kind>(f[body + 8 + segment_offset::kind]) != Kind::Coded) {
            return Failure("factored segment is malformed");
        }
        const std::uint64_t kmin = key(from_bits<T>(min_bits)), kmax = key(from_bits<T>(max_bits));
        const std::uint64_t g = get_le(f + body, 8);
        const auto inner = bytes.subspan(body + 8, bytes.size() - body - 8 - 4);
        const std::uint64_t inner_min = get_le(inner.data() + segment_offset::min, 8);
        const std::uint64_t inner_max = get_le(inner.data() + segment_offset::max, 8);
        if (!(kmin < kmax) || g < 2 || (kmax - kmin) % g != 0 || inner_min != 0 || inner_max != (kmax - kmin) / g) {
            return Failure("factor is invalid");
        }
        // Coded counts lie within the inner segment's [0, (max - min) / g];
        // its exact list could hold any.
        bool past_max = false;
        std::uint32_t crc = 0;
        const ElementSink to_values = [&](std::uint64_t first, std::span<const std::uint64_t> block) {
            std::array<std::uint64_t, kDecodeBlock> values;
            for (std::size_t i = 0; i < block.size(); ++i) {
                past_max |= block[i] > inner_max;
                values[i] = to_bits(unkey<T>(kmin + std::min(block[i], inner_max) * g));
            }
            const std::span<const std::uint64_t> out(values.data(), block.size());
            crc = elements_crc(out, size, crc);
            sink(first, out);
        };
        if (auto counts = decode_segment(inner, factored_settings(s), n, to_values); !counts) {
            return Failure("factored: " + counts.error());
        }
        if (past_max) return Failure("factored counts run past max");
        if (crc != decoded_crc) return Failure("decoded values do not match their checksum");
        return {};
    }
    if (kind != Kind::Constant && kind != marked) return Failure("unknown segment kind");
    const bool none_expected = s.mode == ErrorMode::None || kind == Kind::Constant;
    const bool correction_fits = correction == Correction::None       ? none_expected
                                 : correction == Correction::Scaled ? !none_expected && floats &&
                                                                          s.mode != ErrorMode::Lossless
                                 : correction == Correction::Ordered ? !none_expected
                                                                     : false;
    if (!correction_fits) return Failure("correction does not fit the frame's error mode");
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
    if (stream_len > body.size()) return Failure("stream runs past the segment");
    const auto stream = body.first(stream_len);
    body = body.subspan(stream_len);
    std::optional<Linear> linear;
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
    if (exact_len != body.size()) return Failure("exact list does not end the segment");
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
            std::fill_n(values.begin(), count, min_bits);
            for (; next_exact < exact->positions.size() && exact->positions[next_exact] < at + count; ++next_exact) {
                values[exact->positions[next_exact] - at] = exact->elements[next_exact];
            }
            writer.write(std::span(values).first(count));
        }
        return check_crc();
    }

    const T lo = from_bits<T>(min_bits), hi = from_bits<T>(max_bits);
    if (!finite(lo) || !finite(hi) || !(key(lo) < key(hi))) return Failure("min and max are invalid");
    // A coded segment without a stream predicts from its values alone.
    std::vector<float> y;
    if (stream_len == 0) {
        if (predictor <= kMaxOrder) return Failure("segment has neither stream nor a predictor without one");
    } else {
        const auto header = from_bytes(stream);
        if (!header) return Failure("stream: " + header.error().message());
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
    const Prescale p = prescale(dlo, dhi);
    const double streamless = predict(0.0f, p, dlo, dhi);
    Corrector<T> c(correction, {predictor, linear ? &*linear : nullptr, lattice ? &*lattice : nullptr}, s, lo, hi,
                   p.offset);
    std::array<std::uint64_t, kDecodeBlock> z;
    std::size_t next_exact = 0;
    for (std::size_t at = 0; at < n; at += kDecodeBlock) {
        const std::size_t count = std::min(kDecodeBlock, n - at);
        if (auto ok = residuals->read(std::span(z).first(count)); !ok) return Failure(ok.error());
        for (std::size_t i = at; i < at + count; ++i) {
            c.start(y.empty() ? streamless : predict(y[i], p, dlo, dhi));
            T v;
            if (next_exact < exact->positions.size() && exact->positions[next_exact] == i) {
                v = from_bits<T>(exact->elements[next_exact++]);
            } else {
                v = c.value(unzigzag(z[i - at]));
            }
            values[i - at] = to_bits(v);
            c.finish(v);
        }
        writer.write(std::span(values).first(count));
    }
    if (auto ok = residuals->finish(); !ok) return Failure(ok.error());
    return check_crc();
}

template <class F>
auto dispatch(ElementType type, F&& f) {
    switch (type) {
        case ElementType::Int8: return f(std::int8_t{});
        case ElementType::Int16: return f(std::int16_t{});
        case ElementType::Int32: return f(std::int32_t{});
        case ElementType::Int64: return f(std::int64_t{});
        case ElementType::Uint8: return f(std::uint8_t{});
        case ElementType::Uint16: return f(std::uint16_t{});
        case ElementType::Uint32: return f(std::uint32_t{});
        case ElementType::Uint64: return f(std::uint64_t{});
        case ElementType::Float32: return f(float{});
        case ElementType::Float64: break;
    }
    return f(double{});
}

}  // namespace

bool valid_settings(const SegmentSettings& s) {
    const CompressionOptions& o = s.stream;
    return static_cast<unsigned>(s.type) <= static_cast<unsigned>(ElementType::Float64) &&
           static_cast<unsigned>(s.mode) <= static_cast<unsigned>(ErrorMode::Lossless) &&
           std::isfinite(s.absolute_bound) && s.absolute_bound >= 0 &&
           static_cast<std::size_t>(o.method) < kMethodCount &&
           o.scale >= kMinScale && o.scale <= kMaxScale &&
           static_cast<unsigned>(o.cutoff) <= static_cast<unsigned>(CutoffLevel::High) &&
           static_cast<unsigned>(o.coder) <= static_cast<unsigned>(EntropyCoder::Auto) &&
           (!s.values_predictor || (*s.values_predictor >= (kFromValues | 1) && *s.values_predictor <= (kFromValues | kMaxOrder)) ||
            *s.values_predictor == kAdaptiveCode || *s.values_predictor == kLatticeCode);
}

Result<EncodedSegment> encode_segment(std::span<const std::uint64_t> elements, const SegmentSettings& settings) {
    return dispatch(settings.type, [&]<class T>(T) { return encode_typed<T>(elements, settings, nullptr); });
}

SegmentTrials::SegmentTrials(std::vector<std::uint64_t> elements)
    : elements_(std::move(elements)), analysis_(std::make_unique<SegmentAnalysis>()) {}

SegmentTrials::SegmentTrials(SegmentTrials&&) noexcept = default;
SegmentTrials::~SegmentTrials() = default;

Result<EncodedSegment> SegmentTrials::encode(const SegmentSettings& settings) {
    return dispatch(settings.type, [&]<class T>(T) { return encode_typed<T>(elements_, settings, analysis_.get()); });
}

std::uint32_t position_seed(std::uint64_t row, std::uint64_t index) {
    std::uint8_t position[16];
    put_le(position, row, 8);
    put_le(position + 8, index, 8);
    return crc(position);
}

void seal_segment(std::span<std::uint8_t> bytes, std::uint32_t seed) {
    const std::size_t end = bytes.size() - 4;
    put_le(bytes.data() + end, static_cast<std::uint32_t>(crc32_z(seed, bytes.data(), end)), 4);
}

std::expected<void, std::string> decode_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                std::uint64_t count, const ElementSink& sink, std::uint32_t seed) {
    if (bytes.size() < kMinSegmentSize) return std::unexpected(std::string("segment is shorter than its fixed part"));
    const std::uint64_t stored = get_le(bytes.data() + bytes.size() - 4, 4);
    if (crc32_z(seed, bytes.data(), bytes.size() - 4) != stored) return std::unexpected(std::string("checksum mismatch"));
    return dispatch(settings.type, [&]<class T>(T) { return decode_typed<T>(bytes, settings, count, sink); });
}

std::expected<void, std::string> decode_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                std::span<std::uint64_t> out) {
    return decode_segment(bytes, settings, out.size(), [&](std::uint64_t first, std::span<const std::uint64_t> block) {
        std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(first));
    });
}

}  // namespace quillaret
