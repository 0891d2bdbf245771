// wavelet: the codec's multi-level discrete wavelet transform.
//
// A WaveletTransform turns a normalised single-precision signal into
// coefficient bands (finest level first) and turns bands back into samples.
// Three kinds of filter bank sit behind one interface: the CDF 5/3 and CDF 9/7
// lifting schemes with whole-sample symmetric borders, and an 8-tap orthogonal
// bank on the periodically extended signal, parameterised by its taps and
// shared by Db4 and Sym4. The stream stores no band lengths, so everything that
// shapes the bands (minimum length, level count, band lengths) lives here too,
// and band_plan() lets a decoder derive every band length from the header.
//
// Hand-written rather than taken from a library so that every constant, border
// rule and band length is exactly the codec's own.
//
// The rule that binds: the coefficients are bit-exact. The same samples give
// the same coefficients, bit for bit, on every machine and every build, so
// compress() writes the same stream everywhere (the golden checksums pin it).
// Every operation is one single-precision rounding in a fixed order; the build
// forbids contraction into fused multiply-adds and value-changing math, and
// the vectorised and plain paths evaluate the same operations in the same
// order (see wavelet.cpp).
//
// It does not interpret the coefficients (quantisation is the caller's) and
// keeps no state: the transforms are immutable constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

namespace quillaret {

// One level of a decomposition: its own copy of the approximation, then the
// detail band.
struct DecompositionLevel {
    std::vector<float> approximation;
    std::vector<float> detail;
};

struct BandLengths {
    std::size_t approximation;
    std::size_t detail;
    friend bool operator==(const BandLengths&, const BandLengths&) = default;
};

// A failure is the exact message text the codec reports.
template <class T>
using WaveletResult = std::expected<T, std::string>;

class WaveletTransform {
public:
    // The immutable transform of a method; the instances live for the whole
    // process and hold only constants.
    static const WaveletTransform& for_method(CompressionMethod method);

    virtual ~WaveletTransform() = default;
    WaveletTransform(const WaveletTransform&) = delete;
    WaveletTransform& operator=(const WaveletTransform&) = delete;

    // L: shorter signals are lengthened to it, and it divides the sample
    // count when the level count is chosen.
    virtual std::size_t minimum_length() const = 0;
    // The shortest input one forward level accepts (never above L).
    virtual std::size_t smallest_level_input() const = 0;
    // The (approximation, detail) lengths of one level applied to x samples.
    virtual BandLengths band_lengths(std::size_t x) const = 0;

    // `levels` levels of `samples`, level 1 (finest) first. Fails only with
    // "Buffer was too small for provided level".
    WaveletResult<std::vector<DecompositionLevel>> forward(std::span<const float> samples, unsigned levels) const;

    // Samples from the coarsest approximation and the detail bands, level 1
    // first. Any band lengths are safe: a mismatch fails with a message, no
    // read leaves the given bands, and the memory used is proportional to
    // their total length. The result has the length of the level-1 input
    // (8-tap banks: possibly one surplus sample at the end).
    WaveletResult<std::vector<float>> inverse(std::span<const float> approximation,
                                              std::span<const std::span<const float>> details) const;

    // The same, using the detail bands as working memory (they are left
    // changed): the 9/7 bank then needs no scratch band, which lowers a
    // decoder's peak memory by half an output.
    WaveletResult<std::vector<float>> inverse_consuming(std::span<const float> approximation,
                                                        std::span<const std::span<float>> details) const;

protected:
    WaveletTransform() = default;

private:
    WaveletResult<std::vector<float>> inverse_bands(std::span<const float> approximation,
                                                    std::span<const std::span<const float>> details,
                                                    bool details_are_scratch) const;

protected:
    // One forward level; x.size() >= smallest_level_input().
    virtual DecompositionLevel forward_level(std::span<const float> x) const = 0;

    // Checks the bands of one inverse level against each other and returns
    // the failure text, if any. `approximation_length` is the length of the
    // approximation rebuilt so far (the caller's band at the coarsest level);
    // `coarsest` marks the first inverse level.
    virtual std::optional<std::string> check_inverse_level(std::size_t approximation_length,
                                                           std::size_t detail_length, bool coarsest) const = 0;

    // The number of samples one inverse level rebuilds from bands that
    // check_inverse_level accepted.
    virtual std::size_t inverse_output_length(std::size_t approximation_length, std::size_t detail_length) const = 0;

    // One inverse level of bands that check_inverse_level accepted, written
    // to `out` (inverse_output_length samples). The approximation is working
    // memory and may be overwritten; `scratch` holds at least detail.size()
    // floats, or is detail.data() itself when the detail band may be
    // overwritten too.
    virtual void inverse_level(std::span<float> approximation, std::span<const float> detail, float* out,
                               float* scratch) const = 0;
};

// A wavelet method: its value, the 4-byte tag the stream header stores, the
// name callers choose it by, and its transform.
struct Method {
    CompressionMethod value;
    std::array<std::uint8_t, 4> tag;
    std::string_view name;
    const WaveletTransform& transform;
};

// Every method, row i holding the method of value i. The table is defined
// beside the transforms in wavelet.cpp and checked there at compile time. A
// new method is an enumerator in options.h, its transform and its row; the
// header, the options' names, the tests and the fuzz targets read the table.
extern const std::array<Method, kMethodCount> kMethods;

// The row of a method; a value outside the enum (a broken options invariant)
// throws std::out_of_range rather than reading past the table.
inline const Method& method_entry(CompressionMethod method) { return kMethods.at(static_cast<std::size_t>(method)); }

// Lengthens a signal shorter than `minimum_length` by repeating it from its
// start until it holds exactly `minimum_length` samples. Longer signals, and
// an empty one, are left unchanged.
void pad_to_minimum(std::vector<float>& samples, std::size_t minimum_length);

// The level count for n >= 80 samples: 1 when n / L <= 1, otherwise
// floor(log2(n / L)) capped at 8.
unsigned compute_max_levels(std::uint64_t n, std::size_t minimum_length);

// The level count compress uses for a raw (not yet lengthened) sample count:
// one level per 20 samples below 80, compute_max_levels from 80 on.
unsigned level_count(std::uint64_t n, std::size_t minimum_length);

// The band lengths of every level, level 1 first, for n raw samples: the
// transform ran on max(n, L) samples. Safe for any n < 2^63 and any level
// count (the lengths never reach zero), including plans compress never makes.
std::vector<BandLengths> band_plan(CompressionMethod method, std::uint64_t n, unsigned levels);

}  // namespace quillaret
