// Writes the seed corpus of the frame decoding target and, on request, the
// damaged frames of fuzz/golden-frame-errors.
//
//   make_frame_corpus --corpus DIR   valid frames of several types and modes
//   make_frame_corpus --golden DIR   the damaged frames, one file per refusal
//
// The damaged frames start from one small valid frame (two rows, a segment
// length of 100, a NaN and a trailing run; with a bound, and without one for
// the stream's own refusals) and change one thing each. Most
// are hostile rather than merely damaged: after the change the checksums are
// recomputed, so the check behind the checksum is what must refuse them.
// Each file is named after its refusal, which
// tests/cpp/frame_golden_errors_test.cpp checks word for word.
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "header.h"
#include "little_endian.h"
#include "frame/segment.h"

using namespace quillaret;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "make_frame_corpus: %s\n", why.c_str());
    std::exit(1);
}

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) die("cannot write " + path.string());
}

template <class T>
Bytes framed(const std::vector<T>& x, ElementType type, std::vector<std::uint64_t> shape, FrameOptions o) {
    o.threads = 1;
    auto frame = encode_frame({reinterpret_cast<const std::uint8_t*>(x.data()), x.size() * sizeof(T)},
                              ArrayLayout{type, false, std::move(shape), false, -1}, o);
    if (!frame) die(frame.error().message());
    return *frame;
}

std::vector<double> signal(std::size_t n, double step) {
    std::vector<double> x(n);
    double w = 0;
    for (std::size_t i = 0; i < n; ++i) x[i] = (w += step * std::sin(0.37 * static_cast<double>(i * i % 101)));
    return x;
}

// Where the parts of a frame lie, read from its own tables.
struct Parts {
    std::uint64_t table;  // the segment table
    std::uint64_t crc;    // the header checksum
    std::uint64_t data;   // the first segment
    std::vector<std::uint64_t> ends;
    std::vector<std::uint32_t> seeds;  // each segment's position seed
};

Parts parts_of(const Bytes& frame) {
    const auto info = read_frame_info(frame);
    if (!info) die(info.error().message());
    Parts p;
    p.table = frame_offset::shape + 8 * info->layout.shape.size() + 16 * info->row_count;
    p.crc = p.table + 8 * info->segment_count;
    p.data = p.crc + 4;
    for (std::uint64_t i = 0; i < info->segment_count; ++i) p.ends.push_back(get_le(frame.data() + p.table + 8 * i, 8));
    // A row's segments follow from its trailing run (the row table).
    const std::uint64_t rows_at = frame_offset::shape + 8 * info->layout.shape.size();
    for (std::uint64_t r = 0; r < info->row_count; ++r) {
        const std::uint64_t body = info->row_length - get_le(frame.data() + rows_at + 16 * r, 8);
        for (std::uint64_t j = 0; j * info->segment_length < body; ++j) p.seeds.push_back(position_seed(r, j));
    }
    return p;
}

std::uint32_t crc(const std::uint8_t* p, std::size_t n) { return static_cast<std::uint32_t>(crc32_z(0, p, n)); }

void fix_header_crc(Bytes& frame, std::uint64_t crc_at) { put_le(frame.data() + crc_at, crc(frame.data(), crc_at), 4); }

// Segment `index` changed by `change` (which may resize it), with its own
// checksum, the segment table and the header checksum brought up to date.
Bytes with_segment(const Bytes& frame, std::size_t index, const std::function<void(Bytes&)>& change) {
    const Parts p = parts_of(frame);
    const std::uint64_t begin = index == 0 ? 0 : p.ends[index - 1];
    Bytes segment(frame.begin() + static_cast<std::ptrdiff_t>(p.data + begin),
                  frame.begin() + static_cast<std::ptrdiff_t>(p.data + p.ends[index]));
    change(segment);
    seal_segment(segment, p.seeds[index]);
    Bytes out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(p.data + begin));
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(p.data + p.ends[index]), frame.end());
    const std::int64_t growth = static_cast<std::int64_t>(segment.size()) - static_cast<std::int64_t>(p.ends[index] - begin);
    for (std::size_t i = index; i < p.ends.size(); ++i) {
        put_le(out.data() + p.table + 8 * i, static_cast<std::uint64_t>(static_cast<std::int64_t>(p.ends[i]) + growth), 8);
    }
    fix_header_crc(out, p.crc);
    return out;
}

