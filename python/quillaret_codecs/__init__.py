"""quillaret_codecs: the quillaret codec without holding the interpreter lock.

The same streams as ``quillaret.compress_signal``, coded by the C library
shipped inside this package, which runs with the interpreter lock released:
other Python threads keep running meanwhile, and several threads code
signals in parallel.

    compress(samples, options=None) -> bytes
    decompress(stream) -> numpy.ndarray (float32)
    stream_info(stream) -> StreamInfo

and whole N-D arrays of any integer or float type, in frames that hold every
finite element within a chosen error bound:

    encode(array, *, max_error=None, ...) -> bytes
    decode(frame, out=None, *, start=None, stop=None) -> numpy.ndarray
    info(frame) -> FrameInfo

Samples are any C-contiguous float32 or float64 array (NumPy or any object
with the buffer protocol), read in place, in C order. Streams are any
contiguous bytes-like object (bytes, bytearray, memoryview, a NumPy uint8
array), read in place.
"""

import ctypes
import operator
import platform
import sys
from dataclasses import dataclass

import numpy as np

from . import _native

__all__ = ["FrameInfo", "Options", "StreamInfo", "compress", "decode", "decompress", "encode", "info", "stream_info",
           "__version__"]

__version__ = _native.version().decode("ascii")

_METHODS = ("cdf53", "cdf97", "db4", "sym4")  # index = the library's value
_CUTOFFS = ("low", "medium", "high")
_CODERS = ("deflate", "arans", "auto")

_ESCAPES = {'"': '\\"', "\\": "\\\\", "\t": "\\t", "\r": "\\r", "\n": "\\n", "\0": "\\0"}


