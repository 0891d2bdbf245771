// frame: see frame.h for what a frame holds and segment.h for a segment.
//
// Rows are numbered in C order over the axes other than the time axis,
// whatever the memory order, so the same logical array gives the same
// segments in either order. A row's trailing run of one repeated element
// (always at least its last element) is kept in the row table; the rest, its
// body, is cut into segments of segment_length elements, the last one
// shorter. Segment counts therefore follow from the row table alone, and the
// segment table needs only each segment's end.
//
// Work is spread over threads by segment (and by row for the scans), every
// piece writing only its own slot or its own output elements; results are
// gathered in index order, so neither the bytes nor the error reported
// depend on the thread count or on scheduling.
#include "frame/frame.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "little_endian.h"
#include "frame/segment.h"
#include "frame/settings.h"

namespace quillaret {
namespace {

constexpr std::uint8_t kMagic[4] = {'Q', 'L', 'F', 'R'};
constexpr std::uint8_t kFlagBigEndian = 1;
constexpr std::uint8_t kFlagFortranOrder = 2;
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 62;

template <class T>
Result<T> refuse(std::string text) {
    return std::unexpected(QuillaretError::unsupported_configuration(std::move(text)));
}

template <class T>
Result<T> damaged(std::string reason) {
    return std::unexpected(QuillaretError::decompress_failed(std::move(reason)));
}

// More threads than this only cost their creation.
constexpr unsigned kMaxThreads = 256;

unsigned resolve_threads(unsigned threads) {
    if (threads == 0) threads = std::thread::hardware_concurrency();
    return std::clamp(threads, 1u, kMaxThreads);
}

// Runs body(0) .. body(count - 1) on up to `threads` threads (the caller's
// among them). An exception stops the remaining work and is rethrown here.
template <class Body>
void parallel_for(std::uint64_t count, unsigned threads, Body&& body) {
    const std::uint64_t workers = std::min<std::uint64_t>(threads, count);
    if (workers <= 1) {
        for (std::uint64_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::atomic<std::uint64_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    const auto run = [&] {
        try {
            for (std::uint64_t i; (i = next.fetch_add(1)) < count;) body(i);
        } catch (...) {
            const std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
            next.store(count);
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(workers - 1);
        try {
            for (std::uint64_t w = 1; w < workers; ++w) pool.emplace_back(run);
        } catch (const std::system_error&) {
            // Fewer threads than asked for only makes the call slower.
        }
        run();
    }
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Geometry: where element (row, t) of an array lies in memory.

struct Geometry {
    std::vector<std::uint64_t> shape;
    std::uint32_t time_axis = 0;
    bool fortran_order = false;
    std::size_t element_size = 1;
    std::uint64_t rows = 0;    // product of the other axes
    std::uint64_t length = 0;  // extent of the time axis
    std::vector<std::uint64_t> strides;  // in elements

    std::uint64_t elements() const { return rows * length; }
    std::uint64_t time_stride() const { return strides[time_axis]; }

    // The offset of (row, 0): the row's index spelled out over the other
    // axes, last axis fastest.
    std::uint64_t row_base(std::uint64_t row) const {
        std::uint64_t base = 0;
        for (std::size_t k = shape.size(); k-- > 0;) {
            if (k == time_axis) continue;
            base += (row % shape[k]) * strides[k];
            row /= shape[k];
        }
        return base;
    }
};

// Checks the axes and element count: the total byte size stays below 2^62,
// so no product below can overflow.
std::optional<Geometry> make_geometry(std::span<const std::uint64_t> shape, std::uint32_t time_axis, bool fortran,
                                      std::size_t element_size) {
    Geometry g;
    g.shape.assign(shape.begin(), shape.end());
    g.time_axis = time_axis;
    g.fortran_order = fortran;
    g.element_size = element_size;
    // Zero extents are skipped, so that the product of any subset of the
    // axes (the row count among them) is bounded too.
    std::uint64_t bytes = element_size;
    for (const std::uint64_t extent : shape) {
        if (extent == 0) continue;
        if (extent > kMaxBytes / bytes) return std::nullopt;
        bytes *= extent;
    }
    g.strides.assign(shape.size(), 0);
    std::uint64_t stride = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::size_t k = fortran ? i : shape.size() - 1 - i;
        g.strides[k] = stride;
        stride *= std::max<std::uint64_t>(shape[k], 1);
    }
    g.length = shape[time_axis];
    g.rows = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k != time_axis) g.rows *= shape[k];
    }
    return g;
}

std::uint64_t read_element(const std::uint8_t* p, std::size_t size, bool big_endian) {
    if (!big_endian) return get_le(p, size);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
    return v;
}

void write_element(std::uint8_t* p, std::uint64_t v, std::size_t size, bool big_endian) {
    if (!big_endian) return put_le(p, v, size);
    for (std::size_t i = size; i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// Calls f with the element size (1, 2, 4 or 8) as a compile-time constant,
// so that the loops over elements inside it read and write each element in
// one move rather than byte by byte.
template <class F>
void with_element_size(std::size_t size, F&& f) {
    switch (size) {
        case 1: return f(std::integral_constant<std::size_t, 1>{});
        case 2: return f(std::integral_constant<std::size_t, 2>{});
        case 4: return f(std::integral_constant<std::size_t, 4>{});
        default: return f(std::integral_constant<std::size_t, 8>{});
    }
}

double element_value(std::uint64_t bits, ElementType type) {
    switch (type) {
        case ElementType::Int8: return static_cast<std::int8_t>(bits);
        case ElementType::Int16: return static_cast<std::int16_t>(bits);
        case ElementType::Int32: return static_cast<std::int32_t>(bits);
        case ElementType::Int64: return static_cast<double>(static_cast<std::int64_t>(bits));
        case ElementType::Float32: return std::bit_cast<float>(static_cast<std::uint32_t>(bits));
        case ElementType::Float64: return std::bit_cast<double>(bits);
        default: return static_cast<double>(bits);
    }
}

// ---------------------------------------------------------------------------
// Segments of rows.

struct Row {
    std::uint64_t tail_count = 0;
    std::uint64_t tail_value = 0;
};

struct SegmentRef {
    std::uint64_t row;
    std::uint64_t index;  // within the row
    std::uint64_t start;  // time index
    std::uint64_t length;
};

std::uint64_t segments_in(std::uint64_t body, std::uint64_t segment_length) {
    return body / segment_length + (body % segment_length != 0);
}

// ---------------------------------------------------------------------------
// Encoding.

struct Source {
    const Geometry& g;
    std::span<const std::uint8_t> data;
    bool big_endian;

    void gather(std::uint64_t row, std::uint64_t start, std::span<std::uint64_t> out) const {
        const std::uint64_t stride = g.time_stride() * g.element_size;
        const std::uint8_t* p = data.data() + (g.row_base(row) + start * g.time_stride()) * g.element_size;
        with_element_size(g.element_size, [&](auto size) {
            for (auto& e : out) {
                e = read_element(p, size, big_endian);
                p += stride;
            }
        });
    }
};

// The stream settings for every segment: the stream defaults, and what the
// caller gave. With a bound and no scale given, the scale is chosen by coding
// a sample of the array at each candidate and keeping the smallest. It is
// searched as a shift relative to each segment's own range and the bound (see
// SegmentSettings), so what a short sample finds carries over to segments of
// another range: the shift climbs from -2 while the size falls.
//
// Method and cutoff are not searched: on samples short enough to stay within
// the time budget their ranking did not carry over to whole segments (on a
// random walk the 5/3 bank won on 4096-sample windows by 10% and lost on
// 65536-sample segments by 30%), and with the correction layer in place the
// cutoff changed no size measured.
Result<SegmentSettings> choose_stream_options(const FrameOptions& options, SegmentSettings settings,
                                              const Source& source, std::span<const SegmentRef> segments,
                                              unsigned threads) {
    CompressionOptions& chosen = settings.stream;
    if (options.method) chosen.method = *options.method;
    if (options.scale) chosen.scale = *options.scale;
    if (options.cutoff) chosen.cutoff = *options.cutoff;
    if (options.coder) chosen.coder = *options.coder;
    if (settings.mode == ErrorMode::None || options.scale || segments.empty()) return settings;
    settings.scale_shift = -2;

    // Windows spread over the segments, together about a sixty-fourth of
    // the array, so the search costs the same share of the encode at any
    // length: up to four, each of at least a few thousand samples so the
    // transform sees a realistic length (a short array gets fewer). Windows
    // four times as long, four of them at any length, chose the same shift
    // for every signal and bound of the frame benchmark's corpus at 2^18 and
    // 2^20 samples, at a sixth of the whole encode's time.
    constexpr std::uint64_t kShortestWindow = 4096;
    std::uint64_t total = 0;
    for (const auto& s : segments) total += s.length;
    const std::uint64_t picks = std::clamp<std::uint64_t>(total / (64 * kShortestWindow), 1,
                                                          std::min<std::uint64_t>(4, segments.size()));
    const std::uint64_t window = std::max(kShortestWindow, total / (64 * picks));
    std::vector<SegmentTrials> sample;
    for (std::uint64_t k = 0; k < picks; ++k) {
        const SegmentRef& s = segments[(2 * k + 1) * segments.size() / (2 * picks)];
        std::vector<std::uint64_t> elements(std::min(window, s.length));
        source.gather(s.row, s.start, elements);
        sample.emplace_back(std::move(elements));
    }

    std::optional<QuillaretError> failure;
    const auto size_at = [&](const SegmentSettings& trial) -> std::uint64_t {
        std::vector<Result<EncodedSegment>> coded(picks, std::unexpected(QuillaretError::invalid_header()));
        parallel_for(picks, threads, [&](std::uint64_t k) { coded[k] = sample[k].encode(trial); });
        std::uint64_t bytes = 0;
        for (auto& c : coded) {
            if (!c) {
                if (!failure) failure = c.error();
                return std::numeric_limits<std::uint64_t>::max();
            }
            bytes += c->bytes.size();
        }
        return bytes;
    };

    std::uint64_t best = size_at(settings);
    for (const int direction : {1, -1}) {
        bool moved = false;
        for (int shift = *settings.scale_shift + direction; std::abs(shift) <= kMaxScale - kMinScale;
             shift += direction) {
            SegmentSettings candidate = settings;
            candidate.scale_shift = shift;
            const std::uint64_t bytes = size_at(candidate);
            if (bytes >= best) break;
            best = bytes, settings = candidate, moved = true;
        }
        if (moved) break;
    }
    if (failure) return std::unexpected(*failure);
    return settings;
}

Result<Geometry> check_layout(const ArrayLayout& layout) {
    if (static_cast<unsigned>(layout.type) > static_cast<unsigned>(ElementType::Float64)) {
        return refuse<Geometry>(format_text("element type {} is unknown", {decimal(static_cast<unsigned>(layout.type))}));
    }
    const std::uint64_t axes = layout.shape.size();
    if (axes == 0 || axes > kMaxAxes) {
        return refuse<Geometry>(format_text("arrays need 1 to {} axes, but this one has {}", {decimal(kMaxAxes), decimal(axes)}));
    }
    const std::int64_t axis = layout.time_axis < 0 ? layout.time_axis + static_cast<std::int64_t>(axes) : layout.time_axis;
    if (axis < 0 || axis >= static_cast<std::int64_t>(axes)) {
        return refuse<Geometry>(format_text("time axis {} is outside the array's {} axes",
                                            {std::to_string(layout.time_axis), decimal(axes)}));
    }
    auto g = make_geometry(layout.shape, static_cast<std::uint32_t>(axis), layout.fortran_order, element_size(layout.type));
    if (!g) return refuse<Geometry>("array holds 2^62 bytes or more");
    return std::move(*g);
}

Result<void> check_options(const FrameOptions& o) {
    if (auto why = settings_refusal(o)) return refuse<void>(std::move(*why));
    return {};
}

// ---------------------------------------------------------------------------
// Reading the header and tables.

struct ParsedFrame {
    FrameInfo info;
    Geometry geometry;
    SegmentSettings settings;
    std::vector<Row> rows;               // empty when rows are empty
    std::vector<std::uint64_t> first;    // first segment of each row, then the total
    std::span<const std::uint8_t> ends;  // the segment table
    std::span<const std::uint8_t> data;
    bool positioned = false;  // segment checksums cover their row and index

    std::uint32_t seed(const SegmentRef& s) const { return positioned ? position_seed(s.row, s.index) : 0; }

    std::span<const std::uint8_t> segment(std::uint64_t index) const {
        const std::uint64_t begin = index == 0 ? 0 : get_le(ends.data() + 8 * (index - 1), 8);
        return data.subspan(begin, get_le(ends.data() + 8 * index, 8) - begin);
    }
};

double get_f64(const std::uint8_t* p) { return std::bit_cast<double>(get_le(p, 8)); }

Result<ParsedFrame> parse_frame(std::span<const std::uint8_t> frame) {
    const std::uint8_t* f = frame.data();
    if (frame.size() < kFrameFixedSize) return damaged<ParsedFrame>("frame is shorter than its header");
    if (!std::equal(kMagic, kMagic + 4, f + frame_offset::magic)) return damaged<ParsedFrame>("not a frame (magic is not 'QLFR')");
    const std::uint64_t version = get_le(f + frame_offset::version, 2);
    if (version > kFrameVersion) {
        return damaged<ParsedFrame>(format_text("frame version {} is newer than this reader's newest, {}: upgrade quillaret to read it",
                                                {decimal(version), decimal(kFrameVersion)}));
    }
    if (version < 1) return damaged<ParsedFrame>("frame version 0 is invalid");
    ParsedFrame p;
    p.positioned = version >= 4;
    FrameInfo& info = p.info;
    const std::uint8_t type = f[frame_offset::element_type];
    if (type > static_cast<std::uint8_t>(ElementType::Float64)) {
        return damaged<ParsedFrame>(format_text("frame element type {} is unknown", {decimal(type)}));
    }
    info.layout.type = static_cast<ElementType>(type);
    const std::uint8_t flags = f[frame_offset::flags];
    if (flags > (kFlagBigEndian | kFlagFortranOrder)) return damaged<ParsedFrame>("frame flags are unknown");
    info.layout.big_endian = (flags & kFlagBigEndian) != 0;
    info.layout.fortran_order = (flags & kFlagFortranOrder) != 0;
    const unsigned axes = f[frame_offset::axis_count];
    const unsigned axis = f[frame_offset::time_axis];
    if (axes == 0 || axes > kMaxAxes || axis >= axes) return damaged<ParsedFrame>("frame axes are invalid");
    info.layout.time_axis = static_cast<std::int32_t>(axis);

    p.settings.type = info.layout.type;
    p.settings.mode = static_cast<ErrorMode>(f[frame_offset::mode]);
    p.settings.stream.method = static_cast<CompressionMethod>(f[frame_offset::method]);
    p.settings.stream.scale = f[frame_offset::scale];
    p.settings.stream.cutoff = static_cast<CutoffLevel>(f[frame_offset::cutoff]);
    p.settings.stream.coder = static_cast<EntropyCoder>(f[frame_offset::coder]);
    p.settings.absolute_bound = get_f64(f + frame_offset::absolute_bound);
    info.requested_bound = get_f64(f + frame_offset::requested_bound);
    info.bound_reached = get_f64(f + frame_offset::bound_reached);
    const bool finite_bounds = std::isfinite(info.requested_bound) && info.requested_bound >= 0 &&
                               std::isfinite(info.bound_reached) && info.bound_reached >= 0;
    if (!valid_settings(p.settings) || !finite_bounds || f[frame_offset::reserved] != 0) {
        return damaged<ParsedFrame>("frame settings are invalid");
    }
    info.mode = p.settings.mode;
    info.absolute_bound = p.settings.absolute_bound;
    info.method = p.settings.stream.method;
    info.scale = p.settings.stream.scale;
    info.cutoff = p.settings.stream.cutoff;
    info.coder = p.settings.stream.coder;
    info.segment_length = get_le(f + frame_offset::segment_length, 8);
    if (info.segment_length == 0 || info.segment_length > kMaxSegmentLength) {
        return damaged<ParsedFrame>("frame segment length is invalid");
    }

    std::uint64_t pos = frame_offset::shape;
    if (frame.size() - pos < 8 * std::uint64_t{axes}) return damaged<ParsedFrame>("frame is shorter than its header");
    for (unsigned k = 0; k < axes; ++k, pos += 8) info.layout.shape.push_back(get_le(f + pos, 8));
    auto g = make_geometry(info.layout.shape, axis, info.layout.fortran_order, element_size(info.layout.type));
    if (!g) return damaged<ParsedFrame>("frame shape holds 2^62 bytes or more");
    p.geometry = std::move(*g);
    const Geometry& geo = p.geometry;
    info.row_count = geo.rows;
    info.row_length = geo.length;
    info.raw_bytes = geo.elements() * geo.element_size;

    // The row table: 16 bytes a row, which the frame must hold before any
    // row is read.
    const std::uint64_t table_rows = geo.length == 0 ? 0 : geo.rows;
    if (table_rows > (frame.size() - pos) / 16) return damaged<ParsedFrame>("frame row table runs past its end");
    p.rows.resize(table_rows);
    p.first.assign(table_rows + 1, 0);
    std::uint64_t segments = 0;
    const std::uint64_t table_room = (frame.size() - pos - 16 * table_rows) / 8;
    for (std::uint64_t r = 0; r < table_rows; ++r, pos += 16) {
        p.rows[r] = {get_le(f + pos, 8), get_le(f + pos + 8, 8)};
        if (p.rows[r].tail_count > geo.length) {
            return damaged<ParsedFrame>(format_text("row {}: trailing run is longer than the row", {decimal(r)}));
        }
        segments += segments_in(geo.length - p.rows[r].tail_count, info.segment_length);
        if (segments > table_room) return damaged<ParsedFrame>("frame segment table runs past its end");
        p.first[r + 1] = segments;
    }
    info.segment_count = segments;
    if (frame.size() - pos < 8 * segments + 4) return damaged<ParsedFrame>("frame segment table runs past its end");
    p.ends = frame.subspan(pos, 8 * segments);
    pos += 8 * segments;
    if (static_cast<std::uint32_t>(crc32_z(0, f, pos)) != get_le(f + pos, 4)) {
        return damaged<ParsedFrame>("frame header checksum mismatch");
    }
    pos += 4;
    p.data = frame.subspan(pos);

    std::uint64_t previous = 0;
    for (std::uint64_t r = 0; r < table_rows; ++r) {
        for (std::uint64_t i = p.first[r]; i < p.first[r + 1]; ++i) {
            const std::uint64_t end = get_le(p.ends.data() + 8 * i, 8);
            if (end < previous || end - previous < kMinSegmentSize || end > p.data.size()) {
                return damaged<ParsedFrame>(format_text("row {}, segment {}: offset is out of bounds",
                                                        {decimal(r), decimal(i - p.first[r])}));
            }
            previous = end;
        }
    }
    if (previous != p.data.size()) return damaged<ParsedFrame>("frame has bytes after its last segment");
    info.coded_bytes = frame.size();
    return p;
}

Result<void> decode_window(const ParsedFrame& p, std::uint64_t time_start, std::uint64_t time_count,
                           std::span<std::uint8_t> out, unsigned threads) {
    const Geometry& g = p.geometry;
    if (time_start > g.length || time_count > g.length - time_start) {
        return refuse<void>(format_text("window [{}, {} + {}) is outside the time axis of {} samples",
                                        {decimal(time_start), decimal(time_start), decimal(time_count), decimal(g.length)}));
    }
    std::vector<std::uint64_t> window_shape = g.shape;
    window_shape[g.time_axis] = time_count;
    const Geometry w = *make_geometry(window_shape, g.time_axis, g.fortran_order, g.element_size);
    if (out.size() != w.elements() * w.element_size) {
        return refuse<void>(format_text("output holds {} bytes, but the array needs {}",
                                        {decimal(out.size()), decimal(w.elements() * w.element_size)}));
    }
    if (w.elements() == 0) return {};
    const std::uint64_t window_end = time_start + time_count;
    const std::uint64_t length = p.info.segment_length;
    const bool big_endian = p.info.layout.big_endian;
    const std::uint64_t out_step = w.time_stride() * w.element_size;
    const auto scatter = [&](std::uint64_t row, std::uint64_t t, std::span<const std::uint64_t> elements) {
        std::uint8_t* q = out.data() + (w.row_base(row) + (t - time_start) * w.time_stride()) * w.element_size;
        with_element_size(w.element_size, [&](auto size) {
            for (const std::uint64_t e : elements) {
                write_element(q, e, size, big_endian);
                q += out_step;
            }
        });
    };

    std::vector<SegmentRef> wanted;
    for (std::uint64_t r = 0; r < g.rows; ++r) {
        // A window that starts inside the row's trailing run needs none of
        // its segments, though the last one may start before the window.
        const std::uint64_t body = g.length - p.rows[r].tail_count;
        if (time_start >= body) continue;
        for (std::uint64_t j = time_start / length; j * length < std::min(window_end, body); ++j) {
            wanted.push_back({r, j, j * length, std::min(length, body - j * length)});
        }
    }
    threads = resolve_threads(threads);
    std::vector<std::optional<std::string>> failures(wanted.size());
    parallel_for(wanted.size(), threads, [&](std::uint64_t i) {
        const SegmentRef& s = wanted[i];
        // Each block the segment decodes goes straight to the output, cut to
        // the window: nothing the size of the segment is held on the way.
        const auto to_window = [&](std::uint64_t first, std::span<const std::uint64_t> block) {
            const std::uint64_t from = std::max(time_start, s.start + first);
            const std::uint64_t to = std::min(window_end, s.start + first + block.size());
            if (from < to) scatter(s.row, from, block.subspan(from - s.start - first, to - from));
        };
        auto ok = decode_segment(p.segment(p.first[s.row] + s.index), p.settings, s.length, to_window, p.seed(s));
        if (!ok) failures[i] = format_text("row {}, segment {}: {}", {decimal(s.row), decimal(s.index), ok.error()});
    });
    for (auto& failure : failures) {
        if (failure) return damaged<void>(std::move(*failure));
    }
    parallel_for(g.rows, threads, [&](std::uint64_t r) {
        const std::uint64_t from = std::max(time_start, g.length - p.rows[r].tail_count);
        if (from >= window_end) return;
        std::uint8_t* q = out.data() + (w.row_base(r) + (from - time_start) * w.time_stride()) * w.element_size;
        for (std::uint64_t t = from; t < window_end; ++t, q += out_step) {
            write_element(q, p.rows[r].tail_value, w.element_size, big_endian);
        }
    });
    return {};
}

// Segments are written into `out` while later ones are still being read,
// so a caller decoding in place would overwrite the frame under the decoder:
// a frame that shares memory with `out` is read from a copy.
std::span<const std::uint8_t> apart_from(std::span<const std::uint8_t> frame, std::span<const std::uint8_t> out,
                                         std::vector<std::uint8_t>& copy) {
    const auto address = [](const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); };
    if (frame.empty() || out.empty() || address(frame.data()) >= address(out.data()) + out.size() ||
        address(out.data()) >= address(frame.data()) + frame.size()) {
        return frame;
    }
    copy.assign(frame.begin(), frame.end());
    return copy;
}

}  // namespace

std::size_t element_size(ElementType type) {
    switch (type) {
        case ElementType::Int8:
        case ElementType::Uint8: return 1;
        case ElementType::Int16:
        case ElementType::Uint16: return 2;
        case ElementType::Int32:
        case ElementType::Uint32:
        case ElementType::Float32: return 4;
        default: return 8;
    }
}

Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::uint8_t> data, const ArrayLayout& layout,
                                               const FrameOptions& options) {
    auto checked = check_layout(layout);
    if (!checked) return std::unexpected(checked.error());
    const Geometry& g = *checked;
    if (data.size() != g.elements() * g.element_size) {
        return refuse<std::vector<std::uint8_t>>(format_text("array needs {} bytes, but {} were given",
                                                             {decimal(g.elements() * g.element_size), decimal(data.size())}));
    }
    if (auto ok = check_options(options); !ok) return std::unexpected(ok.error());
    const unsigned threads = resolve_threads(options.threads);
    const std::uint64_t segment_length = options.segment_length == 0 ? kDefaultSegmentLength : options.segment_length;
    const Source source{g, data, layout.big_endian};

    // Each row's trailing run, and the finite range for a relative bound.
    const std::uint64_t table_rows = g.length == 0 ? 0 : g.rows;
    std::vector<Row> rows(table_rows);
    std::vector<std::pair<double, double>> ranges(table_rows);
    const bool relative = options.mode == ErrorMode::MaxRelativeError;
    parallel_for(table_rows, threads, [&](std::uint64_t r) {
        with_element_size(g.element_size, [&](auto size) {
            const std::uint8_t* base = data.data() + g.row_base(r) * size;
            const std::uint64_t step = g.time_stride() * size;
            const auto at = [&](std::uint64_t t) { return read_element(base + t * step, size, layout.big_endian); };
            const std::uint64_t last = at(g.length - 1);
            std::uint64_t run = 1;
            while (run < g.length && at(g.length - 1 - run) == last) ++run;
            rows[r] = {run, last};
            if (!relative) return;
            double lo = std::numeric_limits<double>::infinity(), hi = -lo;
            for (std::uint64_t t = 0; t < g.length; ++t) {
                const double v = element_value(at(t), layout.type);
                if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
            }
            ranges[r] = {lo, hi};
        });
    });

    SegmentSettings settings;
    settings.type = layout.type;
    settings.mode = options.mode;
    if (options.mode == ErrorMode::MaxError) settings.absolute_bound = options.bound;
    if (relative) {
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const auto& [a, b] : ranges) lo = std::min(lo, a), hi = std::max(hi, b);
        // Halves first: the range of finite doubles may itself overflow.
        const double half_range = hi > lo ? hi * 0.5 - lo * 0.5 : 0.0;
        settings.absolute_bound = std::min(2.0 * (half_range * options.bound), std::numeric_limits<double>::max());
    }

