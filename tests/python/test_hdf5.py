"""The HDF5 filter through real HDF5: written by h5py (its bundled HDF5) and
pynwb, read back in fresh processes that know nothing but HDF5_PLUGIN_PATH, by
h5py and by Debian's command-line tools (the system HDF5), and in fresh
processes that import quillaret_codecs.hdf5 instead."""

import ctypes.util
import datetime
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

h5py = pytest.importorskip("h5py", reason="h5py has no build for this interpreter (PyPy)")

import quillaret_codecs as qc  # noqa: E402

H5DUMP = shutil.which("h5dump")
H5REPACK = shutil.which("h5repack")
needs_tools = pytest.mark.skipif(H5DUMP is None or H5REPACK is None, reason="hdf5-tools is not installed")

# Run in a fresh interpreter: reads every dataset named on the command line
# into .npy files beside the HDF5 file and prints what HDF5 reports about it.
# A read that fails is reported, not raised, so the process must survive it.
READER = r"""
import json, sys
import h5py, numpy as np
path, names = sys.argv[1], sys.argv[2:]
report = {"imported_quillaret": any(m.startswith("quillaret") for m in sys.modules)}
with h5py.File(path, "r") as f:
    for name in names:
        d = f[name]
        entry = {"filters": [d.id.get_create_plist().get_filter(i)[0]
                             for i in range(d.id.get_create_plist().get_nfilters())],
                 "attrs": {k: (v.item() if hasattr(v, "item") else v.decode() if isinstance(v, bytes) else v)
                           for k, v in d.attrs.items()},
                 "group_attrs": {k: str(v) for k, v in d.parent.attrs.items()}}
        try:
            np.save(path + "." + name.strip("/").replace("/", "_") + ".npy", d[...])
            entry["read"] = "ok"
        except Exception as failure:
            entry["read"] = "%s: %s" % (type(failure).__name__, failure)
        report[name] = entry
print(json.dumps(report))
"""


def run_fresh(*command, plugin_path=True):
    """Runs a command in a new process whose only environment is HDF5_PLUGIN_PATH
    (or nothing at all)."""
    env = {"HDF5_PLUGIN_PATH": qc.hdf5_plugin_dir()} if plugin_path else {}
    return subprocess.run([str(part) for part in command], env=env, capture_output=True, text=True, timeout=120)


def read_fresh(path, *names):
    """Reads datasets in a new process; returns its report and the arrays read."""
    done = run_fresh(sys.executable, "-c", READER, path, *names)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert not report["imported_quillaret"]
    arrays = {}
    for name in names:
        npy = "%s.%s.npy" % (path, name.strip("/").replace("/", "_"))
        if report[name]["read"] == "ok":
            arrays[name] = np.load(npy)
    return report, arrays


def h5dump_values(path, name, dtype, shape, tmp_path):
    """The dataset as Debian's h5dump decodes it, in native byte order."""
    out = tmp_path / "dump.bin"
    done = run_fresh(H5DUMP, "-d", name, "-b", "NATIVE", "-o", out, path)
    assert done.returncode == 0, done.stderr
    return np.fromfile(out, dtype=np.dtype(dtype).newbyteorder("=")).reshape(shape)


