// The quillaret HDF5 filter: each chunk of a dataset is coded as one frame,
// rows along the chunk's time axis (the last one unless the settings name
// another), in the dataset's element type and byte order.
//
// The plugin links no HDF5. HDF5 is already in the process when it calls the
// plugin, and it may be any build of it: h5py's wheels carry their own
// library, Debian's tools use the system one. Linking either would put a
// second, unrelated HDF5 into the other's processes, whose identifiers and
// error stacks mean nothing to the first. So every HDF5 function is looked up
// in the library that is calling: the return address of a callback lies
// inside it, dladdr names its file and dlopen(RTLD_NOLOAD) hands back the copy
// already loaded. Only when that fails (a library linked statically into a
// program) does the lookup fall back to the process' global symbols.
//
// Filter parameters (cd_values), documented in docs/hdf5.md with the same
// slot names:
//   mode, bound_low, bound_high, method, scale, cutoff, coder, time_axis  given by the user
//   element_type, big_endian, rank, dims[rank]                            written by set_local
//   effort                                                                given by the user, only when set
// All-zero settings (or none at all) mean: no error bound, stream defaults,
// time along the last axis. A method, scale, cutoff or coder of 0 leaves the
// choice to the frame layer; otherwise method, cutoff and coder hold their
// enumeration value + 1, and time_axis the axis + 1. Effort came after the
// chunk description was laid out: the user gives it as a ninth value and
// set_local moves it past the dims, so the lists of datasets written before
// it (and of every dataset without it) keep the layout older plugins read.
//
// Refusals: can_apply refuses element types the frame cannot hold and
// set_local refuses malformed settings, both with a negative return so the
// dataset is never created (h5py adds numbered filters as optional, and an
// optional filter's "cannot apply" is silently ignored). The filter function
// fails (returns 0) on any coding error or damaged chunk. Every refusal pushes
// its reason onto the caller's HDF5 error stack when the library offers
// H5Epush2 and its error codes; nothing ever throws past this file.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <expected>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "frame/settings.h"
#include "hdf5_abi.h"

namespace {

using namespace h5abi;
using quillaret::ArrayLayout;
using quillaret::ElementType;
using quillaret::ErrorMode;
using quillaret::FrameOptions;

// In the range HDF5 leaves to filters not in its registry (32768..65535);
// docs/hdf5.md says how to move to a registered id. The Python package reads
// the id from the class below, so this is the only place that states it.
constexpr H5Z_filter_t kFilterId = 48229;
static_assert(kFilterId >= 32768 && kFilterId <= 65535);

enum Slot : std::size_t {
    kMode,
    kBoundLow,
    kBoundHigh,
    kMethod,
    kScale,
    kCutoff,
    kCoder,
    kTimeAxis,
    kSettingCount,  // values a user passes
    kElementType = kSettingCount,
    kBigEndian,
    kRank,
    kFirstDim,  // rank chunk extents follow, then the effort if set
    kGivenEffort = kSettingCount,  // where the user gives it, before set_local moves it
};
constexpr std::size_t kMaxValues = kFirstDim + kMaxRank + 1;

template <class T>
using Checked = std::expected<T, std::string>;

// ---------------------------------------------------------------------------
// The calling HDF5 library.

struct Host {
    const void* library_base = nullptr;  // where the calling library is mapped: its identity
    H5Tget_class_t get_class = nullptr;
    H5Tget_size_t get_size = nullptr;
    H5Tget_order_t get_order = nullptr;
    H5Tget_sign_t get_sign = nullptr;
    H5Tget_precision_t get_precision = nullptr;
    H5Tget_offset_t get_offset = nullptr;
    H5Tget_fields_t get_fields = nullptr;
    H5Pget_chunk_t get_chunk = nullptr;
    H5Pget_filter_by_id2_t get_filter = nullptr;
    H5Pmodify_filter_t modify_filter = nullptr;
    H5allocate_memory_t allocate = nullptr;
    H5free_memory_t release = nullptr;
    // Error reporting is optional: without it refusals still fail cleanly.
    H5Epush2_t push = nullptr;
    const hid_t* error_class = nullptr;
    const hid_t* pipeline_error = nullptr;
    const hid_t* can_apply_error = nullptr;
    const hid_t* set_local_error = nullptr;
    const hid_t* filter_error = nullptr;

