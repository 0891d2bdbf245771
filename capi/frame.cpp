// The frame functions of the C interface: see include/quillaret.h.
//
// The C records mirror the core's ArrayLayout, FrameOptions and FrameInfo
// field for field; the enumerations carry the core's stored values, pinned
// below, so nothing is translated but the optional settings (QUILLARET_CHOOSE,
// scale 0 and effort 0 become "unset"); which settings are valid is the library's
// settings check to say, here as at every other door. Every pointer and length is checked here, and
// every output size is computed from the frame's checked header before the
// core writes anything, so no call writes past a caller's capacity.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "frame/frame.h"
#include "frame/settings.h"
#include "quillaret.h"
#include "status.h"

namespace quillaret {
namespace {

static_assert(QUILLARET_INT8 == static_cast<int>(ElementType::Int8));
static_assert(QUILLARET_INT16 == static_cast<int>(ElementType::Int16));
static_assert(QUILLARET_INT32 == static_cast<int>(ElementType::Int32));
static_assert(QUILLARET_INT64 == static_cast<int>(ElementType::Int64));
static_assert(QUILLARET_UINT8 == static_cast<int>(ElementType::Uint8));
static_assert(QUILLARET_UINT16 == static_cast<int>(ElementType::Uint16));
static_assert(QUILLARET_UINT32 == static_cast<int>(ElementType::Uint32));
static_assert(QUILLARET_UINT64 == static_cast<int>(ElementType::Uint64));
static_assert(QUILLARET_FLOAT32 == static_cast<int>(ElementType::Float32));
static_assert(QUILLARET_FLOAT64 == static_cast<int>(ElementType::Float64));
static_assert(QUILLARET_MODE_NONE == static_cast<int>(ErrorMode::None));
static_assert(QUILLARET_MODE_MAX_ERROR == static_cast<int>(ErrorMode::MaxError));
static_assert(QUILLARET_MODE_MAX_RELATIVE_ERROR == static_cast<int>(ErrorMode::MaxRelativeError));
static_assert(QUILLARET_MODE_LOSSLESS == static_cast<int>(ErrorMode::Lossless));
static_assert(QUILLARET_MAX_AXES == kMaxAxes);
static_assert(QUILLARET_SETTING_MODE == static_cast<int>(FrameSetting::Mode));
static_assert(QUILLARET_SETTING_METHOD == static_cast<int>(FrameSetting::Method));
static_assert(QUILLARET_SETTING_SCALE == static_cast<int>(FrameSetting::Scale));
static_assert(QUILLARET_SETTING_CUTOFF == static_cast<int>(FrameSetting::Cutoff));
static_assert(QUILLARET_SETTING_CODER == static_cast<int>(FrameSetting::Coder));
static_assert(QUILLARET_SETTING_SEGMENT_LENGTH == static_cast<int>(FrameSetting::SegmentLength));
static_assert(QUILLARET_SETTING_EFFORT == static_cast<int>(FrameSetting::Effort));

std::span<const std::uint8_t> frame_bytes(const unsigned char* frame, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(frame), size};
}

quillaret_status convert_layout(const quillaret_layout* given, ArrayLayout& out, quillaret_error* error) {
    if (given == nullptr) return invalid_argument(error, "layout must not be NULL");
    if (given->element_type < QUILLARET_INT8 || given->element_type > QUILLARET_FLOAT64) {
        return invalid_argument(error, "layout.element_type is not a quillaret_element_type value");
    }
    if (given->axis_count == 0 || given->axis_count > QUILLARET_MAX_AXES) {
        return invalid_argument(error, "layout.axis_count is not from 1 to QUILLARET_MAX_AXES");
    }
    out.type = static_cast<ElementType>(given->element_type);
    out.big_endian = given->big_endian != 0;
    out.fortran_order = given->fortran_order != 0;
    out.time_axis = given->time_axis;
    out.shape.assign(given->shape, given->shape + given->axis_count);
    return QUILLARET_OK;
}

// A setting into its core field, which holds a byte: which values are valid
// is the settings' own check to say (settings_refusal), so a value no byte
// holds is refused here in that check's words. `given` is false for the
// value that means "the default".
template <class Field>
quillaret_status convert_setting(FrameSetting setting, int value, bool given, std::optional<Field>& out,
                                 quillaret_error* error) {
    if (!given) return QUILLARET_OK;
    if (value < 0 || value > 255) return invalid_argument(error, *setting_refusal(static_cast<unsigned>(setting), value));
    out = static_cast<Field>(value);
    return QUILLARET_OK;
}

// The options record as its first version declared it, which callers built
// against it still pass the size of.
struct FirstFrameOptions {
    std::size_t size;
    int mode;
    double bound;
    int method;
    int scale;
    int cutoff;
    int coder;
    std::uint64_t segment_length;
    unsigned threads;
};

// The first version of each sized record: a size below it is refused.
constexpr std::size_t kFirstOptionsSize = sizeof(FirstFrameOptions);
constexpr std::size_t kFirstInfoSize = sizeof(quillaret_frame_info);
// An older caller's record ends at its size, tail padding included, and that
// padding holds whatever its stack held: a later field must start past it,
// or that garbage would be read as a setting.
static_assert(offsetof(quillaret_frame_options, threads) == offsetof(FirstFrameOptions, threads));
static_assert(offsetof(quillaret_frame_options, effort) >= kFirstOptionsSize);

quillaret_status convert_options(const quillaret_frame_options* given, FrameOptions& out, quillaret_error* error) {
    quillaret_frame_options o = quillaret_frame_options_default();
    if (given != nullptr) {
        if (given->size < kFirstOptionsSize) {
            return invalid_argument(error, "options.size must be sizeof(quillaret_frame_options): start from quillaret_frame_options_default()");
        }
        std::memcpy(&o, given, std::min(given->size, sizeof o));
    }
    std::optional<ErrorMode> mode;
    if (auto s = convert_setting(FrameSetting::Mode, o.mode, true, mode, error)) return s;
    out.mode = *mode;
    out.bound = o.bound;
    if (auto s = convert_setting(FrameSetting::Method, o.method, o.method != QUILLARET_CHOOSE, out.method, error)) return s;
    if (auto s = convert_setting(FrameSetting::Scale, o.scale, o.scale != 0, out.scale, error)) return s;
    if (auto s = convert_setting(FrameSetting::Cutoff, o.cutoff, o.cutoff != QUILLARET_CHOOSE, out.cutoff, error)) return s;
    if (auto s = convert_setting(FrameSetting::Coder, o.coder, o.coder != QUILLARET_CHOOSE, out.coder, error)) return s;
    out.segment_length = o.segment_length;
    out.threads = o.threads;
    // 0 is unset; a value the core's field cannot hold is refused in the
    // settings check's words (a number past int64 shown as its largest).
    if (o.effort > UINT_MAX) {
        const auto shown = static_cast<std::int64_t>(std::min<std::uint64_t>(o.effort, INT64_MAX));
        return invalid_argument(error, *setting_refusal(static_cast<unsigned>(FrameSetting::Effort), shown));
    }
    if (o.effort != 0) out.effort = static_cast<unsigned>(o.effort);
    if (auto why = settings_refusal(out)) return invalid_argument(error, *why);
    return QUILLARET_OK;
}

void fill_layout(const ArrayLayout& layout, quillaret_layout& out) {
    out = {};
    out.element_type = static_cast<int>(layout.type);
    out.big_endian = layout.big_endian ? 1 : 0;
    out.fortran_order = layout.fortran_order ? 1 : 0;
    out.time_axis = layout.time_axis;
    out.axis_count = layout.shape.size();
    std::memcpy(out.shape, layout.shape.data(), layout.shape.size() * sizeof(std::uint64_t));
}

// The frame's checked header, for the decode functions.
quillaret_status checked_info(const unsigned char* frame, std::size_t frame_size, void* out, std::size_t capacity,
                              FrameInfo& info, quillaret_error* error) {
    if (frame == nullptr && frame_size != 0) return invalid_argument(error, "frame is NULL but frame_size is not 0");
    if (out == nullptr && capacity != 0) return invalid_argument(error, "out is NULL but capacity is not 0");
    auto parsed = read_frame_info(frame_bytes(frame, frame_size));
    if (!parsed) return report(error, parsed.error());
    info = std::move(*parsed);
    return QUILLARET_OK;
}

quillaret_status check_capacity(std::uint64_t needed, std::size_t capacity, quillaret_error* error) {
    if (needed <= capacity) return QUILLARET_OK;
    return report(error, QUILLARET_ERROR_BUFFER_TOO_SMALL,
                  format_text("The frame decodes to {} bytes but the buffer has room for {}",
                              {decimal(needed), decimal(capacity)}));
}

}  // namespace
}  // namespace quillaret