def recording(dtype, shape, seed=3):
    """Channels of very different ranges: slow rhythms, spikes and noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(shape[-1]) / 1000.0
    scales = 10.0 ** np.linspace(-1, 2.5, int(np.prod(shape[:-1], dtype=int)))
    rows = [s * (np.sin(2 * np.pi * (3 + i) * t) + 0.3 * np.sin(2 * np.pi * 41 * t + i)
                 + 0.05 * rng.standard_normal(t.size)) for i, s in enumerate(scales)]
    values = np.array(rows).reshape(shape)
    if np.dtype(dtype).kind == "i":
        return np.round(values / values.max() * 20000).astype(dtype)
    return values.astype(dtype)


def within(decoded, original, bound):
    finite = np.isfinite(original)
    assert decoded.dtype == original.dtype and decoded.shape == original.shape
    np.testing.assert_array_equal(decoded[~finite], original[~finite])  # NaN and inf kept as they were
    error = np.abs(decoded[finite].astype(np.float64) - original[finite].astype(np.float64))
    assert error.max() <= bound, error.max()


def assert_all_chunks_filtered(dataset):
    # h5py adds the filter as optional: a chunk the filter failed to encode
    # is stored raw and would read back exactly, so check every chunk's mask.
    masks = {dataset.id.get_chunk_info(i).filter_mask for i in range(dataset.id.get_num_chunks())}
    assert masks == {0}


# dtype, shape (channels..., time), chunks, create_dataset keywords, error
# allowed on read (for max_relative_error: as a fraction of the data's range,
# which bounds every chunk's range)
ROUND_TRIPS = [
    ("float32", (4, 10000), (4, 4096), dict(max_error=1e-3), 1e-3),
    ("float64", (3, 9000), (3, 4000), dict(max_error=1e-6), 1e-6),
    (">f8", (2, 5000), (1, 2048), dict(max_relative_error=1e-4), 1e-4),
    ("int16", (5, 7000), (5, 3000), dict(max_error=2), 2),
    ("int16", (2, 3, 3000), (2, 3, 1000), dict(lossless=True), 0),
    ("float32", (12345,), (4096,), dict(), None),
]


@needs_tools
@pytest.mark.parametrize("dtype, shape, chunks, keywords, bound", ROUND_TRIPS,
                         ids=["f4", "f8", "f8-big-endian-relative", "i2", "i2-3d-lossless", "f4-1d-unbounded"])
def test_written_by_h5py_read_by_a_fresh_h5py_and_by_h5dump(tmp_path, dtype, shape, chunks, keywords, bound):
    data = recording(dtype, shape)
    if data.dtype.kind == "f":
        data.flat[[5, 77, 4100]] = [np.nan, np.inf, -np.inf]
    path = tmp_path / "data.h5"
    with h5py.File(path, "w") as f:
        dataset = f.create_dataset("signal", data=data, chunks=chunks, **qc.hdf5(**keywords))
        assert_all_chunks_filtered(dataset)
        assert dataset.id.get_storage_size() < data.nbytes
    if "max_relative_error" in keywords:
        bound *= np.ptp(data[np.isfinite(data)])

    report, arrays = read_fresh(path, "signal")
    assert report["signal"]["filters"] == [qc.HDF5_FILTER_ID]
    by_h5dump = h5dump_values(path, "signal", dtype, shape, tmp_path)
    for decoded in (arrays["signal"], by_h5dump):
        if bound is None:
            # No bound asked for: only what any reasonable coding keeps.
            finite = np.isfinite(data)
            assert np.corrcoef(decoded[finite], data[finite])[0, 1] > 0.999
        else:
            within(decoded.astype(data.dtype), data, bound)
    np.testing.assert_array_equal(by_h5dump, arrays["signal"])


def test_nwb_style_layout_with_groups_and_attributes(tmp_path):
    data = np.ascontiguousarray(recording("float32", (16, 30000)).T)
    path = tmp_path / "session.nwb"
    with h5py.File(path, "w") as f:
        f.attrs["nwb_version"] = "2.7.0"
        series = f.create_group("acquisition/ElectricalSeries")
        series.attrs["neurodata_type"] = "ElectricalSeries"
        series.attrs["description"] = "16 channels, 30 kHz"
        # NWB stores (time, channels): time is the chunk's first axis here.
        raw = series.create_dataset("data", data=data, chunks=(8192, 16), **qc.hdf5(max_error=5e-3, time_axis=0))
        assert_all_chunks_filtered(raw)
        # Coded across channels instead of along time it would be far larger.
        across = f.create_dataset("across", data=data, chunks=(8192, 16), **qc.hdf5(max_error=5e-3))
        assert raw.id.get_storage_size() < across.id.get_storage_size() / 2
        raw.attrs["unit"] = "volts"
        raw.attrs["conversion"] = 1e-6
        raw.attrs["resolution"] = 5e-3
        series.create_dataset("starting_time", data=0.0).attrs["rate"] = 30000.0
        f.create_dataset("general/electrodes/id", data=np.arange(16))

    name = "/acquisition/ElectricalSeries/data"
    report, arrays = read_fresh(path, name, "/general/electrodes/id")
    assert report[name]["attrs"] == {"unit": "volts", "conversion": 1e-6, "resolution": 5e-3}
    assert report[name]["group_attrs"] == {"neurodata_type": "ElectricalSeries", "description": "16 channels, 30 kHz"}
    within(arrays[name], data, 5e-3)
    np.testing.assert_array_equal(arrays["/general/electrodes/id"], np.arange(16))


@needs_tools
def test_settings_copied_from_a_dataset_are_fitted_to_the_new_chunks(tmp_path):
    # A creation property list taken from a dataset, and h5repack, carry the
    # stored filter parameters (with the old chunk shape) to a new dataset;
    # the filter must describe the new chunks, or every chunk would be
    # refused on read.
    data = recording("float64", (4, 6000))
    path = tmp_path / "source.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(4, 2000), **qc.hdf5(max_error=1e-4))
        dcpl = f["x"].id.get_create_plist()
        dcpl.set_chunk((2, 1500))
        space = h5py.h5s.create_simple(data.shape)
        h5py.Dataset(h5py.h5d.create(f.id, b"y", h5py.h5t.IEEE_F64LE, space, dcpl=dcpl))[...] = data
        assert_all_chunks_filtered(f["y"])

    repacked = tmp_path / "repacked.h5"
    done = run_fresh(H5REPACK, "-l", "x:CHUNK=1x2500", path, repacked)
    assert done.returncode == 0, done.stderr

    _, arrays = read_fresh(path, "y")
    within(arrays["y"], data, 1e-4)
    report, arrays = read_fresh(repacked, "x")
    assert report["x"]["filters"] == [qc.HDF5_FILTER_ID]
    with h5py.File(path) as f:  # h5repack coded again what it decoded
        within(arrays["x"], f["x"][...], 1e-4)
    with h5py.File(repacked) as f:
        assert f["x"].chunks == (1, 2500)
        assert_all_chunks_filtered(f["x"])


@needs_tools
def test_a_damaged_chunk_is_a_read_failure_and_the_process_survives(tmp_path):
    data = recording("float32", (2, 8192))
    path = tmp_path / "intact.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(2, 2048), **qc.hdf5(max_error=1e-3))
        chunk = f["x"].id.get_chunk_info(2)
        _, frame = f["x"].id.read_direct_chunk((0, 4096))
    intact = path.read_bytes()

    damaged_files = []
    for where in (0, 9, 60, chunk.size // 2, chunk.size - 1):  # magic, layout, tables, data, last byte
        damaged = bytearray(intact)
        damaged[chunk.byte_offset + where] ^= 0x5A
        damaged_files.append(tmp_path / ("flipped_at_%d.h5" % where))
        damaged_files[-1].write_bytes(damaged)
    for length in (1, 30, len(frame) // 2, len(frame) - 1):
        damaged_files.append(tmp_path / ("cut_to_%d.h5" % length))
        damaged_files[-1].write_bytes(intact)
        with h5py.File(damaged_files[-1], "r+") as f:
            f["x"].id.write_direct_chunk((0, 4096), frame[:length])

    for damaged in damaged_files:
        report, arrays = read_fresh(damaged, "x")
        assert report["x"]["read"].startswith("OSError") and "filter returned failure" in report["x"]["read"]
        with h5py.File(damaged) as f:  # in this process too, and the intact chunks still read
            with pytest.raises(OSError):
                f["x"][:, 4096:6144]
            within(f["x"][:, :4096], data[:, :4096], 1e-3)
        # The system HDF5 shows the filter's own reason on its error stack.
        done = run_fresh(H5DUMP, "--enable-error-stack", "-d", "x", damaged)
        assert done.returncode == 1
        assert "quillaret: " in done.stderr, done.stderr


# Run in a fresh interpreter holding two HDF5 libraries, as a process with
# h5py and netCDF4 or PyTables does: h5py's own, and the system's driven
# through its C interface. Both load the one plugin file and call into it.
TWO_LIBRARIES = r"""
import ctypes, ctypes.util, sys
import h5py, numpy as np
path, filter_id, options = sys.argv[1], int(sys.argv[2]), [int(v) for v in sys.argv[3:]]
system = ctypes.CDLL(ctypes.util.find_library("hdf5_serial"))
hid = ctypes.c_int64
for name, restype, argtypes in [
        ("H5Fcreate", hid, [ctypes.c_char_p, ctypes.c_uint, hid, hid]),
        ("H5Screate_simple", hid, [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]),
        ("H5Pcreate", hid, [hid]),
        ("H5Pset_chunk", ctypes.c_int, [hid, ctypes.c_int, ctypes.c_void_p]),
        ("H5Pset_filter", ctypes.c_int, [hid, ctypes.c_int, ctypes.c_uint, ctypes.c_size_t, ctypes.c_void_p]),
        ("H5Dcreate2", hid, [hid, ctypes.c_char_p, hid, hid, hid, hid, hid]),
        ("H5Dwrite", ctypes.c_int, [hid, hid, hid, hid, hid, ctypes.c_void_p])]:
    getattr(system, name).restype, getattr(system, name).argtypes = restype, argtypes
