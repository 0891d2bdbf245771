"""quillaret_codecs: the quillaret codec without holding the interpreter lock.

The same streams as ``quillaret.compress_signal``, coded by the C library
shipped inside this package, which runs with the interpreter lock released:
other Python threads keep running meanwhile, and several threads code
signals in parallel.

    compress(samples, options=None) -> bytes
    decompress(stream) -> numpy.ndarray (float32)
    stream_info(stream) -> StreamInfo

Samples are any C-contiguous float32 or float64 array (NumPy or any object
with the buffer protocol), read in place, in C order. Streams are any
contiguous bytes-like object (bytes, bytearray, memoryview, a NumPy uint8
array), read in place.
"""

import ctypes
import operator
from dataclasses import dataclass

import numpy as np

from . import _native

__all__ = ["Options", "StreamInfo", "compress", "decompress", "stream_info", "FrameSettings", "FrameInfo", "encode",
           "decode", "info", "__version__"]

__version__ = _native.version().decode("ascii")

from ._native import CODERS as _CODERS, CUTOFFS as _CUTOFFS, METHODS as _METHODS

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


def _address(buffer):
    """The address of a non-empty C-contiguous buffer (an ndarray or a
    memoryview), without copying it. The caller keeps the buffer alive."""
    try:
        # Writable buffers: the cheapest way on CPython and by far on PyPy.
        return ctypes.addressof(ctypes.c_char.from_buffer(buffer))
    except TypeError:  # read-only
        return np.asarray(buffer).__array_interface__["data"][0]


def _samples(samples):
    if not isinstance(samples, np.ndarray):
        try:
            samples = np.asarray(memoryview(samples))
        except TypeError:
            raise TypeError("samples must be a float32 or float64 array, not '%s'" % type(samples).__qualname__) from None
    if samples.dtype != np.float32 and samples.dtype != np.float64:
        raise ValueError("expected a float32 or float64 array in native byte order, not %s" % samples.dtype.str)
    if samples.size != 0 and not (samples.flags.c_contiguous and samples.flags.aligned):
        raise TypeError("The given array is not contiguous or is misaligned.")
    return samples


def _stream(stream, name="stream"):
    """(what ctypes passes as the stream's address, its size in bytes), read
    in place; the caller keeps `stream` alive. `name` is the argument's name
    in refusals."""
    if type(stream) is bytes:
        return stream, len(stream)  # ctypes passes a bytes object's own storage (PyPy: a copy)
    try:
        view = memoryview(stream)
    except TypeError:
        raise TypeError("%s must be a bytes-like object, not '%s'" % (name, type(stream).__qualname__)) from None
    if not view.c_contiguous:
        raise TypeError("%s must be a contiguous bytes-like object" % name)
    return (_address(view) if view.nbytes else None), view.nbytes


def compress(samples, options=None):
    """Compresses samples into a stream: the bytes ``quillaret.compress_signal``
    gives for the same values and options (float64 is rounded to float32)."""
    if options is None:
        native_options = _DEFAULT
    elif isinstance(options, Options):
        native_options = options._native()
    else:
        raise TypeError("options must be a quillaret_codecs.Options or None, not '%s'" % type(options).__qualname__)
    array = _samples(samples)
    coder = _native.compress_f32 if array.dtype == np.float32 else _native.compress_f64
    stream = ctypes.c_void_p()
    size = ctypes.c_size_t()
    error = _native.Error()
    if coder(_address(array) if array.size else None, array.size, native_options, stream, size, error):
        _native.raise_error(error)
    try:
        return ctypes.string_at(stream, size.value)
    finally:
        _native.free(stream)


def _header(pointer, size):
    header = _native.Header()
    error = _native.Error()
    if _native.read_header(pointer, size, header, error):
        _native.raise_error(error)
    return header


def stream_info(stream):
    """The header of a stream, checked as decompress() checks it."""
    h = _header(*_stream(stream))
    return StreamInfo(h.sample_count, _METHODS[h.method], h.scale, h.levels, _CODERS[h.coder], h.min, h.max, h.mean,
                      h.payload_length)


def decompress(stream):
    """Decodes a stream into a new 1-D float32 array of the header's length."""
    pointer, size = _stream(stream)
    count = _header(pointer, size).sample_count
    samples = np.empty(count, dtype=np.float32)
    written = ctypes.c_size_t()
    error = _native.Error()
    if _native.decompress(pointer, size, _address(samples) if count else None, count, written, error):
        _native.raise_error(error)
    return samples


# Last: the frame layer uses the buffer helpers above.
from .frame import FrameInfo, FrameSettings, decode, encode, info  # noqa: E402
