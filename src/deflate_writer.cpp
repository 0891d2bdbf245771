// deflate_writer: see deflate_writer.h. The CMake build sets
// QUILLARET_DEFLATE_WITH_LIBDEFLATE: 1 when libdeflate writes, 0 when zlib
// does. Compiled without it (by hand), libdeflate writes whenever its header
// is there.
#include "deflate_writer.h"

#ifndef QUILLARET_DEFLATE_WITH_LIBDEFLATE
#if __has_include(<libdeflate.h>)
#define QUILLARET_DEFLATE_WITH_LIBDEFLATE 1
#else
#define QUILLARET_DEFLATE_WITH_LIBDEFLATE 0
#endif
#endif

#include <algorithm>
#include <new>

#if QUILLARET_DEFLATE_WITH_LIBDEFLATE
#include <libdeflate.h>

#include <memory>
#else
#include <zlib.h>
#endif

namespace quillaret {
namespace {

constexpr int kDeflateLevel = 6;

Result<std::vector<std::uint8_t>> bound_exceeded() {
    // Both libraries promise their bound suffices; this would mean one broke it.
    return std::unexpected(QuillaretError::io("deflate output exceeded its bound"));
}

}  // namespace

#if QUILLARET_DEFLATE_WITH_LIBDEFLATE

// One call over the whole buffer into one buffer of the library's bound.
Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> input) {
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    const std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(kDeflateLevel));
    if (!compressor) throw std::bad_alloc();
    std::vector<std::uint8_t> out(libdeflate_deflate_compress_bound(compressor.get(), input.size()));
    const std::size_t size =
        libdeflate_deflate_compress(compressor.get(), input.data(), input.size(), out.data(), out.size());
    if (size == 0) return bound_exceeded();
    out.resize(size);
    return out;
}

#else

// zlib counts in 32-bit units, so input and output pass in chunks of at most
// 2^30 bytes; the output buffer is sized once by deflateBound, which holds
// for any split of the input as long as nothing is flushed before the end.
Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> input) {
    z_stream z{};
    // Negative window bits: raw DEFLATE, no zlib wrapper. 8 and the default
    // strategy are zlib's own defaults for deflateInit.
    if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    struct End {
        z_stream* z;
        ~End() { deflateEnd(z); }
    } end{&z};

    constexpr std::size_t kChunk = 1u << 30;
    std::vector<std::uint8_t> out(deflateBound(&z, input.size()));
    std::size_t in_pos = 0;
    std::size_t written = 0;
    while (true) {
        if (z.avail_in == 0 && in_pos < input.size()) {
            const std::size_t chunk = std::min(input.size() - in_pos, kChunk);
            z.next_in = const_cast<Bytef*>(input.data() + in_pos);
            z.avail_in = static_cast<uInt>(chunk);
            in_pos += chunk;
        }
        if (written == out.size()) return bound_exceeded();
        const std::size_t room = std::min(out.size() - written, kChunk);
        z.next_out = out.data() + written;
        z.avail_out = static_cast<uInt>(room);
        const int status = ::deflate(&z, in_pos == input.size() ? Z_FINISH : Z_NO_FLUSH);
        written += room - z.avail_out;
        if (status == Z_STREAM_END) break;
        // Z_BUF_ERROR only says this call could not progress; the next one,
        // with more input or more room, will.
        if (status != Z_OK && status != Z_BUF_ERROR) {
            return std::unexpected(QuillaretError::io(z.msg ? z.msg : "deflate failed"));
        }
    }
    out.resize(written);
    return out;
}

#endif

}  // namespace quillaret
