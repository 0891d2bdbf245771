// Compiled only, never linked: every declaration of hdf5_abi.h must agree
// with the HDF5 headers installed on the build machine.
#include <H5Epublic.h>
#include <H5PLextern.h>
#include <H5Ppublic.h>
#include <H5Tpublic.h>
#include <H5Zpublic.h>
#include <H5public.h>

#include <cstddef>
#include <type_traits>

#include "hdf5_abi.h"

namespace {

// Exact type identity, not equal width: `long` and `long long` differ here even where both have 64
// bits, as function pointer types built from them would.
template <class A, class B>
constexpr bool same = std::is_same_v<A, B>;

// `hbool_t` has no alias in h5abi; the signatures there spell `bool`, so it is compared with that
// directly.
static_assert(same<::hid_t, h5abi::hid_t> && same<::herr_t, h5abi::herr_t> && same<::htri_t, h5abi::htri_t> &&
              same<::hsize_t, h5abi::hsize_t> && same<::H5Z_filter_t, h5abi::H5Z_filter_t> &&
              same<::hbool_t, bool>);

static_assert(H5E_DEFAULT == h5abi::kDefaultErrorStack && H5Z_FLAG_REVERSE == h5abi::kFlagReverse &&
              H5Z_CLASS_T_VERS == h5abi::kClassVersion && H5S_MAX_RANK == h5abi::kMaxRank);
// The plugin's entry point returns `int` where HDF5 expects this enumeration, so the size must
// match as well as the value.
static_assert(sizeof(H5PL_type_t) == sizeof(int) && H5PL_TYPE_FILTER == h5abi::H5PL_TYPE_FILTER);
static_assert(sizeof(H5T_class_t) == sizeof(int) && H5T_INTEGER == h5abi::H5T_INTEGER &&
              H5T_FLOAT == h5abi::H5T_FLOAT);
static_assert(sizeof(H5T_order_t) == sizeof(int) && H5T_ORDER_LE == h5abi::H5T_ORDER_LE &&
              H5T_ORDER_BE == h5abi::H5T_ORDER_BE);
static_assert(sizeof(H5T_sign_t) == sizeof(int) && H5T_SGN_NONE == h5abi::H5T_SGN_NONE &&
              H5T_SGN_2 == h5abi::H5T_SGN_2);

// The offset catches a moved field, the size one whose change padding would hide. Neither sees a
// change of type at equal size, so the callback types are compared separately below.
#define SAME_FIELD(field)                                                                                 \
    static_assert(offsetof(::H5Z_class2_t, field) == offsetof(h5abi::H5Z_class2_t, field) &&           \
                  sizeof(::H5Z_class2_t::field) == sizeof(h5abi::H5Z_class2_t::field))
// Catches a field appended after `filter`, which the checks by field cannot notice.
static_assert(sizeof(::H5Z_class2_t) == sizeof(h5abi::H5Z_class2_t));
SAME_FIELD(version);
SAME_FIELD(id);
SAME_FIELD(encoder_present);
SAME_FIELD(decoder_present);
SAME_FIELD(name);
SAME_FIELD(can_apply);
SAME_FIELD(set_local);
SAME_FIELD(filter);
#undef SAME_FIELD
static_assert(same<::H5Z_can_apply_func_t, h5abi::H5Z_can_apply_func_t> &&
              same<::H5Z_set_local_func_t, h5abi::H5Z_set_local_func_t> && same<::H5Z_func_t, h5abi::H5Z_func_t>);

// Functions returning the enumerations above are declared returning int.
static_assert(same<decltype(&::H5Tget_size), h5abi::H5Tget_size_t> &&
              same<decltype(&::H5Tget_precision), h5abi::H5Tget_precision_t> &&
              same<decltype(&::H5Tget_offset), h5abi::H5Tget_offset_t> &&
              same<decltype(&::H5Tget_fields), h5abi::H5Tget_fields_t> &&
              same<decltype(&::H5Pget_chunk), h5abi::H5Pget_chunk_t> &&
              same<decltype(&::H5Pget_filter_by_id2), h5abi::H5Pget_filter_by_id2_t> &&
              same<decltype(&::H5Pmodify_filter), h5abi::H5Pmodify_filter_t> &&
              same<decltype(&::H5allocate_memory), h5abi::H5allocate_memory_t> &&
              same<decltype(&::H5free_memory), h5abi::H5free_memory_t> &&
              same<decltype(&::H5Epush2), h5abi::H5Epush2_t>);
// These cannot be the same type as their h5abi counterparts, so the headers' own signatures are
// pinned; calling them through pointers returning `int` then rests on the size checks above.
static_assert(same<decltype(&::H5Tget_class), H5T_class_t (*)(hid_t)> &&
              same<decltype(&::H5Tget_order), H5T_order_t (*)(hid_t)> &&
              same<decltype(&::H5Tget_sign), H5T_sign_t (*)(hid_t)>);
// These are variables, not functions: the plugin looks up their addresses and reads each through a
// `const hid_t*`, so another type would be misread.
static_assert(same<decltype(::H5E_ERR_CLS_g), hid_t> && same<decltype(::H5E_PLINE_g), hid_t> &&
              same<decltype(::H5E_CANAPPLY_g), hid_t> && same<decltype(::H5E_SETLOCAL_g), hid_t> &&
              same<decltype(::H5E_CANTFILTER_g), hid_t>);

}  // namespace
