// grid_segment: see grid_segment.h.
#include "frame/grid_segment.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <concepts>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <utility>
#include <vector>

#include "frame/correction.h"
#include "frame/elements.h"
#include "frame/exact_list.h"
#include "frame/segment_layout.h"
#include "frame/value_models.h"
#include "integer_coder.h"
#include "little_endian.h"

namespace quillaret {
namespace {

// The ordered grid: the image of k, what the encoder checks every element
// against and the decoder computes (value_models.h has the float grids').
// Integers past the range clamp to its nearer end: those coded within a
// quantum of its first point wrap below 0, so they count as negative.
class OrderedGrid {
public:
    OrderedGrid(std::uint64_t kmin, std::uint64_t step, std::uint64_t range)
        : kmin_(kmin), step_(step), range_(range), last_(range / step) {}
    std::uint64_t image(std::uint64_t k) const {
        if (k <= last_) return kmin_ + k * step_;
        return static_cast<std::int64_t>(k) < 0 ? kmin_ : kmin_ + range_;
    }

private:
    std::uint64_t kmin_, step_, range_, last_;
};

// Division by a fixed d of numbers it divides exactly: a shift by d's
// trailing zeros, then a product by the inverse of its odd part modulo
// 2^64, so no element pays for a division.
class ExactDivisor {
public:
    explicit ExactDivisor(std::uint64_t d) : shift_(static_cast<unsigned>(std::countr_zero(d))) {
        const std::uint64_t odd = d >> shift_;
        inverse_ = odd;  // right to 3 bits; each step doubles them
        for (int i = 0; i < 5; ++i) inverse_ *= 2 - odd * inverse_;
        low_ = (std::uint64_t{1} << shift_) - 1;
        quotients_ = std::numeric_limits<std::uint64_t>::max() / odd;
    }
    std::uint64_t operator()(std::uint64_t u) const { return (u >> shift_) * inverse_; }
    // Whether d divides u: the product maps the multiples of the odd part,
    // and only those, onto 0 .. (2^64 - 1) / odd.
    bool divides(std::uint64_t u) const { return (u & low_) == 0 && (u >> shift_) * inverse_ <= quotients_; }

private:
    unsigned shift_;
    std::uint64_t inverse_, low_, quotients_;
};

// The widest spacing of the finite elements' keys from kmin, 1 where none:
// the spacing changes a few times at most, so each element pays a product,
// not a 64-bit division.
template <class T>
std::uint64_t ordered_spacing(std::span<const std::uint64_t> bits, std::uint64_t kmin) {
    std::uint64_t spacing = 0;
    std::optional<ExactDivisor> by;
    for (const std::uint64_t b : bits) {
        const T x = from_bits<T>(b);
        if (!finite(x)) continue;
        const std::uint64_t d = key(x) - kmin;
        if (by ? by->divides(d) : d == 0) continue;
        spacing = std::gcd(spacing, d);
        if (spacing == 1) break;
        by.emplace(spacing);
    }
    return std::max<std::uint64_t>(spacing, 1);
}

// The quantum of integers at `step` under the integer bound h: any within
// h / step steps of the nearest keeps the bound.
inline std::uint64_t quantum_within(std::uint64_t h, std::uint64_t step) {
    return std::min(2 * (h / step) + 1, kQuantumLimit - 1);
}

// Whether every finite element is a whole number the float holds exactly
// along with all its neighbours: then they code as counts, at step 1.
template <class T>
bool whole_numbers(std::span<const std::uint64_t> bits) {
    constexpr T kLimit = T(std::uint64_t{1} << std::numeric_limits<T>::digits);
    for (const std::uint64_t b : bits) {
        const T v = from_bits<T>(b);
        if (!std::isfinite(v)) continue;
        if (!(std::fabs(v) <= kLimit) || static_cast<T>(static_cast<std::int64_t>(v)) != v) return false;
    }
    return true;
}

// The affine grid of a bound on float elements. Under a bound E, less a
// slack that covers the grid value's roundings (float64's, and float32's
// final one), the grid is kBoundQuantum times finer than the bound's 2E:
// the nearest of its points lies within half a step, and any within
// (kBoundQuantum - 1) / 2 steps of that one keeps the bound, so the
// integers are coded to within half the quantum (integer_coder.h) and
// predictions keep a fraction of the bound's step. The step is
// 2 (E - slack) / (kBoundQuantum + 1/2), the half step's margin absorbing
// the quotient's own rounding while the range is below 2^48 steps. A
// range of up to 2^59 steps of 2 (E - slack) is coded at that step itself;
// a bound too fine for the slack, or a range wider still, is finer than
// the floats themselves resolve: none then.
constexpr std::uint64_t kBoundQuantum = 31;

template <class T>
std::optional<ValueModel> bound_grid(const SegmentSettings& s, T lo, T hi) {
    const double largest = std::max(std::fabs(static_cast<double>(lo)), std::fabs(static_cast<double>(hi)));
    const double slack = largest * (std::same_as<T, float> ? 0x1p-23 : 0x1p-49);
    const double E = s.absolute_bound;
    if (!(E > 4 * slack)) return std::nullopt;
    double step = 2 * (E - slack);
    if (!std::isfinite(step)) step = std::numeric_limits<double>::max();
    const double range = static_cast<double>(hi) * 0.5 - static_cast<double>(lo) * 0.5;
    if (const double fine = step / (kBoundQuantum + 0.5); range / fine < 0x1p48) {
        return ValueModel{.grid = Grid::Affine, .step = fine, .offset = static_cast<double>(lo), .quantum = kBoundQuantum};
    }
    if (!(range / step < 0x1p59)) return std::nullopt;
    return ValueModel{Grid::Affine, step, static_cast<double>(lo), 0};
}

// The float grid of a segment, none for the ordered one: whole numbers at
// step 1 where the bound keeps them; else the model of the values' own
// integers (value_models.h) where they keep it exactly, unless a bound's
// grid is coarser than the model's spacing; else the bound's grid, none
// when the bound is finer than the floats resolve or there is no bound.
template <class T>
std::optional<ValueModel> float_grid(std::span<const std::uint64_t> bits, const SegmentSettings& s, T lo, T hi) {
    const bool bounded = s.mode != ErrorMode::Lossless && s.absolute_bound > 0;
    if (!(bounded && s.absolute_bound >= 0.5) && whole_numbers<T>(bits)) return ValueModel{Grid::Affine, 1.0, 0.0, 0};
    const auto bound = bounded ? bound_grid<T>(s, lo, hi) : std::nullopt;
    const auto own = find_value_model<T>(bits, lo, hi, *s.effort, bound ? bound->step * static_cast<double>(bound->quantum) : 0.0);
    if (own && (!bound || own->step >= bound->step * static_cast<double>(bound->quantum))) return own;
    return bound;
}

// Floats on no lattice, coded exactly, by their folded images (elements.h)
// at `shift` where those are estimated to code smaller than the images in
// k: white noise in float32 codes at ratio 1.20 folded, 1.13 ordered, and
// float16 noise held as float32 at 2.34 folded, 2.07 on the narrow grid,
// while a smooth signal, whose differences cross zero without a jump only
// in the ordered image, keeps it. Where they do, k becomes the folded
// images less the least (non-finite elements repeat the one before, as in
// k) and the least and the range are given.
template <std::floating_point T>
std::optional<std::pair<std::uint64_t, std::uint64_t>> folded_if_smaller(std::span<const std::uint64_t> bits,
                                                                         unsigned shift, std::span<std::uint64_t> k) {
    const std::size_t n = bits.size();
    const auto f_buffer = std::make_unique_for_overwrite<std::uint64_t[]>(n);  // every one written
    const std::span<std::uint64_t> f(f_buffer.get(), n);
    std::uint64_t least = std::numeric_limits<std::uint64_t>::max(), most = 0, previous = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (finite(from_bits<T>(bits[i]))) {
            previous = folded<T>(bits[i], shift);
            least = std::min(least, previous);
            most = std::max(most, previous);
        }
        f[i] = previous;
    }
    if (least > most) return std::nullopt;
    // Those before the first finite one are 0, the rest at least the least.
    for (auto& v : f) v = v < least ? 0 : v - least;
    if (!(estimate_image(f) < estimate_image(k))) return std::nullopt;
    std::ranges::copy(f, k.begin());
    return std::pair{least, most - least};
}

template <class T>
Result<EncodedSegment> encode_typed(std::span<const std::uint64_t> bits, const SegmentSettings& s, std::uint64_t kmin,
                                    std::uint64_t kmax) {
    const std::size_t n = bits.size();
    const T lo = unkey<T>(kmin), hi = unkey<T>(kmax);
    const bool lossless = s.mode == ErrorMode::Lossless;
    // Every path below writes every k and every decoded element.
    const auto k_buffer = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    const auto decoded_buffer = std::make_unique_for_overwrite<std::uint64_t[]>(n);
    const std::span<std::uint64_t> k(k_buffer.get(), n), decoded(decoded_buffer.get(), n);
    Exact exact;
    double max_error = 0.0;
    std::uint64_t previous = 0;
    const auto keep_exact = [&](std::size_t i) {
        exact.positions.push_back(static_cast<std::uint32_t>(i));
        exact.elements.push_back(bits[i]);
        k[i] = previous;
        decoded[i] = bits[i];
    };

    std::vector<std::uint8_t> body;
    const std::uint64_t kmin_bits = to_bits(lo);
    Grid grid = Grid::Ordered;
    std::uint64_t step = 1, quantum = 1;  // the ordered grid's step; the integers' quantum
    // Under a quantum above 1, the elements with no grid point, kept
    // exactly once the integers coded are known.
    std::vector<std::uint8_t> missed;
    // The folded grid in place of the narrow or ordered one, whose integers
    // at `shift` k holds, where it is estimated to code smaller.
    const auto fold = [&](unsigned shift) {
        if constexpr (std::floating_point<T>) {
            const auto folded = folded_if_smaller<T>(bits, shift, k);
            if (!folded) return false;
            grid = Grid::Folded;
            append_le(body, shift, 1);
            append_le(body, folded->first, 8);
            append_le(body, folded->second, 8);
            return true;
        } else {
            return false;
        }
    };
    std::optional<ValueModel> model;
    if constexpr (std::floating_point<T>) model = float_grid<T>(bits, s, lo, hi);
    if (model && model->grid == Grid::Narrow) {
        // The floats' own bits above the zero ones, exactly.
        grid = Grid::Narrow;
        const unsigned shift = model->shift;
        const std::uint64_t nmin = narrow_key<T>(kmin_bits, shift);
        for (std::size_t i = 0; i < n; ++i) {
            if (!finite(from_bits<T>(bits[i]))) {
                keep_exact(i);
                continue;
            }
            k[i] = previous = narrow_key<T>(bits[i], shift) - nmin;
            decoded[i] = bits[i];
        }
        if (!fold(shift)) append_le(body, shift, 1);
    } else if (model) {
        grid = model->grid;
        quantum = model->quantum;
        // The value of the integer c, and the quotient whose nearest integer
        // it is; a reciprocal's product may land a step off the quotient
        // near a half, and the candidates around it absorb that.
        double per_step = 0.0, divisor = 0.0, base = 0.0;
        if (grid != Grid::Decimal) {
            append_le(body, std::bit_cast<std::uint64_t>(model->step), 8);
            append_le(body, std::bit_cast<std::uint64_t>(model->offset), 8);
            if (grid == Grid::Converted) append_le(body, std::bit_cast<std::uint64_t>(model->unit), 8);
            per_step = 1.0 / model->step;
        } else {
            append_le(body, model->exponent, 1);
            append_le(body, model->multiple, 8);
            append_le(body, model->base, 8);
            divisor = kPowersOfTen[model->exponent];
            base = static_cast<double>(static_cast<std::int64_t>(model->base));
            per_step = 1.0 / static_cast<double>(model->multiple);
        }
        const auto value = [&](std::int64_t c) {
            const auto k = static_cast<std::uint64_t>(c);
            if (grid == Grid::Affine) return affine_value<T>(k, model->step, model->offset, lo, hi);
            if (grid == Grid::Scaled) return scaled_value<T>(k, model->step, model->offset, lo, hi);
            if (grid == Grid::Converted) return converted_value<T>(k, model->step, model->offset, model->unit, lo, hi);
            return decimal_value<T>(k, model->base, model->multiple, divisor, lo, hi);
        };
        if (quantum > 1) {
            // The bound's fine grid: the nearest point now, checked once the
            // integers coded are known.
            missed.assign(n, 0);
            for (std::size_t i = 0; i < n; ++i) {
                const T x = from_bits<T>(bits[i]);
                const double q = (static_cast<double>(x) - model->offset) * per_step;
                if (!finite(x) || !(std::fabs(q) < 0x1p62)) {
                    missed[i] = 1;
                    k[i] = previous;
                    continue;
                }
                k[i] = previous = static_cast<std::uint64_t>(static_cast<std::int64_t>(round_half_away(q)));
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                const T x = from_bits<T>(bits[i]);
                const double q = grid == Grid::Affine      ? (static_cast<double>(x) - model->offset) * per_step
                                 : grid == Grid::Scaled    ? static_cast<double>(x) * per_step - model->offset
                                 : grid == Grid::Converted ? (static_cast<double>(x) / model->unit - model->offset) * per_step
                                                           : (static_cast<double>(x) * divisor - base) * per_step;
                if (!finite(x) || !(std::fabs(q) < 0x1p62)) {
                    keep_exact(i);
                    continue;
                }
                const auto nearest = static_cast<std::int64_t>(round_half_away(q));
                bool hit = false;
                for (const std::int64_t c : {nearest, nearest + 1, nearest - 1}) {
                    const T v = value(c);
                    const double error = error_of(v, x);
                    if (lossless || s.absolute_bound == 0 ? to_bits(v) != bits[i] : !(error <= s.absolute_bound)) continue;
                    k[i] = previous = static_cast<std::uint64_t>(c);
                    decoded[i] = to_bits(v);
                    max_error = std::max(max_error, error);
                    hit = true;
                    break;
                }
                if (!hit) keep_exact(i);
            }
        }
    } else {
        // Integers at their own spacing (1 where none), coded to within the
        // bound's slack; floats by their ordered or folded images, exactly.
        step = ordered_spacing<T>(bits, kmin);
        quantum = quantum_within(ordered_half_step(s), step);
        // Quantum 1 codes every k as it is, and the grid's point of each is
        // its element: only the non-finite ones need keeping.
        if (quantum > 1) missed.assign(n, 0);
        const ExactDivisor steps(step);
        for (std::size_t i = 0; i < n; ++i) {
            const T x = from_bits<T>(bits[i]);
            if (finite(x)) {
                k[i] = previous = steps(key(x) - kmin);
            } else if (quantum > 1) {
                missed[i] = 1;
                k[i] = previous;
            } else {
                keep_exact(i);
            }
        }
        if (!(quantum == 1 && step == 1 && fold(0))) append_le(body, step, 8);
    }
    encode_integers_near(k, quantum, *s.effort, body);
    // Whether every element decodes as itself: then their own checksum is
    // the decoded one.
    const bool as_given = (grid == Grid::Ordered || grid == Grid::Folded) && quantum == 1;
    if (quantum > 1) {
        // Every element through the decoder's own formula on the integers
        // coded: those it misses are kept exactly.
        const auto keep = [&](std::size_t i) {
            exact.positions.push_back(static_cast<std::uint32_t>(i));
            exact.elements.push_back(bits[i]);
            decoded[i] = bits[i];
        };
        if (grid == Grid::Ordered) {
            // Distances in the ordered image, whose largest is the largest
            // error: the error in float64 grows with it.
            const std::uint64_t h = ordered_half_step(s);
            const OrderedGrid ordered(kmin, step, kmax - kmin);
            std::uint64_t worst = 0;
            std::size_t worst_at = n;
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t image = ordered.image(k[i]);
                const std::uint64_t d = distance(image, key(from_bits<T>(bits[i])));
                if (missed[i] || d > h) {
                    keep(i);
                    continue;
                }
                decoded[i] = to_bits(unkey<T>(image));
                if (d > worst) worst = d, worst_at = i;
            }
            if (worst_at < n) max_error = error_of(unkey<T>(ordered.image(k[worst_at])), from_bits<T>(bits[worst_at]));
        } else {
            double worst = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                const T x = from_bits<T>(bits[i]), v = affine_value<T>(k[i], model->step, model->offset, lo, hi);
                const double error = error_of(v, x);
                if (missed[i] || !(error <= s.absolute_bound)) {
                    keep(i);
                    continue;
                }
                decoded[i] = to_bits(v);
                worst = std::max(worst, error);
            }
            max_error = worst;
        }
    }
    FixedPart fixed{Kind::Grid, Correction::None, ResidualForm::None, static_cast<unsigned>(grid), to_bits(lo), to_bits(hi)};
    fixed.decoded_crc = elements_crc(as_given ? bits : std::span<const std::uint64_t>(decoded), sizeof(T));
    return EncodedSegment{write_segment(fixed, {}, body, encode_exact(exact, sizeof(T))), max_error, 0};
}

