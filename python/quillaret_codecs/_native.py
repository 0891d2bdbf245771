"""The C library shipped beside this file, declared for ctypes.

ctypes.CDLL (not PyDLL) releases the interpreter lock for the whole of each
foreign call, which is what lets other Python threads run while a signal is
coded. The records below mirror include/quillaret.h field for field; a test
compiles the header and holds every field's offset and size to them. The
frame settings' names and bounds are the library's, asked of it here.
"""

import ctypes
import os
import sys

QUILLARET_OK = 0
OUT_OF_MEMORY = 7
INVALID_ARGUMENT = 13
BUFFER_TOO_SMALL = 14
INTERNAL = 15
HEADER_SIZE = 52
MESSAGE_CAPACITY = 256

# NumPy's codes of the frame element types; index = quillaret_element_type.
ELEMENT_TYPES = ("i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f4", "f8")


class Error(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_int),
        ("message_length", ctypes.c_size_t),
        ("message", ctypes.c_char * MESSAGE_CAPACITY),
    ]

    def text(self):
        # The message may hold NUL bytes (a damaged header's tags as found).
        raw = ctypes.string_at(ctypes.addressof(self) + Error.message.offset, self.message_length)
        return raw.decode("utf-8", "replace")


class COptions(ctypes.Structure):
    _fields_ = [("method", ctypes.c_int), ("scale", ctypes.c_int), ("cutoff", ctypes.c_int), ("coder", ctypes.c_int)]


class Header(ctypes.Structure):
    _fields_ = [
        ("sample_count", ctypes.c_uint32),
        ("method", ctypes.c_int),
        ("scale", ctypes.c_int),
        ("levels", ctypes.c_int),
        ("coder", ctypes.c_int),
        ("min", ctypes.c_float),
        ("max", ctypes.c_float),
        ("mean", ctypes.c_float),
        ("payload_length", ctypes.c_uint32),
    ]


MAX_AXES = 32
CHOOSE = -1
# quillaret_frame_setting
(SETTING_MODE, SETTING_METHOD, SETTING_SCALE, SETTING_CUTOFF, SETTING_CODER, SETTING_SEGMENT_LENGTH,
 SETTING_EFFORT) = range(7)


class SettingBounds(ctypes.Structure):
    _fields_ = [("lowest", ctypes.c_int64), ("highest", ctypes.c_int64)]


class Layout(ctypes.Structure):
    _fields_ = [
        ("element_type", ctypes.c_int),
        ("big_endian", ctypes.c_int),
        ("fortran_order", ctypes.c_int),
        ("time_axis", ctypes.c_int),
        ("axis_count", ctypes.c_size_t),
        ("shape", ctypes.c_uint64 * MAX_AXES),
    ]


class FrameOptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("mode", ctypes.c_int),
        ("bound", ctypes.c_double),
        ("method", ctypes.c_int),
        ("scale", ctypes.c_int),
        ("cutoff", ctypes.c_int),
        ("coder", ctypes.c_int),
        ("segment_length", ctypes.c_uint64),
        ("threads", ctypes.c_uint),
        ("effort", ctypes.c_uint64),
    ]


class FrameInfo(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("layout", Layout),
        ("mode", ctypes.c_int),
        ("requested_bound", ctypes.c_double),
        ("absolute_bound", ctypes.c_double),
        ("bound_reached", ctypes.c_double),
        ("method", ctypes.c_int),
        ("scale", ctypes.c_int),
        ("cutoff", ctypes.c_int),
        ("coder", ctypes.c_int),
        ("segment_length", ctypes.c_uint64),
        ("row_count", ctypes.c_uint64),
        ("row_length", ctypes.c_uint64),
        ("segment_count", ctypes.c_uint64),
        ("raw_bytes", ctypes.c_uint64),
        ("coded_bytes", ctypes.c_uint64),
    ]


def _library_file():
    if sys.platform == "win32":
        return "quillaret.dll"
    if sys.platform == "darwin":
        return "libquillaret.dylib"
    return "libquillaret.so"


library = ctypes.CDLL(os.path.join(os.path.dirname(os.path.abspath(__file__)), _library_file()))

# Every pointer is passed as a plain address (ctypes.addressof of a record,
# or a buffer's address): converting records and buffers in the call itself
# costs several microseconds a pointer on PyPy, an address almost nothing.
_P = ctypes.c_void_p
_SIZE = ctypes.c_size_t


def _declare(name, restype, *argtypes):
    function = getattr(library, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    return function


version = _declare("quillaret_version", ctypes.c_char_p)
compress_f32 = _declare("quillaret_compress_f32", ctypes.c_int, _P, _SIZE, _P, _P, _P, _P)
compress_f64 = _declare("quillaret_compress_f64", ctypes.c_int, _P, _SIZE, _P, _P, _P, _P)
free = _declare("quillaret_free", None, _P)
read_header = _declare("quillaret_read_header", ctypes.c_int, _P, _SIZE, _P, _P)
decompress = _declare("quillaret_decompress", ctypes.c_int, _P, _SIZE, _P, _SIZE, _P, _P)
frame_options_default = _declare("quillaret_frame_options_default", FrameOptions)
frame_setting_bounds = _declare("quillaret_frame_setting_bounds", SettingBounds, ctypes.c_int)
frame_setting_name = _declare("quillaret_frame_setting_name", ctypes.c_char_p, ctypes.c_int, ctypes.c_int64)
frame_setting_check = _declare("quillaret_frame_setting_check", ctypes.c_int, ctypes.c_int, ctypes.c_int64, _P)
frame_options_check = _declare("quillaret_frame_options_check", ctypes.c_int, _P, _P)
frame_encode = _declare("quillaret_frame_encode", ctypes.c_int, _P, _SIZE, _P, _P, _P, _P, _P)
frame_read_info = _declare("quillaret_frame_read_info", ctypes.c_int, _P, _SIZE, _P, _P)
frame_decode = _declare("quillaret_frame_decode", ctypes.c_int, _P, _SIZE, _P, _SIZE, ctypes.c_uint, _P)
frame_decode_window = _declare("quillaret_frame_decode_window", ctypes.c_int, _P, _SIZE, ctypes.c_uint64,
                               ctypes.c_uint64, _P, _SIZE, ctypes.c_uint, _P)


def _names(setting):
    """An enumerated frame setting's value names, index = value."""
    bounds = frame_setting_bounds(setting)
    return tuple(frame_setting_name(setting, v).decode() for v in range(bounds.lowest, bounds.highest + 1))


MODES = _names(SETTING_MODE)
METHODS = _names(SETTING_METHOD)
CUTOFFS = _names(SETTING_CUTOFF)
CODERS = _names(SETTING_CODER)


def check_setting(setting, value):
    """Raises the library's ValueError for a numeric setting's value."""
    error = Error()
    clamped = max(min(value, 2**63 - 1), -(2**63))
    check(frame_setting_check(setting, clamped, ctypes.addressof(error)), error)


def check(status, error, *alive):
    """Raises for a failed call: the codec's refusals and bad arguments as
    ValueError with the library's text (the same text as the quillaret
    module's), an allocation failure as MemoryError.

    Written around the call, check(function(...), error, *alive) also keeps
    every record and buffer whose address the call was given referenced
    until it has returned: an address alone does not keep its object, and
    while the call runs without the interpreter lock another thread may run
    the garbage collector."""
    if status == QUILLARET_OK:
        return
    text = error.text()
    if status == OUT_OF_MEMORY:
        raise MemoryError(text)
    if status == INTERNAL:
        raise RuntimeError(text)
    raise ValueError(text)
