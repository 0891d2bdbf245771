"""quillaret_codecs.encode/decode/info: arrays back as they were given, within
the chosen bound, with exact non-finite values, windows, out= and refusals."""

import numpy as np
import pytest

import quillaret_codecs as qc

INT_TYPES = ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8"]
FLOAT_TYPES = ["f4", "f8"]


def sample(dtype, shape, seed=3):
    """Values that use most of an integer type's range, or a random walk."""
    rng = np.random.default_rng(seed)
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return np.cumsum(rng.standard_normal(shape), axis=-1).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=dtype.newbyteorder("="))


def test_every_type_byte_order_memory_order_and_axis_comes_back():
    for code in INT_TYPES + FLOAT_TYPES:
        for byte_order in "<>":
            dtype = np.dtype(code).newbyteorder(byte_order)
            for order in "CF":
                for axis in (0, -1):
                    x = np.asarray(sample(code, (3, 700)).astype(dtype), order=order)
                    case = (dtype.str, order, axis)
                    if dtype.kind == "f":
                        frame = qc.encode(x, max_error=1e-3, time_axis=axis, segment_length=256)
                    else:
                        frame = qc.encode(x, lossless=True, time_axis=axis, segment_length=256)
                    y = qc.decode(frame)
                    assert y.dtype == dtype and y.shape == x.shape, case
                    assert y.flags[order + "_CONTIGUOUS"], case
                    if dtype.kind == "f":
                        assert np.max(np.abs(y.astype("f8") - x.astype("f8"))) <= 1e-3, case
                    else:
                        assert np.array_equal(y, x), case
                    described = qc.info(frame)
                    assert (described.dtype, described.shape, described.order) == (dtype, x.shape, order), case
                    assert described.time_axis == axis % 2 and described.row_count == x.size // x.shape[axis], case


def test_integers_lossy_round_and_stay_in_their_type():
    # A full-scale square wave: a lossy coder overshoots its edges, and a
    # naive cast back would flip signs.
    x = np.tile(np.repeat(np.array([-32768, 32767], dtype=np.int16), 50), 40)
    for options in ({}, {"max_relative_error": 1e-2}, {"scale": 6}):
        y = qc.decode(qc.encode(x, **options))
        assert y.dtype == np.int16 and y.min() >= -32768 and y.max() <= 32767
        assert np.all(np.sign(y) == np.sign(x)), options


def test_inputs_numpy_converts_mean_the_same():
    rng = np.random.default_rng(5)
    x = np.cumsum(rng.standard_normal((4, 2000)), axis=1)
    reference = qc.encode(x, max_error=1e-2)
    # A list, a strided view's contiguous copy, a misaligned buffer.
    assert qc.encode(x.tolist(), max_error=1e-2) == reference
    wide = np.zeros((4, 4000))
    wide[:, ::2] = x
    assert qc.encode(wide[:, ::2], max_error=1e-2) == reference
    raw = np.zeros(x.nbytes + 1, dtype=np.uint8)
    misaligned = raw[1:].view(np.float64).reshape(x.shape)
    misaligned[...] = x
    assert not misaligned.flags.aligned
    assert qc.encode(misaligned, max_error=1e-2) == reference
    # Byte-swapped and Fortran-ordered: other bytes, the same values back.
    for variant in (x.astype(">f8"), np.asfortranarray(x)):
        y = qc.decode(qc.encode(variant, max_error=1e-2))
        assert y.dtype == variant.dtype and np.max(np.abs(y - x)) <= 1e-2


def test_pandas_and_xarray_objects_code_as_their_values():
    xr = pytest.importorskip("xarray")
    pd = pytest.importorskip("pandas")
    x = np.cumsum(np.random.default_rng(2).standard_normal((2, 3000)), axis=1).astype(np.float32)
    frame = qc.encode(x, max_error=1e-3)
    assert qc.encode(xr.DataArray(x, dims=("channel", "time")), max_error=1e-3) == frame
    assert qc.encode(pd.DataFrame(x.T), max_error=1e-3, time_axis=0) == qc.encode(x.T, max_error=1e-3, time_axis=0)


