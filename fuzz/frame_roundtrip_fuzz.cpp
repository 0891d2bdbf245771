// encode_frame then the decoders on arbitrary arrays. The first ten bytes
// choose the layout and options:
//   0 element type (modulo 10), and for floats the values' shape (the
//   rest: their bytes as they are, or a walk of small counts made into
//   floats as readers make them, so the grid coder's value models are
//   reached: see shaped below); 1 axis count (1-3), memory order, byte order and time
//   axis; 2-3 the extents of the other axes (1-4); 4 mode (low two bits)
//   and effort (the rest modulo 10, 0 unset: the grid coder otherwise); 5 bound (from a
//   table reaching 0, subnormals, whole-number edges and the largest double);
//   6 segment length (0 = the default, 1-223 itself, else 256 + 8 (b - 224)
//   with every row looping at a period of 1 + byte 3, so later segments
//   repeat the first); 7-8 a window's start and
//   length, as fractions of the time axis; 9 the window decode's threads
//   (low two bits) and a trailing run's length (the rest).
// The rest, cut to whole elements, is the array's bytes; the time axis takes
// what the other axes leave.
// Properties: encoding valid input succeeds, with the same bytes for 1 and 3
// threads; decoding gives the same array for 1 and 3 threads; every finite
// element is within the frame's absolute bound (bounded modes), bit for bit
// when that bound is 0 or the mode lossless, and non-finite elements come
// back bit for bit in every mode; bound_reached is the largest error
// measured; a window equals the whole decode's slice; a frame decodes in
// place, into the buffer it occupies.
#include <algorithm>
#include <bit>
#include <cmath>
#include <concepts>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>
#include <vector>

#include "frame/elements.h"
#include "frame/frame.h"
#include "fuzz_check.h"

using namespace quillaret;

namespace {

constexpr double kBounds[] = {0.0,    5e-324, 1e-310, 1e-12, 1e-6,  1e-3, 0.1,   0.4999,
                              0.5,    1.0,    2.5,    255.0, 1e4,   1e9,  1e300, std::numeric_limits<double>::max()};
constexpr double kRelativeBounds[] = {0.0, 1e-12, 1e-9, 1e-6, 1e-4, 1e-3, 1e-2, 0.1, 0.5, 1.0, 2.0, 1e6};

template <class T>
T element_at(const std::uint8_t* p, bool big_endian) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    if (big_endian) std::reverse(b, b + sizeof(T));
    return std::bit_cast<T>(b);
}

// |a - b| as the frame measures it: exact for integers, in double for floats.
template <class T>
double error_of(T a, T b) {
    if constexpr (std::floating_point<T>) {
        return std::fabs(static_cast<double>(a) - static_cast<double>(b));
    } else {
        const __int128 d = static_cast<__int128>(a) - static_cast<__int128>(b);
        return static_cast<double>(d < 0 ? -d : d);
    }
}

template <class T>
void check_values(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y, bool big_endian,
                  const FrameInfo& info) {
    const bool bounded = info.mode == ErrorMode::MaxError || info.mode == ErrorMode::MaxRelativeError;
    const bool exact = info.mode == ErrorMode::Lossless || (bounded && info.absolute_bound == 0);
    double worst = 0;
    for (std::size_t at = 0; at < x.size(); at += sizeof(T)) {
        const T a = element_at<T>(x.data() + at, big_endian), b = element_at<T>(y.data() + at, big_endian);
        const bool same = std::memcmp(x.data() + at, y.data() + at, sizeof(T)) == 0;
        if constexpr (std::floating_point<T>) {
            if (!std::isfinite(a)) {
                FUZZ_CHECK(same);
                continue;
            }
        }
        if (exact) FUZZ_CHECK(same);
        const double e = error_of(a, b);
        if (bounded) FUZZ_CHECK(e <= info.absolute_bound);
        worst = std::max(worst, e);
    }
    FUZZ_CHECK(info.bound_reached == worst);
}

