// frame_encoder: an array -> its frame (frame.h says what a frame holds):
// the rows' trailing runs and the bound in data units, the stream settings
// (the scale searched on a sample where a bound allows), then the segments
// coded on threads, sealed with their position, behind the tables.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "frame/frame.h"
#include "frame/geometry.h"
#include "frame/parallel.h"
#include "frame/repeat_segment.h"
#include "frame/segment.h"
#include "frame/settings.h"
#include "frame/tables.h"

namespace quillaret {
namespace {

struct Source {
    const Geometry& g;
    std::span<const std::uint8_t> data;
    bool big_endian;

    void gather(std::uint64_t row, std::uint64_t start, std::span<std::uint64_t> out) const {
        const std::uint64_t stride = g.time_stride() * g.element_size;
        const std::uint8_t* p = data.data() + (g.row_base(row) + start * g.time_stride()) * g.element_size;
        with_element_size(g.element_size, [&](auto size) {
            if (!big_endian && stride == size) return unpack_le<size>(p, out.size(), out.data());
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
    if (settings.mode == ErrorMode::None || options.scale || options.effort || segments.empty()) return settings;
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

// A row whose first segment repeats itself, and whose later segments go on
// repeating it, gets those as repeat segments where they are smaller: its
// period is paid once, not in every segment. Rows are independent, so the
// bytes do not depend on the thread count.
void repeat_rows(const Source& source, const SegmentSettings& settings, const std::vector<SegmentRef>& segments,
                 std::vector<Result<EncodedSegment>>& coded, unsigned threads) {
    std::vector<std::size_t> heads;  // rows' first segments with more after them
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        if (segments[i].index == 0 && segments[i + 1].row == segments[i].row) heads.push_back(i);
    }
    parallel_for(heads.size(), threads, [&](std::uint64_t h) {
        const std::size_t head = heads[h];
        if (!coded[head]) return;
        const auto first_buffer = std::make_unique_for_overwrite<std::uint64_t[]>(segments[head].length);
        const std::span<std::uint64_t> first(first_buffer.get(), segments[head].length);
        source.gather(segments[head].row, 0, first);
        const auto period = repeat_period(first);
        if (!period) return;
        // What a decoder gets back, which under a bound is not the elements.
        if (!decode_segment(coded[head]->bytes, settings, first.size(),
                            [&](std::uint64_t at, std::span<const std::uint64_t> block) {
                                std::ranges::copy(block, first.begin() + static_cast<std::ptrdiff_t>(at));
                            },
                            position_seed(segments[head].row, 0))) {
            return;
        }
        std::vector<std::uint64_t> elements;
        for (std::size_t i = head + 1; i < segments.size() && segments[i].row == segments[head].row; ++i) {
            if (!coded[i]) return;
            elements.resize(segments[i].length);
            source.gather(segments[i].row, segments[i].start, elements);
            auto repeat = encode_repeat_segment(elements, settings, first, *period, segments[i].start);
            if (!repeat || repeat->bytes.size() >= coded[i]->bytes.size()) continue;
            seal_segment(repeat->bytes, position_seed(segments[i].row, segments[i].index));
            coded[i] = std::move(*repeat);
        }
    });
}

Result<void> check_options(const FrameOptions& o) {
    if (auto why = settings_refusal(o)) return refuse<void>(std::move(*why));
    return {};
}

}  // namespace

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

    settings.effort = options.effort;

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
        // Gathered whole before it is read.
        const auto buffer = std::make_unique_for_overwrite<std::uint64_t[]>(segments[i].length);
        const std::span<std::uint64_t> elements(buffer.get(), segments[i].length);
        source.gather(segments[i].row, segments[i].start, elements);
        coded[i] = encode_segment(elements, settings);
        if (coded[i]) seal_segment(coded[i]->bytes, position_seed(segments[i].row, segments[i].index));
    });

    if (settings.effort) repeat_rows(source, settings, segments, coded, threads);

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

    HeaderFields fields;
    fields.mode = options.mode;
    const bool bounded = options.mode == ErrorMode::MaxError || relative;
    fields.requested_bound = bounded ? options.bound : 0.0;
    fields.absolute_bound = settings.absolute_bound;
    fields.bound_reached = reached;
    fields.stream = settings.stream;
    fields.scale = scale;
    fields.segment_length = segment_length;
    fields.version = options.effort ? kFrameVersion : kLastStreamFrameVersion;
    std::vector<std::uint64_t> sizes;
    for (const auto& c : coded) sizes.push_back(c->bytes.size());
    std::vector<std::uint8_t> out = write_tables(layout, g, fields, rows, sizes, data_bytes);
    for (auto& c : coded) {
        out.insert(out.end(), c->bytes.begin(), c->bytes.end());
        std::vector<std::uint8_t>().swap(c->bytes);
    }
    return out;
}

}  // namespace quillaret
