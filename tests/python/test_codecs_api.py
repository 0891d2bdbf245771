"""quillaret_codecs against the quillaret module as the oracle: the same
streams, the same decoded samples, the same refusals with the same texts."""

import importlib.metadata
import pickle
import struct
from pathlib import Path

import numpy as np
import pytest

import quillaret
import quillaret_codecs as qc

GOLDEN_ERRORS = Path(__file__).resolve().parents[2] / "fuzz" / "golden-errors"

OPTION_CASES = [
    None,
    ("cdf53", 6, "high", "deflate"),
    ("cdf97", 12, "medium", "arans"),
    ("db4", 9, "low", "auto"),
    ("sym4", 10, "high", None),
]


def module_options(case):
    return None if case is None else quillaret.QuillaretCompressionOptions(*case)


def codecs_options(case):
    return None if case is None else qc.Options(*case)


@pytest.fixture(scope="module")
def signals():
    rng = np.random.default_rng(11)
    walk = np.cumsum(rng.standard_normal(20000))
    special = np.array([0.1, 1e39, -1e39, np.nan, np.inf, 3.0, -2.5, 1e-45], dtype=np.float64)
    return [walk[:1], walk[:37], walk[:1500], walk, special]


def test_streams_and_samples_match_the_module(signals):
    for case in OPTION_CASES:
        for x in signals:
            for dtype in (np.float32, np.float64):
                with np.errstate(over="ignore"):  # 1e39 becomes an infinity in float32, as in the codec
                    samples = x.astype(dtype)
                stream = qc.compress(samples, codecs_options(case))
                expected = quillaret.compress_signal(samples, module_options(case))
                assert stream == expected, (case, samples.size, dtype)
                decoded = qc.decompress(stream)
                assert decoded.dtype == np.float32 and decoded.flags.c_contiguous and decoded.flags.writeable
                assert decoded.tobytes() == quillaret.decompress_signal(expected).tobytes()


def test_default_options_are_the_module_defaults(signals):
    x = signals[2].astype(np.float32)
    assert qc.compress(x) == qc.compress(x, qc.Options()) == quillaret.compress_signal(x)
    assert qc.Options(coder=None) == qc.Options()


def test_samples_are_taken_from_any_contiguous_float_buffer(signals):
    x = signals[2].astype(np.float32)
    expected = quillaret.compress_signal(x)
    read_only = x.copy()
    read_only.flags.writeable = False
    for samples in (read_only, memoryview(x), x.reshape(30, 50), bytearray_view(x)):
        assert qc.compress(samples) == expected


def bytearray_view(x):
    return memoryview(bytearray(x.tobytes())).cast("f")


def test_streams_are_read_from_any_contiguous_bytes_like(signals):
    stream = qc.compress(signals[2])
    expected = qc.decompress(stream).tobytes()
    padded = bytearray(b"\xee" * 7 + stream + b"\xff" * 9)  # bytes after the payload are ignored
    for given in (bytearray(stream), memoryview(stream), np.frombuffer(stream, np.uint8),
                  memoryview(padded)[7:], np.frombuffer(stream, np.uint8).reshape(1, -1)):
        assert qc.decompress(given).tobytes() == expected
        assert qc.stream_info(given) == qc.stream_info(stream)


METHOD_TAGS = {b"cf53": "cdf53", b"cf97": "cdf97", b"db04": "db4", b"sym4": "sym4"}


def test_stream_info_reads_the_header_fields(signals):
    for case in OPTION_CASES:
        stream = qc.compress(signals[3], codecs_options(case))
        # The header laid out independently: offsets of the stream format.
        tag, levels, scale, coder, count, low, high, mean, payload = struct.unpack_from("<8x4sBBBxIfffI", stream)
        info = qc.stream_info(stream[:52])  # the header alone is enough
        assert info == qc.StreamInfo(count, METHOD_TAGS[tag], scale, levels,
                                     ("deflate", "arans")[coder], low, high, mean, payload)
        assert info.sample_count == signals[3].size and info.payload_length == len(stream) - 52
        if case is not None:
            assert (info.method, info.scale) == case[:2]


