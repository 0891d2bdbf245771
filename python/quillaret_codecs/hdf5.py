"""The quillaret HDF5 filter, for h5py and every HDF5 tool.

    hdf5(max_error=None, *, max_relative_error=None, lossless=False,
         method=None, scale=None, cutoff=None, coder=None, time_axis=None) -> dict
    hdf5_plugin_dir() -> str
    register_hdf5_filter() -> int
    HDF5_FILTER_ID

Each chunk of a dataset is coded on its own, rows along the chunk's time axis
(the last one unless ``time_axis`` names another), in the dataset's element
type; see docs/hdf5.md. Within one Python
process ``hdf5()`` registers the filter with h5py, so

    f.create_dataset("x", data=samples, chunks=(channels, 65536), **hdf5(max_error=1e-3))

just works; other processes and tools (h5dump, h5repack, MATLAB, ...) find the
plugin when ``HDF5_PLUGIN_PATH`` names ``hdf5_plugin_dir()``.

Importing this module needs neither h5py nor HDF5: the plugin looks HDF5 up in
the process that calls it.
"""

import ctypes
import math
import numbers
import os
import struct

__all__ = ["HDF5_FILTER_ID", "hdf5", "hdf5_plugin_dir", "register_hdf5_filter"]

_PLUGIN_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "hdf5_plugin")


class _FilterClass(ctypes.Structure):
    """HDF5's H5Z_class2_t, as the plugin hands it out."""

    _fields_ = [
        ("version", ctypes.c_int),
        ("id", ctypes.c_int),
        ("encoder_present", ctypes.c_uint),
        ("decoder_present", ctypes.c_uint),
        ("name", ctypes.c_char_p),
        ("can_apply", ctypes.c_void_p),
        ("set_local", ctypes.c_void_p),
        ("filter", ctypes.c_void_p),
    ]


_plugin = ctypes.CDLL(os.path.join(_PLUGIN_DIR, "libh5quillaret.so"))
_plugin.H5PLget_plugin_info.restype = ctypes.c_void_p
_CLASS_ADDRESS = _plugin.H5PLget_plugin_info()

# The plugin states its id; nothing here repeats it.
HDF5_FILTER_ID = _FilterClass.from_address(_CLASS_ADDRESS).id

_MODES = {"none": 0, "max_error": 1, "max_relative_error": 2, "lossless": 3}
_METHODS = ("cdf53", "cdf97", "db4", "sym4")  # stored as index + 1, 0 = chosen per chunk
_CUTOFFS = ("low", "medium", "high")
_CODERS = ("deflate", "arans", "auto")


def hdf5_plugin_dir():
    """The directory holding the plugin: put it in ``HDF5_PLUGIN_PATH`` for
    processes and tools that should read or write quillaret datasets."""
    return _PLUGIN_DIR


def register_hdf5_filter():
    """Registers the filter with the HDF5 inside h5py, in this process (once;
    later calls do nothing), and returns HDF5_FILTER_ID. Needs h5py."""
    import h5py

    if not h5py.h5z.filter_avail(HDF5_FILTER_ID):
        h5py.h5z.register_filter(_CLASS_ADDRESS)
    return HDF5_FILTER_ID


def _bound(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("%s must be a number, not '%s'" % (name, type(value).__qualname__))
    value = float(value)
    if not (math.isfinite(value) and value >= 0):
        raise ValueError("%s must be finite and at least 0, not %r" % (name, value))
    return value


def _choice(name, value, names):
    if value is None:
        return 0
    if value not in names:
        raise ValueError("%s must be one of %s or None, not %r" % (name, ", ".join(map(repr, names)), value))
    return names.index(value) + 1


def _index(name, value):
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError("%s must be an integer, not '%s'" % (name, type(value).__qualname__))
    return int(value)


def hdf5(max_error=None, *, max_relative_error=None, lossless=False, method=None, scale=None, cutoff=None,
         coder=None, time_axis=None):
    """Keyword arguments for h5py's ``create_dataset`` that compress with
    quillaret: ``{"compression": HDF5_FILTER_ID, "compression_opts": (...)}``.

    At most one of ``max_error`` (in data units), ``max_relative_error`` (a
    fraction of each chunk's finite range) and ``lossless``; with none, the
    stream defaults apply and no error is promised. ``method``, ``scale``,
    ``cutoff`` and ``coder`` left as None are chosen per chunk.
    ``time_axis`` is the axis samples run along, the last one if None: pass
    0 for (time, channels) data such as NWB's. Give ``chunks`` too: a long
    stretch of time by whole channels, e.g. ``(channels, 65536)``; see
    docs/hdf5.md.

    Registers the filter with h5py when h5py is installed."""
    if not isinstance(lossless, bool):
        raise TypeError("lossless must be True or False, not '%s'" % type(lossless).__qualname__)
    if (max_error is not None) + (max_relative_error is not None) + lossless > 1:
        raise ValueError("give at most one of max_error, max_relative_error and lossless")
    mode, bound = ("lossless" if lossless else "none"), 0.0
    if max_error is not None:
        mode, bound = "max_error", _bound("max_error", max_error)
    if max_relative_error is not None:
        mode, bound = "max_relative_error", _bound("max_relative_error", max_relative_error)
    if scale is not None and not 6 <= _index("scale", scale) <= 12:
        raise ValueError("scale must be from 6 to 12, not %d" % scale)
    if time_axis is not None and not 0 <= _index("time_axis", time_axis) < 32:
        raise ValueError("time_axis must be from 0 to 31 or None (the last axis), not %d" % time_axis)
    bound_low, bound_high = struct.unpack("<II", struct.pack("<d", bound))
    options = (_MODES[mode], bound_low, bound_high, _choice("method", method, _METHODS), int(scale or 0),
               _choice("cutoff", cutoff, _CUTOFFS), _choice("coder", coder, _CODERS),
               0 if time_axis is None else int(time_axis) + 1)
    try:
        register_hdf5_filter()
    except ImportError:
        pass  # the keywords still serve any HDF5 that finds the plugin through HDF5_PLUGIN_PATH
    return {"compression": HDF5_FILTER_ID, "compression_opts": options}
