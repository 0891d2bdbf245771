"""Frames: any numeric array in, the same array back, within a chosen error.

    encode(array, *, max_error=None, max_relative_error=None, scale=None, lossless=False,
           method=None, cutoff=None, coder=None, segment_length=None, time_axis=-1, effort=None,
           threads=None) -> bytes
    decode(frame, out=None, *, start=None, stop=None, threads=None) -> numpy.ndarray
    info(frame) -> FrameInfo

A frame restores the array's dtype (8- to 64-bit integers, float32, float64,
either byte order), shape and memory order. Rows run along ``time_axis`` and are coded one by one, so channels of different ranges keep
their own precision. ``start``/``stop`` decode a window of the time axis,
reading only the segments it overlaps.

The C library does the coding with the interpreter lock released.
"""

import ctypes
import math
import numbers
import operator
import sys
import warnings
from dataclasses import asdict, dataclass

import numpy as np

from . import _native, _stream

__all__ = ["FrameSettings", "FrameInfo", "encode", "decode", "info"]

_DEFAULT_SEGMENT_LENGTH = _native.frame_options_default().segment_length


def _bound(name, value):
    if value is None:
        return None
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not '%s'" % (name, type(value).__qualname__))
    return float(value)


def _integer(name, value):
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("%s must be an integer, not 'bool'" % name)
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError("%s must be an integer, not '%s'" % (name, type(value).__qualname__)) from None


def _choice(name, value, names):
    if value is None or value in names:
        return value
    raise ValueError("%s must be one of %s or None, not %r" % (name, ", ".join(repr(n) for n in names), value))


_FIELDS = ("max_error", "max_relative_error", "scale", "lossless", "method", "cutoff", "coder", "segment_length",
           "time_axis", "effort")


@dataclass(frozen=True, init=False)
class FrameSettings:
    """How arrays are coded into frames, checked when made by the library's
    own rules (every door, C included, refuses the same settings with the
    same text): the keyword arguments of encode() but ``threads``. A plain
    value: comparable, hashable, picklable, and its ``config()`` is JSON.

    At most one of ``max_error`` (data units), ``max_relative_error``
    (fraction of the array's finite range) and ``lossless``; with none of
    them no error is promised and the frame reports the error reached.
    ``scale`` fixes the stream's scale for every segment (with a bound too,
    which the frame keeps either way; left None, a bound searches it and no
    bound takes the stream default). ``method``, ``cutoff`` and ``coder``
    left as None are chosen by the encoder; ``segment_length`` None becomes
    the library's default (65536), so a configuration records the length it
    codes with. ``time_axis`` is the axis rows run along (``axis``, its
    earlier name, still works and warns).

    ``effort`` (1 fastest .. 9 smallest) codes segments as integers on the
    bound's grid rather than as streams: it needs ``max_error``,
    ``max_relative_error`` or ``lossless``, and leaves ``method``, ``scale``,
    ``cutoff`` and ``coder`` to None. None (the default) codes streams. Only
    the encoder's choices depend on it, so the frame does not record it; the
    configuration lists it only when given, so configurations without it
    are those earlier releases wrote and read."""

    max_error: float
    max_relative_error: float
    scale: int
    lossless: bool
    method: str
    cutoff: str
    coder: str
    segment_length: int
    time_axis: int
    effort: int

    def __init__(self, max_error=None, max_relative_error=None, scale=None, lossless=False, method=None,
                 cutoff=None, coder=None, segment_length=None, time_axis=None, effort=None, *, axis=None):
        if axis is not None:
            warnings.warn("the axis setting is now called time_axis", DeprecationWarning, stacklevel=3)
            if time_axis is not None:
                raise TypeError("give time_axis alone, not axis as well")
            time_axis = axis
        if not isinstance(lossless, (bool, np.bool_)):
            raise TypeError("lossless must be True or False, not '%s'" % type(lossless).__qualname__)
        values = {
            "max_error": _bound("max_error", max_error),
            "max_relative_error": _bound("max_relative_error", max_relative_error),
            "scale": None if scale is None else _integer("scale", scale),
            "lossless": bool(lossless),
            "method": _choice("method", method, _native.METHODS),
            "cutoff": _choice("cutoff", cutoff, _native.CUTOFFS),
            "coder": _choice("coder", coder, _native.CODERS),
            "segment_length": _DEFAULT_SEGMENT_LENGTH if segment_length is None
            else _integer("segment_length", segment_length),
            "time_axis": -1 if time_axis is None else _integer("time_axis", time_axis),
            "effort": None if effort is None else _integer("effort", effort),
        }
        if (values["max_error"] is not None) + (values["max_relative_error"] is not None) + values["lossless"] > 1:
            raise ValueError("give at most one of max_error, max_relative_error and lossless")
        for name, value in values.items():
            object.__setattr__(self, name, value)
        # The numbers first, as numbers: the options' fields could not hold
        # every integer Python can.
        if self.scale is not None:
            _native.check_setting(_native.SETTING_SCALE, self.scale)
        _native.check_setting(_native.SETTING_SEGMENT_LENGTH, self.segment_length)
        if self.effort is not None:
            _native.check_setting(_native.SETTING_EFFORT, self.effort)
        options = self._native(1)
        error = _native.Error()
        _native.check(_native.frame_options_check(ctypes.addressof(options), ctypes.addressof(error)), error)

    @property
    def axis(self):
        warnings.warn("the axis setting is now called time_axis", DeprecationWarning, stacklevel=2)
        return self.time_axis

    def config(self):
        """Every setting by name (None: left to the encoder), ``effort`` only
        when given: JSON as it stands."""
        config = asdict(self)
        if config["effort"] is None:
            del config["effort"]
        return config

    def _native(self, threads):
        if self.lossless:
            mode, bound = "lossless", 0.0
        elif self.max_error is not None:
            mode, bound = "max_error", self.max_error
        elif self.max_relative_error is not None:
            mode, bound = "max_relative_error", self.max_relative_error
        else:
            mode, bound = "none", 0.0

        def chosen(value, names):
            return _native.CHOOSE if value is None else names.index(value)

        return _native.FrameOptions(size=ctypes.sizeof(_native.FrameOptions), mode=_native.MODES.index(mode),
                                    bound=bound, method=chosen(self.method, _native.METHODS), scale=self.scale or 0,
                                    cutoff=chosen(self.cutoff, _native.CUTOFFS),
                                    coder=chosen(self.coder, _native.CODERS), segment_length=self.segment_length,
                                    threads=threads, effort=self.effort or 0)