using namespace quillaret;

extern "C" {

quillaret_frame_options quillaret_frame_options_default(void) {
    const FrameOptions core{};
    quillaret_frame_options o{};
    o.size = sizeof o;
    o.mode = static_cast<int>(core.mode);
    o.bound = core.bound;
    o.method = QUILLARET_CHOOSE;
    o.scale = 0;
    o.cutoff = QUILLARET_CHOOSE;
    o.coder = QUILLARET_CHOOSE;
    o.segment_length = kDefaultSegmentLength;
    o.threads = core.threads;
    o.effort = 0;
    return o;
}

quillaret_setting_bounds quillaret_frame_setting_bounds(int setting) {
    if (setting < 0) return {0, -1};
    const SettingBounds b = setting_bounds(static_cast<unsigned>(setting));
    return {b.lowest, b.highest};
}

const char* quillaret_frame_setting_name(int setting, int64_t value) {
    if (setting < 0) return nullptr;
    // The names are views of string literals, so each is NUL-terminated.
    const std::string_view name = setting_value_name(static_cast<unsigned>(setting), value);
    return name.empty() ? nullptr : name.data();
}

quillaret_status quillaret_frame_setting_check(int setting, int64_t value, quillaret_error* error) {
    return guarded(error, [&] {
        if (setting < 0) return invalid_argument(error, "the setting is unknown");
        if (auto why = setting_refusal(static_cast<unsigned>(setting), value)) return invalid_argument(error, *why);
        return report(error, QUILLARET_OK, {});
    });
}

quillaret_status quillaret_frame_options_check(const quillaret_frame_options* options, quillaret_error* error) {
    return guarded(error, [&] {
        FrameOptions core_options;
        if (auto s = convert_options(options, core_options, error)) return s;
        return report(error, QUILLARET_OK, {});
    });
}

quillaret_status quillaret_frame_encode(const void* data, size_t data_size, const quillaret_layout* layout,
                                        const quillaret_frame_options* options, unsigned char** frame,
                                        size_t* frame_size, quillaret_error* error) {
    return guarded(error, [&] {
        if (frame == nullptr || frame_size == nullptr) return invalid_argument(error, "frame and frame_size must not be NULL");
        *frame = nullptr;
        *frame_size = 0;
        if (data == nullptr && data_size != 0) return invalid_argument(error, "data is NULL but data_size is not 0");
        ArrayLayout core_layout;
        if (auto s = convert_layout(layout, core_layout, error)) return s;
        FrameOptions core_options;
        if (auto s = convert_options(options, core_options, error)) return s;
        // The core checks data_size against the layout's element count.
        auto coded = encode_frame({static_cast<const std::uint8_t*>(data), data_size}, core_layout, core_options);
        if (!coded) return report(error, coded.error());
        auto* copy = static_cast<unsigned char*>(std::malloc(coded->size()));
        if (copy == nullptr) return report(error, QUILLARET_ERROR_OUT_OF_MEMORY, "Out of memory");
        std::memcpy(copy, coded->data(), coded->size());
        *frame = copy;
        *frame_size = coded->size();
        return report(error, QUILLARET_OK, {});
    });
}

quillaret_status quillaret_frame_read_info(const unsigned char* frame, size_t frame_size, quillaret_frame_info* info,
                                           quillaret_error* error) {
    return guarded(error, [&] {
        if (info == nullptr) return invalid_argument(error, "info must not be NULL");
        if (info->size < kFirstInfoSize) {
            return invalid_argument(error, "info->size must be sizeof(quillaret_frame_info)");
        }
        FrameInfo core;
        if (auto s = checked_info(frame, frame_size, nullptr, 0, core, error)) return s;
        quillaret_frame_info out{};
        fill_layout(core.layout, out.layout);
        out.mode = static_cast<int>(core.mode);
        out.requested_bound = core.requested_bound;
        out.absolute_bound = core.absolute_bound;
        out.bound_reached = core.bound_reached;
        out.method = static_cast<int>(core.method);
        out.scale = core.scale;
        out.cutoff = static_cast<int>(core.cutoff);
        out.coder = static_cast<int>(core.coder);
        out.segment_length = core.segment_length;
        out.row_count = core.row_count;
        out.row_length = core.row_length;
        out.segment_count = core.segment_count;
        out.raw_bytes = core.raw_bytes;
        out.coded_bytes = core.coded_bytes;
        out.size = info->size;
        std::memcpy(info, &out, std::min(info->size, sizeof out));
        return report(error, QUILLARET_OK, {});
    });
}

quillaret_status quillaret_frame_decode(const unsigned char* frame, size_t frame_size, void* out, size_t capacity,
                                        unsigned threads, quillaret_error* error) {
    return guarded(error, [&] {
        FrameInfo info;
        if (auto s = checked_info(frame, frame_size, out, capacity, info, error)) return s;
        if (auto s = check_capacity(info.raw_bytes, capacity, error)) return s;
        auto done = decode_frame(frame_bytes(frame, frame_size), {static_cast<std::uint8_t*>(out), info.raw_bytes}, threads);
        if (!done) return report(error, done.error());
        return report(error, QUILLARET_OK, {});
    });
}

quillaret_status quillaret_frame_decode_window(const unsigned char* frame, size_t frame_size, uint64_t time_start,
                                               uint64_t time_count, void* out, size_t capacity, unsigned threads,
                                               quillaret_error* error) {
    return guarded(error, [&] {
        FrameInfo info;
        if (auto s = checked_info(frame, frame_size, out, capacity, info, error)) return s;
        if (time_start > info.row_length || time_count > info.row_length - time_start) {
            return invalid_argument(error, format_text("the window of {} samples from sample {} reaches past the rows' {} samples",
                                                       {decimal(time_count), decimal(time_start), decimal(info.row_length)}));
        }
        // row_count * time_count elements, no more than the whole array holds.
        const std::uint64_t needed = info.row_count * time_count * element_size(info.layout.type);
        if (auto s = check_capacity(needed, capacity, error)) return s;
        auto done = decode_frame_window(frame_bytes(frame, frame_size), time_start, time_count,
                                        {static_cast<std::uint8_t*>(out), needed}, threads);
        if (!done) return report(error, done.error());
        return report(error, QUILLARET_OK, {});
    });
}

}  // extern "C"
