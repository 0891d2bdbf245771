// frame_decoder: a frame -> its array, or a time window of it: the tables
// checked (tables.cpp), then only the segments the window overlaps decoded on
// threads, each a block at a time straight into the caller's layout, and the
// rows' trailing runs filled in.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "frame/frame.h"
#include "frame/geometry.h"
#include "frame/parallel.h"
#include "frame/repeat_segment.h"
#include "frame/segment.h"
#include "frame/tables.h"
#include "little_endian.h"

namespace quillaret {
namespace {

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
            if (out_step == size && !big_endian) return pack_le<size>(elements.data(), elements.size(), q);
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
        // A repeat reads its row's first segment, decoded again here: only
        // the stretch it repeats is held.
        const SegmentRef head{s.row, 0, 0, std::min(length, g.length - p.rows[s.row].tail_count)};
        const FirstSegment first{head.length, [&](std::uint64_t from, std::span<std::uint64_t> out) {
                                     return decode_segment(
                                         p.segment(p.first[s.row]), p.settings, head.length,
                                         [&](std::uint64_t at, std::span<const std::uint64_t> block) {
                                             const std::uint64_t lo = std::max(from, at);
                                             const std::uint64_t hi = std::min(from + out.size(), at + block.size());
                                             for (std::uint64_t i = lo; i < hi; ++i) out[i - from] = block[i - at];
                                         },
                                         p.seed(head));
                                 }};
        auto ok = decode_segment(p.segment(p.first[s.row] + s.index), p.settings, s.length, to_window, p.seed(s),
                                 s.index == 0 ? nullptr : &first);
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