    bool creation_ready() const {
        return get_class && get_size && get_order && get_sign && get_precision && get_offset && get_fields &&
               get_chunk && get_filter && modify_filter;
    }
    bool memory_ready() const { return allocate && release; }
};

template <class F>
void find(void* library, F& slot, const char* name) {
    slot = reinterpret_cast<F>(dlsym(library, name));
}

void resolve(Host& h, void* library) {
    find(library, h.get_class, "H5Tget_class");
    find(library, h.get_size, "H5Tget_size");
    find(library, h.get_order, "H5Tget_order");
    find(library, h.get_sign, "H5Tget_sign");
    find(library, h.get_precision, "H5Tget_precision");
    find(library, h.get_offset, "H5Tget_offset");
    find(library, h.get_fields, "H5Tget_fields");
    find(library, h.get_chunk, "H5Pget_chunk");
    find(library, h.get_filter, "H5Pget_filter_by_id2");
    find(library, h.modify_filter, "H5Pmodify_filter");
    find(library, h.allocate, "H5allocate_memory");
    find(library, h.release, "H5free_memory");
    find(library, h.push, "H5Epush2");
    find(library, h.error_class, "H5E_ERR_CLS_g");
    find(library, h.pipeline_error, "H5E_PLINE_g");
    find(library, h.can_apply_error, "H5E_CANAPPLY_g");
    find(library, h.set_local_error, "H5E_SETLOCAL_g");
    find(library, h.filter_error, "H5E_CANTFILTER_g");
}

// The HDF5 that made this call. Usually a process holds one, but wheels of
// h5py, netCDF4 and PyTables each carry their own, and all of them load this
// same plugin file from HDF5_PLUGIN_PATH: every library gets its own entry,
// as an identifier or error code of one means nothing to another. Entries
// live as long as the process (libraries are not unloaded under the plugins
// they loaded, and the reference RTLD_NOLOAD takes is kept for that).
const Host& host(const void* caller) {
    static std::mutex mutex;
    static std::array<Host, 8> known;
    static std::size_t count = 0;
    static const Host none;  // a ninth library fails cleanly rather than call into another

    Dl_info info{};
    const bool named = caller != nullptr && dladdr(caller, &info) != 0 && info.dli_fname != nullptr;
    const void* base = named ? info.dli_fbase : nullptr;
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < count; ++i)
        if (known[i].library_base == base) return known[i];
    if (count == known.size()) return none;

    Host& h = known[count++];
    h.library_base = base;
    void* library = named ? dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD) : nullptr;
    // Not a shared library (HDF5 linked into a program): its global symbols.
    resolve(h, library != nullptr && dlsym(library, "H5Pmodify_filter") != nullptr ? library : RTLD_DEFAULT);
    return h;
}

void report(const Host& h, const char* function, const hid_t* minor, const std::string& reason) {
    if (h.push == nullptr || h.error_class == nullptr || h.pipeline_error == nullptr || minor == nullptr) return;
    const std::string text = "quillaret: " + reason;
    h.push(kDefaultErrorStack, __FILE_NAME__, function, __LINE__, *h.error_class, *h.pipeline_error, *minor, "%s",
           text.c_str());
}

const char* const kMissingFunctions =
    "the HDF5 library in this process does not provide the functions the filter needs";

// ---------------------------------------------------------------------------
// Filter parameters.

// The effort of a list set_local wrote: past the dims, when set.
unsigned stored_effort(std::span<const unsigned> values) {
    if (values.size() <= kRank || values.size() != kFirstDim + std::size_t{values[kRank]} + 1) return 0;
    return values.back();
}