// Each axis' stride, in elements, of an array of `shape` in that memory order.
std::vector<std::uint64_t> strides_of(const std::vector<std::uint64_t>& shape, bool fortran) {
    std::vector<std::uint64_t> strides(shape.size());
    std::uint64_t stride = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::size_t k = fortran ? i : shape.size() - 1 - i;
        strides[k] = stride;
        stride *= shape[k];
    }
    return strides;
}

// Floats made from a walk of small counts (each element's first byte a
// step of -128..127), as readers make them: affine fl(k * g + o), edflib's
// fl((c + k) * g), decimal fl(k / 10^e), float32 values held in a float64
// (or bfloat16 ones in a float32), and affine ones converted to another
// unit, fl(fl(k * g + o) * 10^-6 or 10^-3), as MNE gives volts. `shape`
// 1..5 picks the form, `pick` its
// parameters. Every 37th element is left as its bytes were, off the model.
template <class T>
void shaped(std::span<std::uint8_t> array, bool big_endian, unsigned shape, unsigned pick) {
    constexpr double kGains[] = {0.1, 375.0 / 65535, 1000.0 / 65534, 0x1p-15, 1e-7, 3.3 / 1023};
    constexpr double kOffsets[] = {-3276.8, -187.5, 0.0, 1.0, 1e-3, 2.5e6};
    const double gain = kGains[pick % 6], offset = kOffsets[pick / 6 % 6];
    std::int64_t k = static_cast<std::int64_t>(pick) * 977 - 20000;
    for (std::size_t at = 0, i = 0; at + sizeof(T) <= array.size(); at += sizeof(T), ++i) {
        k += static_cast<std::int8_t>(array[at + (big_endian ? sizeof(T) - 1 : 0)]);
        if (i % 37 == 36) continue;
        const auto d = static_cast<double>(k);
        double v = 0;
        switch (shape) {
            case 1: v = d * gain + offset; break;
            case 2: v = (offset / gain + d) * gain; break;
            case 3: v = d / (pick % 2 ? 1e2 : 1e3); break;
            case 5: v = (d * gain + offset) * (pick % 2 ? 1e-6 : 1e-3); break;
            default: v = static_cast<double>(static_cast<float>(d * gain * (1 + std::fabs(d)))); break;
        }
        T x = static_cast<T>(v);
        if constexpr (sizeof(T) == 4) {
            if (shape == 4) x = std::bit_cast<T>(std::bit_cast<std::uint32_t>(x) & 0xFFFF0000u);
        }
        std::uint8_t b[sizeof(T)];
        std::memcpy(b, &x, sizeof(T));
        if (big_endian) std::reverse(b, b + sizeof(T));
        std::memcpy(array.data() + at, b, sizeof(T));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) return 0;
    ArrayLayout layout;
    layout.type = static_cast<ElementType>(data[0] % 10);
    const unsigned axes = 1 + data[1] % 3;
    layout.fortran_order = (data[1] >> 2) & 1;
    layout.big_endian = (data[1] >> 3) & 1;
    const unsigned time_axis = (data[1] >> 4) % axes;
    layout.time_axis = static_cast<std::int32_t>(time_axis) - static_cast<std::int32_t>((data[1] >> 6) & 1) * axes;
    FrameOptions o;
    o.mode = static_cast<ErrorMode>(data[4] % 4);
    o.bound = o.mode == ErrorMode::MaxRelativeError ? kRelativeBounds[data[5] % std::size(kRelativeBounds)]
                                                    : kBounds[data[5] % std::size(kBounds)];
    const bool looped = data[6] >= 224;
    o.segment_length = looped ? 256 + 8 * (data[6] - 224) : data[6];
    if (const unsigned effort = (data[4] >> 2) % 10; effort != 0 && o.mode != ErrorMode::None) o.effort = effort;

    const std::size_t element = element_size(layout.type);
    const std::span<const std::uint8_t> body(data + 10, (size - 10) / element * element);
    std::uint64_t others = 1;
    for (unsigned k = 0, e = 2; k < axes; ++k) {
        if (k == time_axis) {
            layout.shape.push_back(0);
            continue;
        }
        layout.shape.push_back(1 + data[e++] % 4);
        others *= layout.shape.back();
    }
    const std::uint64_t length = body.size() / element / others;
    layout.shape[time_axis] = length;
    std::vector<std::uint8_t> array(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(others * length * element));
    if (const unsigned shape = data[0] / 10 % 6; shape != 0) {
        const unsigned pick = data[0] / 60;
        if (layout.type == ElementType::Float32) shaped<float>(array, layout.big_endian, shape, pick * 7 + data[2] % 7);
        if (layout.type == ElementType::Float64) shaped<double>(array, layout.big_endian, shape, pick * 7 + data[2] % 7);
    }
    // Rows that loop, when asked; and rows that end in a run of one value,
    // as padded edge chunks do: the last pad elements of each row repeat
    // its last one.
    const std::uint64_t pad = std::min<std::uint64_t>(length, data[9] >> 2);
    const auto strides = strides_of(layout.shape, layout.fortran_order);
    std::vector<std::uint64_t> index(axes, 0);
    const std::uint64_t period = 1 + data[3];
    for (std::uint64_t r = 0; r < others; ++r) {
        std::uint64_t base = 0;
        for (std::uint64_t rest = r, k = axes; k-- > 0;) {
            if (k == time_axis) continue;
            base += rest % layout.shape[k] * strides[k];
            rest /= layout.shape[k];
        }
        const auto at = [&](std::uint64_t t) { return array.data() + (base + t * strides[time_axis]) * element; };
        for (std::uint64_t t = period; looped && t < length; ++t) std::memcpy(at(t), at(t - period), element);
        if (pad <= 1) continue;
        for (std::uint64_t t = length - pad; t + 1 < length; ++t) std::memcpy(at(t), at(length - 1), element);
    }
    const std::span<const std::uint8_t> x = array;

    o.threads = 1;
    const auto frame = encode_frame(x, layout, o);
    FUZZ_CHECK(frame.has_value());
    o.threads = 3;
    const auto again = encode_frame(x, layout, o);
    FUZZ_CHECK(again.has_value() && *again == *frame);

    const auto info = read_frame_info(*frame);
    FUZZ_CHECK(info.has_value() && info->raw_bytes == x.size());
    std::vector<std::uint8_t> y(x.size()), y3(x.size());
    FUZZ_CHECK(decode_frame(*frame, y, 1).has_value());
    FUZZ_CHECK(decode_frame(*frame, y3, 3).has_value());
    FUZZ_CHECK(y == y3);
    dispatch(layout.type, [&]<class T>(T) { check_values<T>(x, y, layout.big_endian, *info); });
    // In place: the frame at the front of the buffer it decodes into.
    if (frame->size() <= y.size()) {
        std::vector<std::uint8_t> in_place(y.size());
        std::copy(frame->begin(), frame->end(), in_place.begin());
        FUZZ_CHECK(decode_frame(std::span(in_place).first(frame->size()), in_place, 2).has_value());
        FUZZ_CHECK(in_place == y);
    }

    // A window of the time axis: every element equals the whole decode's at
    // the same index, its time index moved by the window's start.
    const std::uint64_t start = length * data[7] / 256;
    const std::uint64_t count = (length - start) * data[8] / 255;
    std::vector<std::uint64_t> cut = layout.shape;
    cut[time_axis] = count;
    std::vector<std::uint8_t> window(others * count * element);
    FUZZ_CHECK(decode_frame_window(*frame, start, count, window, 1 + data[9] % 3).has_value());
    const auto window_strides = strides_of(cut, layout.fortran_order);
    std::fill(index.begin(), index.end(), 0);
    for (std::uint64_t n = 0; n < others * count; ++n) {
        std::uint64_t w = 0, whole = 0;
        for (unsigned k = 0; k < axes; ++k) {
            w += index[k] * window_strides[k];
            whole += (index[k] + (k == time_axis ? start : 0)) * strides[k];
        }
        FUZZ_CHECK(std::memcmp(window.data() + w * element, y.data() + whole * element, element) == 0);
        for (unsigned k = axes; k-- > 0;) {
            if (++index[k] < cut[k]) break;
            index[k] = 0;
        }
    }
    return 0;
}