def test_windows_equal_the_slices_of_the_whole():
    x = sample("f8", (2, 5000))
    for axis, data in ((-1, x), (0, np.ascontiguousarray(x.T))):
        frame = qc.encode(data, max_error=1e-4, time_axis=axis, segment_length=1000)
        whole = qc.decode(frame)
        for start, stop in [(0, 5000), (999, 1001), (1000, 2000), (4990, None), (None, 7), (-30, -10), (300, 300),
                            (4000, 100), (6000, 7000)]:
            window = qc.decode(frame, start=start, stop=stop)
            expected = whole[:, start:stop] if axis == -1 else whole[start:stop]
            assert window.shape == expected.shape and np.array_equal(window, expected), (axis, start, stop)


def test_windows_skip_damaged_segments_they_do_not_need():
    x = sample("i2", (1, 4000))
    frame = bytearray(qc.encode(x, lossless=True, segment_length=1000))
    frame[-1] ^= 0x40  # inside the last segment
    assert np.array_equal(qc.decode(frame, stop=3000), x[:, :3000])
    with pytest.raises(ValueError, match="row 0.*segment 3"):
        qc.decode(frame)


def test_out_is_filled_in_place_or_through_a_copy():
    x = sample("f4", (3, 2000))
    frame = qc.encode(x, max_error=1e-3)
    expected = qc.decode(frame)
    same = np.empty_like(expected)
    assert qc.decode(frame, same) is same and np.array_equal(same, expected)
    for out in (np.empty((3, 2000), ">f4"), np.empty((3, 2000), "f4", order="F"), np.empty((3, 4000), "f4")[:, ::2]):
        assert qc.decode(frame, out) is out and np.array_equal(out, expected)
    window = np.empty((3, 10), "f4")
    qc.decode(frame, window, start=5, stop=15)
    assert np.array_equal(window, expected[:, 5:15])
    readonly = np.empty_like(expected)
    readonly.flags.writeable = False
    for out, error, text in [
        (np.empty((2000, 3), "f4"), ValueError, r"out has shape \(2000, 3\) but the frame decodes to shape \(3, 2000\)"),
        (np.empty((3, 2000), "f8"), ValueError, "out has dtype float64 but the frame decodes to float32"),
        (readonly, ValueError, "out is read-only"),
        (bytearray(24000), TypeError, "out must be a numpy.ndarray, not 'bytearray'"),
    ]:
        with pytest.raises(error, match=text):
            qc.decode(frame, out)


def test_non_finite_values_come_back_bit_for_bit():
    for code, uint in (("f4", "u4"), ("f8", "u8")):
        x = sample(code, 3000)
        special = np.array([np.nan, -np.nan, np.inf, -np.inf], dtype=code)
        payload = np.array([0x7FC00123 if code == "f4" else 0x7FF8000000000ABC], dtype=uint).view(code)
        positions = [0, 1, 500, 501, 502, 1999, 2999]
        x[positions] = np.concatenate([special, payload, special[:2]])
        for options in ({"max_error": 1e-2}, {}, {"lossless": True}):
            y = qc.decode(qc.encode(x, segment_length=1000, **options))
            assert np.array_equal(y[positions].view(uint), x[positions].view(uint)), (code, options)
            finite = np.isfinite(x)
            assert np.array_equal(np.isfinite(y), finite)
            if "max_error" in options:
                assert np.max(np.abs(y[finite] - x[finite])) <= 1e-2
            if "lossless" in options:
                assert np.array_equal(y.view(uint), x.view(uint))


