"""The quillaret codec for numcodecs: Zarr format 2 arrays and every other
numcodecs user. Each buffer is coded as one frame.

Registered as ``codec_id = "quillaret"`` through the ``numcodecs.codecs``
entry point, so ``numcodecs.get_codec({"id": "quillaret", ...})`` works in
any process with this package installed, worker processes included.
"""

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_ndarray_like, ndarray_copy

from .frame import FrameSettings, _encode, decode, info

__all__ = ["QuillaretCodec"]


class QuillaretCodec(Codec):
    """Codes an array of any layout into a frame and back, restoring its
    dtype, shape and memory order; the keyword arguments are those of
    quillaret_codecs.encode() but ``threads`` (one per call: numcodecs users
    parallelise over chunks). Bytes-like input without a format codes as
    uint8."""

    codec_id = "quillaret"

    def __init__(self, **settings):
        self._settings = FrameSettings(**settings)
        # The public attributes are the configuration numcodecs writes.
        self.__dict__.update(self._settings.config())

    def encode(self, buf):
        return _encode(ensure_ndarray_like(buf), self._settings, 1)

    def decode(self, buf, out=None):
        if out is None:
            return decode(buf, threads=1)
        # A contiguous `out` of the frame's size receives the elements in
        # place, seen as the frame's array: no chunk-sized copy on the way.
        target = ensure_ndarray_like(out)
        meta = info(buf)
        if target.nbytes == meta.raw_bytes and (target.flags.c_contiguous or target.flags.f_contiguous):
            flat = target.reshape(-1, order="A").view(np.uint8)
            decode(buf, flat.view(meta.dtype).reshape(meta.shape, order=meta.order), threads=1)
            return out
        return ndarray_copy(decode(buf, threads=1), out)
