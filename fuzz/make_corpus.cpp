// Writes the seed corpora of the fuzz targets and, on request, the damaged
// streams of fuzz/golden-errors.
//
//   make_corpus --corpus DIR   one folder per fuzz target under DIR
//   make_corpus --golden DIR   the damaged streams, one file per refusal
//
// The corpora are valid streams of every method and coder, short signals
// below each method's minimum length and longer ones with several levels;
// their parts (headers, aRANS payloads, coefficient bytes) seed the targets
// that read those parts. The damaged streams start from two small valid
// streams (aRANS and DEFLATE) and change one thing each; each file is named
// after the refusal it must produce, which tests/cpp/golden_errors_test.cpp
// checks word for word.
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arans.h"
#include "compressor.h"
#include "header.h"
#include "wavelet.h"

using namespace quillaret;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Ends the run with status 1, so a script that calls the tool sees the failure. Files written
// before that point stay on disk.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "make_corpus: %s\n", why.c_str());
    std::exit(1);
}

// The parent folder must exist already, because an ofstream does not create it; both modes make
// their folders before the first write. An existing file of the same name is replaced, so a mode
// can be run again over its own output.
void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A stream that failed to open stays in the failed state through write, so this one test
    // covers a failed open as well as a failed write.
    if (!out) die("cannot write " + path.string());
}

// Content-named, so equal seeds collapse into one file.
void add_seed(const fs::path& dir, std::span<const std::uint8_t> bytes) {
    // 64-bit FNV-1a: start from the offset basis, then xor in a byte and multiply by the prime,
    // wrapping modulo 2^64. An empty seed skips the loop and keeps the basis, so its file is named
    // cbf29ce484222325.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
    char name[32];
    // Zero padding gives 16 hex digits for a small hash too; with the terminator that is 17 bytes,
    // well within the buffer.
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(h));
    write_file(dir / name, bytes);
}

// A linear congruential generator modulo 2^64, relying on unsigned wraparound. Its output depends
// on the seed alone, so repeated runs draw the same numbers.
struct Lcg {
    std::uint64_t state;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of such a generator have short periods, so the top 31 bits are returned.
        return static_cast<std::uint32_t>(state >> 33);
    }
    // The remainder runs from 0 to 20000, which maps to -1 to 1 with both ends included, in steps
    // of 0.0001: 0 gives -1, 10000 gives 0 and 20000 gives 1.
    float unit() { return static_cast<float>(next() % 20001) / 10000.0f - 1.0f; }
};

// Kinds 0 and 1 and the finite samples of the last kind draw from the generator; kinds 2 and 3
// never do, so the seed makes no difference to them.
std::vector<float> signal(int kind, std::size_t n, std::uint64_t seed) {
    Lcg rng{seed};
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i);
        switch (kind) {
            case 0: x[i] = std::sin(t * 0.05f) * 3.0f + 0.01f * rng.unit(); break;   // smooth
            case 1: x[i] = rng.unit() * 1000.0f; break;                                // noise
            // Runs of 37 samples: 0 to 36 are -2.5, 37 to 73 are 5. A signal of 37 samples or
            // fewer never reaches the first step.
            case 2: x[i] = (i / 37) % 2 ? 5.0f : -2.5f; break;                         // steps
            case 3: x[i] = 0.25f; break;                                               // constant
            default:                                                                    // non-finite samples
                // NaN falls on samples 3, 10, 17 and so on, infinity on 5, 16, 27. Where both
                // conditions hold, as at sample 38, NaN wins because it is tested first. With
                // three samples or fewer the signal stays finite.
                x[i] = i % 7 == 3 ? std::numeric_limits<float>::quiet_NaN()
                       : i % 11 == 5 ? std::numeric_limits<float>::infinity()
                                     : rng.unit();
        }
    }
    return x;
}

// A refusal here means the seed table itself is wrong, so the run stops instead of leaving a seed
// out.
Bytes compressed(std::span<const float> samples, CompressionOptions options) {
    auto stream = compress(samples, options);
    if (!stream) die("compress refused a seed signal: " + stream.error().message());
    return *stream;
}

// Borrows the bytes after the header without copying: the stream must outlive the result and hold
// at least kHeaderSize bytes.
std::span<const std::uint8_t> payload_of(const Bytes& stream) {
    return std::span(stream).subspan(kHeaderSize);
}