@dataclass(frozen=True)
class FrameInfo:
    """What a frame's header and tables state, read without decoding."""

    dtype: np.dtype
    shape: tuple
    order: str  # "C" or "F"
    time_axis: int  # non-negative
    mode: str  # "none", "max_error", "max_relative_error" or "lossless"
    requested_bound: float  # as given (a fraction for max_relative_error)
    absolute_bound: float  # in data units; 0 for "none" and "lossless"
    bound_reached: float  # largest |decoded - original| over finite samples
    method: str
    scale: int
    cutoff: str
    coder: str
    segment_length: int
    row_count: int
    row_length: int
    segment_count: int
    raw_bytes: int
    coded_bytes: int

    @property
    def axis(self):
        warnings.warn("FrameInfo.axis is now called time_axis", DeprecationWarning, stacklevel=2)
        return self.time_axis

    @property
    def ratio(self):
        """Raw bytes per coded byte."""
        return self.raw_bytes / self.coded_bytes


def _address(array):
    """The address of a non-empty array's first element, in either memory order."""
    return array.__array_interface__["data"][0]


def holds(dtype):
    """Whether frames hold arrays of this NumPy dtype."""
    dtype = np.dtype(dtype)
    return dtype.kind in "iu" or (dtype.kind == "f" and dtype.itemsize in (4, 8))


def _threads(threads):
    if threads is None:
        return 0  # every core
    threads = _integer("threads", threads)
    if threads < 1:
        raise ValueError("threads must be at least 1, not %d" % threads)
    return threads


def _array(array):
    """The array as NumPy holds it, contiguous in C or Fortran order and
    aligned (copied if it is not), and whether it is in Fortran order."""
    a = np.asarray(array)
    if not holds(a.dtype):
        raise TypeError("encode takes arrays of 8- to 64-bit integers, float32 or float64, not %s" % a.dtype)
    if a.ndim == 0:
        raise ValueError("encode takes arrays of at least one axis")
    if a.ndim > _native.MAX_AXES:
        raise ValueError("encode takes arrays of at most %d axes, not %d" % (_native.MAX_AXES, a.ndim))
    fortran = not a.flags.c_contiguous and a.flags.f_contiguous
    if not (a.flags.c_contiguous or fortran) or not a.flags.aligned:
        a = np.array(a, order="F" if fortran else "C")
    return a, fortran


