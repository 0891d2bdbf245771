"""The Zarr and numcodecs codecs on real on-disk stores (directory and zip,
formats 2 and 3), as installed: reopened by path in fresh processes that
find the codec through its entry points alone."""

import json
import pickle
import subprocess
import sys
import zipfile

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
numcodecs = pytest.importorskip("numcodecs")

from quillaret_codecs.numcodecs_codec import QuillaretCodec  # noqa: E402
from quillaret_codecs.zarr_codec import Quillaret  # noqa: E402

SETTINGS_KEYS = ["max_error", "max_relative_error", "scale", "lossless", "method", "cutoff", "coder",
                 "segment_length", "time_axis"]


def recording(channels, samples, seed=1):
    """Channels of very different ranges around large offsets, as recorded."""
    rng = np.random.default_rng(seed)
    t = np.arange(samples)
    walk = np.cumsum(rng.standard_normal((channels, samples)), axis=1)
    scales = np.geomspace(0.01, 100.0, channels)[:, None]
    return 1000.0 + scales * (np.sin(t / 37.0) + 0.05 * walk)


def open_store(kind, path, mode):
    if kind == "zip":
        return zarr.storage.ZipStore(path, mode=mode)
    return zarr.storage.LocalStore(path, read_only=mode == "r")


def create(store, zarr_format, x, chunks, fill_value, order="C", **settings):
    common = dict(shape=x.shape, chunks=chunks, dtype=x.dtype, fill_value=fill_value, zarr_format=zarr_format)
    if zarr_format == 3:
        return zarr.create_array(store, serializer=Quillaret(**settings), compressors=None, config={"order": order},
                                 **common)
    return zarr.create_array(store, compressors=QuillaretCodec(**settings), filters=None, order=order, **common)


STORES = [(kind, fmt) for kind in ("directory", "zip") for fmt in (2, 3)]


@pytest.mark.parametrize("kind,zarr_format", STORES)
def test_edge_chunks_are_as_precise_as_interior_ones(tmp_path, kind, zarr_format):
    # 10000 samples in chunks of 4096: the last chunk holds 1808 and is
    # padded with the fill value before coding.
    x = recording(3, 10000)
    for fill_value in (0.0, np.nan):
        for settings in ({}, {"max_error": 1e-3}):
            path = tmp_path / ("%s-%s-%s.zarr" % (fill_value, len(settings), kind))
            store = open_store(kind, path, "w")
            create(store, zarr_format, x, (3, 4096), fill_value, **settings)[:] = x
            store.close()
            store = open_store(kind, path, "r")
            error = np.abs(zarr.open_array(store, mode="r")[:] - x)
            store.close()
            interior, edge = error[:, :8192].max(axis=1), error[:, 8192:].max(axis=1)
            case = (fill_value, settings)
            assert np.all(edge <= 2.0 * interior + 1e-12), case
            if settings:
                assert error.max() <= 1e-3, case


@pytest.mark.parametrize("kind,zarr_format", STORES)
def test_fresh_process_opens_by_path_through_entry_points(tmp_path, kind, zarr_format):
    x = recording(2, 5000).astype(np.float32)
    path = tmp_path / ("data.zip" if kind == "zip" else "data.zarr")
    store = open_store(kind, path, "w")
    create(store, zarr_format, x, (2, 2048), np.nan, max_relative_error=1e-4)[:] = x
    store.close()
    store = open_store(kind, path, "r")
    expected = zarr.open_array(store, mode="r")[:]
    store.close()
    script = (
        "import sys, numpy, zarr\n"
        "kind, path = sys.argv[1], sys.argv[2]\n"
        "store = zarr.storage.ZipStore(path, mode='r') if kind == 'zip' else path\n"
        "data = zarr.open_array(store, mode='r')[:]\n"
        "assert 'quillaret_codecs' in sys.modules  # loaded by the entry point, not by this script\n"
        "sys.stdout.buffer.write(data.astype('<f4').tobytes())\n"
    )
    done = subprocess.run([sys.executable, "-I", "-c", script, kind, str(path)], capture_output=True, check=True,
                          cwd=tmp_path)
    assert np.frombuffer(done.stdout, "<f4").reshape(x.shape).tobytes() == expected.tobytes()
    assert np.max(np.abs(expected - x)) <= 1e-4 * np.ptp(x.astype("f8"))


def test_metadata_holds_every_setting(tmp_path):
    x = np.zeros((2, 100), np.int16)
    create(str(tmp_path / "v3"), 3, x, (2, 50), 0, max_error=2, method="sym4", time_axis=1)
    create(str(tmp_path / "v2"), 2, x, (2, 50), 0, lossless=True, segment_length=4096)
    v3 = json.loads((tmp_path / "v3" / "zarr.json").read_text())
    v2 = json.loads((tmp_path / "v2" / ".zarray").read_text())
    assert v3["codecs"] == [{"name": "quillaret", "configuration": {
        "max_error": 2.0, "max_relative_error": None, "scale": None, "lossless": False, "method": "sym4",
        "cutoff": None, "coder": None, "segment_length": 65536, "time_axis": 1}}]
    assert v2["compressor"] == {"id": "quillaret", "max_error": None, "max_relative_error": None, "scale": None,
                                "lossless": True, "method": None, "cutoff": None, "coder": None,
                                "segment_length": 4096, "time_axis": -1}
    assert v2["filters"] is None