void make_corpus(const fs::path& root) {
    const char* targets[] = {"from_bytes", "decode_stream", "decompress", "arans_roundtrip", "compress_roundtrip", "capi_decode"};
    for (const char* t : targets) fs::create_directories(root / t);

    const std::size_t lengths[] = {1, 2, 3, 5, 7, 8, 9, 10, 19, 20, 33, 60, 61, 79, 80, 96, 128, 257, 1000, 3001};
    // Counts through all three loops without a reset, so options and signal kinds rotate
    // independently of the method and coder.
    int variant = 0;
    for (const Method& method : kMethods) {
        for (int coder = 0; coder < 3; ++coder) {
            for (std::size_t n : lengths) {
                ++variant;
                // Variant 23 (second coder, third length) gives kind 3, scale kMinScale + 2 and
                // cutoff 2. As there are 20 lengths and 5 kinds, a length meets the same kind
                // under every method and coder: length 1 has variants 1, 21, 41 and so on, all
                // kind 1. Adding or removing a length changes that pairing and the contents of
                // many seeds.
                const int kind = variant % 5;
                const CompressionOptions options{method.value,
                                                 static_cast<std::uint8_t>(kMinScale + variant % 7),
                                                 static_cast<CutoffLevel>(variant % 3),
                                                 static_cast<EntropyCoder>(coder)};
                const auto x = signal(kind, n, static_cast<std::uint64_t>(variant));
                const Bytes stream = compressed(x, options);
                add_seed(root / "decompress", stream);
                add_seed(root / "capi_decode", stream);
                add_seed(root / "from_bytes", std::span(stream).first(kHeaderSize));

                // Leaves out the 3001-sample signal, which keeps these seeds to at most 4 + 4 *
                // 1000 = 4004 bytes.
                if (n <= 1000) {
                    // Four option bytes come first: method, scale as an offset from kMinScale,
                    // cutoff, coder. The samples follow as their raw memory image, in the byte
                    // order of the host.
                    Bytes raw = {static_cast<std::uint8_t>(method.value), static_cast<std::uint8_t>(options.scale - kMinScale),
                                 static_cast<std::uint8_t>(options.cutoff), static_cast<std::uint8_t>(coder)};
                    const auto* p = reinterpret_cast<const std::uint8_t*>(x.data());
                    raw.insert(raw.end(), p, p + x.size() * sizeof(float));
                    add_seed(root / "compress_roundtrip", raw);
                }
                // The coder byte in the header decides, not the option asked for: the payload can
                // be read by decode_stream only if the stream says it is aRANS.
                if (stream[header_offset::coder] == kCoderArans) {
                    add_seed(root / "decode_stream", payload_of(stream));
                    // The decoded coefficient bytes are the kind of input the aRANS encoder
                    // receives in real use, so they seed its round trip.
                    const auto coefficients = decode_stream(payload_of(stream));
                    if (!coefficients) die("a fresh aRANS payload does not decode");
                    add_seed(root / "arans_roundtrip", *coefficients);
                }
            }
        }
    }

    // Short and odd-length aRANS inputs, and one past the context-size switch.
    const std::string texts[] = {"", "a", "abcde", "abcdef", "abcdefg", std::string(6, '\0'),
                                 std::string("\x01\x00\xFF\xFF\x02\x00", 6)};
    for (const auto& t : texts) {
        // Copying by iterator keeps zero bytes inside the text, which a C string would cut off.
        const Bytes bytes(t.begin(), t.end());
        add_seed(root / "arans_roundtrip", bytes);
        add_seed(root / "decode_stream", encode_stream(bytes));
    }
    // Two leading bytes and 64 more make 66. Since 37 is odd, the 64 products stay distinct modulo
    // 256: 0, 37, 74, up to 222, then 259 wraps to 3.
    Bytes tiled = {0xA7, 0x01};
    for (int i = 0; i < 64; ++i) tiled.push_back(static_cast<std::uint8_t>(i * 37));
    add_seed(root / "arans_roundtrip", tiled);
}

// ---- damaged streams ------------------------------------------------------

