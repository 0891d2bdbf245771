// A C face of the frame functions and of one default compress, for
// bench/frame_quick.py (through ctypes) until the C API offers them.
// frame_quick.py builds it against the CMake build's libquillaret_core.a.
#include <cstring>

#include "compressor.h"
#include "frame.h"

using namespace quillaret;

extern "C" {

// A 1-D array of `type` (ElementType), n elements. mode as ErrorMode; scale
// < 0 leaves it to the encoder. Returns the frame size, or -1 when it fails
// or does not fit `capacity`.
long long frame_shim_encode(const void* data, int type, unsigned long long n, int mode, double bound, int scale,
                            unsigned long long segment_length, unsigned threads, void* out,
                            unsigned long long capacity) {
    ArrayLayout layout;
    layout.type = static_cast<ElementType>(type);
    layout.shape = {n};
    FrameOptions o;
    o.mode = static_cast<ErrorMode>(mode);
    o.bound = bound;
    if (scale >= 0) o.scale = static_cast<std::uint8_t>(scale);
    o.segment_length = segment_length;
    o.threads = threads;
    const auto frame =
        encode_frame({static_cast<const std::uint8_t*>(data), n * element_size(layout.type)}, layout, o);
    if (!frame || frame->size() > capacity) return -1;
    std::memcpy(out, frame->data(), frame->size());
    return static_cast<long long>(frame->size());
}

int frame_shim_decode(const void* frame, unsigned long long size, void* out, unsigned long long out_size,
                      unsigned threads) {
    return decode_frame({static_cast<const std::uint8_t*>(frame), size}, {static_cast<std::uint8_t*>(out), out_size},
                        threads)
               ? 0
               : -1;
}

// One compress of float32 samples at the default options; returns the
// stream size.
long long frame_shim_default_compress(const float* samples, unsigned long long n) {
    const auto stream = compress({samples, n}, CompressionOptions{});
    return stream ? static_cast<long long>(stream->size()) : -1;
}
}