// Segments a and b (a < b) exchanged, each with the checksum it was
// written with, the segment table and the header checksum brought up to date.
Bytes swapped(const Bytes& frame, std::size_t a, std::size_t b) {
    const Parts p = parts_of(frame);
    const auto piece = [&](std::size_t i) {
        const std::uint64_t begin = i == 0 ? 0 : p.ends[i - 1];
        return Bytes(frame.begin() + static_cast<std::ptrdiff_t>(p.data + begin),
                     frame.begin() + static_cast<std::ptrdiff_t>(p.data + p.ends[i]));
    };
    Bytes out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(p.data));
    std::uint64_t end = 0;
    for (std::size_t i = 0; i < p.ends.size(); ++i) {
        const Bytes segment = piece(i == a ? b : i == b ? a : i);
        out.insert(out.end(), segment.begin(), segment.end());
        end += segment.size();
        put_le(out.data() + p.table + 8 * i, end, 8);
    }
    fix_header_crc(out, p.crc);
    return out;
}

// Where a segment's (single) residual block starts: its u32 length, after
// the stream and the linear predictor's block.
std::size_t residual_block(const Bytes& segment) {
    namespace seg = segment_offset;
    std::size_t at = seg::body + get_le(segment.data() + seg::stream_len, 4);
    if (segment[seg::predictor] == 8) at += 4 + get_le(segment.data() + at, 4);
    return at;
}

// A header field changed, the header checksum kept valid when asked.
Bytes with_header(const Bytes& frame, std::size_t offset, std::uint64_t value, std::size_t bytes, bool fix = true) {
    const Parts p = parts_of(frame);
    Bytes out = frame;
    put_le(out.data() + offset, value, bytes);
    if (fix) fix_header_crc(out, p.crc);
    return out;
}