assert system.H5open() >= 0
data = np.sin(np.arange(2 * 5000) / 40.0).reshape(2, 5000).astype(np.float32)

with h5py.File(path + ".h5py.h5", "w") as f:  # h5py's HDF5 calls the plugin first
    f.create_dataset("x", data=data, chunks=(2, 2048), compression=filter_id, compression_opts=tuple(options))

dims = np.array(data.shape, dtype=np.uint64)
chunk = np.array([2, 2048], dtype=np.uint64)
values = np.array(options, dtype=np.uint32)
file = system.H5Fcreate((path + ".system.h5").encode(), 2, 0, 0)  # H5F_ACC_TRUNC
space = system.H5Screate_simple(2, dims.ctypes.data, None)
dcpl = system.H5Pcreate(hid.in_dll(system, "H5P_CLS_DATASET_CREATE_ID_g"))
assert system.H5Pset_chunk(dcpl, 2, chunk.ctypes.data) >= 0
assert system.H5Pset_filter(dcpl, filter_id, 0, len(values), values.ctypes.data) >= 0
dataset = system.H5Dcreate2(file, b"x", hid.in_dll(system, "H5T_IEEE_F32LE_g"), space, 0, dcpl, 0)
assert dataset >= 0, "the system library could not create the dataset"
assert system.H5Dwrite(dataset, hid.in_dll(system, "H5T_NATIVE_FLOAT_g"), 0, 0, 0, data.ctypes.data) >= 0
for close, handle in (("H5Dclose", dataset), ("H5Pclose", dcpl), ("H5Sclose", space), ("H5Fclose", file)):
    assert getattr(system, close)(hid(handle)) >= 0

