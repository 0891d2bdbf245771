"""xarray and Dask over stores coded with quillaret: lazy windows that read
only their chunks, and a cluster of worker processes that write and read
the stores by path."""

import os
import sys

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
numcodecs = pytest.importorskip("numcodecs")

from quillaret_codecs.numcodecs_codec import QuillaretCodec  # noqa: E402
from quillaret_codecs.zarr_codec import Quillaret  # noqa: E402

LENGTH = 30000  # not a multiple of the chunk
CHUNK = 4096


def recording(channels=2, samples=LENGTH):
    rng = np.random.default_rng(8)
    t = np.arange(samples)
    return (np.sin(t / 50.0)[None, :] * np.array([[1.0], [300.0]])[:channels]
            + 0.01 * np.cumsum(rng.standard_normal((channels, samples)), axis=1)).astype(np.float32)


def serializer_encoding(zarr_format, bound):
    if zarr_format == 3:
        return {"serializer": Quillaret(max_error=bound), "compressors": None}
    return {"compressors": QuillaretCodec(max_error=bound), "filters": None}


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_xarray_round_trip_reads_only_the_window_chunks(tmp_path, monkeypatch, zarr_format):
    xr = pytest.importorskip("xarray")
    pytest.importorskip("dask")
    x = recording()
    ds = xr.Dataset({"signal": (("channel", "time"), x)}, coords={"time": np.arange(LENGTH) / 250.0})
    encoding = {"signal": {"chunks": (2, CHUNK), **serializer_encoding(zarr_format, 1e-3)}}
    path = tmp_path / "recording.zarr"
    ds.to_zarr(path, zarr_format=zarr_format, encoding=encoding, consolidated=False)

    decoded = []
    if zarr_format == 3:
        original = Quillaret._decode_sync
        monkeypatch.setattr(Quillaret, "_decode_sync",
                            lambda self, *a: decoded.append(1) or original(self, *a))
    else:
        original = QuillaretCodec.decode
        monkeypatch.setattr(QuillaretCodec, "decode", lambda self, *a, **k: decoded.append(1) or original(self, *a, **k))
    opened = xr.open_zarr(path, consolidated=False)
    window = opened.signal.isel(time=slice(9000, 9100))  # inside the third chunk
    assert decoded == []  # nothing read until asked
    values = window.values
    assert len(decoded) == 1
    assert np.max(np.abs(values - x[:, 9000:9100])) <= 1e-3
    whole = opened.signal.values
    assert whole.dtype == np.float32 and np.max(np.abs(whole - x)) <= 1e-3  # edge chunk included
    assert np.array_equal(opened.time.values, ds.time.values)


# Run in worker processes: they see nothing but the path, so the codec must
# come from its entry points there.
def write_block(path, start, block):
    import zarr

    zarr.open_array(path, mode="r+")[:, start:start + block.shape[1]] = block
    return os.getpid(), "quillaret_codecs" in sys.modules


def read_block(path, start, stop):
    import zarr

    return zarr.open_array(path, mode="r")[:, start:stop]


@pytest.fixture(scope="module")
def client():
    distributed = pytest.importorskip("distributed")
    cloudpickle = pytest.importorskip("cloudpickle")
    # The worker functions travel by value: the workers cannot import tests.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()
    cloudpickle.unregister_pickle_by_value(sys.modules[__name__])


@pytest.mark.parametrize("zarr_format", [2, 3])
def test_worker_processes_write_and_read_by_path(tmp_path, client, zarr_format):
    x = recording()
    path = str(tmp_path / "shared.zarr")
    common = dict(shape=x.shape, chunks=(2, CHUNK), dtype=x.dtype, fill_value=np.nan, zarr_format=zarr_format)
    zarr.create_array(path, **common, **serializer_encoding(zarr_format, 1e-3))
    starts = range(0, LENGTH, CHUNK)
    written = client.gather([client.submit(write_block, path, s, x[:, s:s + CHUNK], pure=False) for s in starts])
    assert all(loaded for _, loaded in written)
    assert os.getpid() not in {pid for pid, _ in written}
    blocks = client.gather([client.submit(read_block, path, s, s + CHUNK, pure=False) for s in starts])
    assert np.max(np.abs(np.concatenate(blocks, axis=1) - x)) <= 1e-3
    assert np.array_equal(np.concatenate(blocks, axis=1), zarr.open_array(path, mode="r")[:])


def test_dask_to_zarr_and_from_zarr_on_the_cluster(tmp_path, client):
    da = pytest.importorskip("dask.array")
    x = recording()
    path = str(tmp_path / "dask.zarr")
    source = da.from_array(x, chunks=(2, CHUNK))
    source.to_zarr(path, zarr_format=3, serializer=Quillaret(max_relative_error=1e-4), compressors=None)
    back = da.from_zarr(path)
    assert back.chunks == source.chunks
    values = back[:, 5000:20000].compute()
    bound = 1e-4 * float(np.ptp(x.astype("f8")))
    assert values.dtype == np.float32 and np.max(np.abs(values - x[:, 5000:20000])) <= bound