// `effort` 0 is unset.
Checked<FrameOptions> read_settings(std::span<const unsigned> values, unsigned effort) {
    unsigned given[kSettingCount] = {};  // HDF5 passes no array at all when no settings were given
    std::copy_n(values.begin(), std::min(values.size(), std::size_t{kSettingCount}), given);

    // The slots as FrameOptions, each only narrowed to its field; which
    // values are valid is the library's settings check to say.
    FrameOptions options;
    options.mode = static_cast<ErrorMode>(std::min(given[kMode], 255u));
    if (options.mode == ErrorMode::MaxError || options.mode == ErrorMode::MaxRelativeError) {
        options.bound = std::bit_cast<double>((std::uint64_t{given[kBoundHigh]} << 32) | given[kBoundLow]);
    }
    const auto chosen = [](unsigned value) { return static_cast<std::uint8_t>(std::min(value - 1, 255u)); };
    if (given[kMethod] != 0) options.method = static_cast<quillaret::CompressionMethod>(chosen(given[kMethod]));
    if (given[kScale] > 255) {
        return std::unexpected(*quillaret::setting_refusal(static_cast<unsigned>(quillaret::FrameSetting::Scale), given[kScale]));
    }
    if (given[kScale] != 0) options.scale = static_cast<std::uint8_t>(given[kScale]);
    if (given[kCutoff] != 0) options.cutoff = static_cast<quillaret::CutoffLevel>(chosen(given[kCutoff]));
    if (given[kCoder] != 0) options.coder = static_cast<quillaret::EntropyCoder>(chosen(given[kCoder]));
    if (effort != 0) options.effort = effort;
    if (auto why = quillaret::settings_refusal(options)) return std::unexpected(std::move(*why));
    return options;
}

// The chunk as set_local described it, with the time axis the user chose.
Checked<ArrayLayout> read_chunk_layout(std::span<const unsigned> values) {
    if (values.size() <= kRank || values[kElementType] > static_cast<unsigned>(ElementType::Float64) ||
        values[kBigEndian] > 1 || values[kRank] < 1 || values[kRank] > kMaxRank ||
        (values.size() != kFirstDim + values[kRank] && values.size() != kFirstDim + values[kRank] + 1))
        return std::unexpected(std::string("the dataset's filter parameters are incomplete or damaged"));
    const unsigned rank = values[kRank];
    if (values[kTimeAxis] > rank)
        return std::unexpected("time axis " + std::to_string(values[kTimeAxis] - 1) + " is outside the chunk's " +
                               std::to_string(rank) + " axes");
    ArrayLayout layout;
    layout.type = static_cast<ElementType>(values[kElementType]);
    layout.big_endian = values[kBigEndian] == 1;
    layout.shape.assign(values.begin() + kFirstDim, values.begin() + kFirstDim + rank);
    layout.time_axis = static_cast<std::int32_t>(values[kTimeAxis] == 0 ? rank - 1 : values[kTimeAxis] - 1);
    return layout;
}

// The frame element type of an HDF5 datatype: integers of 1, 2, 4 or 8 bytes
// using all their bits, IEEE binary32 and binary64, either byte order.
// Integer types are numbered by width from the signed and unsigned 8-bit ones.
static_assert(static_cast<int>(ElementType::Int64) - static_cast<int>(ElementType::Int8) == 3 &&
              static_cast<int>(ElementType::Uint64) - static_cast<int>(ElementType::Uint8) == 3);