def signals():
    rng = np.random.default_rng(17)
    n = 20000
    t = np.arange(n)
    walk = np.cumsum(rng.standard_normal(n))
    quake = rng.standard_normal(n) * 40.0
    quake[9000:9300] += 2e6 * np.exp(-np.arange(300) / 60.0) * np.sin(np.arange(300))
    return {
        "walk": walk,
        "noise": rng.standard_normal(n),
        "ecg-like": np.sin(2 * np.pi * t / 800) ** 31 + 0.05 * rng.standard_normal(n),
        "quake": quake,
        "tesla": 1e-12 * (np.sin(t / 50.0) + 0.1 * rng.standard_normal(n)),
        "micro": 2.8e-6 * np.sin(t / 300.0) + 1e-8 * rng.standard_normal(n),
        "huge": 1e300 * np.sin(t / 70.0),
        "offset": 1000.0 + np.sin(t / 40.0),
    }


def test_every_finite_sample_is_within_the_bound_in_float64():
    for name, x in signals().items():
        finite_range = float(np.ptp(x))
        for fraction in (1e-1, 1e-4, 1e-7):
            for options, bound in (({"max_error": fraction * finite_range}, fraction * finite_range),
                                   ({"max_relative_error": fraction}, None)):
                frame = qc.encode(x, segment_length=8192, **options)
                described = qc.info(frame)
                bound = described.absolute_bound if bound is None else bound
                error = np.max(np.abs(qc.decode(frame) - x))
                assert error <= bound, (name, fraction, options)
                assert described.bound_reached == error, (name, fraction, options)
        y = qc.decode(qc.encode(x, lossless=True))
        assert np.array_equal(y.view(np.uint64), x.view(np.uint64)), name


def test_bounds_finer_than_float32_steps_hold():
    x = (1.0 + np.cumsum(np.random.default_rng(9).standard_normal(3000)) * 1e-3).astype(np.float64)
    y = qc.decode(qc.encode(x, max_error=1e-12))
    assert np.max(np.abs(y - x)) <= 1e-12


def test_extreme_integers_are_lossless_and_bounded():
    for code in ("i8", "u8", "i4"):
        info = np.iinfo(code)
        x = np.array([info.min, info.max, info.min + 1, info.max - 1, 0, 1] * 300, dtype=code)
        assert np.array_equal(qc.decode(qc.encode(x, lossless=True)), x), code
        assert np.array_equal(qc.decode(qc.encode(x, max_error=0)), x), code


def test_24_bit_audio_read_as_int32_costs_what_the_audio_does(tmp_path):
    # soundfile takes and hands over 24-bit samples as int32 with the low
    # byte 0: the frame codes the counts of 256, so exactly and at the size
    # of the 24-bit samples themselves.
    sf = pytest.importorskip("soundfile")
    rng = np.random.default_rng(24)
    t = np.arange(200_000)
    audio = (3e6 * np.sin(t * 0.01) * np.sin(t * 0.0003) + rng.normal(0, 2000, t.size)).astype(np.int32)
    path = tmp_path / "take.wav"
    sf.write(path, audio << 8, 48_000, subtype="PCM_24")
    read, _ = sf.read(path, dtype="int32")
    assert np.array_equal(read, audio << 8)
    frame = qc.encode(read, lossless=True)
    assert np.array_equal(qc.decode(frame), read)
    assert len(frame) <= len(qc.encode(audio, lossless=True)) + 64 * 4


def test_padded_edges_and_constant_rows_are_exact():
    x = np.zeros((3, 4096))
    x[0, :1000] = np.sin(np.arange(1000) / 9.0)  # then 3096 samples of padding
    x[1] = np.nan
    x[2] = 7.25
    y = qc.decode(qc.encode(x, max_error=1e-3))
    assert np.array_equal(y[0, 1000:], x[0, 1000:]) and np.max(np.abs(y[0, :1000] - x[0, :1000])) <= 1e-3
    assert np.isnan(y[1]).all() and np.array_equal(y[2], x[2])


def test_empty_axes_and_threads_give_the_same_bytes():
    for shape in ((0,), (3, 0), (0, 5)):
        x = np.zeros(shape, dtype=np.float32)
        y = qc.decode(qc.encode(x))
        assert y.shape == shape and y.dtype == np.float32
    x = sample("f8", (4, 30000))
    assert qc.encode(x, max_error=1e-3, threads=1) == qc.encode(x, max_error=1e-3, threads=2) == qc.encode(
        x, max_error=1e-3)
    assert np.array_equal(qc.decode(qc.encode(x), threads=1), qc.decode(qc.encode(x), threads=2))


