// options: what a caller chooses for one compress() call.
//
// CompressionOptions is the only value that crosses from a caller (the Python
// layer, and whatever entry point comes next) into the codec; each of its
// fields is one byte so the record is trivially copied. The wavelet methods'
// tags, names and transforms are listed once, in wavelet.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillaret {

enum class CompressionMethod : std::uint8_t { Cdf53 = 0, Cdf97 = 1, Db4 = 2, Sym4 = 3 };
// One more than the last method's value; the method table in wavelet.h has
// exactly this many rows, one per value, checked at compile time.
inline constexpr std::size_t kMethodCount = 4;

enum class CutoffLevel : std::uint8_t { Low = 0, Medium = 1, High = 2 };
enum class EntropyCoder : std::uint8_t { Deflate = 0, Arans = 1, Auto = 2 };

inline constexpr std::uint8_t kMinScale = 6;
inline constexpr std::uint8_t kMaxScale = 12;

// Invariant: every field is within its range (scale kMinScale..kMaxScale).
// Whoever builds one from outside input refuses anything else; compress()
// relies on it unchecked.
struct CompressionOptions {
    CompressionMethod method = CompressionMethod::Cdf97;
    std::uint8_t scale = 11;
    CutoffLevel cutoff = CutoffLevel::Low;
    EntropyCoder coder = EntropyCoder::Auto;
};

}  // namespace quillaret