def _encode(array, settings, threads):
    a, fortran = _array(array)
    axis = settings.time_axis
    if not -a.ndim <= axis < a.ndim:
        raise ValueError("time_axis %d is out of bounds for an array of %d axes" % (axis, a.ndim))
    order = a.dtype.byteorder
    big = order == ">" or (order == "=" and sys.byteorder == "big")
    code = a.dtype.kind + str(a.dtype.itemsize)
    layout = _native.Layout(element_type=_native.ELEMENT_TYPES.index(code), big_endian=big, fortran_order=fortran,
                            time_axis=axis % a.ndim, axis_count=a.ndim)
    layout.shape[: a.ndim] = a.shape
    options = settings._native(threads)
    frame = ctypes.c_void_p()
    size = ctypes.c_size_t()
    error = _native.Error()
    _native.check(_native.frame_encode(_address(a) if a.nbytes else None, a.nbytes, ctypes.addressof(layout),
                                       ctypes.addressof(options), ctypes.addressof(frame), ctypes.addressof(size),
                                       ctypes.addressof(error)),
                  error, a, layout, options, frame, size)
    try:
        return ctypes.string_at(frame.value, size.value)
    finally:
        _native.free(frame.value)


def encode(array, *, threads=None, **settings):
    """Codes a numeric array into a frame; ``settings`` are FrameSettings'
    keyword arguments. Accepts whatever ``numpy.asarray`` converts, of any
    layout and byte order. ``threads`` None uses every core; the bytes never
    depend on it."""
    return _encode(array, FrameSettings(**settings), _threads(threads))


def _read(frame):
    """(the frame's address, size and object to keep referenced, its info)."""
    address, size, keep = _stream(frame, "frame")
    raw = _native.FrameInfo(size=ctypes.sizeof(_native.FrameInfo))
    error = _native.Error()
    _native.check(_native.frame_read_info(address, size, ctypes.addressof(raw), ctypes.addressof(error)),
                  error, keep, raw)
    return address, size, keep, raw


def _describe(raw):
    layout = raw.layout
    dtype = np.dtype(_native.ELEMENT_TYPES[layout.element_type]).newbyteorder(">" if layout.big_endian else "<")
    return FrameInfo(dtype, tuple(layout.shape[: layout.axis_count]), "F" if layout.fortran_order else "C",
                     layout.time_axis, _native.MODES[raw.mode], raw.requested_bound, raw.absolute_bound,
                     raw.bound_reached, _native.METHODS[raw.method], raw.scale, _native.CUTOFFS[raw.cutoff],
                     _native.CODERS[raw.coder], raw.segment_length, raw.row_count, raw.row_length, raw.segment_count,
                     raw.raw_bytes, raw.coded_bytes)


def info(frame):
    """The frame's description, checked as decode() checks its header."""
    return _describe(_read(frame)[3])


def _target(out, shape, dtype, order):
    """Where to decode: `out` itself when it holds the frame's bytes as they
    are, else a new array (copied into `out` afterwards)."""
    if out is None:
        return np.empty(shape, dtype, order)
    if not isinstance(out, np.ndarray):
        raise TypeError("out must be a numpy.ndarray, not '%s'" % type(out).__qualname__)
    if out.shape != shape:
        raise ValueError("out has shape %s but the frame decodes to shape %s" % (out.shape, shape))
    if out.dtype.kind != dtype.kind or out.dtype.itemsize != dtype.itemsize:
        raise ValueError("out has dtype %s but the frame decodes to %s" % (out.dtype, dtype))
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    in_place = out.dtype == dtype and out.flags.aligned and out.flags[order + "_CONTIGUOUS"]
    return out if in_place else np.empty(shape, dtype, order)


def decode(frame, out=None, *, start=None, stop=None, threads=None):
    """Decodes a frame into the array it was made from (dtype, byte order,
    shape and memory order), or into `out`: an array of that shape and of
    the same type in either byte order, any layout. ``start``/``stop`` cut
    the time axis as a slice would (negative indices count from the end)
    and decode only the segments that window needs."""
    source, size, keep, raw = _read(frame)
    described = _describe(raw)
    threads = _threads(threads)
    shape = list(described.shape)
    window = start is not None or stop is not None
    if window:
        start, stop, _ = slice(start, stop).indices(described.row_length)
        shape[described.time_axis] = max(stop - start, 0)
    shape = tuple(shape)
    target = _target(out, shape, described.dtype, described.order)
    pointer = _address(target) if target.nbytes else None
    error = _native.Error()
    if window:
        status = _native.frame_decode_window(source, size, start, shape[described.time_axis], pointer, target.nbytes,
                                             threads, ctypes.addressof(error))
    else:
        status = _native.frame_decode(source, size, pointer, target.nbytes, threads, ctypes.addressof(error))
    _native.check(status, error, keep, target)
    if out is None:
        return target
    if target is not out:
        np.copyto(out, target, casting="equiv")
    return out