def _quoted(text):
    """Text shown in a refusal the way the quillaret options class shows it."""
    text.encode("utf-8")  # lone surrogates are refused as the options class refuses them
    out = []
    for ch in text:
        if ch in _ESCAPES:
            out.append(_ESCAPES[ch])
        elif ord(ch) < 0x20 or 0x7F <= ord(ch) <= 0x9F:
            out.append("\\u{%x}" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def _text_argument(name, value):
    if not isinstance(value, str):
        shown = "'None' is" if value is None else "'%s' object is" % type(value).__qualname__
        raise TypeError("argument '%s': %s not an instance of 'str'" % (name, shown))
    return value


@dataclass(frozen=True)
class Options:
    """Compression settings, checked when made, with the refusals of
    ``quillaret.QuillaretCompressionOptions`` (same texts and exception
    types). Unlike that class it is a plain value: readable, comparable,
    hashable and picklable, so it travels to worker processes and into
    task graphs. ``coder=None`` means "auto"."""

    method: str = "cdf97"
    scale: int = 11
    cutoff: str = "low"
    coder: str = "auto"

    def __post_init__(self):
        # Arguments are converted in parameter order, then their values are
        # checked as method, cutoff, scale, coder: the options class's order.
        method = _text_argument("method", self.method)
        try:
            scale = operator.index(self.scale)
        except TypeError as failure:
            raise TypeError("argument 'scale': %s" % failure) from None
        cutoff = _text_argument("cutoff", self.cutoff)
        coder = "auto" if self.coder is None else _text_argument("coder", self.coder)
        if method not in _METHODS:
            raise ValueError("Unknown method %s, expected 'cdf97' or 'cdf53' or 'db4' or 'sym4'" % _quoted(method))
        if cutoff not in _CUTOFFS:
            raise ValueError("Unknown cutoff level %s, expected 'low' or 'medium' or 'high'" % _quoted(cutoff))
        if not 0 <= scale <= 255:
            raise OverflowError("out of range integral type conversion attempted")
        if not 6 <= scale <= 12:
            raise ValueError("Only scaled 6..12 is supported, but it was %d" % scale)
        if coder not in _CODERS:
            raise ValueError("Unknown coder %s, expected 'auto', 'deflate', 'arans'" % _quoted(coder))
        object.__setattr__(self, "scale", scale)
        object.__setattr__(self, "coder", coder)

    def _native(self):
        return _native.COptions(_METHODS.index(self.method), self.scale, _CUTOFFS.index(self.cutoff),
                                _CODERS.index(self.coder))


@dataclass(frozen=True)
class StreamInfo:
    """What a stream's header states, read without decoding the payload."""

    sample_count: int
    method: str
    scale: int
    levels: int
    coder: str  # "deflate" or "arans"
    min: float
    max: float
    mean: float
    payload_length: int


_DEFAULT = Options()._native()
_FLOAT32 = np.dtype(np.float32)
_FLOAT64 = np.dtype(np.float64)
_BYTES_MOVE = platform.python_implementation() == "PyPy"


def _address(buffer):
    """The address of a non-empty C-contiguous buffer (an ndarray or a
    memoryview), without copying it; valid while `buffer` is referenced."""
    try:
        # Writable buffers: the cheapest way on CPython and by far on PyPy.
        return ctypes.addressof(ctypes.c_char.from_buffer(buffer))
    except TypeError:  # read-only
        return np.asarray(buffer).__array_interface__["data"][0]


def _samples(samples):
    """(the samples as an ndarray, whether they are float32, their count).
    Each attribute is read once: on PyPy every read crosses into NumPy's C
    layer and costs about a microsecond."""
    if not isinstance(samples, np.ndarray):
        try:
            samples = np.asarray(memoryview(samples))
        except TypeError:
            raise TypeError("samples must be a float32 or float64 array, not '%s'" % type(samples).__qualname__) from None
    dtype = samples.dtype
    if dtype != _FLOAT32 and dtype != _FLOAT64:
        raise ValueError("expected a float32 or float64 array in native byte order, not %s" % dtype.str)
    count = samples.size
    if count:
        flags = samples.flags
        if not (flags.c_contiguous and flags.aligned):
            raise TypeError("The given array is not contiguous or is misaligned.")
    return samples, dtype == _FLOAT32, count


def _stream(stream):
    """(the stream's address, its size, the object to keep referenced while
    the address is in use), read in place."""
    if type(stream) is bytes:
        if not _BYTES_MOVE:
            keep = ctypes.c_char_p(stream)  # points at the object's own storage
            return ctypes.cast(keep, ctypes.c_void_p).value, len(stream), keep
        # PyPy's objects move, so any way of handing a bytes object to C
        # copies it; a bytearray copy is the cheapest by far (under a
        # microsecond where ctypes' own copy takes twenty), and a copy of the
        # stream is small next to decoding it.
        stream = bytearray(stream)
    try:
        view = memoryview(stream)
    except TypeError:
        raise TypeError("stream must be a bytes-like object, not '%s'" % type(stream).__qualname__) from None
    if not view.c_contiguous:
        raise TypeError("stream must be a contiguous bytes-like object")
    return (_address(view) if view.nbytes else None), view.nbytes, view


def compress(samples, options=None):
    """Compresses samples into a stream: the bytes ``quillaret.compress_signal``
    gives for the same values and options (float64 is rounded to float32)."""
    if options is None:
        native_options = _DEFAULT
    elif isinstance(options, Options):
        native_options = options._native()
    else:
        raise TypeError("options must be a quillaret_codecs.Options or None, not '%s'" % type(options).__qualname__)
    array, single, count = _samples(samples)
    coder = _native.compress_f32 if single else _native.compress_f64
    stream = ctypes.c_void_p()
    size = ctypes.c_size_t()
    error = _native.Error()
    _native.check(coder(_address(array) if count else None, count, ctypes.addressof(native_options),
                        ctypes.addressof(stream), ctypes.addressof(size), ctypes.addressof(error)),
                  error, array, native_options, stream, size)
    try:
        return ctypes.string_at(stream.value, size.value)
    finally:
        _native.free(stream.value)


def _header(address, size, keep):
    header = _native.Header()
    error = _native.Error()
    _native.check(_native.read_header(address, size, ctypes.addressof(header), ctypes.addressof(error)),
                  error, header, keep)
    return header


def stream_info(stream):
    """The header of a stream, checked as decompress() checks it."""
    h = _header(*_stream(stream))
    return StreamInfo(h.sample_count, _METHODS[h.method], h.scale, h.levels, _CODERS[h.coder], h.min, h.max, h.mean,
                      h.payload_length)


def decompress(stream):
    """Decodes a stream into a new 1-D float32 array of the header's length."""
    address, size, keep = _stream(stream)
    count = _header(address, size, keep).sample_count
    samples = np.empty(count, dtype=np.float32)
    written = ctypes.c_size_t()
    error = _native.Error()
    _native.check(_native.decompress(address, size, _address(samples) if count else None, count,
                                     ctypes.addressof(written), ctypes.addressof(error)),
                  error, keep, samples, written)
    return samples


# ---------------------------------------------------------------- frames

# Index = the library's element type value.
_ELEMENT_TYPES = ("int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64")
_MODES = ("none", "max_error", "max_relative_error", "lossless")


@dataclass(frozen=True)
class FrameInfo:
    """What a frame's header and tables state, read without decoding."""

    dtype: np.dtype        # with the stored byte order
    shape: tuple
    order: str             # "C" or "F"
    axis: int              # the time axis, non-negative
    mode: str              # "none", "max_error", "max_relative_error" or "lossless"
    requested_bound: float
    absolute_bound: float  # in data units
    bound_reached: float   # largest |decoded - original| over finite elements
    method: str
    scale: int
    cutoff: str
    coder: str
    segment_length: int
    row_count: int
    segment_count: int
    raw_bytes: int
    coded_bytes: int


def _choice(name, value, names):
    if value is None:
        return -1
    if value not in names:
        raise ValueError("Unknown %s %r, expected one of %s" % (name, value, ", ".join(map(repr, names))))
    return names.index(value)


def _count(name, value):
    if value is None:
        return 0
    try:
        value = operator.index(value)
    except TypeError:
        raise TypeError("%s must be an int or None, not '%s'" % (name, type(value).__qualname__)) from None
    if value < 0:
        raise ValueError("%s must be at least 0, but it was %d" % (name, value))
    return value


def encode(array, *, max_error=None, max_relative_error=None, scale=None, lossless=False, method=None, cutoff=None,
           coder=None, segment_length=None, axis=-1, threads=None):
    """Codes a whole array (anything NumPy converts: lists, strided views,
    byte-swapped or Fortran-ordered arrays) into a frame. At most one of
    max_error (data units), max_relative_error (fraction of the finite
    range) and lossless=True; with none, the stream defaults apply (scale 11,
    or `scale`). Rows run along `axis`; threads None uses every core."""
    if sum((max_error is not None, max_relative_error is not None, bool(lossless))) > 1:
        raise ValueError("give at most one of max_error, max_relative_error and lossless")
    options = _native.FrameOptions(0, 0.0, _choice("method", method, _METHODS), -1,
                                   _choice("cutoff", cutoff, _CUTOFFS), _choice("coder", coder, _CODERS),
                                   _count("segment_length", segment_length), _count("threads", threads))
    if scale is not None:
        options.scale = operator.index(scale)
        if not 6 <= options.scale <= 12:
            raise ValueError("scale must be 6..12, but it was %d" % options.scale)
    if lossless:
        options.mode = 3
    elif max_error is not None or max_relative_error is not None:
        options.mode = 1 if max_error is not None else 2
        options.bound = float(max_error if max_error is not None else max_relative_error)
    data = np.asarray(array)
    if data.dtype.kind not in "iuf" or data.dtype.name not in _ELEMENT_TYPES:
        raise ValueError("expected an array of int8..int64, uint8..uint64, float32 or float64, not %s" % data.dtype)
    if data.ndim == 0:
        data = data.reshape(1)
    if not (data.flags.c_contiguous or data.flags.f_contiguous):
        data = np.ascontiguousarray(data)
    fortran = not data.flags.c_contiguous
    shape = (ctypes.c_uint64 * data.ndim)(*data.shape)
    big_endian = data.dtype.byteorder == ">" or (data.dtype.byteorder == "=" and sys.byteorder == "big")
    layout = _native.ArrayLayout(_ELEMENT_TYPES.index(data.dtype.name), big_endian, fortran, operator.index(axis),
                                 data.ndim, shape)
    frame = ctypes.c_void_p()
    size = ctypes.c_size_t()
    error = _native.Error()
    raw = data.reshape(-1, order="F" if fortran else "C").view(np.uint8) if data.size else data
    _native.check(_native.frame_encode(_address(raw) if data.size else None, data.nbytes, ctypes.addressof(layout),
                                       ctypes.addressof(options), ctypes.addressof(frame), ctypes.addressof(size),
                                       ctypes.addressof(error)),
                  error, raw, data, shape, layout, options, frame, size)
    try:
        return ctypes.string_at(frame.value, size.value)
    finally:
        _native.free(frame.value)


def _summary(address, size, keep):
    summary = _native.FrameSummary()
    error = _native.Error()
    _native.check(_native.frame_info(address, size, ctypes.addressof(summary), ctypes.addressof(error)),
                  error, summary, keep)
    return summary


def _dtype(summary):
    return np.dtype(_ELEMENT_TYPES[summary.type]).newbyteorder(">" if summary.big_endian else "<")


def info(frame):
    """The header and tables of a frame, checked as decode() checks them."""
    s = _summary(*_stream(frame))
    return FrameInfo(_dtype(s), tuple(s.shape[:s.axis_count]), "F" if s.fortran_order else "C", s.time_axis,
                     _MODES[s.mode], s.requested_bound, s.absolute_bound, s.bound_reached, _METHODS[s.method],
                     s.scale, _CUTOFFS[s.cutoff], _CODERS[s.coder], s.segment_length, s.row_count,
                     s.segment_count, s.raw_bytes, s.coded_bytes)


def decode(frame, out=None, *, start=None, stop=None):
    """Decodes a frame into an array of its type, byte order, shape and
    memory order, or into `out` (of exactly that dtype, shape and order). With
    start/stop only that window of the time axis is decoded (and only the
    segments it overlaps are read)."""
    address, size, keep = _stream(frame)
    s = _summary(address, size, keep)
    shape = list(s.shape[:s.axis_count])
    first, last, step = slice(start, stop).indices(shape[s.time_axis])
    if step != 1:
        raise ValueError("only a step of 1 is supported")
    count = max(0, last - first)
    shape[s.time_axis] = count
    order = "F" if s.fortran_order else "C"
    dtype = _dtype(s)
    if out is None:
        out = np.empty(shape, dtype=dtype, order=order)
    elif not isinstance(out, np.ndarray) or out.dtype != dtype or list(out.shape) != shape or not out.flags.writeable:
        raise ValueError("out must be a writable %s array of shape %s" % (dtype, tuple(shape)))
    elif not (out.flags.f_contiguous if order == "F" else out.flags.c_contiguous):
        raise ValueError("out must be %s-contiguous, as the frame's array" % order)
    error = _native.Error()
    target = out.reshape(-1, order=order).view(np.uint8) if out.size else out
    _native.check(_native.frame_decode_window(address, size, first, count, _address(target) if out.size else None,
                                              out.nbytes, 0, ctypes.addressof(error)),
                  error, keep, out, target)
    return out
