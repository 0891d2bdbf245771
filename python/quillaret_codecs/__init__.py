"""quillaret_codecs: the quillaret codec without holding the interpreter lock.

The same streams as ``quillaret.compress_signal``, coded by the C library
shipped inside this package, which runs with the interpreter lock released:
other Python threads keep running meanwhile, and several threads code
signals in parallel.

    compress(samples, options=None) -> bytes
    decompress(stream) -> numpy.ndarray (float32)
    stream_info(stream) -> StreamInfo

and frames, which hold any numeric N-D array within a chosen error bound
(see quillaret_codecs.frame):

    encode(array, *, max_error=None, ..., threads=None) -> bytes
    decode(frame, out=None, *, start=None, stop=None) -> numpy.ndarray
    info(frame) -> FrameInfo

Samples are any C-contiguous float32 or float64 array (NumPy or any object
with the buffer protocol), read in place, in C order. Streams are any
contiguous bytes-like object (bytes, bytearray, memoryview, a NumPy uint8
array), read in place.
"""

import ctypes
import importlib
import operator
import platform
from dataclasses import dataclass

import numpy as np

from . import _native

__all__ = ["Options", "StreamInfo", "compress", "decompress", "stream_info", "FrameSettings", "FrameInfo", "encode",
           "decode", "info", "HDF5_FILTER_ID", "hdf5", "hdf5_plugin_dir", "register_hdf5_filter", "__version__"]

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
        return _native.COptions(method=_METHODS.index(self.method), scale=self.scale,
                                cutoff=_CUTOFFS.index(self.cutoff), coder=_CODERS.index(self.coder))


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


def _stream(stream, name="stream"):
    """(the stream's address, its size, the object to keep referenced while
    the address is in use), read in place. `name` is the argument's name in
    refusals."""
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
        raise TypeError("%s must be a bytes-like object, not '%s'" % (name, type(stream).__qualname__)) from None
    if not view.c_contiguous:
        raise TypeError("%s must be a contiguous bytes-like object" % name)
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


# Last: the frame layer uses the buffer helpers above.
from .frame import FrameInfo, FrameSettings, decode, encode, info  # noqa: E402

_HDF5_NAMES = ("HDF5_FILTER_ID", "hdf5", "hdf5_plugin_dir", "register_hdf5_filter")


def __getattr__(name):
    # The HDF5 helpers load on first use: loading them registers the filter
    # with h5py, and importing this package alone imports no h5py.
    if name in _HDF5_NAMES:
        module = importlib.import_module(".hdf5", __name__)
        return module if name == "hdf5" else getattr(module, name)
    raise AttributeError("module %r has no attribute %r" % (__name__, name))
