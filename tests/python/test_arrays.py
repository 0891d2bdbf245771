"""What compress_signal accepts as data, how float64 is narrowed, and the arrays decompress_signal returns."""

import gc

import numpy as np
import pytest

from quillaret import QuillaretCompressionOptions, compress_signal, decompress_signal

NOT_AN_ARRAY = "expected a 1-D float32 or float64 NumPy array"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
EMPTY = "Unsupported compression configuration 'Can't compress empty data'"


class SubArray(np.ndarray):
    pass


def misaligned(dtype):
    raw = np.zeros(8 * np.dtype(dtype).itemsize + 1, dtype=np.uint8)
    view = raw[1:].view(dtype)
    assert not view.flags.aligned
    return view


@pytest.mark.parametrize(
    "data",
    [
        np.zeros((1, 16), dtype=np.float32),
        np.zeros((16, 1), dtype=np.float64),
        np.zeros((2, 2, 2), dtype=np.float32),
        np.array(1.5, dtype=np.float32),
        np.float32(1.5),
        np.float64(1.5),
        np.zeros(16, dtype=np.float16),
        np.zeros(16, dtype=np.longdouble),
        np.zeros(16, dtype=np.int32),
        np.zeros(16, dtype=np.int64),
        np.zeros(16, dtype=np.complex64),
        np.zeros(16, dtype=np.uint8).view(np.dtype([("a", np.float32)]))[:4],
        np.zeros(16, dtype=np.float32).astype(np.dtype(np.float32).newbyteorder()),
        np.zeros(16, dtype=np.float64).astype(np.dtype(np.float64).newbyteorder()),
        np.zeros(16, dtype=object),
        [0.0] * 16,
        (0.0,) * 16,
        np.zeros(16, dtype=np.float32).tobytes(),
        memoryview(np.zeros(16, dtype=np.float32)),
        None,
        1.5,
    ],
    ids=lambda d: type(d).__name__ + ("-" + d.dtype.str + str(d.shape) if hasattr(d, "dtype") else ""),
)
def test_data_that_is_not_a_1d_float32_or_float64_array(data):
    with pytest.raises(ValueError) as caught:
        compress_signal(data)
    assert str(caught.value) == NOT_AN_ARRAY


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize(
    "view",
    [
        lambda a: a[::2],
        lambda a: a[::-1],
        lambda a: a[1::3],
        lambda a: np.zeros((a.size, 2), dtype=a.dtype)[:, 0],
        lambda a: misaligned(a.dtype),
    ],
    ids=["every-second", "reversed", "every-third", "column", "misaligned"],
)
def test_views_that_are_not_contiguous_or_aligned(dtype, view):
    data = view(np.arange(16, dtype=dtype))
    with pytest.raises(TypeError) as caught:
        compress_signal(data)
    assert type(caught.value) is TypeError
    assert str(caught.value) == NOT_CONTIGUOUS


@pytest.mark.parametrize(
    "data",
    [
        np.zeros(0, dtype=np.float32),
        np.zeros(0, dtype=np.float64),
        np.zeros(4, dtype=np.float32)[::-1][:0],
        np.zeros(0, dtype=np.float32).view(SubArray),
    ],
)
def test_empty_arrays_reach_the_codec(data):
    with pytest.raises(ValueError) as caught:
        compress_signal(data)
    assert str(caught.value) == EMPTY


@pytest.mark.parametrize(
    "make",
    [
        lambda s: s,
        lambda s: s.view(SubArray),
        lambda s: np.asfortranarray(s),
        lambda s: s.astype(np.dtype("=f4")),
        lambda s: np.frombuffer(s.tobytes(), dtype=np.float32),
        lambda s: s.reshape(1, -1)[0],
        lambda s: np.concatenate([s, s])[: s.size],
        lambda s: np.concatenate([s[:1], s])[1:],
    ],
    ids=["plain", "subclass", "fortran", "native-order", "read-only-buffer", "row", "prefix", "offset-slice"],
)
def test_contiguous_float32_arrays_are_compressed_in_place(signal, make):
    assert compress_signal(make(signal.copy())) == compress_signal(signal)


def test_read_only_array_is_accepted(signal):
    frozen = signal.copy()
    frozen.setflags(write=False)
    assert compress_signal(frozen) == compress_signal(signal)


