// tables: see tables.h.
#include "frame/tables.h"

#include <algorithm>
#include <bit>
#include <cmath>


namespace quillaret {
namespace {

// Writes the bytes of a frame that come before its segments, and reads them back with every size
// checked. Both directions share one order: the fixed fields, the shape, the row table, the
// segment ends and a CRC32, so a change to one needs the same change in the other. The writer
// trusts its caller, while the reader takes the bytes as unknown. Its parsed result keeps spans
// into the caller's frame for the segment ends and the data, so that buffer must outlive it.
constexpr std::uint8_t kMagic[4] = {'Q', 'L', 'F', 'R'};
constexpr std::uint8_t kFlagBigEndian = 1;
constexpr std::uint8_t kFlagFortranOrder = 2;

double get_f64(const std::uint8_t* p) { return std::bit_cast<double>(get_le(p, 8)); }

}  // namespace

// The default takes every type not listed as 8 bytes wide, so a new narrower type needs its own
// case. parse_frame checks the type byte's range before it asks here.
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

// Rows must come in the reader's row order, with one size per segment, row by row. When the time
// axis has length 0 the reader expects no row entries, so `rows` must then be empty.
std::vector<std::uint8_t> write_tables(const ArrayLayout& layout, const Geometry& g, const HeaderFields& fields,
                                       std::span<const Row> rows, std::span<const std::uint64_t> segment_sizes,
                                       std::uint64_t room) {
    // The fixed part through its offset table, then the tables in order.
    namespace at = frame_offset;
    std::vector<std::uint8_t> out(kFrameFixedSize);
    // Per axis 8 bytes, per row 16, per segment 8, then 4 for the checksum. This comes before `f`
    // is taken because reserving may move the buffer.
    out.reserve(kFrameFixedSize + 8 * g.shape.size() + 16 * rows.size() + 8 * segment_sizes.size() + 4 + room);
    std::uint8_t* f = out.data();
    std::copy(kMagic, kMagic + 4, f + at::magic);
    put_le(f + at::version, fields.version, 2);
    f[at::element_type] = static_cast<std::uint8_t>(layout.type);
    f[at::flags] = static_cast<std::uint8_t>((layout.big_endian ? kFlagBigEndian : 0) |
                                             (layout.fortran_order ? kFlagFortranOrder : 0));
    f[at::axis_count] = static_cast<std::uint8_t>(g.shape.size());
    f[at::time_axis] = static_cast<std::uint8_t>(g.time_axis);
    f[at::mode] = static_cast<std::uint8_t>(fields.mode);
    f[at::method] = static_cast<std::uint8_t>(fields.stream.method);
    f[at::scale] = fields.scale;
    f[at::cutoff] = static_cast<std::uint8_t>(fields.stream.cutoff);
    f[at::coder] = static_cast<std::uint8_t>(fields.stream.coder);
    f[at::reserved] = 0;
    // Bounds are stored as their float64 bit patterns, so they are read back bit for bit.
    put_le(f + at::requested_bound, std::bit_cast<std::uint64_t>(fields.requested_bound), 8);
    put_le(f + at::absolute_bound, std::bit_cast<std::uint64_t>(fields.absolute_bound), 8);
    put_le(f + at::bound_reached, std::bit_cast<std::uint64_t>(fields.bound_reached), 8);
    put_le(f + at::segment_length, fields.segment_length, 8);
    // These appends start at kFrameFixedSize, while the reader takes the shape from
    // frame_offset::shape: the two must agree.
    for (const std::uint64_t extent : g.shape) append_le(out, extent, 8);
    for (const Row& row : rows) {
        append_le(out, row.tail_count, 8);
        append_le(out, row.tail_value, 8);
    }
    // Running ends, not sizes: segments of 100, 50 and 70 bytes are written as 100, 150 and 220,
    // so a reader finds any one from two entries.
    std::uint64_t end = 0;
    for (const std::uint64_t size : segment_sizes) {
        end += size;
        append_le(out, end, 8);
    }
    append_le(out, crc32_of(out), 4);
    return out;
}

// Fields are checked in stored order because each table's place depends on the counts before it.
// Any failure returns an error and no partial result.
Result<ParsedFrame> parse_frame(std::span<const std::uint8_t> frame) {
    const std::uint8_t* f = frame.data();
    if (frame.size() < kFrameFixedSize) return damaged<ParsedFrame>("frame is shorter than its header");
    if (!std::equal(kMagic, kMagic + 4, f + frame_offset::magic)) return damaged<ParsedFrame>("not a frame (magic is not 'QLFR')");
    const std::uint64_t version = get_le(f + frame_offset::version, 2);
    // Tested before the remaining fields, so a frame from a newer writer gets the advice to
    // upgrade instead of a complaint about a field this reader does not know.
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
    // The time axis must be one of the axes: with 3 axes, only 0, 1 and 2 pass.
    if (axes == 0 || axes > kMaxAxes || axis >= axes) return damaged<ParsedFrame>("frame axes are invalid");
    info.layout.time_axis = static_cast<std::int32_t>(axis);

    p.settings.type = info.layout.type;
    // The casts here take raw bytes as they are; nothing relies on them until valid_settings has
    // passed below.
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
    // Zero must be refused here, since segments_in divides by this length.
    if (info.segment_length == 0 || info.segment_length > kMaxSegmentLength) {
        return damaged<ParsedFrame>("frame segment length is invalid");
    }

    std::uint64_t pos = frame_offset::shape;
    if (frame.size() - pos < 8 * std::uint64_t{axes}) return damaged<ParsedFrame>("frame is shorter than its header");
    for (unsigned k = 0; k < axes; ++k, pos += 8) info.layout.shape.push_back(get_le(f + pos, 8));
    // A shape too large is refused here, which keeps the byte product below from overflowing.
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
    // Dividing the bytes left, instead of multiplying the row count, cannot overflow, and it
    // bounds the allocations below by the frame's real size.
    if (table_rows > (frame.size() - pos) / 16) return damaged<ParsedFrame>("frame row table runs past its end");
    p.rows.resize(table_rows);
    p.first.assign(table_rows + 1, 0);
    std::uint64_t segments = 0;
    // The most 8-byte ends that could follow the row table. The checksum's 4 bytes are not counted
    // yet; the test after the loop includes them.
    const std::uint64_t table_room = (frame.size() - pos - 16 * table_rows) / 8;
    for (std::uint64_t r = 0; r < table_rows; ++r, pos += 16) {
        p.rows[r] = {get_le(f + pos, 8), get_le(f + pos + 8, 8)};
        // Without this test the subtraction below would wrap to a huge body.
        if (p.rows[r].tail_count > geo.length) {
            return damaged<ParsedFrame>(format_text("row {}: trailing run is longer than the row", {decimal(r)}));
        }
        // A row of 1000 elements with a tail of 1 and segments of 256 has a body of 999, so 4
        // segments, the last of 231.
        segments += segments_in(geo.length - p.rows[r].tail_count, info.segment_length);
        if (segments > table_room) return damaged<ParsedFrame>("frame segment table runs past its end");
        // Rows of 4, 0 and 2 segments give `first` = 0, 4, 4, 6: row r owns the segments from
        // first[r] up to first[r + 1].
        p.first[r + 1] = segments;
    }
    info.segment_count = segments;
    if (frame.size() - pos < 8 * segments + 4) return damaged<ParsedFrame>("frame segment table runs past its end");
    p.ends = frame.subspan(pos, 8 * segments);
    pos += 8 * segments;
    // The checksum's position follows from the table counts, so it can only be tested now; the
    // size checks above have to hold without it.
    if (crc32_of(std::span(f, pos)) != get_le(f + pos, 4)) {
        return damaged<ParsedFrame>("frame header checksum mismatch");
    }
    pos += 4;
    p.data = frame.subspan(pos);

    // ParsedFrame::segment slices `data` by these ends with no test of its own, so each is checked
    // here: in order, at least kMinSegmentSize apart and within the data.
    std::uint64_t previous = 0;
    for (std::uint64_t r = 0; r < table_rows; ++r) {
        for (std::uint64_t i = p.first[r]; i < p.first[r + 1]; ++i) {
            const std::uint64_t end = get_le(p.ends.data() + 8 * i, 8);
            // The order test comes first so that `end - previous` cannot wrap.
            if (end < previous || end - previous < kMinSegmentSize || end > p.data.size()) {
                return damaged<ParsedFrame>(format_text("row {}, segment {}: offset is out of bounds",
                                                        {decimal(r), decimal(i - p.first[r])}));
            }
            previous = end;
        }
    }
    // The last end must meet the end of the data exactly; a frame without segments must therefore
    // carry no data.
    if (previous != p.data.size()) return damaged<ParsedFrame>("frame has bytes after its last segment");
    info.coded_bytes = frame.size();
    return p;
}

}  // namespace quillaret