Checked<std::pair<ElementType, bool>> element_type(const Host& h, hid_t type) {
    const int type_class = h.get_class(type);
    const std::size_t size = h.get_size(type);
    if (type_class != H5T_INTEGER && type_class != H5T_FLOAT)
        return std::unexpected(std::string(
            "only integer (8 to 64 bits) and floating-point (float32, float64) datasets can be compressed"));
    const int order = h.get_order(type);
    const bool big_endian = order == H5T_ORDER_BE;
    if (order != H5T_ORDER_LE && !big_endian)
        return std::unexpected(std::string("the datatype's byte order is neither little- nor big-endian"));

    if (type_class == H5T_INTEGER) {
        const int sign = h.get_sign(type);
        if ((size == 1 || size == 2 || size == 4 || size == 8) && h.get_precision(type) == 8 * size &&
            h.get_offset(type) == 0 && (sign == H5T_SGN_2 || sign == H5T_SGN_NONE)) {
            const int index = std::countr_zero(size);  // 0..3 for 1..8 bytes
            const int base = static_cast<int>(sign == H5T_SGN_2 ? ElementType::Int8 : ElementType::Uint8);
            return std::pair{static_cast<ElementType>(base + index), big_endian};
        }
        return std::unexpected(std::string("only whole 8, 16, 32 or 64-bit integers are supported"));
    }
    std::size_t spos = 0, epos = 0, esize = 0, mpos = 0, msize = 0;
    if (h.get_fields(type, &spos, &epos, &esize, &mpos, &msize) >= 0 && mpos == 0) {
        if (size == 4 && spos == 31 && epos == 23 && esize == 8 && msize == 23)
            return std::pair{ElementType::Float32, big_endian};
        if (size == 8 && spos == 63 && epos == 52 && esize == 11 && msize == 52)
            return std::pair{ElementType::Float64, big_endian};
    }
    return std::unexpected("floating-point data of " + std::to_string(8 * size) +
                           " bits is not supported (IEEE float32 or float64)");
}

// ---------------------------------------------------------------------------
// Callbacks.

htri_t can_apply(hid_t /*dcpl*/, hid_t type, hid_t /*space*/) {
    const Host& h = host(__builtin_return_address(0));
    try {
        if (!h.creation_ready()) {
            report(h, "can_apply", h.can_apply_error, kMissingFunctions);
            return -1;
        }
        if (auto found = element_type(h, type); !found) {
            report(h, "can_apply", h.can_apply_error, found.error());
            return -1;
        }
        return 1;
    } catch (...) {
        report(h, "can_apply", h.can_apply_error, "out of memory");
        return -1;
    }
}

herr_t set_local(hid_t dcpl, hid_t type, hid_t /*space*/) {
    const Host& h = host(__builtin_return_address(0));
    try {
        if (!h.creation_ready()) return -1;
        unsigned flags = 0;
        std::size_t count = kMaxValues;
        unsigned values[kMaxValues] = {};
        if (h.get_filter(dcpl, kFilterId, &flags, &count, values, 0, nullptr, nullptr) < 0) return -1;
        // A creation list copied from an existing dataset already holds a
        // local part (and any effort past it); only the user's settings are
        // kept. A user's list is shorter than any local part.
        const std::span<const unsigned> settings(values, std::min(count, std::size_t{kSettingCount}));
        const unsigned effort = count <= kFirstDim ? (count > kGivenEffort ? values[kGivenEffort] : 0)
                                                   : stored_effort({values, count});
        if (auto options = read_settings(settings, effort); !options) {
            report(h, "set_local", h.set_local_error, options.error());
            return -1;
        }
        const auto type_found = element_type(h, type);
        hsize_t dims[kMaxRank] = {};
        const int rank = h.get_chunk(dcpl, kMaxRank, dims);
        if (!type_found || rank < 1) {
            report(h, "set_local", h.set_local_error,
                   type_found ? std::string("the dataset is not chunked") : type_found.error());
            return -1;
        }
        values[kElementType] = static_cast<unsigned>(type_found->first);
        values[kBigEndian] = type_found->second ? 1 : 0;
        values[kRank] = static_cast<unsigned>(rank);
        for (int axis = 0; axis < rank; ++axis) values[kFirstDim + axis] = static_cast<unsigned>(dims[axis]);
        values[kFirstDim + rank] = effort;
        const std::span<const unsigned> local(values, kFirstDim + rank + (effort != 0 ? 1 : 0));
        if (auto layout = read_chunk_layout(local); !layout) {
            report(h, "set_local", h.set_local_error, layout.error());
            return -1;
        }
        return h.modify_filter(dcpl, kFilterId, flags, local.size(), local.data());
    } catch (...) {
        report(h, "set_local", h.set_local_error, "out of memory");
        return -1;
    }
}