for name in ("h5py", "system"):
    with h5py.File(path + "." + name + ".h5") as f:
        error = np.abs(f["x"][...] - data).max()
        assert error <= 1e-3, (name, error)
        assert {f["x"].id.get_chunk_info(i).filter_mask for i in range(3)} == {0}
print("ok")
"""


@pytest.mark.skipif(ctypes.util.find_library("hdf5_serial") is None, reason="no system HDF5 library")
def test_two_hdf5_libraries_in_one_process_each_get_their_own_functions(tmp_path):
    options = qc.hdf5(max_error=1e-3)["compression_opts"]
    done = run_fresh(sys.executable, "-c", TWO_LIBRARIES, tmp_path / "data", qc.HDF5_FILTER_ID, *options)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr


def test_unsupported_types_and_settings_are_refused_when_the_dataset_is_created(tmp_path):
    cases = [
        ("complex64", qc.hdf5(max_error=1.0), "only integer"),
        ("float16", qc.hdf5(max_error=1.0), "16 bits is not supported"),
        ("S8", qc.hdf5(), "only integer"),
        (h5py.enum_dtype({"a": 0, "b": 1}, basetype="i1"), qc.hdf5(), "only integer"),
        ("float32", {"compression": qc.HDF5_FILTER_ID, "compression_opts": (9,)}, "error mode is unknown"),
        ("float32", {"compression": qc.HDF5_FILTER_ID, "compression_opts": (1, 0, 0x7FF80000)}, "the error bound must be finite and at least 0"),
        ("float32", {"compression": qc.HDF5_FILTER_ID, "compression_opts": (0, 0, 0, 0, 13)}, "scale must be 6..12, but it was 13"),
        ("float32", {"compression": qc.HDF5_FILTER_ID, "compression_opts": (0, 0, 0, 5)}, "method is unknown"),
        ("float32", qc.hdf5(time_axis=2), "time axis 2 is outside the chunk's 2 axes"),
    ]
    with h5py.File(tmp_path / "refused.h5", "w") as f:
        for index, (dtype, keywords, reason) in enumerate(cases):
            with pytest.raises(ValueError, match="quillaret: .*" + reason):
                f.create_dataset("d%d" % index, shape=(2, 100), chunks=(2, 50), dtype=dtype, **keywords)
            assert "d%d" % index not in f
        # With no settings at all the filter uses the stream defaults.
        f.create_dataset("defaults", data=recording("float64", (2, 100)), chunks=(2, 50),
                         compression=qc.HDF5_FILTER_ID)
        assert_all_chunks_filtered(f["defaults"])


@pytest.mark.parametrize("keywords, error", [
    (dict(max_error=-1.0), ValueError),
    (dict(max_error=float("nan")), ValueError),
    (dict(max_error="0.1"), TypeError),
    (dict(max_error=1e-3, lossless=True), ValueError),
    (dict(max_error=1e-3, max_relative_error=1e-3), ValueError),
    (dict(method="haar"), ValueError),
    (dict(scale=5), ValueError),
    (dict(scale=7.0), TypeError),
    (dict(lossless=1), TypeError),
    (dict(time_axis=-2), ValueError),
    (dict(time_axis=1.0), TypeError),
])
def test_keyword_helper_refuses_bad_arguments(keywords, error):
    with pytest.raises(error):
        qc.hdf5(**keywords)


def test_keyword_helper_lays_out_the_documented_parameters():
    # cd_values are stored in files: their layout must not drift.
    assert qc.hdf5(max_error=0.25, method="db4", scale=9, cutoff="high", coder="arans", time_axis=0) == {
        "compression": qc.HDF5_FILTER_ID, "compression_opts": (1, 0, 0x3FD00000, 3, 9, 3, 2, 1)}
    assert qc.hdf5(lossless=True)["compression_opts"] == (3, 0, 0, 0, 0, 0, 0, 0)
    assert 32768 <= qc.HDF5_FILTER_ID <= 65535
    assert os.path.isfile(os.path.join(qc.hdf5_plugin_dir(), "libh5quillaret.so"))


# Run in a fresh interpreter without HDF5_PLUGIN_PATH: what each import
# brings in, and whether h5py then reads a quillaret dataset.
IMPORTS = r"""
import json, sys
import numpy as np
path, how = sys.argv[1], sys.argv[2]
if how == "without h5py":
    sys.modules["h5py"] = None  # as if it were not installed
