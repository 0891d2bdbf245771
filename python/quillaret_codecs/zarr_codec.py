"""The quillaret serializer for Zarr format 3 arrays: each chunk is one frame.

    zarr.create_array(store, shape=..., chunks=..., dtype="float32",
                      serializer=Quillaret(max_error=1e-3), compressors=None)

Registered under the name ``quillaret`` through the ``zarr.codecs`` entry
point, so any process with this package installed opens such arrays by path.
The configuration in the array's metadata lists every setting (null for the
choices left to the encoder; ``effort`` only when given, so stores without it
keep the metadata earlier releases read) and is checked when the array is
created. Zarr
codes chunks in a thread pool and a frame is coded with the interpreter lock
released, so each chunk is coded on one thread and the chunks run in
parallel.

A lossy frame is near its entropy already: zstd after it (what zarr's
default ``compressors="auto"`` adds) costs time and gains little, so pass
``compressors=None``.
"""

import asyncio
from dataclasses import dataclass

from zarr.abc.codec import ArrayBytesCodec
from zarr.core.common import parse_named_configuration

from .frame import FrameSettings, _encode, decode, holds

__all__ = ["Quillaret"]

NAME = "quillaret"


@dataclass(frozen=True)
class Quillaret(ArrayBytesCodec):
    """Zarr format 3 serializer coding each chunk as one frame; the keyword
    arguments are those of quillaret_codecs.encode() but ``threads``."""

    is_fixed_size = False

    settings: FrameSettings

    def __init__(self, **settings):
        object.__setattr__(self, "settings", FrameSettings(**settings))

    @classmethod
    def from_dict(cls, data):
        _, configuration = parse_named_configuration(data, NAME, require_configuration=False)
        return cls(**(configuration or {}))

    def to_dict(self):
        return {"name": NAME, "configuration": self.settings.config()}

    def validate(self, *, shape, dtype, chunk_grid):
        native = dtype.to_native_dtype()
        if not holds(native):
            raise ValueError("the quillaret codec codes 8- to 64-bit integers, float32 and float64, not %s" % native)
        axis = self.settings.time_axis
        if not -len(shape) <= axis < len(shape):
            raise ValueError("the quillaret codec's time_axis %d is out of bounds for an array of %d axes"
                             % (axis, len(shape)))

    def compute_encoded_size(self, input_byte_length, chunk_spec):
        raise NotImplementedError  # frames vary in size

    def _encode_sync(self, chunk_array, chunk_spec):
        frame = _encode(chunk_array.as_numpy_array(), self.settings, 1)
        return chunk_spec.prototype.buffer.from_bytes(frame)

    def _decode_sync(self, chunk_bytes, chunk_spec):
        array = decode(chunk_bytes.as_numpy_array(), threads=1)
        expected = chunk_spec.dtype.to_native_dtype()
        if array.shape != tuple(chunk_spec.shape) or array.dtype.kind != expected.kind or (
                array.dtype.itemsize != expected.itemsize):
            raise ValueError("the chunk's frame holds a %s array of shape %s, not %s of shape %s"
                             % (array.dtype, array.shape, expected, tuple(chunk_spec.shape)))
        return chunk_spec.prototype.nd_buffer.from_ndarray_like(array.astype(expected, copy=False))

    async def _encode_single(self, chunk_array, chunk_spec):
        return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

    async def _decode_single(self, chunk_bytes, chunk_spec):
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)
