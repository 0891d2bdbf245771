"""The quillaret HDF5 filter, for h5py and every HDF5 tool.

    import quillaret_codecs.hdf5   # registers the filter with h5py, as ``import hdf5plugin`` does

    hdf5(max_error=None, *, max_relative_error=None, lossless=False,
         method=None, scale=None, cutoff=None, coder=None, time_axis=None, effort=None) -> dict
    hdf5_plugin_dir() -> str
    register_hdf5_filter() -> int
    HDF5_FILTER_ID

Each chunk of a dataset is coded on its own, rows along the chunk's time axis
(the last one unless ``time_axis`` names another), in the dataset's element
type; see docs/hdf5.md. Importing this module registers the filter with the
HDF5 inside h5py, so h5py (and pynwb, hdmf, ... on top of it) in this process
reads and writes quillaret datasets with no ``HDF5_PLUGIN_PATH``:

    f.create_dataset("x", data=samples, chunks=(channels, 65536), **hdf5(max_error=1e-3))

Other processes and tools (h5dump, h5repack, MATLAB, ...) find the plugin when
``HDF5_PLUGIN_PATH`` names ``hdf5_plugin_dir()``.

Without h5py the import registers nothing and the rest works all the same:
the plugin looks HDF5 up in the process that calls it. ``import
quillaret_codecs`` alone loads this module only when one of these names is
first used, so it never imports h5py itself.
"""

import ctypes
import os
import struct
import sys
import types

from . import _native
from .frame import FrameSettings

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

def hdf5_plugin_dir():
    """The directory holding the plugin: put it in ``HDF5_PLUGIN_PATH`` for
    processes and tools that should read or write quillaret datasets."""
    return _PLUGIN_DIR


def register_hdf5_filter():
    """Registers the filter with the HDF5 inside h5py, in this process (once;
    later calls do nothing), and returns HDF5_FILTER_ID. Importing this module
    does it already when h5py is installed. Needs h5py."""
    import h5py

    if not h5py.h5z.filter_avail(HDF5_FILTER_ID):
        h5py.h5z.register_filter(_CLASS_ADDRESS)
    return HDF5_FILTER_ID


def hdf5(max_error=None, *, max_relative_error=None, lossless=False, method=None, scale=None, cutoff=None,
         coder=None, time_axis=None, effort=None):
    """Keyword arguments for h5py's ``create_dataset`` that compress with
    quillaret: ``{"compression": HDF5_FILTER_ID, "compression_opts": (...)}``.

    The settings are those of quillaret_codecs.encode() and mean the same
    (FrameSettings checks them), but ``segment_length``: at most one of
    ``max_error`` (in data units), ``max_relative_error`` (a fraction of each
    chunk's finite range) and ``lossless``; ``scale`` fixes the stream's
    scale, with a bound too. ``method``, ``scale``, ``cutoff`` and ``coder``
    left as None are chosen per chunk. ``time_axis`` is the axis samples run
    along, the last one if None: pass 0 for (time, channels) data such as
    NWB's. ``effort`` (1 fastest .. 9 smallest) codes each chunk's segments
    as integers on the bound's grid. Give ``chunks`` too: a long stretch of
    time by whole channels, e.g. ``(channels, 65536)``; see docs/hdf5.md."""
    settings = FrameSettings(max_error, max_relative_error, scale, lossless, method, cutoff, coder,
                             time_axis=time_axis, effort=effort)
    # The filter stores the axis counted from the front, + 1 (0: the last),
    # as it learns the chunk's rank only when the dataset is created.
    if time_axis is not None and not (time_axis == -1 or 0 <= time_axis < _native.MAX_AXES):
        raise ValueError("time_axis must be from 0 to %d, -1 or None (the last axis), not %d"
                         % (_native.MAX_AXES - 1, time_axis))
    options = settings._native(0)
    bound_low, bound_high = struct.unpack("<II", struct.pack("<d", options.bound))

    def chosen(value):  # a choice's value + 1, 0 for the encoder's own
        return value + 1

    opts = (options.mode, bound_low, bound_high, chosen(options.method), options.scale, chosen(options.cutoff),
            chosen(options.coder), 0 if settings.time_axis == -1 else settings.time_axis + 1)
    if settings.effort is not None:
        # A ninth value, only when set: the lists of datasets without it are
        # the eight values older plugins read.
        opts += (settings.effort,)
    return {"compression": HDF5_FILTER_ID, "compression_opts": opts}


class _Module(types.ModuleType):
    """This module, callable as hdf5(). Loading it makes it the package's
    ``hdf5`` attribute in place of the function (Python binds a submodule to
    its package), so ``quillaret_codecs.hdf5(max_error=...)`` calls through."""

    def __call__(self, *args, **kwargs):
        return hdf5(*args, **kwargs)


sys.modules[__name__].__class__ = _Module

try:
    import h5py  # noqa: F401
except ImportError:
    pass  # the keywords still serve any HDF5 that finds the plugin through HDF5_PLUGIN_PATH
else:
    register_hdf5_filter()
