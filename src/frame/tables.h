// tables: a frame's header, row table and segment table, written and read
// through the offset table in frame.h.
//
// Rows are numbered in C order over the axes other than the time axis,
// whatever the memory order, so the same logical array gives the same
// segments in either order. A row's trailing run of one repeated element
// (always at least its last element) is kept in the row table; the rest, its
// body, is cut into segments of segment_length elements, the last one
// shorter. Segment counts therefore follow from the row table alone, and the
// segment table needs only each segment's end.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "frame/frame.h"
#include "frame/geometry.h"
#include "frame/segment.h"
#include "little_endian.h"

namespace quillaret {

// A caller's settings or layout the frame cannot take.
template <class T>
Result<T> refuse(std::string text) {
    return std::unexpected(QuillaretError::unsupported_configuration(std::move(text)));
}

// A frame that is damaged, or hostile.
template <class T>
Result<T> damaged(std::string reason) {
    return std::unexpected(QuillaretError::decompress_failed(std::move(reason)));
}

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

inline std::uint64_t segments_in(std::uint64_t body, std::uint64_t segment_length) {
    return body / segment_length + (body % segment_length != 0);
}

// What the header holds besides the layout and the tables.
struct HeaderFields {
    ErrorMode mode = ErrorMode::None;
    double requested_bound = 0.0;
    double absolute_bound = 0.0;
    double bound_reached = 0.0;
    CompressionOptions stream;  // method, cutoff and coder as used
    std::uint8_t scale = 0;     // the first coded segment's
    std::uint64_t segment_length = 0;
    std::uint16_t version = kFrameVersion;
};

// The frame up to its first segment: header, row table, the segment table
// of segments of these sizes, and the CRC32 of all of that. Room is
// reserved for `room` more bytes, the segments'.
std::vector<std::uint8_t> write_tables(const ArrayLayout& layout, const Geometry& g, const HeaderFields& fields,
                                       std::span<const Row> rows, std::span<const std::uint64_t> segment_sizes,
                                       std::uint64_t room);

// A frame's header and tables, checked; its segments are not read.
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

Result<ParsedFrame> parse_frame(std::span<const std::uint8_t> frame);

}  // namespace quillaret
