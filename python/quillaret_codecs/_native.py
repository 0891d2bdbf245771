"""The C library shipped beside this file, declared for ctypes.

ctypes.CDLL (not PyDLL) releases the interpreter lock for the whole of each
foreign call, which is what lets other Python threads run while a signal is
coded. The records below mirror include/quillaret.h field for field.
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

# The library's enumerations by name; index = value.
METHODS = ("cdf53", "cdf97", "db4", "sym4")
CUTOFFS = ("low", "medium", "high")
CODERS = ("deflate", "arans", "auto")
ELEMENT_TYPES = ("i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f4", "f8")
MODES = ("none", "max_error", "max_relative_error", "lossless")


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
        ("mode", ctypes.c_int),
        ("bound", ctypes.c_double),
        ("method", ctypes.c_int),
        ("scale", ctypes.c_int),
        ("cutoff", ctypes.c_int),
        ("coder", ctypes.c_int),
        ("segment_length", ctypes.c_uint64),
        ("threads", ctypes.c_uint),
    ]


class FrameInfo(ctypes.Structure):
    _fields_ = [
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
frame_encode = _declare("quillaret_frame_encode", ctypes.c_int, _P, _SIZE, _P, _P, _P, _P, _P)
frame_read_info = _declare("quillaret_frame_read_info", ctypes.c_int, _P, _SIZE, _P, _P)
frame_decode = _declare("quillaret_frame_decode", ctypes.c_int, _P, _SIZE, _P, _SIZE, ctypes.c_uint, _P)
frame_decode_window = _declare("quillaret_frame_decode_window", ctypes.c_int, _P, _SIZE, ctypes.c_uint64,
                               ctypes.c_uint64, _P, _SIZE, ctypes.c_uint, _P)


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