Checked<std::size_t> encode_chunk(const Host& h, std::span<const unsigned> values, std::size_t nbytes,
                                  std::size_t* buf_size, void** buf) {
    auto options = read_settings(values, stored_effort(values));
    if (!options) return std::unexpected(options.error());
    auto layout = read_chunk_layout(values);
    if (!layout) return std::unexpected(layout.error());
    const std::span<const std::uint8_t> raw(static_cast<const std::uint8_t*>(*buf), nbytes);
    auto frame = quillaret::encode_frame(raw, *layout, *options);
    if (!frame) return std::unexpected(frame.error().message());
    if (frame->size() <= *buf_size) {
        std::memcpy(*buf, frame->data(), frame->size());
        return frame->size();
    }
    // A buffer HDF5 frees and replaces as its own.
    void* out = h.allocate(frame->size(), false);
    if (out == nullptr) return std::unexpected(std::string("out of memory"));
    std::memcpy(out, frame->data(), frame->size());
    h.release(*buf);
    *buf = out;
    *buf_size = frame->size();
    return frame->size();
}

Checked<std::size_t> decode_chunk(const Host& h, std::span<const unsigned> values, std::size_t nbytes,
                                  std::size_t* buf_size, void** buf) {
    auto expected_layout = read_chunk_layout(values);
    if (!expected_layout) return std::unexpected(expected_layout.error());
    const std::span<const std::uint8_t> frame(static_cast<const std::uint8_t*>(*buf), nbytes);
    auto info = quillaret::read_frame_info(frame);
    if (!info) return std::unexpected(info.error().message());
    // A frame of another shape or type would decode to values HDF5 would
    // misread; the chunk must be the one set_local described.
    if (info->layout != *expected_layout)
        return std::unexpected(std::string("the chunk holds a frame of another shape or element type"));
    // Decoded straight into the buffer HDF5 takes over.
    const std::size_t size = info->raw_bytes;
    void* out = h.allocate(size == 0 ? 1 : size, false);
    if (out == nullptr) return std::unexpected(std::string("out of memory"));
    auto decoded = quillaret::decode_frame(frame, std::span(static_cast<std::uint8_t*>(out), size));
    if (!decoded) {
        h.release(out);
        return std::unexpected(decoded.error().message());
    }
    h.release(*buf);
    *buf = out;
    *buf_size = size;
    return size;
}

std::size_t filter(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[], std::size_t nbytes,
                   std::size_t* buf_size, void** buf) {
    const Host& h = host(__builtin_return_address(0));
    const bool decoding = (flags & kFlagReverse) != 0;
    try {
        if (!h.memory_ready()) return 0;
        const std::span<const unsigned> values(cd_values, cd_nelmts);
        auto done = decoding ? decode_chunk(h, values, nbytes, buf_size, buf)
                             : encode_chunk(h, values, nbytes, buf_size, buf);
        if (done) return *done;
        report(h, decoding ? "decode" : "encode", h.filter_error, done.error());
    } catch (const std::bad_alloc&) {
        report(h, decoding ? "decode" : "encode", h.filter_error, "out of memory");
    } catch (...) {
        report(h, decoding ? "decode" : "encode", h.filter_error, "internal error");
    }
    return 0;
}

const H5Z_class2_t kFilterClass = {
    kClassVersion, kFilterId, 1, 1, "quillaret", can_apply, set_local, filter,
};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) int H5PLget_plugin_type() { return H5PL_TYPE_FILTER; }
__attribute__((visibility("default"))) const void* H5PLget_plugin_info() { return &kFilterClass; }
}