template <class T>
std::expected<void, std::string> decode_typed(std::span<const std::uint8_t> bytes, std::uint64_t n,
                                              const ElementSink& sink) {
    using Failure = std::unexpected<std::string>;
    const FixedPart fixed = read_fixed(bytes);
    if (fixed.correction != Correction::None || fixed.form != ResidualForm::None || fixed.stream_len != 0) {
        return Failure("grid segment is malformed");
    }
    const T lo = from_bits<T>(fixed.min), hi = from_bits<T>(fixed.max);
    if (!finite(lo) || !finite(hi) || !(key(lo) < key(hi))) return Failure("min and max are invalid");
    auto body = bytes.subspan(segment_offset::body, bytes.size() - segment_offset::body - 4);
    if (fixed.exact_len > body.size()) return Failure("exact list runs past the segment");
    const auto exact = decode_exact(body.last(fixed.exact_len), n, sizeof(T));
    if (!exact) return Failure(exact.error());
    body = body.first(body.size() - fixed.exact_len);

    const std::uint64_t kmin = key(lo), range = key(hi) - kmin;
    const auto grid = static_cast<Grid>(fixed.predictor);
    std::uint64_t step = 0;
    ValueModel model{};  // the float grids' parameters
    double divisor = 0.0;
    unsigned shift = 0;
    std::uint64_t nmin = 0, nrange = 0;
    std::uint64_t fmin = 0, frange = 0;  // the folded grid's
    if (grid == Grid::Ordered) {
        if (body.size() < 8) return Failure("grid is truncated");
        step = get_le(body.data(), 8);
        if (step == 0) return Failure("grid step is invalid");
        body = body.subspan(8);
    } else if ((grid == Grid::Affine || grid == Grid::Scaled || grid == Grid::Converted) && std::floating_point<T>) {
        const std::size_t size = grid == Grid::Converted ? 24 : 16;
        if (body.size() < size) return Failure("grid is truncated");
        model.step = std::bit_cast<double>(get_le(body.data(), 8));
        model.offset = std::bit_cast<double>(get_le(body.data() + 8, 8));
        if (grid == Grid::Converted) model.unit = std::bit_cast<double>(get_le(body.data() + 16, 8));
        if (!(std::isfinite(model.step) && model.step > 0 && std::isfinite(model.offset) && std::isfinite(model.unit) &&
              model.unit > 0)) {
            return Failure("grid step is invalid");
        }
        body = body.subspan(size);
    } else if (grid == Grid::Narrow && std::floating_point<T>) {
        if (body.empty()) return Failure("grid is truncated");
        shift = body[0];
        constexpr std::uint64_t width = 8 * sizeof(T);
        const std::uint64_t low = (std::uint64_t{1} << (shift % width)) - 1;
        // Min and max on the grid, so every value it gives lies within them.
        if (shift == 0 || shift > width - 2 || (fixed.min & low) != 0 || (fixed.max & low) != 0) {
            return Failure("grid shift is invalid");
        }
        nmin = narrow_key<T>(fixed.min, shift);
        nrange = narrow_key<T>(fixed.max, shift) - nmin;
        body = body.subspan(1);
    } else if (grid == Grid::Folded && std::floating_point<T>) {
        if (body.size() < 17) return Failure("grid is truncated");
        constexpr unsigned width = 8 * sizeof(T);
        shift = body[0];
        if (shift > width - 2) return Failure("grid shift is invalid");
        const std::uint64_t images = std::numeric_limits<std::uint64_t>::max() >> (64 - width + shift);
        fmin = get_le(body.data() + 1, 8);
        frange = get_le(body.data() + 9, 8);
        if (fmin > images || frange > images - fmin) return Failure("grid range is invalid");
        body = body.subspan(17);
    } else if (grid == Grid::Decimal && std::floating_point<T>) {
        if (body.size() < 17) return Failure("grid is truncated");
        if (body[0] > kMaxDecimalExponent) return Failure("decimal exponent is invalid");
        divisor = kPowersOfTen[body[0]];
        model.multiple = get_le(body.data() + 1, 8);
        model.base = get_le(body.data() + 9, 8);
        if (model.multiple == 0) return Failure("grid step is invalid");
        body = body.subspan(17);
    } else {
        return Failure("grid is unknown");
    }
    auto integers = IntegerReader::open(body, n);
    if (!integers) return Failure(integers.error());

    std::array<std::uint64_t, kDecodeBlock> values;
    std::uint32_t crc = 0;
    std::size_t next_exact = 0;
    for (std::uint64_t at = 0; at < n; at += kDecodeBlock) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kDecodeBlock, n - at));
        const auto block = std::span(values).first(count);
        const auto k = integers->view(block);
        if (!k) return Failure(k.error());
        // Each element from its integer, into block (where k may lie).
        const auto each = [&](auto&& value) {
            for (std::size_t i = 0; i < count; ++i) block[i] = value((*k)[i]);
        };
        if (grid == Grid::Ordered) {
            const OrderedGrid ordered(kmin, step, range);
            each([&](std::uint64_t v) { return to_bits(unkey<T>(ordered.image(v))); });
        } else if (grid == Grid::Affine) {
            each([&](std::uint64_t v) { return to_bits(affine_value<T>(v, model.step, model.offset, lo, hi)); });
        } else if (grid == Grid::Narrow) {
            each([&](std::uint64_t v) { return narrow_bits<T>(nmin + std::min(v, nrange), shift); });
        } else if (grid == Grid::Folded) {
            if constexpr (std::floating_point<T>) {
                // Min and max bound every value, as on the other grids.
                each([&](std::uint64_t v) {
                    const T x = from_bits<T>(unfolded<T>(fmin + std::min(v, frange), shift));
                    return to_bits(x >= lo && x <= hi ? x : lo);
                });
            }
        } else if (grid == Grid::Scaled) {
            each([&](std::uint64_t v) { return to_bits(scaled_value<T>(v, model.step, model.offset, lo, hi)); });
        } else if (grid == Grid::Converted) {
            each([&](std::uint64_t v) {
                return to_bits(converted_value<T>(v, model.step, model.offset, model.unit, lo, hi));
            });
        } else {
            each([&](std::uint64_t v) { return to_bits(decimal_value<T>(v, model.base, model.multiple, divisor, lo, hi)); });
        }
        for (; next_exact < exact->positions.size() && exact->positions[next_exact] < at + count; ++next_exact) {
            block[exact->positions[next_exact] - at] = exact->elements[next_exact];
        }
        crc = elements_crc(block, sizeof(T), crc);
        sink(at, block);
    }
    if (auto ok = integers->finish(); !ok) return Failure(ok.error());
    if (crc != fixed.decoded_crc) return Failure("decoded values do not match their checksum");
    return {};
}

}  // namespace

Result<EncodedSegment> encode_grid_segment(std::span<const std::uint64_t> elements, const SegmentSettings& settings,
                                           std::uint64_t kmin, std::uint64_t kmax) {
    return dispatch(settings.type, [&]<class T>(T) { return encode_typed<T>(elements, settings, kmin, kmax); });
}

std::expected<void, std::string> decode_grid_segment(std::span<const std::uint8_t> bytes, const SegmentSettings& settings,
                                                     std::uint64_t n, const ElementSink& sink) {
    return dispatch(settings.type, [&]<class T>(T) { return decode_typed<T>(bytes, n, sink); });
}

}  // namespace quillaret