def test_input_array_is_left_unchanged(signal):
    before = signal.copy()
    wide = signal.astype(np.float64)
    compress_signal(signal)
    compress_signal(wide)
    assert np.array_equal(signal, before)
    assert np.array_equal(wide, before.astype(np.float64))


@pytest.mark.parametrize("size", [1, 2, 3, 5, 8, 17, 100, 1023, 4099])
def test_round_trip_keeps_the_length(size):
    data = np.cos(np.arange(size, dtype=np.float32) * np.float32(0.05))
    restored = decompress_signal(compress_signal(data))
    assert restored.shape == (size,)


def test_float64_is_narrowed_by_round_to_nearest_even(signal):
    wide = signal.astype(np.float64) + np.linspace(-1e-9, 1e-9, signal.size)
    assert compress_signal(wide) == compress_signal(wide.astype(np.float32))

    # Halfway cases go to the even neighbour; overflow gives infinities, NaN stays NaN.
    one = 1.0
    ulp = 2.0**-23
    special = np.array([one + ulp / 2, one + 3 * ulp / 2, 0.1, 1e39, -1e39, np.nan, 2.0**-150, 1.0])
    narrowed = np.array(
        [one, one + 2 * ulp, np.float32(0.1), np.inf, -np.inf, np.nan, 0.0, 1.0], dtype=np.float32
    )
    for wide_value, narrow_value in zip(special, narrowed):
        wide = np.linspace(-1.0, 1.0, 64)
        narrow = wide.astype(np.float32)
        wide[10] = wide_value
        narrow[10] = narrow_value
        assert compress_signal(wide) == compress_signal(narrow), wide_value


def test_result_array_properties(signal):
    restored = decompress_signal(compress_signal(signal))
    assert type(restored) is np.ndarray
    assert restored.dtype == np.float32
    assert restored.ndim == 1 and restored.shape == signal.shape
    assert restored.strides == (4,)
    assert restored.flags.writeable and restored.flags.c_contiguous and restored.flags.aligned
    assert not restored.flags.owndata
    assert restored.base is not None
    restored[:] = 3.0
    assert np.all(restored == 3.0)


def test_result_outlives_the_stream(signal):
    def decode():
        stream = bytes(compress_signal(signal))
        return decompress_signal(stream)

    restored = decode()
    snapshot = restored.copy()
    gc.collect()
    _ = [np.ones(signal.size, dtype=np.float32) for _ in range(8)]  # reuse freed memory if any
    assert np.array_equal(restored, snapshot)
    view = restored[10:20]
    del restored
    gc.collect()
    assert np.array_equal(view, snapshot[10:20])


def test_round_trip_approximates_the_input(signal):
    restored = decompress_signal(compress_signal(signal))
    span = float(signal.max() - signal.min())
    assert np.max(np.abs(restored - signal)) <= 0.01 * span


def test_float64_round_trip_returns_float32(signal):
    restored = decompress_signal(compress_signal(signal.astype(np.float64)))
    assert restored.dtype == np.float32
    assert np.array_equal(restored, decompress_signal(compress_signal(signal)))


def test_bytes_subclass_is_accepted(signal):
    class Stream(bytes):
        pass

    stream = compress_signal(signal)
    assert np.array_equal(decompress_signal(Stream(stream)), decompress_signal(stream))


@pytest.mark.parametrize(
    "stream, message",
    [
        (b"ABCD" + bytes(48), "Magic should be 'QLRT' but it was 'ABCD'"),
        (b"\xff\xff\xff\xff" + bytes(48), "Magic should be 'QLRT' but it was '????'"),
        (b"QL\x00T" + bytes(48), "Magic should be 'QLRT' but it was 'QL\x00T'"),
    ],
)
def test_codec_errors_become_value_errors_with_the_codec_message(stream, message):
    with pytest.raises(ValueError) as caught:
        decompress_signal(stream)
    assert type(caught.value) is ValueError
    assert str(caught.value) == message
    assert caught.value.__cause__ is None


@pytest.mark.parametrize("stream", [b"", b"QLRT", b"QLRT" + bytes(10)])
def test_short_streams_are_refused(stream):
    with pytest.raises(ValueError):
        decompress_signal(stream)


def test_truncated_stream_is_refused(signal):
    stream = compress_signal(signal, QuillaretCompressionOptions(coder="deflate"))
    with pytest.raises(ValueError):
        decompress_signal(stream[: len(stream) // 2])