    std::vector<SegmentRef> segments;
    for (std::uint64_t r = 0; r < table_rows; ++r) {
        const std::uint64_t body = g.length - rows[r].tail_count;
        for (std::uint64_t j = 0, start = 0; start < body; ++j, start += segment_length) {
            segments.push_back({r, j, start, std::min(segment_length, body - start)});
        }
    }

    auto chosen = choose_stream_options(options, settings, source, segments, threads);
    if (!chosen) return std::unexpected(chosen.error());
    settings = *chosen;

    std::vector<Result<EncodedSegment>> coded(segments.size(), std::unexpected(QuillaretError::invalid_header()));
    parallel_for(segments.size(), threads, [&](std::uint64_t i) {
        std::vector<std::uint64_t> elements(segments[i].length);
        source.gather(segments[i].row, segments[i].start, elements);
        coded[i] = encode_segment(elements, settings);
        if (coded[i]) seal_segment(coded[i]->bytes, position_seed(segments[i].row, segments[i].index));
    });

    double reached = 0.0;
    std::uint64_t data_bytes = 0;
    std::uint8_t scale = 0;  // of the first coded segment
    for (const auto& c : coded) {
        if (!c) return std::unexpected(c.error());
        reached = std::max(reached, c->max_error);
        data_bytes += c->bytes.size();
        if (scale == 0) scale = c->scale;
    }
    if (scale == 0) scale = settings.stream.scale;