def test_info_describes_the_frame():
    x = sample("i2", (2, 3, 5000))
    frame = qc.encode(x, scale=9, method="db4", cutoff="medium", coder="deflate", segment_length=2000, time_axis=-1)
    d = qc.info(frame)
    assert (d.mode, d.scale, d.method, d.cutoff, d.coder) == ("none", 9, "db4", "medium", "deflate")
    assert (d.row_count, d.row_length, d.segment_length, d.segment_count) == (6, 5000, 2000, 18)
    assert d.raw_bytes == x.nbytes and d.coded_bytes == len(frame) and d.ratio == x.nbytes / len(frame)
    assert d.bound_reached == np.max(np.abs(qc.decode(frame).astype("f8") - x))
    relative = qc.info(qc.encode(x, max_relative_error=1e-2))
    assert relative.mode == "max_relative_error" and relative.requested_bound == 1e-2
    assert relative.absolute_bound <= 1e-2 * float(np.ptp(x.astype("f8")))


def test_refusals_are_clear():
    x = np.zeros(100)
    cases = [
        ({"max_error": 1, "lossless": True}, ValueError, "give at most one of max_error, max_relative_error and lossless"),
        ({"max_error": -1.0}, ValueError, "the error bound must be finite and at least 0"),
        ({"max_relative_error": float("nan")}, ValueError, "the error bound must be finite and at least 0"),
        ({"max_error": "1"}, TypeError, "max_error must be a number, not 'str'"),
        ({"scale": 13}, ValueError, "scale must be 6..12, but it was 13"),
        ({"scale": 9.0}, TypeError, "scale must be an integer, not 'float'"),
        ({"lossless": 1}, TypeError, "lossless must be True or False, not 'int'"),
        ({"method": "haar"}, ValueError, "method must be one of 'cdf53', 'cdf97', 'db4', 'sym4' or None, not 'haar'"),
        ({"cutoff": "max"}, ValueError, "cutoff must be one of"),
        ({"coder": "zstd"}, ValueError, "coder must be one of"),
        ({"segment_length": 0}, ValueError, "segment length must be 1..2147483647, but it was 0"),
        ({"time_axis": 1}, ValueError, "time_axis 1 is out of bounds for an array of 1 axes"),
        ({"time_axis": 0, "axis": 0}, TypeError, "give time_axis alone, not axis as well"),
        ({"threads": 0}, ValueError, "threads must be at least 1, not 0"),
    ]
    for options, error, text in cases:
        with pytest.raises(error, match=text):
            qc.encode(x, **options)
    arrays = [
        (np.zeros(4, np.float16), TypeError, "encode takes arrays of 8- to 64-bit integers, float32 or float64, not float16"),
        (np.zeros(4, bool), TypeError, "not bool"),
        (np.zeros(4, complex), TypeError, "not complex128"),
        (["a", "b"], TypeError, "not <U1"),
        (np.float64(1.0), ValueError, "encode takes arrays of at least one axis"),
    ]
    if int(np.__version__.split(".")[0]) >= 2:  # NumPy 1 itself stops at 32 axes
        arrays.append((np.zeros((1,) * 33), ValueError, "encode takes arrays of at most 32 axes, not 33"))
    for array, error, text in arrays:
        with pytest.raises(error, match=text):
            qc.encode(array)


def test_damaged_and_foreign_frames_are_value_errors():
    x = sample("f8", (2, 3000))
    frame = qc.encode(x, max_error=1e-3, segment_length=1000)
    with pytest.raises(ValueError, match="row 1.*segment 2"):
        damaged = bytearray(frame)
        damaged[-3] ^= 0x01
        qc.decode(damaged)
    for bad in (frame[:40], frame[:-1], b"", qc.compress(x[0])):
        with pytest.raises(ValueError):
            qc.decode(bad)
    with pytest.raises(TypeError, match="frame must be a bytes-like object, not 'str'"):
        qc.info("frame")