import quillaret_codecs as qc
report = {"package imports h5py": sys.modules.get("h5py") is not None}
if how != "package only":
    import quillaret_codecs.hdf5
try:
    import h5py
    with h5py.File(path) as f:
        np.save(path + ".npy", f["x"][...])
    report["read"] = "ok"
except Exception as failure:
    report["read"] = type(failure).__name__
if how != "package only":
    report["keywords"] = qc.hdf5(max_error=1e-3)["compression"]  # called as before the import
print(json.dumps(report))
"""


@pytest.mark.parametrize("how, keywords, read", [
    ("package only", None, "OSError"),  # HDF5 finds no filter 48229
    ("hdf5 module", qc.HDF5_FILTER_ID, "ok"),
    ("without h5py", qc.HDF5_FILTER_ID, "ModuleNotFoundError"),
])
def test_importing_quillaret_codecs_hdf5_registers_the_filter_with_h5py(tmp_path, how, keywords, read):
    data = recording("float32", (3, 5000))
    path = tmp_path / "x.h5"
    with h5py.File(path, "w") as f:
        f.create_dataset("x", data=data, chunks=(3, 2048), **qc.hdf5(max_error=1e-3))

    done = run_fresh(sys.executable, "-c", IMPORTS, path, how, plugin_path=False)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    assert report == dict({"package imports h5py": False, "read": read},
                          **({} if keywords is None else {"keywords": keywords}))
    if read == "ok":
        within(np.load(str(path) + ".npy"), data, 1e-3)


NWB_READER = r"""
import sys
import numpy as np
import quillaret_codecs.hdf5  # registers the filter with h5py
from pynwb import NWBHDF5IO
with NWBHDF5IO(sys.argv[1], "r") as io:
    series = io.read().acquisition["ecog"]
    np.save(sys.argv[1] + ".npy", series.data[:])
    print(series.data.id.get_create_plist().get_filter(0)[0], series.conversion)
