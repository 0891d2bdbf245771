// correction: see correction.h.
#include "frame/correction.h"

#include <bit>

#include "little_endian.h"

namespace quillaret {

// frexp splits the half-range into m * 2^exponent with m in [0.5, 1), so scaling by 2^-exponent
// brings it below 1: lo 0 and hi 10 give offset 5, half 5 and exponent 3, and hi maps to 0.625.
Prescale prescale(double lo, double hi) {
    const double half = hi * 0.5 - lo * 0.5;
    int exponent = 0;
    // When lo equals hi the exponent stays 0, a scale of 1.
    if (half > 0) std::frexp(half, &exponent);
    Prescale p{lo * 0.5 + hi * 0.5, exponent, std::nullopt};
    // Within 1000 neither power can turn subnormal or overflow; past it factors stays empty and
    // callers fall back to ldexp.
    if (std::abs(exponent) <= 1000) p.factors = {{std::ldexp(1.0, -exponent), std::ldexp(1.0, exponent)}};
    return p;
}

Linear make_linear(unsigned shift, std::vector<std::int32_t> coefficients) {
    Linear l{shift, std::move(coefficients), {}};
    for (const std::int32_t c : l.coefficients) l.weights.push_back(std::ldexp(static_cast<double>(c), -static_cast<int>(shift)));
    return l;
}

std::vector<std::uint8_t> encode_linear(const Linear& l) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(l.coefficients.size()), static_cast<std::uint8_t>(l.shift)};
    for (const std::int32_t c : l.coefficients) append_le(out, static_cast<std::uint32_t>(c), 4);
    return out;
}

std::optional<Linear> decode_linear(std::span<const std::uint8_t> block) {
    if (block.size() < 2) return std::nullopt;
    const unsigned order = block[0], shift = block[1];
    // The size must match exactly, 10 bytes for order 2, which keeps the reads below inside the
    // block.
    if (order == 0 || order > kMaxLinearOrder || shift > 30 || block.size() != 2 + 4 * std::size_t{order}) {
        return std::nullopt;
    }
    std::vector<std::int32_t> coefficients;
    for (unsigned k = 0; k < order; ++k) {
        coefficients.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(get_le(block.data() + 2 + 4 * k, 4))));
    }
    return make_linear(shift, std::move(coefficients));
}

std::vector<std::uint8_t> encode_lattice(const Lattice& l) {
    std::vector<std::uint8_t> out;
    append_le(out, std::bit_cast<std::uint64_t>(l.origin), 8);
    append_le(out, std::bit_cast<std::uint64_t>(l.spacing), 8);
    return out;
}

std::optional<Lattice> decode_lattice(std::span<const std::uint8_t> block, double lo, double hi) {
    if (block.size() != 16) return std::nullopt;
    const Lattice l{std::bit_cast<double>(get_le(block.data(), 8)), std::bit_cast<double>(get_le(block.data() + 8, 8))};
    // The negated comparisons also turn away NaN, and a range that overflows to infinity fails the
    // count.
    if (!std::isfinite(l.origin) || !(l.spacing > 0) || !((hi - lo) / l.spacing <= kMaxLatticeCount)) {
        return std::nullopt;
    }
    return l;
}

double exact_inverse(double unit) {
    int exponent = 0;
    const double inverse = 1.0 / unit;
    // frexp's fraction is 0.5 just for positive powers of two: 0.25 gives 4, while 3 has fraction
    // 0.75 and gives 0.
    return std::frexp(unit, &exponent) == 0.5 && std::isfinite(inverse) ? inverse : 0.0;
}

}  // namespace quillaret
