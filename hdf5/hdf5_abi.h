// hdf5_abi: the few pieces of HDF5's binary interface the filter plugin uses,
// declared here instead of included, so the plugin builds without HDF5 and
// never links a copy of it: every HDF5 function is looked up at run time in
// the library that calls the plugin (see plugin.cpp).
//
// Only pieces that HDF5 has kept fixed since 1.10 appear here: hid_t became a
// 64-bit integer in 1.10 and H5Z_class2_t, H5PL_type_t and the enumerations
// below are unchanged from 1.10 through 2.x. abi_check.cpp compares every
// declaration with the system's HDF5 headers whenever those are installed;
// the tests run the plugin inside h5py's own HDF5 and Debian's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace h5abi {

using hid_t = std::int64_t;
using herr_t = int;
using htri_t = int;
using hsize_t = unsigned long long;
using H5Z_filter_t = int;

// HDF5's macros, renamed so this file and HDF5's headers can meet in one
// translation unit: H5E_DEFAULT, H5Z_FLAG_REVERSE, H5Z_CLASS_T_VERS,
// H5S_MAX_RANK.
inline constexpr hid_t kDefaultErrorStack = 0;
inline constexpr unsigned kFlagReverse = 0x0100;
inline constexpr int kClassVersion = 1;
inline constexpr int kMaxRank = 32;

inline constexpr int H5PL_TYPE_FILTER = 0;  // H5PL_type_t, an int-sized enumeration

// H5T_class_t, H5T_order_t and H5T_sign_t: int-sized enumerations.
inline constexpr int H5T_INTEGER = 0;
inline constexpr int H5T_FLOAT = 1;
inline constexpr int H5T_ORDER_LE = 0;
inline constexpr int H5T_ORDER_BE = 1;
inline constexpr int H5T_SGN_NONE = 0;
inline constexpr int H5T_SGN_2 = 1;

using H5Z_can_apply_func_t = htri_t (*)(hid_t dcpl_id, hid_t type_id, hid_t space_id);
using H5Z_set_local_func_t = herr_t (*)(hid_t dcpl_id, hid_t type_id, hid_t space_id);
using H5Z_func_t = std::size_t (*)(unsigned flags, std::size_t cd_nelmts, const unsigned cd_values[],
                                   std::size_t nbytes, std::size_t* buf_size, void** buf);

struct H5Z_class2_t {
    int version;
    H5Z_filter_t id;
    unsigned encoder_present;
    unsigned decoder_present;
    const char* name;
    H5Z_can_apply_func_t can_apply;
    H5Z_set_local_func_t set_local;
    H5Z_func_t filter;
};

// The library functions the plugin calls, by their HDF5 signatures.
using H5Tget_class_t = int (*)(hid_t type_id);
using H5Tget_size_t = std::size_t (*)(hid_t type_id);
using H5Tget_order_t = int (*)(hid_t type_id);
using H5Tget_sign_t = int (*)(hid_t type_id);
using H5Tget_precision_t = std::size_t (*)(hid_t type_id);
using H5Tget_offset_t = int (*)(hid_t type_id);
using H5Tget_fields_t = herr_t (*)(hid_t type_id, std::size_t* spos, std::size_t* epos, std::size_t* esize,
                                   std::size_t* mpos, std::size_t* msize);
using H5Pget_chunk_t = int (*)(hid_t plist_id, int max_ndims, hsize_t dims[]);
using H5Pget_filter_by_id2_t = herr_t (*)(hid_t plist_id, H5Z_filter_t id, unsigned* flags, std::size_t* cd_nelmts,
                                          unsigned cd_values[], std::size_t namelen, char name[],
                                          unsigned* filter_config);
using H5Pmodify_filter_t = herr_t (*)(hid_t plist_id, H5Z_filter_t filter, unsigned flags, std::size_t cd_nelmts,
                                      const unsigned cd_values[]);
// hbool_t is bool from 1.10 on.
using H5allocate_memory_t = void* (*)(std::size_t size, bool clear);
using H5free_memory_t = herr_t (*)(void* mem);
using H5Epush2_t = herr_t (*)(hid_t err_stack, const char* file, const char* func, unsigned line, hid_t cls_id,
                              hid_t maj_id, hid_t min_id, const char* msg, ...);

}  // namespace h5abi