"""


@pytest.mark.filterwarnings("ignore:48229 compression may not be available")  # hdmf's advice to use gzip
def test_nwb_file_written_by_pynwb_reads_back_through_pynwb_in_a_fresh_process(tmp_path):
    pynwb = pytest.importorskip("pynwb", reason="pynwb is not installed")
    from hdmf.backends.hdf5 import H5DataIO
    from pynwb.ecephys import ElectricalSeries

    data = np.ascontiguousarray(recording("int16", (8, 20000)).T)  # NWB's (time, channels), in ADC counts
    nwbfile = pynwb.NWBFile(session_description="grid", identifier="quillaret",
                            session_start_time=datetime.datetime(2024, 3, 1, 22, 15, tzinfo=datetime.timezone.utc))
    group = nwbfile.create_electrode_group(name="grid", description="8 contacts", location="cortex",
                                           device=nwbfile.create_device(name="amplifier"))
    for _ in range(8):
        nwbfile.add_electrode(group=group, location="cortex")
    # hdmf refuses a filter id it does not know unless allow_plugin_filters is set.
    wrapped = H5DataIO(data, chunks=(8192, 8), allow_plugin_filters=True, **qc.hdf5(max_error=3, time_axis=0))
    nwbfile.add_acquisition(ElectricalSeries(
        name="ecog", data=wrapped, rate=1000.0, conversion=0.195e-6,
        electrodes=nwbfile.create_electrode_table_region(region=list(range(8)), description="all")))
    path = tmp_path / "session.nwb"
    with pynwb.NWBHDF5IO(path, "w") as io:
        io.write(nwbfile)

    done = run_fresh(sys.executable, "-c", NWB_READER, path, plugin_path=False)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [str(qc.HDF5_FILTER_ID), "1.95e-07"]
    within(np.load(str(path) + ".npy"), data, 3)
    with h5py.File(path) as f:
        assert_all_chunks_filtered(f["acquisition/ecog/data"])


def test_the_nwb_example_runs(tmp_path):
    pytest.importorskip("pynwb", reason="pynwb is not installed")
    example = pathlib.Path(__file__).parents[2] / "examples" / "nwb_session.py"
    done = subprocess.run([sys.executable, example, tmp_path / "session.nwb"], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert int(re.search(r"largest error (\d+) counts", done.stdout).group(1)) <= 2, done.stdout