    // The fixed part through its offset table, then the tables in order.
    namespace at = frame_offset;
    std::vector<std::uint8_t> out(kFrameFixedSize);
    out.reserve(kFrameFixedSize + 8 * g.shape.size() + 16 * rows.size() + 8 * segments.size() + 4 + data_bytes);
    std::uint8_t* f = out.data();
    std::copy(kMagic, kMagic + 4, f + at::magic);
    put_le(f + at::version, kFrameVersion, 2);
    f[at::element_type] = static_cast<std::uint8_t>(layout.type);
    f[at::flags] = static_cast<std::uint8_t>((layout.big_endian ? kFlagBigEndian : 0) |
                                             (layout.fortran_order ? kFlagFortranOrder : 0));
    f[at::axis_count] = static_cast<std::uint8_t>(g.shape.size());
    f[at::time_axis] = static_cast<std::uint8_t>(g.time_axis);
    f[at::mode] = static_cast<std::uint8_t>(options.mode);
    f[at::method] = static_cast<std::uint8_t>(settings.stream.method);
    f[at::scale] = scale;
    f[at::cutoff] = static_cast<std::uint8_t>(settings.stream.cutoff);
    f[at::coder] = static_cast<std::uint8_t>(settings.stream.coder);
    f[at::reserved] = 0;
    const bool bounded = options.mode == ErrorMode::MaxError || relative;
    put_le(f + at::requested_bound, std::bit_cast<std::uint64_t>(bounded ? options.bound : 0.0), 8);
    put_le(f + at::absolute_bound, std::bit_cast<std::uint64_t>(settings.absolute_bound), 8);
    put_le(f + at::bound_reached, std::bit_cast<std::uint64_t>(reached), 8);
    put_le(f + at::segment_length, segment_length, 8);
    for (const std::uint64_t extent : g.shape) append_le(out, extent, 8);
    for (const Row& row : rows) {
        append_le(out, row.tail_count, 8);
        append_le(out, row.tail_value, 8);
    }
    std::uint64_t end = 0;
    for (const auto& c : coded) {
        end += c->bytes.size();
        append_le(out, end, 8);
    }
    append_le(out, static_cast<std::uint32_t>(crc32_z(0, out.data(), out.size())), 4);
    for (auto& c : coded) {
        out.insert(out.end(), c->bytes.begin(), c->bytes.end());
        std::vector<std::uint8_t>().swap(c->bytes);
    }
    return out;
}

Result<FrameInfo> read_frame_info(std::span<const std::uint8_t> frame) {
    auto parsed = parse_frame(frame);
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(parsed->info);
}

Result<void> decode_frame(std::span<const std::uint8_t> frame, std::span<std::uint8_t> out, unsigned threads) {
    std::vector<std::uint8_t> copy;
    auto parsed = parse_frame(apart_from(frame, out, copy));
    if (!parsed) return std::unexpected(parsed.error());
    return decode_window(*parsed, 0, parsed->info.row_length, out, threads);
}

Result<void> decode_frame_window(std::span<const std::uint8_t> frame, std::uint64_t time_start,
                                 std::uint64_t time_count, std::span<std::uint8_t> out, unsigned threads) {
    std::vector<std::uint8_t> copy;
    auto parsed = parse_frame(apart_from(frame, out, copy));
    if (!parsed) return std::unexpected(parsed.error());
    return decode_window(*parsed, time_start, time_count, out, threads);
}

}  // namespace quillaret