def test_creation_refuses_what_frames_cannot_hold(tmp_path):
    for dtype, settings, error, text in [
        ("float16", {}, ValueError, "codes 8- to 64-bit integers, float32 and float64, not float16"),
        ("bool", {}, ValueError, "not bool"),
        ("float32", {"time_axis": 2}, ValueError, "time_axis 2 is out of bounds for an array of 2 axes"),
        ("float32", {"max_error": -1}, ValueError, "the error bound must be finite and at least 0"),
    ]:
        with pytest.raises(error, match=text):
            zarr.create_array(str(tmp_path / dtype), shape=(2, 10), dtype=dtype, compressors=None,
                              serializer=Quillaret(**settings))
    for config in ({"name": "quillaret", "configuration": {"max_eror": 1}},
                   {"name": "quillaret", "configuration": {"max_error": 1, "lossless": True}}):
        with pytest.raises((TypeError, ValueError)):
            Quillaret.from_dict(config)
    assert Quillaret.from_dict({"name": "quillaret"}) == Quillaret()


def test_sharded_array_reads_windows_within_the_bound(tmp_path):
    x = recording(4, 20000)
    path = str(tmp_path / "sharded.zarr")
    a = zarr.create_array(path, shape=x.shape, chunks=(2, 1024), shards=(4, 8192), dtype="f8",
                          serializer=Quillaret(max_error=1e-4), compressors=None, fill_value=np.nan)
    a[:] = x
    codecs = json.loads((tmp_path / "sharded.zarr" / "zarr.json").read_text())["codecs"]
    assert codecs[0]["name"] == "sharding_indexed"
    assert codecs[0]["configuration"]["codecs"][0]["name"] == "quillaret"
    b = zarr.open_array(path, mode="r")
    whole = b[:]
    assert np.max(np.abs(whole - x)) <= 1e-4
    assert np.array_equal(b[1:3, 8000:9500], whole[1:3, 8000:9500])


def test_chunks_come_back_in_their_dtype_and_memory_order(tmp_path):
    rng = np.random.default_rng(4)
    for zarr_format in (2, 3):
        for dtype in ("<i2", ">i4", "<u8", ">f4", "<f8"):
            for order in "CF":
                x = np.asarray(rng.integers(-100, 100, size=(6, 300)) * 3 + 200, dtype=dtype, order=order)
                path = str(tmp_path / ("%d%s%s" % (zarr_format, dtype, order)))
                create(path, zarr_format, x, (4, 128), 0, order, lossless=True)[:] = x
                y = zarr.open_array(path, mode="r", config={"order": order})[:]
                assert np.array_equal(y, x) and y.dtype.kind == x.dtype.kind, (zarr_format, dtype, order)


def test_numcodecs_codec_takes_any_buffer_and_restores_layout():
    codec = numcodecs.get_codec({"id": "quillaret", "max_error": 1e-3})
    assert isinstance(codec, QuillaretCodec)
    x = recording(3, 2000)
    for given in (x, np.asfortranarray(x), x[:, ::2], x.astype(">f8"), x.T):
        y = codec.decode(codec.encode(given))
        assert y.dtype == given.dtype and y.shape == given.shape
        assert np.max(np.abs(y - given)) <= 1e-3
        if given.flags.f_contiguous and not given.flags.c_contiguous:
            assert y.flags.f_contiguous
    raw = np.arange(1000, dtype=np.uint8)
    lossless = QuillaretCodec(lossless=True)
    for given in (raw.tobytes(), bytearray(raw.tobytes()), memoryview(raw.tobytes())):
        frame = lossless.encode(given)
        for frame_as in (frame, bytearray(frame), memoryview(frame), np.frombuffer(frame, np.uint8)):
            assert np.array_equal(lossless.decode(frame_as), raw)
    typed = memoryview(x)  # keeps its format and shape
    assert lossless.decode(lossless.encode(typed)).shape == x.shape
    # out= in numcodecs' sense: any buffer of the right size receives the
    # bytes, a contiguous one in place (the result is that buffer).
    frame = codec.encode(x)
    for out in (np.empty_like(x), np.empty(x.nbytes, np.uint8), bytearray(x.nbytes), np.empty(x.shape, order="F"),
                np.empty(x.size * 2, np.float32), np.empty((2, x.size), ">f8")[0]):
        result = codec.decode(frame, out=out)
        assert result is out
        in_memory_order = np.asarray(result).reshape(-1, order="A").view(np.uint8)
        assert in_memory_order.tobytes() == codec.decode(frame).tobytes()


def test_numcodecs_config_round_trips_through_json_and_pickle():
    codec = QuillaretCodec(max_relative_error=1e-3, method="db4", cutoff="high", coder="arans", segment_length=1000,
                           time_axis=0)
    config = json.loads(json.dumps(codec.get_config()))
    assert sorted(config) == sorted(["id"] + SETTINGS_KEYS)
    again = numcodecs.get_codec(config)
    assert again == codec and pickle.loads(pickle.dumps(codec)) == codec
    x = recording(2, 3000).T.copy()
    assert again.encode(x) == codec.encode(x)
    zcodec = Quillaret(lossless=True, coder="deflate")
    assert Quillaret.from_dict(json.loads(json.dumps(zcodec.to_dict()))) == zcodec
    assert pickle.loads(pickle.dumps(zcodec)) == zcodec


def test_zip_store_holds_frames(tmp_path):
    # The zip archive really holds the chunks, as frames.
    path = tmp_path / "data.zip"
    store = zarr.storage.ZipStore(path, mode="w")
    x = recording(1, 3000)
    create(store, 3, x, (1, 1024), 0, max_error=1e-2)[:] = x
    store.close()
    with zipfile.ZipFile(path) as archive:
        chunks = [name for name in archive.namelist() if name.startswith("c/")]
        assert len(chunks) == 3
        import quillaret_codecs as qc
        assert qc.info(archive.read(chunks[0])).shape == (1, 1024)
