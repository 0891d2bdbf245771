"""quillaret_codecs.encode/decode/info: whole arrays of every element type in
any layout NumPy offers, the error bound checked against the original array,
windows, and refusals."""

import numpy as np
import pytest

import quillaret_codecs as qc

DTYPES = ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float32", "float64"]


def sample(dtype, shape=(3, 2000), seed=0):
    rng = np.random.default_rng(seed)
    walk = np.cumsum(rng.standard_normal(shape), axis=-1) * 5
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return walk.astype(dtype)
    info = np.iinfo(dtype)
    return np.clip(np.round(walk) + (info.min + info.max) // 2, info.min, info.max).astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_lossless_round_trip_keeps_type_shape_and_values(dtype):
    x = sample(dtype)
    y = qc.decode(qc.encode(x, lossless=True))
    assert y.dtype == x.dtype and y.shape == x.shape and y.flags.c_contiguous
    assert y.tobytes() == x.tobytes()


@pytest.mark.parametrize(
    "make",
    [
        lambda x: x.T,                                   # Fortran order
        lambda x: x[:, ::3],                             # strided: copied in C order
        lambda x: x.astype(x.dtype.newbyteorder(">")),   # byte-swapped
        lambda x: x.tolist(),                            # a nested list
    ],
    ids=["fortran", "strided", "big-endian", "list"],
)
def test_any_layout_numpy_gives_keeps_its_meaning(make):
    x = sample("int32")
    given = make(x)
    y = qc.decode(qc.encode(given, lossless=True))
    expected = np.asarray(given)
    np.testing.assert_array_equal(y, expected)
    if isinstance(given, np.ndarray):
        assert y.dtype == given.dtype
        assert y.flags.f_contiguous == (given.flags.f_contiguous and not given.flags.c_contiguous)


@pytest.mark.parametrize("dtype", ["float32", "float64", "int16", "int64"])
@pytest.mark.parametrize("bound", [1e-1, 1e-3, 1e-6])
def test_every_finite_value_within_the_bound(dtype, bound):
    x = sample(dtype, seed=1)
    span = float(x.max()) - float(x.min())
    frame = qc.encode(x, max_relative_error=bound)
    y = qc.decode(frame)
    error = np.abs(y.astype(np.float64) - x.astype(np.float64)).max()
    assert error <= bound * span
    assert qc.info(frame).bound_reached == error
    assert qc.info(frame).absolute_bound == pytest.approx(bound * span)


def test_non_finite_values_come_back_bit_for_bit():
    x = sample("float64", shape=(2, 3000), seed=2)
    x[0, 5] = np.nan
    x[0, 6] = np.inf
    x[1, 7] = -np.inf
    x[1, 100:200] = np.frombuffer(np.uint64(0x7FF0000000000BAD).tobytes(), np.float64)[0]
    x[1, 2500:] = np.nan  # padding of an edge chunk
    y = qc.decode(qc.encode(x, max_error=0.01))
    special = ~np.isfinite(x)
    assert y.view(np.uint64)[special].tolist() == x.view(np.uint64)[special].tolist()
    assert np.abs(y[~special] - x[~special]).max() <= 0.01


def test_axis_first_windows_and_out():
    x = sample("float32", shape=(3000, 4), seed=3)  # time first, as NWB stores it
    frame = qc.encode(x, max_error=0.05, axis=0, segment_length=500)
    meta = qc.info(frame)
    assert meta.axis == 0 and meta.row_count == 4 and meta.shape == (3000, 4) and meta.mode == "max_error"
    whole = qc.decode(frame)
    np.testing.assert_array_equal(qc.decode(frame, start=1234, stop=2345), whole[1234:2345])
    np.testing.assert_array_equal(qc.decode(frame, start=-10), whole[-10:])
    out = np.empty_like(whole)
    assert qc.decode(frame, out) is out
    np.testing.assert_array_equal(out, whole)
    with pytest.raises(ValueError, match="out must be"):
        qc.decode(frame, np.empty((3000, 4), np.float64))


def test_refusals():
    x = sample("int16")
    frame = qc.encode(x, max_error=2)
    damaged = bytearray(frame)
    damaged[-20] ^= 1
    with pytest.raises(ValueError, match=r"row 2, segment 0: checksum mismatch"):
        qc.decode(bytes(damaged))
    with pytest.raises(ValueError, match="not a frame"):
        qc.info(b"QLRT" + bytes(60))
    with pytest.raises(ValueError, match="at most one"):
        qc.encode(x, max_error=1, lossless=True)
    with pytest.raises(ValueError, match="expected an array"):
        qc.encode(np.zeros(4, dtype=bool))
    with pytest.raises(ValueError, match="expected an array"):
        qc.encode(np.zeros(4, dtype=np.complex64))
    with pytest.raises(ValueError, match="Unknown method"):
        qc.encode(x, method="haar")
    with pytest.raises(ValueError, match="time axis 2 is outside"):
        qc.encode(x, axis=2)
    with pytest.raises(ValueError, match="error bound must be finite"):
        qc.encode(x, max_error=float("nan"))
    with pytest.raises(TypeError):
        qc.decode("not bytes")


def test_same_bytes_on_any_thread_count():
    x = sample("float64", shape=(6, 20000), seed=4)
    frames = {qc.encode(x, max_error=0.01, segment_length=4096, threads=t) for t in (1, 2, 3)}
    assert len(frames) == 1


def test_other_threads_run_while_a_frame_is_coded():
    import threading
    import time

    x = sample("float64", shape=(1, 1 << 20), seed=5)
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            sum(range(300))
            if not ticks or time.perf_counter() - ticks[-1] >= 0.001:
                ticks.append(time.perf_counter())

    thread = threading.Thread(target=ticker, daemon=True)
    thread.start()
    start = time.perf_counter()
    qc.encode(x, max_error=0.01, threads=1)
    end = time.perf_counter()
    stop.set()
    thread.join()
    edges = [start] + [t for t in ticks if start < t < end] + [end]
    # Holding the lock, the ticker would stall for the whole call.
    assert max(b - a for a, b in zip(edges, edges[1:])) < 0.5 * (end - start)