@pytest.mark.parametrize("path", sorted(GOLDEN_ERRORS.glob("*.bin")), ids=lambda p: p.stem)
def test_damaged_streams_are_refused_with_the_module_text(path):
    stream = path.read_bytes()
    with pytest.raises(ValueError) as expected:
        quillaret.decompress_signal(stream)
    with pytest.raises(ValueError) as refused:
        qc.decompress(stream)
    assert str(refused.value) == str(expected.value)


@pytest.mark.parametrize("stream", [b"", b"QLRT", bytes(52)], ids=["empty", "short", "zeros"])
def test_short_and_empty_streams(stream):
    with pytest.raises(ValueError) as expected:
        quillaret.decompress_signal(stream)
    for call in (qc.decompress, qc.stream_info):
        with pytest.raises(ValueError) as refused:
            call(stream)
        assert str(refused.value) == str(expected.value)


OPTION_REFUSALS = [
    dict(method="CDF97"),
    dict(method=" cdf97"),
    dict(method='q"\\\t\r\n\0\x01\x85z'),
    dict(cutoff="Low"),
    dict(coder="DEFLATE"),
    dict(scale=5),
    dict(scale=13),
    dict(scale=True),
    dict(scale=256),
    dict(scale=-1),
    dict(scale=11.0),
    dict(method=None),
    dict(cutoff=3),
    dict(coder=b"auto"),
    dict(method="nope", scale=99),
    dict(scale=99, coder="nope"),
    dict(method=1, scale=300),
]


@pytest.mark.parametrize("arguments", OPTION_REFUSALS, ids=repr)
def test_options_refusals_match_the_options_class(arguments):
    with pytest.raises(Exception) as expected:
        quillaret.QuillaretCompressionOptions(**arguments)
    with pytest.raises(Exception) as refused:
        qc.Options(**arguments)
    assert type(refused.value) is type(expected.value)
    assert str(refused.value) == str(expected.value)


def test_options_are_plain_values():
    options = qc.Options("sym4", np.int64(8), "medium", "deflate")
    assert options.scale == 8 and type(options.scale) is int
    assert pickle.loads(pickle.dumps(options)) == options
    assert hash(options) == hash(qc.Options("sym4", 8, "medium", "deflate"))
    with pytest.raises(AttributeError):
        options.scale = 9


def test_empty_input_is_the_codec_refusal():
    for dtype in (np.float32, np.float64):
        with pytest.raises(ValueError) as expected:
            quillaret.compress_signal(np.zeros(0, dtype))
        with pytest.raises(ValueError) as refused:
            qc.compress(np.zeros(0, dtype))
        assert str(refused.value) == str(expected.value)


@pytest.mark.parametrize(
    "samples, error, text",
    [
        (np.zeros(10, np.float16), ValueError, "expected a float32 or float64 array in native byte order, not <f2"),
        (np.zeros(10, ">f4"), ValueError, "expected a float32 or float64 array in native byte order, not >f4"),
        (np.zeros(10, np.int32), ValueError, "expected a float32 or float64 array in native byte order, not <i4"),
        (np.zeros(10, np.float32)[::2], TypeError, "The given array is not contiguous or is misaligned."),
        (np.zeros(10, np.float32)[::-1], TypeError, "The given array is not contiguous or is misaligned."),
        (np.zeros((4, 4), np.float32).T, TypeError, "The given array is not contiguous or is misaligned."),
        ([1.0, 2.0], TypeError, "samples must be a float32 or float64 array, not 'list'"),
        (None, TypeError, "samples must be a float32 or float64 array, not 'NoneType'"),
    ],
    ids=["float16", "byteswapped", "int32", "strided", "reversed", "fortran", "list", "none"],
)
def test_refused_samples(samples, error, text):
    with pytest.raises(error) as refused:
        qc.compress(samples)
    assert str(refused.value) == text


def test_refused_arguments():
    with pytest.raises(TypeError, match="options must be a quillaret_codecs.Options or None, not 'QuillaretCompressionOptions'"):
        qc.compress(np.ones(8, np.float32), quillaret.QuillaretCompressionOptions())
    for call in (qc.decompress, qc.stream_info):
        with pytest.raises(TypeError, match="stream must be a bytes-like object, not 'str'"):
            call("QLRT")
        with pytest.raises(TypeError, match="stream must be a contiguous bytes-like object"):
            call(memoryview(b"x" * 100)[::2])


def test_version_is_the_distribution_version():
    assert qc.__version__ == importlib.metadata.version("quillaret")