void make_golden(const fs::path& dir) {
    fs::create_directories(dir);
    std::vector<double> x = signal(200, 0.5);
    x[30] = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 180; i < 200; ++i) x[i] = 0.0;
    FrameOptions o;
    o.mode = ErrorMode::MaxError;
    o.bound = 0.01;
    o.segment_length = 100;
    const Bytes good = framed(x, ElementType::Float64, {2, 100}, o);
    const Parts p = parts_of(good);
    // Without a bound every coded segment holds a stream.
    o.mode = ErrorMode::None;
    const Bytes plain = framed(x, ElementType::Float64, {2, 100}, o);
    // Two tones and a little noise in integer counts: its one segment
    // predicts linearly.
    std::vector<std::int16_t> tone(1000);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < tone.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double t = static_cast<double>(i);
        tone[i] = static_cast<std::int16_t>(std::lround(1000 * std::sin(0.1 * t) + 300 * std::sin(0.21 * t)) + (state >> 29));
    }
    o.mode = ErrorMode::Lossless;
    o.segment_length = 0;
    const Bytes linear = framed(tone, ElementType::Int16, {tone.size()}, o);
    // The same counts times a gain, at a bound finer than a count: its one
    // segment predicts on their lattice.
    std::vector<float> gained;
    for (const std::int16_t v : tone) gained.push_back(static_cast<float>((v - 1024) / 200.0));
    o.mode = ErrorMode::MaxError;
    o.bound = 1e-3;
    const Bytes lattice = framed(gained, ElementType::Float32, {tone.size()}, o);
    // The same counts shifted into the high bits of int32, as 24-bit audio
    // reads: its one segment is factored.
    std::vector<std::int32_t> shifted;
    for (const std::int16_t v : tone) shifted.push_back(std::int32_t{v} * 256);
    o.mode = ErrorMode::Lossless;
    const Bytes factored = framed(shifted, ElementType::Int32, {tone.size()}, o);
    // Two rows of two segments of equal length each.
    o.mode = ErrorMode::MaxError;
    o.segment_length = 50;
    const Bytes four = framed(signal(200, 0.5), ElementType::Float64, {2, 100}, o);
    // Segments on a grid: float64 under a bound (an affine grid) and int16
    // counts kept exactly (an ordered one).
    o.effort = 5;
    o.segment_length = 100;
    const Bytes gridded = framed(x, ElementType::Float64, {2, 100}, o);
    o.mode = ErrorMode::Lossless;
    o.segment_length = 0;
    const Bytes counted = framed(tone, ElementType::Int16, {tone.size()}, o);
    // The counts logged with two decimals, kept exactly: a decimal grid.
    std::vector<double> logged;
    for (const std::int16_t v : tone) logged.push_back(v / 100.0);
    const Bytes decimal = framed(logged, ElementType::Float64, {tone.size()}, o);
    // Float32 values held as float64, kept exactly: a narrow grid.
    std::vector<double> held;
    for (const std::int16_t v : tone) held.push_back(static_cast<float>(std::sin(v * 1e-3)));
    const Bytes narrow = framed(held, ElementType::Float64, {tone.size()}, o);
    // A pattern looped past its first segment: the later ones repeat it.
    std::vector<std::int16_t> loop(900);
    for (std::size_t i = 0; i < loop.size(); ++i) loop[i] = tone[i % 70];
    o.segment_length = 300;
    const Bytes looped = framed(loop, ElementType::Int16, {loop.size()}, o);
    namespace at = frame_offset;
    namespace seg = segment_offset;

    const std::vector<std::pair<std::string, std::function<Bytes()>>> cases = {
        {"shorter-than-header", [&] { return Bytes(good.begin(), good.begin() + 47); }},
        {"magic-not-qlfr", [&] { Bytes f = good; f[at::magic + 3] = 'X'; return f; }},
        {"version-6", [&] { return with_header(good, at::version, 6, 2); }},
        {"element-type-10", [&] { return with_header(good, at::element_type, 10, 1); }},
        {"flags-unknown", [&] { return with_header(good, at::flags, 4, 1); }},
        {"time-axis-past-the-axes", [&] { return with_header(good, at::time_axis, 2, 1); }},
        {"mode-4", [&] { return with_header(good, at::mode, 4, 1); }},
        {"scale-13", [&] { return with_header(good, at::scale, 13, 1); }},
        {"bound-negative", [&] { return with_header(good, at::absolute_bound, std::bit_cast<std::uint64_t>(-1.0), 8); }},
        {"segment-length-0", [&] { return with_header(good, at::segment_length, 0, 8); }},
        {"shape-of-2-62-bytes", [&] { return with_header(good, at::shape, std::uint64_t{1} << 60, 8); }},
        // Claims beyond the bytes that back them: refused before any memory
        // is taken for them.
        {"row-table-past-the-end", [&] { return with_header(good, at::shape, std::uint64_t{1} << 40, 8); }},
        {"segment-table-past-the-end", [&] { return with_header(good, at::segment_length, 1, 8); }},
        {"trailing-run-longer-than-the-row",
         [&] { return with_header(good, at::shape + 16 + 16, 101, 8); }},
        {"header-checksum-mismatch", [&] { Bytes f = good; f[at::bound_reached] ^= 1; return f; }},
        {"segment-offset-out-of-bounds", [&] { return with_header(good, p.table, 3, 8); }},
        {"bytes-after-the-last-segment", [&] { Bytes f = good; f.push_back(0); return f; }},
        {"segment-checksum-mismatch", [&] { Bytes f = good; f[p.data + seg::body + 7] ^= 0x40; return f; }},
        {"segments-swapped", [&] { return swapped(four, 0, 1); }},
        {"grid-unknown", [&] { return with_segment(gridded, 0, [](Bytes& s) { s[seg::predictor] = 8; }); }},
        {"grid-shift-64", [&] { return with_segment(narrow, 0, [](Bytes& s) { s[seg::body] = 64; }); }},
        {"decimal-exponent-23", [&] { return with_segment(decimal, 0, [](Bytes& s) { s[seg::body] = 23; }); }},
        {"grid-step-0", [&] { return with_segment(counted, 0, [](Bytes& s) { put_le(s.data() + seg::body, 0, 8); }); }},
        // The counted grid's body: its step (u64), then the integers' block
        // length (u8) and quantum (u32), then the first block's predictor.
        {"integer-quantum-0", [&] { return with_segment(counted, 0, [](Bytes& s) { put_le(s.data() + seg::body + 9, 0, 4); }); }},
        {"integer-block-predictor-8",
         [&] { return with_segment(counted, 0, [](Bytes& s) { s[seg::body + 8 + 1 + 4] = 8; }); }},
        {"integer-repeat-distance-0", [&] {
             return with_segment(counted, 0, [](Bytes& s) {
                 s[seg::body + 8 + 1 + 4] = 7;
                 put_le(s.data() + seg::body + 8 + 1 + 4 + 1, 0, 4);
             });
         }},
        {"integers-with-bytes-after-their-end", [&] {
             return with_segment(counted, 0, [](Bytes& s) { s.insert(s.end() - 4, std::uint8_t{0}); });
         }},
        {"segment-kind-unknown", [&] { return with_segment(good, 0, [](Bytes& s) { s[seg::kind] = 6; }); }},
        {"repeat-as-a-first-segment", [&] { return with_segment(good, 0, [](Bytes& s) { s[seg::kind] = 5; }); }},
        {"repeat-period-0", [&] { return with_segment(looped, 1, [](Bytes& s) { put_le(s.data() + seg::body, 0, 8); }); }},
        {"factored-segment-with-a-stream",
         [&] { return with_segment(factored, 0, [](Bytes& s) { put_le(s.data() + seg::stream_len, 1, 4); }); }},
        {"factor-1", [&] { return with_segment(factored, 0, [](Bytes& s) { put_le(s.data() + seg::body, 1, 8); }); }},
        {"factored-counts-checksum-mismatch",
         [&] { return with_segment(factored, 0, [](Bytes& s) { s[seg::body + 8 + seg::body] ^= 0x40; }); }},
        {"correction-not-for-the-mode", [&] { return with_segment(good, 0, [](Bytes& s) { s[seg::correction] = 0; }); }},
        {"residual-form-4", [&] { return with_segment(good, 0, [](Bytes& s) { s[seg::residual_form] = 4; }); }},
        {"residual-block-ends-early", [&] {
             return with_segment(good, 0, [](Bytes& s) {
                 const std::size_t at = residual_block(s);
                 const std::uint64_t len = get_le(s.data() + at, 4);
                 s.erase(s.begin() + static_cast<std::ptrdiff_t>(at + 4 + len - 1));
                 put_le(s.data() + at, len - 1, 4);
             });
         }},
        {"residual-block-malformed",
         [&] { return with_segment(good, 0, [](Bytes& s) { s[residual_block(s) + 4] = 1; }); }},
        {"predictor-4", [&] { return with_segment(good, 0, [](Bytes& s) { s[seg::predictor] = 4; }); }},
        {"no-stream-for-the-predictor", [&] { return with_segment(good, 0, [](Bytes& s) { s[seg::predictor] = 1; }); }},
        {"linear-order-0", [&] { return with_segment(linear, 0, [](Bytes& s) { s[seg::body + 4] = 0; }); }},
        {"lattice-spacing-0", [&] {
             return with_segment(lattice, 0, [](Bytes& s) { put_le(s.data() + seg::body + 4 + 8, 0, 8); });
         }},
        {"min-above-max", [&] {
             return with_segment(good, 0, [](Bytes& s) {
                 put_le(s.data() + seg::min, std::bit_cast<std::uint64_t>(1e9), 8);
             });
         }},
        {"stream-past-the-segment",
         [&] { return with_segment(good, 0, [](Bytes& s) { put_le(s.data() + seg::stream_len, 1u << 30, 4); }); }},
        {"exact-list-not-ending-the-segment",
         [&] { return with_segment(good, 0, [](Bytes& s) { put_le(s.data() + seg::exact_len, 1, 4); }); }},
        {"stream-sample-count-mismatch", [&] {
             return with_segment(plain, 0, [](Bytes& s) {
                 put_le(s.data() + seg::body + header_offset::sample_count, 98, 4);
             });
         }},
        {"stream-magic", [&] {
             return with_segment(plain, 0, [](Bytes& s) { s[seg::body + header_offset::magic] = 'X'; });
         }},
        {"decoded-checksum-mismatch",
         [&] { return with_segment(good, 1, [](Bytes& s) { s[seg::decoded_crc] ^= 1; }); }},
        {"exact-list-malformed", [&] {
             return with_segment(good, 0, [](Bytes& s) {
                 const std::uint64_t len = get_le(s.data() + seg::exact_len, 4);
                 s[s.size() - 4 - len] ^= 0x7F;  // the first byte of the exact list: its count
             });
         }},
    };
    for (const auto& [name, make] : cases) write_file(dir / (name + ".bin"), make());
}