void poke(Bytes& stream, std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
    // Overwrites in place and never grows the stream; offset plus the number of bytes must stay
    // within it.
    std::copy(bytes.begin(), bytes.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset));
}
// Little-endian, whatever the host: 600 is stored as 58 02 00 00 in hex.
void poke_u32(Bytes& stream, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) stream[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void poke_f32(Bytes& stream, std::size_t offset, float v) { poke_u32(stream, offset, std::bit_cast<std::uint32_t>(v)); }

// A stream with the given header fields and payload.
Bytes crafted(CompressionMethod method, std::uint8_t levels, std::uint32_t sample_count, std::uint8_t coder,
              std::span<const std::uint8_t> payload) {
    // write_header takes a span of fixed size, so the buffer gets its full header length first.
    // The payload length is taken from the payload itself, while sample_count is written as given,
    // however little the payload can back it.
    Bytes stream(kHeaderSize);
    write_header(make_header(method, levels, 11, coder, sample_count, -1.0f, 1.0f, 0.0f,
                             static_cast<std::uint32_t>(payload.size())),
                 std::span<std::uint8_t, kHeaderSize>(stream.data(), kHeaderSize));
    stream.insert(stream.end(), payload.begin(), payload.end());
    return stream;
}

// The payload of `stream` replaced by `payload`, payload_len updated.
Bytes with_payload(const Bytes& stream, std::span<const std::uint8_t> payload) {
    // Sample count, levels and the other fields stay those of the source stream. With the length
    // field matching, a bad payload reaches the coder instead of failing the length check.
    Bytes out(stream.begin(), stream.begin() + kHeaderSize);
    out.insert(out.end(), payload.begin(), payload.end());
    poke_u32(out, header_offset::payload_len, static_cast<std::uint32_t>(payload.size()));
    return out;
}

void make_golden(const fs::path& dir) {
    fs::create_directories(dir);
    const auto x = signal(0, 60, 1);
    const Bytes arans = compressed(x, {CompressionMethod::Db4, 11, CutoffLevel::Low, EntropyCoder::Arans});
    // Same signal and options as the aRANS stream, so the two differ in the coder alone.
    const Bytes deflate = compressed(x, {CompressionMethod::Db4, 11, CutoffLevel::Low, EntropyCoder::Deflate});
    namespace at = header_offset;

    // The functions capture the two base streams by reference and work on copies, so no case sees
    // another's damage. They must run before this function returns.
    const std::vector<std::pair<std::string, std::function<Bytes()>>> cases = {
        {"header-51-bytes", [&] { return Bytes(arans.begin(), arans.begin() + 51); }},
        {"invalid-magic", [&] { Bytes s = arans; poke(s, at::magic, {'A', 'B', 'C', 'D'}); return s; }},
        {"invalid-magic-not-utf8", [&] { Bytes s = arans; poke(s, at::magic, {0xFF, 0xFF, 0xFF, 0xFF}); return s; }},
        {"version-2", [&] { Bytes s = arans; poke(s, at::version, {2, 0}); return s; }},
        {"version-not-utf8", [&] { Bytes s = arans; poke(s, at::version, {0xFF, 0xFF}); return s; }},
        {"version-before-method", [&] {
             // Two damaged fields at once pin down the order of the checks: the version is to be
             // reported, not the method.
             Bytes s = arans;
             poke(s, at::version, {2, 0});
             poke(s, at::method, {'x', 'x', 'x', 'x'});
             return s;
         }},
        {"sample-format-f4", [&] { Bytes s = arans; poke(s, at::sample_format, {'f', '4'}); return s; }},
        {"method-uppercase", [&] { Bytes s = arans; poke(s, at::method, {'C', 'F', '5', '3'}); return s; }},
        {"coder-2", [&] { Bytes s = arans; s[at::coder] = 2; return s; }},
        {"min-nan", [&] { Bytes s = arans; poke_f32(s, at::min, std::numeric_limits<float>::quiet_NaN()); return s; }},
        {"max-infinite", [&] { Bytes s = arans; poke_f32(s, at::max, std::numeric_limits<float>::infinity()); return s; }},
        {"mean-negative-infinite",
         [&] { Bytes s = arans; poke_f32(s, at::mean, -std::numeric_limits<float>::infinity()); return s; }},
        {"sample-count-2147483648", [&] { Bytes s = arans; poke_u32(s, at::sample_count, 2147483648u); return s; }},
        {"levels-11", [&] { Bytes s = arans; s[at::levels] = 11; return s; }},
        {"levels-0", [&] { Bytes s = arans; s[at::levels] = 0; return s; }},
        {"payload-cut-short", [&] { return Bytes(arans.begin(), arans.end() - 1); }},
        {"corrupt-deflate", [&] {
             Bytes s = deflate;
             // Neither raw DEFLATE nor zlib data can start with 0xFF: the first would have the
             // reserved block type 3, the second the unknown method 15.
             std::fill(s.begin() + kHeaderSize, s.end(), 0xFF);
             return s;
         }},
        {"arans-truncated", [&] { return with_payload(arans, payload_of(arans).first(payload_of(arans).size() - 2)); }},
        {"arans-context-bits-9", [&] { Bytes s = arans; s[kHeaderSize + 1] = 9; return s; }},
        {"arans-plane-length-over-limit", [&] {
             // Differs from the payload of arans-plane-length-at-limit-truncated in its third byte
             // alone, 0x81 instead of 0x80. Change the two together.
             const Bytes payload = {0x00, 0x03, 0x81, 0x80, 0x80, 0x80, 0x01, 0x04, 0, 0, 1, 0, 0, 0, 1, 0};
             return with_payload(arans, payload);
         }},
        {"arans-length-tenth-byte-continues", [&] {
             // Nine bytes of 0xFF and then 0x81 make ten length bytes, all with the top bit set,
             // so the tenth still announces another.
             Bytes payload = {0x00, 0x03};
             payload.insert(payload.end(), 9, 0xFF);
             payload.insert(payload.end(), {0x81, 0x04, 0, 0, 1, 0});
             return with_payload(arans, payload);
         }},
        {"scale-13", [&] { Bytes s = arans; s[at::scale] = 13; return s; }},
        {"scale-5", [&] { Bytes s = deflate; s[at::scale] = 5; return s; }},
        {"scale-after-payload", [&] {
             // Again two kinds of damage, here to fix that the cut payload is reported before the
             // bad scale.
             Bytes s = with_payload(arans, payload_of(arans).first(payload_of(arans).size() - 2));
             s[at::scale] = 13;
             return s;
         }},
        {"payload-too-short", [&] { Bytes s = arans; poke_u32(s, at::sample_count, 600); return s; }},
        {"payload-empty-for-huge-sample-count",
         [&] { return crafted(CompressionMethod::Cdf53, 10, 2147483647u, kCoderArans, {}); }},
        {"deflate-payload-empty-for-huge-sample-count",
         [&] { return crafted(CompressionMethod::Sym4, 1, 2147483647u, kCoderDeflate, {}); }},
        // Claims far beyond the payload: refused without touching memory for them.
        {"arans-plane-length-at-limit-truncated", [&] {
             const Bytes payload = {0x00, 0x03, 0x80, 0x80, 0x80, 0x80, 0x01, 0x04, 0, 0, 1, 0, 0, 0, 1, 0};
             return crafted(CompressionMethod::Cdf97, 10, 2147483647u, kCoderArans, payload);
         }},
        {"arans-payload-short-for-huge-sample-count", [&] {
             // A payload made for 60 samples under a header that claims 2^31 - 1, one less than
             // the count in sample-count-2147483648.
             return crafted(CompressionMethod::Db4, 8, 2147483647u, kCoderArans, payload_of(arans));
         }},
        {"deflate-payload-short-for-huge-sample-count", [&] {
             return crafted(CompressionMethod::Cdf53, 10, 2147483647u, kCoderDeflate, payload_of(deflate));
         }},
        {"levels-beyond-the-signal", [&] {
             // The plan keeps the last approximation (2) and the details of all levels (2, 2 and
             // 5), 11 values of two bytes. The payload therefore has the size the plan asks for,
             // which leaves the number of levels as the thing to refuse.
             const Bytes zeros(2 * 11, 0);  // plan (5, 5), (3, 2), (2, 2): 11 coefficients
             return crafted(CompressionMethod::Cdf97, 3, 10, kCoderArans, encode_stream(zeros));
         }},
    };
    for (const auto& [name, make] : cases) write_file(dir / (name + ".bin"), make());
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before argv is read; a run takes exactly one mode and one folder.
    if (argc != 3) die("usage: make_corpus --corpus DIR | --golden DIR");
    const std::string mode = argv[1];
    if (mode == "--corpus") make_corpus(argv[2]);
    else if (mode == "--golden") make_golden(argv[2]);
    else die("unknown mode " + mode);
    return 0;
}
