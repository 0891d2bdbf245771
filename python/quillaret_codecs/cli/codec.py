"""The command line's only contact with the codec.

Everything else in the command line goes through these few functions, so a
change in how the codec is called is made here alone. `settings()` turns the
user's choices into the keyword arguments the codec takes.
"""

import dataclasses

import numpy as np

import quillaret_codecs
from quillaret_codecs import _native

from .errors import UserError, warn

FRAME_MAGIC = b"QLFR"
STREAM_MAGIC = b"QLRT"
CODEC_NAME = "quillaret"
METHODS = _native.METHODS
_EFFORT = _native.frame_setting_bounds(_native.SETTING_EFFORT)
EFFORT_BOUNDS = (_EFFORT.lowest, _EFFORT.highest)
VERSION = quillaret_codecs.__version__


# The settings that say how far the coded samples may be from the originals.
ERROR_MODE = ("max_error", "max_relative_error", "lossless", "scale")
# The stream coder's own settings, which effort replaces.
STREAM = ("method", "scale", "cutoff", "coder")


def settings(*, max_error=None, max_relative_error=None, lossless=False, scale=None, method=None, effort=None,
             base=None):
    """The codec keywords for the options given, checked by the codec's own
    rules before anything is read or written. Over `base` (a stored
    configuration): an error mode given replaces the stored one whole, a
    method the stored method, an effort the stored stream settings (method,
    scale, cutoff, coder) and a method or scale the stored effort, as the
    two ways of coding exclude each other; the rest of `base` is kept."""
    out = {k: v for k, v in (base or {}).items() if v is not None}
    if max_error is not None or max_relative_error is not None or lossless or scale is not None:
        out = {k: v for k, v in out.items() if k not in ERROR_MODE}
    if effort is not None:
        out = {k: v for k, v in out.items() if k not in STREAM}
    if method is not None or scale is not None:
        out.pop("effort", None)
    if max_error is not None:
        out["max_error"] = float(max_error)
    if max_relative_error is not None:
        out["max_relative_error"] = float(max_relative_error)
    if lossless:
        out["lossless"] = True
    if scale is not None:
        out["scale"] = int(scale)
    if method is not None:
        out["method"] = method
    if effort is not None:
        out["effort"] = int(effort)
    try:
        quillaret_codecs.FrameSettings(**out)
    except (TypeError, ValueError) as failure:
        raise UserError("invalid codec settings: %s" % failure) from None
    if max_relative_error is not None and max_relative_error > 1:
        # The codec takes any relative bound; above 1 it no longer says
        # anything about the signal, which is not what anyone asks for.
        warn("--max-relative-error %g is above 1: every sample may come back anywhere in its chunk's range "
             "(and beyond), so nothing of the signal's shape is kept; --max-error bounds the error in the "
             "signal's own units" % max_relative_error)
    return out


def describe(config):
    """Short text of the error mode in a codec configuration."""
    if config.get("lossless"):
        return "lossless"
    if config.get("max_error") is not None:
        return "max error %g" % config["max_error"]
    if config.get("max_relative_error") is not None:
        return "max relative error %g" % config["max_relative_error"]
    if config.get("scale") is not None:
        return "no bound (scale %d)" % config["scale"]
    return "no bound (stream defaults)"


def bound(config, original):
    """The largest error a frame coded from `original` with `config` may
    have: 0 when lossless, None when no bound is promised. A relative bound
    is a fraction of the finite range of the array coded as the frame."""
    if config.get("lossless"):
        return 0.0
    if config.get("max_error") is not None:
        return float(config["max_error"])
    if config.get("max_relative_error") is not None:
        finite = original[np.isfinite(original)] if original.dtype.kind == "f" else original
        span = float(finite.max()) - float(finite.min()) if finite.size else 0.0
        return config["max_relative_error"] * span
    return None


def serializer(options):
    """The zarr serializer that codes each chunk as one frame."""
    import zarr.registry

    try:
        codec = zarr.registry.get_codec_class(CODEC_NAME)
    except KeyError:
        raise UserError("the quillaret zarr codec is not installed (install the package with its cli extra)") from None
    try:
        return codec(**options)
    except (TypeError, ValueError) as failure:
        raise UserError("invalid codec settings: %s" % failure) from None


def compressor(options):
    """The numcodecs codec for Zarr format 2 arrays."""
    import numcodecs

    try:
        return numcodecs.get_codec({"id": CODEC_NAME, **options})
    except (KeyError, ValueError) as failure:
        raise UserError("the quillaret numcodecs codec is unavailable: %s" % failure) from None
    except TypeError as failure:
        raise UserError("invalid codec settings: %s" % failure) from None


def array_config(array):
    """The quillaret codec's configuration of a stored array, or None."""
    metadata = array.metadata.to_dict()
    for entry in metadata.get("codecs") or []:  # format 3
        if isinstance(entry, dict) and entry.get("name") == CODEC_NAME:
            return dict(entry.get("configuration") or {})
    entry = metadata.get("compressor")  # format 2
    if isinstance(entry, dict) and entry.get("id") == CODEC_NAME:
        return {k: v for k, v in entry.items() if k != "id"}
    return None


def encode(array, options):
    try:
        return quillaret_codecs.encode(array, **options)
    except (TypeError, ValueError) as failure:
        raise UserError("cannot code the signal: %s" % failure) from None


def decode(blob):
    return quillaret_codecs.decode(blob)


def decompress(blob):
    return quillaret_codecs.decompress(blob)


def kind(head):
    """'frame', 'stream' or None from a file's first bytes."""
    if head[:4] == FRAME_MAGIC:
        return "frame"
    if head[:4] == STREAM_MAGIC:
        return "stream"
    return None


def blob_info(blob):
    """What a frame or stream states about itself, as a plain dict."""
    which = kind(bytes(blob[:4]))
    try:
        if which == "frame":
            info = quillaret_codecs.info(blob)
        elif which == "stream":
            info = quillaret_codecs.stream_info(blob)
        else:
            raise UserError("not a quillaret frame or stream (unknown magic %r)" % bytes(blob[:4]))
    except ValueError as failure:
        raise UserError("damaged %s: %s" % (which, failure)) from None
    values = {f.name: getattr(info, f.name) for f in dataclasses.fields(info)}
    return which, {k: (v.item() if isinstance(v, np.generic) else v) for k, v in values.items()}