void make_corpus(const fs::path& dir) {
    const fs::path target = dir / "frame_decode";
    fs::create_directories(target);
    const auto x = signal(600, 1.0);
    std::vector<std::int16_t> counts;
    for (const double v : x) counts.push_back(static_cast<std::int16_t>(v * 100));
    int k = 0;
    const auto put = [&](const Bytes& frame) { write_file(target / ("seed-" + std::to_string(k++) + ".bin"), frame); };
    for (const ErrorMode mode : {ErrorMode::None, ErrorMode::MaxError, ErrorMode::Lossless}) {
        FrameOptions o;
        o.mode = mode;
        o.bound = 0.05;
        o.segment_length = 150;
        put(framed(x, ElementType::Float64, {3, 200}, o));
        put(framed(counts, ElementType::Int16, {600}, o));
    }
    // Counts times a gain at a bound finer than a count: segments on a lattice.
    std::vector<float> gained;
    for (const std::int16_t c : counts) gained.push_back(static_cast<float>(c / 200.0));
    FrameOptions o;
    o.mode = ErrorMode::MaxError;
    o.bound = 1e-3;
    o.segment_length = 300;
    put(framed(gained, ElementType::Float32, {600}, o));
    // Counts in the high bits of int32: factored segments.
    std::vector<std::int32_t> shifted;
    for (const std::int16_t c : counts) shifted.push_back(std::int32_t{c} * 4096);
    o.mode = ErrorMode::Lossless;
    put(framed(shifted, ElementType::Int32, {600}, o));
    // Grid segments, and a pattern looped past its first segment: repeats.
    std::vector<std::int16_t> looped;
    for (std::size_t i = 0; i < 900; ++i) looped.push_back(counts[i % 70]);
    o.effort = 3;
    for (const ErrorMode mode : {ErrorMode::MaxError, ErrorMode::Lossless}) {
        o.mode = mode;
        o.bound = 2.0;
        put(framed(counts, ElementType::Int16, {600}, o));
        put(framed(looped, ElementType::Int16, {900}, o));
    }
    // Noise about zero, exactly: folded grids in both widths, and at a
    // shift (float32 values held as float64).
    std::vector<double> noise;
    std::uint64_t state = 1;
    for (std::size_t i = 0; i < 600; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        noise.push_back((static_cast<double>(state >> 11) * 0x1p-53 - 0.5) * std::pow(1.7, static_cast<double>(i % 13)));
    }
    std::vector<float> noise32(noise.begin(), noise.end());
    put(framed(noise, ElementType::Float64, {600}, o));
    put(framed(noise32, ElementType::Float32, {600}, o));
    put(framed(std::vector<double>(noise32.begin(), noise32.end()), ElementType::Float64, {600}, o));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: make_frame_corpus --corpus DIR | --golden DIR");
    const std::string mode = argv[1];
    if (mode == "--corpus") make_corpus(argv[2]);
    else if (mode == "--golden") make_golden(argv[2]);
    else die("unknown mode " + mode);
    return 0;
}
