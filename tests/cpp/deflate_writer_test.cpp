// The DEFLATE writer, whichever library the build chose: its output is one
// complete raw DEFLATE stream (no wrapper, nothing after the final block) that
// zlib's inflate, used directly here rather than through the decoder, turns
// back into exactly the input; compressible input shrinks as level 6 should.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "deflate_writer.h"

namespace quillaret {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Inflates `stream` as raw DEFLATE, requiring the final block to end exactly
// at the last byte. The output buffer has one byte spare, so a stream that
// decodes to more than `expected_size` shows up as a longer result.
Bytes inflate_whole(const Bytes& stream, std::size_t expected_size) {
    z_stream z{};
    EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
    Bytes out(expected_size + 1);
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&z, Z_FINISH);
    EXPECT_EQ(status, Z_STREAM_END) << (z.msg ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the final block";
    out.erase(out.end() - z.avail_out, out.end());  // only shrinks; resize makes GCC warn of a fill
    inflateEnd(&z);
    return out;
}

Bytes random_bytes(std::size_t n) {
    std::mt19937 rng(11);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Little-endian int16 of a slow ramp with small noise, as the serialiser
// lays out coefficients: mostly small values, high bytes 0x00 or 0xFF.
Bytes coefficient_like(std::size_t count) {
    std::mt19937 rng(5);
    Bytes out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(i % 64) - 32 + static_cast<int>(rng() % 5));
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

TEST(DeflateWriter, OutputInflatesToTheInput) {
    struct Case {
        std::string name;
        Bytes input;
        double max_ratio;  // largest acceptable output size / input size
    };
    const Case cases[] = {
        {"empty", {}, 0.0},
        {"one byte", {0x2A}, 0.0},
        {"1 MiB of zeros", Bytes(1 << 20, 0), 0.01},
        {"coefficients", coefficient_like(100'000), 0.5},
        // Incompressible: stored blocks, a few bytes of framing per 64 KiB.
        {"random", random_bytes(300'000), 1.001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = deflate_raw(c.input);
        ASSERT_TRUE(stream.has_value()) << stream.error().message();
        EXPECT_FALSE(stream->empty());
        EXPECT_EQ(inflate_whole(*stream, c.input.size()), c.input);
        if (c.max_ratio > 0) {
            EXPECT_LE(stream->size(), c.max_ratio * c.input.size());
        }
    }
}

}  // namespace
}  // namespace quillaret
