"""The `quillaret` command, run as an installed executable in a subprocess on
recordings these tests write with the real audio and biosignal libraries.
The originals are the oracle: unpacked samples are compared with them within
the bound asked for (exactly for --lossless), metadata with what the writing
library put in the file."""

import datetime
import errno
import importlib.util
import json
import os
import pathlib
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import time
import zipfile

import numpy as np
import pytest

zarr = pytest.importorskip("zarr")
sf = pytest.importorskip("soundfile")
pyedflib = pytest.importorskip("pyedflib")
wfdb = pytest.importorskip("wfdb")

EXE = os.path.join(os.path.dirname(sys.executable), "quillaret")
RATE = 8000
_SCIPY = importlib.util.find_spec("scipy")
# A WAV file cut short, as SciPy's own tests keep it.
EARLY_EOF = pathlib.Path(_SCIPY.origin).parent / "io/tests/data/test-44100Hz-le-1ch-4bytes-early-eof.wav" if _SCIPY \
    else None


def run(*args, ok=True, cwd=None):
    done = subprocess.run([EXE, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=600)
    if ok:
        assert done.returncode == 0, done.stderr
        assert done.stderr == "", "a run without a terminal shows no progress"
    return done


def refused(done, code, text):
    """One line on stderr naming the problem: no traceback, no exception
    class, no hidden name of an output in the making."""
    assert done.returncode == code, (done.returncode, done.stderr)
    lines = done.stderr.splitlines()
    assert len(lines) == 1 and "Traceback" not in done.stderr, done.stderr
    assert text in lines[0], lines[0]
    assert not re.search(r"\w(Error|Exception)\b", lines[0]) and ".partial" not in lines[0], lines[0]


def chunk_key(store, name, index):
    """The key of chunk `index` (along time) of array `name` in a packed store."""
    return "%s/0.%d" % (name, index) if (store / ".zgroup").exists() else "%s/c/0/%d" % (name, index)


def damage(store, key):
    """Flips four bytes in the middle of a chunk as it lies on disk: its file
    in a directory store, its stored bytes inside a zip file."""
    if zipfile.is_zipfile(store):
        with zipfile.ZipFile(store) as z:
            info = z.getinfo(key)
        target = store
        raw = bytearray(store.read_bytes())
        names, extra = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
        at = info.header_offset + 30 + names + extra + info.compress_size // 2
    else:
        target = store / key
        raw = bytearray(target.read_bytes())
        at = len(raw) // 2
    raw[at:at + 4] = bytes(b ^ 0xA5 for b in raw[at:at + 4])
    target.write_bytes(bytes(raw))


def smooth(rng, channels, n, amplitude):
    """Recorded-like: a few tones, a slow drift and a little noise per channel."""
    t = np.arange(n) / RATE
    rows = [amplitude * (0.6 * np.sin(2 * np.pi * (50 + 37 * c) * t) + 0.3 * np.sin(2 * np.pi * 0.3 * t + c))
            + 0.02 * amplitude * rng.standard_normal(n) for c in range(channels)]
    return np.stack(rows)


@pytest.fixture
def recordings(tmp_path):
    rng = np.random.default_rng(18)
    files = {}
    wav = smooth(rng, 2, 3 * RATE + 17, 20000).round().astype(np.int16)
    files["wav"] = tmp_path / "stereo.wav"
    sf.write(files["wav"], wav.T, RATE, subtype="PCM_16")
    flac = smooth(rng, 2, 2 * RATE + 5, 3_000_000).round().astype(np.int32)
    files["flac"] = tmp_path / "stereo.flac"
    sf.write(files["flac"], (flac << 8).T, RATE, subtype="PCM_24")

    files["edf"] = tmp_path / "night.edf"
    edf = smooth(rng, 4, 256 * 20, 20000).round().astype(np.int16)
    writer = pyedflib.EdfWriter(str(files["edf"]), 4, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([{"label": label, "dimension": unit, "sample_frequency": 256, "physical_min": -pmax,
                              "physical_max": pmax, "digital_min": -32768, "digital_max": 32767,
                              "transducer": "AgAgCl", "prefilter": "HP:0.1Hz"}
                             for label, unit, pmax in (("EEG Fz", "uV", 500), ("EEG Cz", "uV", 500),
                                                       ("ECG", "mV", 5), ("Resp", "", 1))])
    writer.setStartdatetime(datetime.datetime(2024, 3, 1, 22, 15, 30))
    writer.setPatientCode("P-18")
    writer.setPatientName("Doe,Jane")
    writer.setSex(0)
    writer.setBirthdate(datetime.date(1998, 1, 20))
    # Started at 22:15:30.355: the file's sub-second field counts 100 ns
    # (setStartdatetime() would scale microseconds wrongly).
    pyedflib._extensions._pyedflib.set_starttime_subsecond(writer.handle, 3_550_000)
    writer.writeSamples([r.astype(np.int32) for r in edf], digital=True)
    writer.writeAnnotation(2.5, 1.0, "arousal")
    writer.writeAnnotation(12.0, -1, "lights off")
    writer.close()

    files["bdf"] = tmp_path / "deep.bdf"
    bdf = smooth(rng, 3, 128 * 12, 4_000_000).round().astype(np.int32)
    writer = pyedflib.EdfWriter(str(files["bdf"]), 3, file_type=pyedflib.FILETYPE_BDFPLUS)
    writer.setSignalHeaders([{"label": "ch%d" % i, "dimension": "uV", "sample_frequency": 128, "physical_min": -1e4,
                              "physical_max": 1e4, "digital_min": -8388608, "digital_max": 8388607,
                              "transducer": "", "prefilter": ""} for i in range(3)])
    writer.writeSamples(list(bdf), digital=True)
    writer.close()

    files["plain"] = tmp_path / "plain.edf"
    writer = pyedflib.EdfWriter(str(files["plain"]), 2, file_type=pyedflib.FILETYPE_EDF)
    writer.setSignalHeaders([{"label": "ch%d" % i, "dimension": "mV", "sample_frequency": 100, "physical_min": -3.5,
                              "physical_max": 3.5, "digital_min": -2048, "digital_max": 2047,
                              "transducer": "", "prefilter": ""} for i in range(2)])
    writer.setStartdatetime(datetime.datetime(2001, 9, 8, 7, 6, 5))
    writer.writeSamples(list(edf[:2] // 16), digital=True)
    writer.close()

    wfdb_signal = smooth(rng, 3, 4000, 1500).round().astype(np.int16)
    wfdb.wrsamp("ecg", fs=360, units=["mV", "mV", "mmHg"], sig_name=["MLII", "V5", "ABP"],
                d_signal=np.ascontiguousarray(wfdb_signal.T), fmt=["16", "16", "16"], adc_gain=[200.0, 200.0, 10.0],
                baseline=[0, 5, -3], write_dir=str(tmp_path))
    files["wfdb"] = tmp_path / "ecg.hea"

    npy = smooth(rng, 3, 5000, 2.5)
    files["npy"] = tmp_path / "probe.npy"
    np.save(files["npy"], npy)
    return files, {"wav": wav, "flac": flac, "edf": edf, "bdf": bdf, "wfdb": wfdb_signal, "npy": npy}


def edf_start(reader):
    """(start to the second, 100 ns ticks past it), read from the fields:
    getStartdatetime() scales the sub-second part wrongly."""
    return (datetime.datetime(reader.startdate_year, reader.startdate_month, reader.startdate_day,
                              reader.starttime_hour, reader.starttime_minute, reader.starttime_second),
            reader.starttime_subsecond)


def read_back(path):
    suffix = path.suffix
    if suffix in (".wav", ".flac"):
        info = sf.info(path)
        data = sf.read(path, dtype="int32")[0].T >> (32 - int(info.subtype.split("_")[1]))
        return data, {"rate": info.samplerate, "subtype": info.subtype}
    if suffix in (".edf", ".bdf"):
        r = pyedflib.EdfReader(str(path))
        try:
            data = np.stack([r.readSignal(i, digital=True) for i in range(r.signals_in_file)])
            header = r.getHeader()
            del header["startdate"]
            return data, {"headers": r.getSignalHeaders(), "start": edf_start(r),
                          "annotations": [list(a) for a in zip(*r.readAnnotations())], "header": header}
        finally:
            r.close()
    return np.load(path), {}


@pytest.mark.parametrize("kind, options, out, bound", [
    ("wav", ["--max-error", "3"], "back.wav", 3),
    ("flac", ["--lossless"], "back.flac", 0),
    ("edf", ["--max-error", "8"], "back.edf", 8),
    ("bdf", ["--max-relative-error", "1e-4"], "back.bdf", lambda x: 1e-4 * (int(x.max()) - int(x.min()))),
    ("wfdb", ["--lossless"], "back.npy", 0),
    ("npy", ["--max-error", "1e-3", "--sample-rate", "500"], "back.npy", 1e-3),
])
@pytest.mark.parametrize("store, zarr_format", [("packed.zarr", 3), ("packed.zip", 3), ("packed2.zarr", 2)])
def test_round_trip_within_the_bound_with_metadata(tmp_path, recordings, kind, options, out, bound, store,
                                                   zarr_format):
    files, originals = recordings
    packed = tmp_path / store
    run("pack", files[kind], packed, *options, "--chunk-seconds", "1", "--zarr-format", zarr_format)
    if store.endswith(".zip"):
        # One zip file, whole in itself: a copy of it unpacks as well.
        assert zipfile.is_zipfile(packed)
        packed = shutil.copy(packed, tmp_path / "copy.zip")
    back = tmp_path / out
    run("unpack", packed, back)
    data, meta = read_back(back)
    original = originals[kind]
    assert data.shape == original.shape
    if callable(bound):
        bound = bound(original)
    assert np.max(np.abs(data.astype(np.float64) - original)) <= bound
    if bound == 0:
        assert np.array_equal(data, original) and data.dtype == original.dtype
    if kind == "wav":
        assert meta == {"rate": RATE, "subtype": "PCM_16"}
    if kind == "flac":
        assert meta == {"rate": RATE, "subtype": "PCM_24"}
    if kind == "edf":
        source = pyedflib.EdfReader(str(files["edf"]))
        assert meta["headers"] == source.getSignalHeaders()
        assert meta["start"] == edf_start(source)
        # Patient and recording fields whole: code, sex, birthdate, name.
        assert meta["header"]["patientcode"] == "P-18" and meta["header"]["birthdate"] == "20 jan 1998"
        assert meta["header"] == {k: v for k, v in source.getHeader().items() if k != "startdate"}
        assert meta["annotations"] == [[2.5, 1.0, "arousal"], [12.0, -1.0, "lights off"]]
        source.close()
    if kind == "npy":
        assert data.dtype == np.float64

    info = json.loads(run("info", tmp_path / store, "--json").stdout)
    assert info["zarr_format"] == zarr_format
    attrs = info["recordings"][0]
    assert attrs["codec"]["lossless"] == ("--lossless" in options)
    assert attrs["channels"] == original.shape[0] and attrs["samples"] == original.shape[1]
    assert attrs["dtype"] == str(original.dtype)  # integer sources stay integers
    assert attrs["stored_bytes"] > 0 and attrs["ratio"] > 0


def test_metadata_of_each_source_in_the_store(tmp_path, recordings):
    files, _ = recordings
    run("pack", files["wav"], files["edf"], files["wfdb"], tmp_path / "all.zarr", "--max-relative-error", "1e-3")
    group = zarr.open_group(tmp_path / "all.zarr", mode="r")
    assert group.attrs["recordings"] == ["stereo", "night", "ecg"]
    wav, edf, ecg = (group[name] for name in ("stereo", "night", "ecg"))
    assert wav.metadata.dimension_names == ("channel", "time")
    assert wav.attrs["sample_rate"] == RATE and wav.attrs["audio"]["subtype"] == "PCM_16"
    assert wav.attrs["source"] == {"file": "stereo.wav", "format": "WAV"}
    assert edf.attrs["channel_names"] == ["EEG Fz", "EEG Cz", "ECG", "Resp"]
    assert edf.attrs["units"] == ["uV", "uV", "mV", ""]
    assert edf.attrs["start_time"] == "2024-03-01T22:15:30.355000"
    assert edf.attrs["edf"]["signals"]["prefilter"] == ["HP:0.1Hz"] * 4
    # physical = stored * gain + offset, as EDF's own calibration says
    assert edf.attrs["gain"][2] == pytest.approx(10 / 65535) and edf.attrs["offset"][2] == pytest.approx(5 / 65535)
    header = wfdb.rdheader(str(files["wfdb"])[:-4])
    assert ecg.dtype == np.int16 and ecg.attrs["sample_rate"] == 360
    assert ecg.attrs["channel_names"] == header.sig_name and ecg.attrs["units"] == header.units
    physical = wfdb.rdrecord(str(files["wfdb"])[:-4], physical=True).p_signal.T
    stored = ecg[:, :]
    rebuilt = stored * np.array(ecg.attrs["gain"])[:, None] + np.array(ecg.attrs["offset"])[:, None]
    bound = 1e-3 * (stored.max() - stored.min()) * max(ecg.attrs["gain"])
    assert np.max(np.abs(rebuilt - physical)) <= bound + 1e-9


def test_channels_of_different_rates_become_one_array_per_rate(tmp_path):
    path = tmp_path / "mixed.edf"
    rng = np.random.default_rng(2)
    writer = pyedflib.EdfWriter(str(path), 3, file_type=pyedflib.FILETYPE_EDFPLUS)
    writer.setSignalHeaders([{"label": label, "dimension": "uV", "sample_frequency": rate, "physical_min": -100,
                              "physical_max": 100, "digital_min": -32768, "digital_max": 32767,
                              "transducer": "", "prefilter": ""}
                             for label, rate in (("EEG", 256), ("Resp", 32), ("EOG", 256))])
    signals = [rng.integers(-3000, 3000, rate * 10, dtype=np.int32) for rate in (256, 32, 256)]
    writer.writeSamples(signals, digital=True)
    writer.close()
    run("pack", path, tmp_path / "m.zarr", "--lossless")
    group = zarr.open_group(tmp_path / "m.zarr", mode="r")
    assert group.attrs["recordings"] == ["mixed_256Hz", "mixed_32Hz"]
    assert group["mixed_256Hz"].attrs["channel_names"] == ["EEG", "EOG"]
    assert np.array_equal(group["mixed_256Hz"][:, :], np.stack([signals[0], signals[2]]))
    run("unpack", tmp_path / "m.zarr", tmp_path / "resp.edf", "--array", "mixed_32Hz")
    data, meta = read_back(tmp_path / "resp.edf")
    assert np.array_equal(data[0], signals[1]) and meta["headers"][0]["sample_frequency"] == 32
    refused(run("unpack", tmp_path / "m.zarr", tmp_path / "x.npy", ok=False), 1, "choose one with --array")


def test_physical_units_on_request(tmp_path, recordings):
    files, originals = recordings
    run("pack", files["edf"], tmp_path / "p.zarr", "--physical", "--max-error", "0.01")
    array = zarr.open_group(tmp_path / "p.zarr", mode="r")["night"]
    assert array.dtype == np.float64 and "gain" not in array.attrs
    source = pyedflib.EdfReader(str(files["edf"]))
    physical = np.stack([source.readSignal(i) for i in range(4)])
    source.close()
    assert np.max(np.abs(array[:, :] - physical)) <= 0.01
    # Back to EDF through the file's own calibration: one more rounding step.
    run("unpack", tmp_path / "p.zarr", tmp_path / "p.edf")
    back = pyedflib.EdfReader(str(tmp_path / "p.edf"))
    assert back.getSignalHeaders() == pyedflib.EdfReader(str(files["edf"])).getSignalHeaders()
    steps = np.array([(h["physical_max"] - h["physical_min"]) / 65535 for h in back.getSignalHeaders()])
    error = np.abs(np.stack([back.readSignal(i) for i in range(4)]) - physical).max(axis=1)
    back.close()
    assert (error <= 0.01 + steps / 2 + 1e-12).all()  # rounded to the nearest step, not cut down
    # Physical values kept exactly are each a digital value's: they come back as it.
    run("pack", files["edf"], tmp_path / "exact.zarr", "--physical", "--lossless")
    run("unpack", tmp_path / "exact.zarr", tmp_path / "exact.edf")
    assert np.array_equal(read_back(tmp_path / "exact.edf")[0], originals["edf"])


def test_float_signal_to_edf_is_quantised_over_its_range(tmp_path, recordings):
    files, originals = recordings
    run("pack", files["npy"], tmp_path / "f.zarr", "--lossless", "--sample-rate", "500")
    run("unpack", tmp_path / "f.zarr", tmp_path / "f.edf")
    back = pyedflib.EdfReader(str(tmp_path / "f.edf"))
    data = np.stack([back.readSignal(i) for i in range(3)])
    back.close()
    original = originals["npy"]
    steps = (original.max(axis=1) - original.min(axis=1)) / 65535
    assert (np.abs(data - original).max(axis=1) <= steps * 1.01).all()
    # No start time: EDF+'s unknown date, not the day of the unpacking; and
    # read back, a time of day without a date.
    back = pyedflib.EdfReader(str(tmp_path / "f.edf"))
    assert edf_start(back) == (datetime.datetime(1985, 1, 1), 0)
    back.close()
    assert (tmp_path / "f.edf").read_bytes()[88:100] == b"Startdate X "
    run("pack", tmp_path / "f.edf", tmp_path / "again.zarr", "--lossless")
    assert zarr.open_group(tmp_path / "again.zarr", mode="r")["f"].attrs["start_time"] == "00:00:00"


def test_window_reads_only_the_chunks_it_needs(tmp_path, recordings):
    files, originals = recordings
    store = tmp_path / "w.zarr"
    run("pack", files["wav"], store, "--lossless", "--chunk-seconds", "0.5")
    # Damage every chunk the window [1.0 s, 1.75 s) does not touch: the window
    # still unpacks exactly, the whole recording no longer does.
    chunks = sorted((store / "stereo" / "c" / "0").iterdir(), key=lambda p: int(p.name))
    assert len(chunks) == 7
    for chunk in chunks[:2] + chunks[4:]:
        chunk.write_bytes(b"\0" * 64)
    run("unpack", store, tmp_path / "w.wav", "--start", "1", "--duration", "0.75")
    data, _ = read_back(tmp_path / "w.wav")
    assert np.array_equal(data, originals["wav"][:, RATE:RATE + 3 * RATE // 4])
    refused(run("unpack", store, tmp_path / "all.wav", ok=False), 1, "")
    assert not (tmp_path / "all.wav").exists()


@pytest.mark.parametrize("start, second, ticks", [
    ("10", 40, 3_550_000),
    ("10.75", 41, 1_050_000),  # 30.355 s + 10.75 s: past the next second
    ("10.0078125", 40, 3_628_125),  # two samples past 10 s, finer than 0.1 ms
])
def test_window_of_an_edf_keeps_its_annotations_and_start(tmp_path, recordings, start, second, ticks):
    files, originals = recordings
    run("pack", files["edf"], tmp_path / "e.zarr", "--lossless", "--chunk-seconds", "4")
    run("unpack", tmp_path / "e.zarr", tmp_path / "cut.edf", "--start", start, "--duration", "5")
    data, meta = read_back(tmp_path / "cut.edf")
    first = int(float(start) * 256)
    assert np.array_equal(data, originals["edf"][:, first:first + 1280])
    # The source starts at 22:15:30.355; the window that much later, to 100 ns.
    assert meta["start"] == (datetime.datetime(2024, 3, 1, 22, 15, second), ticks)
    assert meta["annotations"] == [[12.0 - float(start), -1.0, "lights off"]]


@pytest.mark.parametrize("kind, options", [("edf", []), ("edf", ["--physical"]), ("bdf", []), ("plain", [])])
def test_lossless_edf_comes_back_byte_for_byte(tmp_path, recordings, kind, options):
    files, _ = recordings
    run("pack", files[kind], tmp_path / "e.zarr", "--lossless", *options)
    back = tmp_path / ("back" + files[kind].suffix)
    run("unpack", tmp_path / "e.zarr", back)
    assert back.read_bytes() == files[kind].read_bytes()


@pytest.mark.parametrize("axes, options", [
    ((5000,), []),
    ((3, 5000), []),
    ((5000, 3), ["--channels-last"]),
])
def test_numpy_arrays_come_back_in_their_own_shape(tmp_path, axes, options):
    values = np.random.default_rng(4).integers(-900, 900, axes).astype(np.int16)
    np.save(tmp_path / "a.npy", values)
    run("pack", tmp_path / "a.npy", tmp_path / "a.zarr", "--lossless", "--sample-rate", "500", *options)
    run("unpack", tmp_path / "a.zarr", tmp_path / "back.npy")
    back = np.load(tmp_path / "back.npy")
    assert back.shape == values.shape and np.array_equal(back, values)


def test_slow_signal_to_edf_in_records_of_many_samples(tmp_path):
    # An hour at 1 Hz: one-second records would cost far more in their time
    # stamps than in samples.
    values = np.round(1000 * np.sin(np.arange(3600) / 300)).astype(np.int16)
    np.save(tmp_path / "slow.npy", values)
    run("pack", tmp_path / "slow.npy", tmp_path / "slow.zarr", "--lossless", "--sample-rate", "1")
    run("unpack", tmp_path / "slow.zarr", tmp_path / "slow.edf")
    size = (tmp_path / "slow.edf").stat().st_size
    assert size < 1.1 * (3 * 256 + values.nbytes)  # the header, the samples, a little for the time stamps
    back = pyedflib.EdfReader(str(tmp_path / "slow.edf"))
    data = back.readSignal(0)
    assert back.getSampleFrequency(0) == 1 and len(data) == 3600  # no padding past the end
    step = (values.max() - values.min()) / 65535
    assert np.max(np.abs(data - values)) <= step
    back.close()


def test_streamed_pack_stays_under_the_memory_cap(tmp_path):
    # 64 MB of int16 samples, packed with a cap of 8 MB: the process must not
    # grow by anything near the file's size.
    big = tmp_path / "big.npy"
    channels, length = 2, 16_000_000
    out = np.lib.format.open_memmap(big, mode="w+", dtype=np.int16, shape=(channels, length))
    rng = np.random.default_rng(5)
    for a in range(0, length, 1 << 20):
        b = min(length, a + (1 << 20))
        out[:, a:b] = smooth(rng, channels, b - a, 8000).round().astype(np.int16)
    out.flush()
    del out
    small = tmp_path / "small.npy"
    np.save(small, np.zeros((channels, 4096), dtype=np.int16))

    def peak(source, store):
        probe = ("import resource, subprocess, sys; r = subprocess.run(sys.argv[1:]); "
                 "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
        done = subprocess.run([sys.executable, "-c", probe, EXE, "pack", str(source), str(store), "--lossless",
                               "--memory-limit", "8M", "--jobs", "2", "--quiet"], capture_output=True, text=True, timeout=900)
        code, kib = map(int, done.stdout.split())
        assert code == 0, done.stderr
        return kib * 1024

    growth = peak(big, tmp_path / "big.zarr") - peak(small, tmp_path / "small.zarr")
    assert growth < big.stat().st_size / 4, growth
    array = zarr.open_group(tmp_path / "big.zarr", mode="r")["big"]
    assert array.chunks[1] < length // 16  # the cap cut the chunks down
    source = np.load(big, mmap_mode="r")
    for a in (0, length // 2, length - 70000):
        assert np.array_equal(array[:, a:a + 70000], source[:, a:a + 70000])
    refused(run("pack", big, tmp_path / "tiny.zarr", "--memory-limit", "1K", ok=False), 1, "--memory-limit")


def interrupted_at_work(folder, *args):
    """Runs the command and sends Ctrl-C once its partial output is in
    `folder`: it ends as interrupted, and says so alone."""
    process = subprocess.Popen([EXE, *map(str, args)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not any(p.name.endswith(".partial") for p in folder.iterdir()):
        assert process.poll() is None and time.monotonic() < deadline, "no work in progress to interrupt"
        time.sleep(0.01)
    process.send_signal(signal.SIGINT)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 130 and err.strip() == "quillaret: interrupted"


def test_ctrl_c_leaves_no_partial_output(tmp_path):
    big = tmp_path / "long.npy"
    np.save(big, smooth(np.random.default_rng(3), 4, 4_000_000, 1.0))
    interrupted_at_work(tmp_path, "pack", big, tmp_path / "long.zarr", "--max-error", "1e-4", "--chunk-seconds",
                        "20000", "--sample-rate", "1", "--jobs", "1")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["long.npy"]


@pytest.mark.parametrize("fmt, suffix", [("WAV", "wav"), ("WAVEX", "wav"), ("RF64", "rf64"), ("W64", "w64"),
                                         ("AIFF", "aiff"), ("AU", "au")])
def test_truncated_audio_is_refused(tmp_path, recordings, fmt, suffix):
    # The sound library reads a cut file as if whole: its header says otherwise.
    _, originals = recordings
    whole = tmp_path / ("whole." + suffix)
    sf.write(whole, originals["wav"].T, RATE, format=fmt, subtype="PCM_16")
    run("pack", whole, tmp_path / "whole.zarr", "--lossless")
    assert np.array_equal(zarr.open_group(tmp_path / "whole.zarr", mode="r")["whole"][:, :], originals["wav"])
    cut = tmp_path / ("cut." + suffix)
    cut.write_bytes(whole.read_bytes()[:5000])
    before = sorted(p.name for p in tmp_path.iterdir())
    refused(run("pack", cut, tmp_path / "cut.zarr", ok=False), 1, "truncated: the header promises")
    assert sorted(p.name for p in tmp_path.iterdir()) == before


@pytest.mark.parametrize("name, content, command, message", [
    ("cut.edf", "edf[:3000]", "pack", "truncated"),
    pytest.param("early-eof.wav", EARLY_EOF, "pack", "truncated",
                 marks=pytest.mark.skipif(not (EARLY_EOF and EARLY_EOF.exists()), reason="no SciPy test files")),
    ("noise.edf", b"0" * 300, "pack", "not an EDF/BDF file"),
    ("noise.wav", b"RIFF" + bytes(range(256)) * 4, "pack", "not a readable audio file"),
    ("cut.flac", "flac[:200]", "pack", "audio"),
    ("cut.npy", "npy[:1000]", "pack", "not a readable NumPy file"),
    ("notes.txt", b"hello", "pack", "unsupported input format '.txt'"),
    ("missing.wav", None, "pack", "no such file"),
    ("noise.bin", b"QLFR" + b"\1" * 60, "info", "damaged frame"),
    ("noise2.bin", b"\1" * 80, "info", "not a quillaret frame or stream"),
    ("empty.bin", b"", "info", "empty"),
    ("plain", b"{}", "unpack", "not a readable Zarr store"),
])
def test_bad_input_is_one_line_and_leaves_nothing(tmp_path, recordings, name, content, command, message):
    files, _ = recordings
    path = tmp_path / name
    if isinstance(content, str):
        kind, cut = content.split("[:")
        path.write_bytes(files[kind].read_bytes()[:int(cut[:-1])])
    elif isinstance(content, pathlib.Path):
        path.write_bytes(content.read_bytes())
    elif content is not None:
        path.write_bytes(content)
    before = sorted(p.name for p in tmp_path.iterdir())
    args = {"pack": [path, tmp_path / "out.zarr"], "info": [path], "unpack": [path, tmp_path / "out.npy"]}[command]
    refused(run(command, *args, ok=False), 1, message)
    assert sorted(p.name for p in tmp_path.iterdir()) == before
    debug = run(command, *args, "--debug", ok=False)
    assert debug.returncode == 1 and "Traceback" in debug.stderr


def test_outputs_are_never_overwritten_without_force(tmp_path, recordings):
    files, originals = recordings
    store = tmp_path / "s.zarr"
    run("pack", files["wav"], store, "--lossless")
    run("unpack", store, tmp_path / "x.npy")
    (tmp_path / "keep.npy").write_bytes(b"precious")
    refused(run("unpack", store, tmp_path / "keep.npy", ok=False), 1, "already exists (use --force")
    refused(run("pack", files["flac"], store, ok=False), 1, "already exists")
    assert (tmp_path / "keep.npy").read_bytes() == b"precious"
    assert zarr.open_group(store, mode="r").attrs["recordings"] == ["stereo"]
    run("pack", files["flac"], store, "--force", "--lossless")
    assert zarr.open_group(store, mode="r")["stereo"].attrs["source"]["file"] == "stereo.flac"
    # --force replaces earlier outputs, never a directory that only has the name.
    (tmp_path / "notes.zarr").mkdir()
    (tmp_path / "notes.zarr" / "mine.txt").write_text("mine")
    refused(run("pack", files["wav"], tmp_path / "notes.zarr", "--force", ok=False), 1, "not replaced")
    assert (tmp_path / "notes.zarr" / "mine.txt").read_text() == "mine"
    run("unpack", store, tmp_path / "keep.npy", "--force")
    assert np.array_equal(np.load(tmp_path / "keep.npy"), originals["flac"])
    # A refused unpack (float samples cannot go to FLAC) keeps the old file.
    run("pack", files["npy"], tmp_path / "f.zarr", "--lossless", "--sample-rate", "500")
    refused(run("unpack", tmp_path / "f.zarr", tmp_path / "keep.npy", ok=False), 1, "already exists")
    refused(run("unpack", tmp_path / "f.zarr", tmp_path / "f.flac", ok=False), 1, "FLAC holds integer samples")
    assert not (tmp_path / "f.flac").exists()
    assert not [p for p in tmp_path.iterdir() if p.name.startswith(".")]


def test_usage_errors_and_help(tmp_path, recordings):
    files, _ = recordings
    for command in ("pack", "unpack", "verify", "info", "explore"):
        shown = run(command, "--help").stdout
        assert "examples:" in shown and "quillaret %s " % command in shown
    refused(run("pack", files["wav"], tmp_path / "a.zarr", "--max-error", "1", "--lossless", ok=False), 1,
            "invalid codec settings: give at most one of max_error, max_relative_error and lossless")
    refused(run("pack", files["wav"], tmp_path / "a.h5", ok=False), 1, ".zarr directory or a .zip file")
    (tmp_path / "other").mkdir()
    shutil.copy(files["wav"], tmp_path / "other")
    refused(run("pack", files["wav"], tmp_path / "other" / "stereo.wav", tmp_path / "a.zarr", ok=False), 1,
            "would both be stored as 'stereo'; rename one")
    module = subprocess.run([sys.executable, "-m", "quillaret_codecs", "info", "--help"], capture_output=True,
                            text=True)
    assert module.returncode == 0 and "examples:" in module.stdout


def test_info_of_frames_and_streams(tmp_path):
    import quillaret_codecs

    values = np.sin(np.arange(3000) / 7.0).reshape(3, 1000)
    (tmp_path / "f.bin").write_bytes(quillaret_codecs.encode(values, max_error=1e-3))
    (tmp_path / "s.bin").write_bytes(quillaret_codecs.compress(values[0]))
    frame = json.loads(run("info", tmp_path / "f.bin", "--json").stdout)
    assert frame["kind"] == "frame" and frame["shape"] == [3, 1000] and frame["mode"] == "max_error"
    assert frame["requested_bound"] == 1e-3 and frame["bound_reached"] <= 1e-3
    stream = json.loads(run("info", tmp_path / "s.bin", "--json").stdout)
    assert stream["kind"] == "stream" and stream["sample_count"] == 1000
    assert "max_error" in run("info", tmp_path / "f.bin").stdout


def test_explore_table_recommendation_and_plot(tmp_path, recordings):
    files, _ = recordings
    plot = tmp_path / "explore.png"
    done = run("explore", files["wav"], "--target-error", "4", "--json")
    report = json.loads(done.stdout)
    rows = {r["setting"]: r for r in report["rows"]}
    assert any(r["family"] == "quillaret lossless" and r["max_error"] == 0 for r in report["rows"])
    for row in report["rows"]:
        if row["family"] == "quillaret at target":
            assert row["max_error"] <= 4
    assert rows[report["recommended"]]["max_error"] <= 4
    for tool, module in (("SZ3", "pysz"), ("zfpy", "zfpy")):
        present = any(r["family"] == tool for r in report["rows"])
        try:
            __import__(module)
            assert present
        except ImportError:
            assert not present
    run("explore", files["wav"], "--plot", plot, "--target-error", "4")
    import matplotlib.image

    image = matplotlib.image.imread(plot)
    assert image.shape[:2] == (800, 1200)
    pixels = image[..., :3].reshape(-1, 3)
    assert len(np.unique((pixels * 255).astype(np.uint8), axis=0)) > 50  # lines, text and colours, not a blank
    assert (pixels < 0.5).mean() > 0.01
    refused(run("explore", files["wav"], "--plot", plot, ok=False), 1, "already exists")


@pytest.mark.parametrize("target, mode", [
    (["--target-error", "4"], "--max-error"),
    (["--target-relative-error", "2e-3"], "--max-relative-error"),
    ([], "--max-relative-error"),
])
@pytest.mark.parametrize("kind", ["wav", "edf"])
def test_explore_recommends_the_mode_asked_and_shows_each_result_once(tmp_path, recordings, kind, target, mode):
    files, _ = recordings
    report = json.loads(run("explore", files[kind], *target, "--json").stdout)
    ours = [r for r in report["rows"] if r["family"].startswith("quillaret")]
    best = next(r for r in ours if r["setting"] == report["recommended"])
    in_mode = [r for r in ours if r["setting"].split()[0] in (mode, "--lossless")]
    assert best["setting"].startswith(mode) and best["bytes"] == min(r["bytes"] for r in in_mode
                                                                      if r["max_error"] <= report["target_error"])
    # Every setting tried is named once, in its own row or in the row whose
    # result it gave too, which it differs from in the method alone.
    named = [setting for r in ours for setting in [r["setting"]] + r["same_as"]]
    assert len(named) == len(set(named))
    for r in ours:
        assert all(re.sub(" --method .*", "", s) == re.sub(" --method .*", "", r["setting"]) for s in r["same_as"])
    assert all(any(setting.startswith(mode) and setting.endswith("--method " + m) for setting in named)
               for m in ("cdf53", "cdf97", "db4", "sym4"))
    at_target = [(r["bytes"], r["max_error"], r["psnr"]) for r in ours if r["family"] == "quillaret at target"]
    assert len(at_target) == len(set(at_target))
    folded = [r for r in ours if r["same_as"]]
    assert folded
    text = run("explore", files[kind], *target).stdout
    for r in folded:
        assert "%s: the same bytes count and samples with %s, shown once" % (r["setting"], ", ".join(r["same_as"])) \
            in text


def test_progress_bar_on_a_terminal_only(tmp_path, recordings):
    files, _ = recordings
    controller, terminal = pty.openpty()
    process = subprocess.Popen([EXE, "pack", str(files["wav"]), str(tmp_path / "t.zarr"), "--lossless"],
                               stdin=terminal, stdout=terminal, stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        ready, _, _ = select.select([controller], [], [], 60)
        try:
            chunk = os.read(controller, 4096) if ready else b""
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    process.wait(timeout=60)
    os.close(controller)
    assert process.returncode == 0
    assert b"packing [" in shown and b"100%" in shown
    assert run("pack", files["wav"], tmp_path / "q.zarr", "--lossless", "--quiet").stdout == ""


@pytest.mark.parametrize("store, zarr_format", [("d.zarr", 3), ("d2.zarr", 2), ("d.zip", 3)])
def test_damaged_chunk_is_named_by_recording_and_chunk(tmp_path, recordings, store, zarr_format):
    files, _ = recordings
    packed = tmp_path / store
    run("pack", files["wav"], packed, "--lossless", "--chunk-seconds", "0.5", "--zarr-format", zarr_format)
    damage(packed, chunk_key(packed, "stereo", 2))
    before = sorted(p.name for p in tmp_path.iterdir())
    refused(run("unpack", packed, tmp_path / "back.wav", ok=False), 1,
            "%s: recording 'stereo', chunk 2 (samples 8000-11999) is damaged" % packed)
    assert sorted(p.name for p in tmp_path.iterdir()) == before


@pytest.mark.parametrize("out", ["back.edf", "back.npy"])
def test_ctrl_c_during_unpack_waits_for_the_chunk_in_flight(tmp_path, out):
    # One chunk file is a pipe the test feeds: the command is interrupted
    # while it is reading that chunk (to scan a float signal's range for EDF,
    # or to write it). The interrupt waits for the read to end: nothing is
    # reported before, and after it one line, no zarr task torn down.
    np.save(tmp_path / "f.npy", smooth(np.random.default_rng(6), 2, 40000, 1.0))
    store = tmp_path / "f.zarr"
    run("pack", tmp_path / "f.npy", store, "--max-error", "1e-4", "--sample-rate", "1", "--chunk-seconds", "10000")
    chunk = store / chunk_key(store, "f", 1)
    data = chunk.read_bytes()
    chunk.unlink()
    os.mkfifo(chunk)
    process = subprocess.Popen([EXE, "unpack", str(store), str(tmp_path / out)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    while True:  # until the command has the pipe open for reading
        try:
            pipe = os.open(chunk, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as failure:
            assert failure.errno == errno.ENXIO and process.poll() is None
    process.send_signal(signal.SIGINT)
    with open("/proc/%d/status" % process.pid) as status:  # until the signal has been taken
        while int(next(line for line in status if line.startswith("ShdPnd:")).split()[1], 16) & 1 << 1:
            status.seek(0)
    assert not select.select([process.stderr], [], [], 2)[0], process.stderr.read1()
    os.set_blocking(pipe, True)
    os.write(pipe, data)
    os.close(pipe)
    _, err = process.communicate(timeout=120)
    assert process.returncode == 130 and err.decode() == "quillaret: interrupted\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["f.npy", "f.zarr"]


def test_refusals_name_the_cause_and_the_user_s_files(tmp_path, recordings):
    files, _ = recordings
    refused(run("pack", files["wav"], files["edf"], files["wav"], tmp_path / "a.zarr", ok=False), 1,
            "%s is given twice" % files["wav"])
    refused(run("pack", "stereo.wav", "./stereo.wav", "a.zarr", ok=False, cwd=tmp_path), 1,
            "stereo.wav and ./stereo.wav are the same file, given twice")
    run("pack", files["flac"], tmp_path / "s24.zarr", "--lossless")
    refused(run("unpack", tmp_path / "s24.zarr", tmp_path / "s24.edf", ok=False), 1,
            "EDF holds 16-bit samples; these need 24 bits: unpack to .bdf")
    run("unpack", tmp_path / "s24.zarr", tmp_path / "s24.bdf")
    np.save(tmp_path / "ten.npy", np.zeros((10, 1000), np.int16))
    run("pack", tmp_path / "ten.npy", tmp_path / "ten.zarr", "--lossless", "--sample-rate", "700000")
    refused(run("unpack", tmp_path / "ten.zarr", tmp_path / "ten.flac", ok=False), 1, "at most 8 channels")
    np.save(tmp_path / "fast.npy", np.zeros(1000, np.int16))
    run("pack", tmp_path / "fast.npy", tmp_path / "fast.zarr", "--lossless", "--sample-rate", "700000")
    # The sound library names the file it was given: the one the user named.
    refused(run("unpack", "fast.zarr", "fast.flac", ok=False, cwd=tmp_path), 1, "'fast.flac'")
    assert not [p for p in tmp_path.iterdir() if p.name.startswith((".", "s24.edf", "ten.flac", "fast.flac"))]


@pytest.mark.parametrize("store, zarr_format", [("v.zarr", 3), ("v2.zarr", 2), ("v.zip", 3)])
def test_verify_reads_every_chunk_and_names_the_damaged_ones(tmp_path, recordings, store, zarr_format):
    import quillaret_codecs

    files, _ = recordings
    packed = tmp_path / store
    run("pack", files["wav"], files["edf"], packed, "--max-error", "2", "--chunk-seconds", "0.5",
        "--zarr-format", zarr_format)
    frame = tmp_path / "f.bin"
    frame.write_bytes(quillaret_codecs.encode(np.sin(np.arange(3000) / 7.0).reshape(3, 1000), max_error=1e-3))
    assert run("verify", packed, frame).stdout.splitlines() == [
        "%s: ok, 2 recordings, 47 chunks" % packed, "%s: ok, frame of 3 x 1000 samples" % frame]
    damage(packed, chunk_key(packed, "stereo", 2))
    damage(packed, chunk_key(packed, "night", 39))
    raw = bytearray(frame.read_bytes())
    raw[len(raw) // 2] ^= 0x10
    (tmp_path / "bad.bin").write_bytes(bytes(raw))
    done = run("verify", packed, tmp_path / "bad.bin", frame, ok=False)
    assert done.returncode == 1
    assert done.stdout.splitlines() == ["%s: 2 of 47 chunks damaged" % packed,
                                        "%s: ok, frame of 3 x 1000 samples" % frame]
    errors = done.stderr.splitlines()
    assert len(errors) == 3 and "Traceback" not in done.stderr
    assert errors[0].startswith("quillaret: error: %s: recording 'stereo', chunk 2 (samples 8000-11999) is damaged: "
                                % packed)
    # The last chunk of 20 s at 256 Hz: a short one.
    assert "recording 'night', chunk 39 (samples 4992-5119) is damaged" in errors[1]
    assert errors[2].startswith("quillaret: error: %s: damaged frame: " % (tmp_path / "bad.bin"))


@pytest.mark.parametrize("kind, out, options, filled", [
    ("wav", "back.wav", ["--chunk-seconds", "0.5", "--fill", "-7"], "-7"),
    ("edf", "back.edf", ["--chunk-seconds", "2", "--fill", "0", "--start", "5"], "0"),  # from inside the chunk
    ("npy", "back.npy", ["--chunk-seconds", "2"], "NaN"),
    ("npy", "back.edf", ["--chunk-seconds", "2", "--fill", "0"], "0"),
])
def test_salvage_writes_every_readable_chunk_and_lists_the_filled(tmp_path, recordings, kind, out, options, filled):
    files, originals = recordings
    store = tmp_path / "s.zarr"
    run("pack", files[kind], store, "--lossless", "--sample-rate", "500", *options[:2])
    name = files[kind].stem
    rate = zarr.open_group(store, mode="r")[name].attrs["sample_rate"]
    damage(store, chunk_key(store, name, 2))
    done = run("unpack", store, tmp_path / out, "--salvage", "--quiet", *options[2:], ok=False)
    assert done.returncode == 0
    length = int(float(options[1]) * rate)
    listed = done.stderr.splitlines()
    assert len(listed) == 1 and re.fullmatch(
        r"quillaret: %s: recording '%s', chunk 2 \(samples %d-%d\) is damaged \(.*checksum mismatch\): written as %s"
        % (re.escape(str(store)), name, 2 * length, 3 * length - 1, filled), listed[0]), listed
    data, _ = read_back(tmp_path / out)
    if out.endswith(".edf") and kind == "npy":  # quantised over its range: read in physical units
        with pyedflib.EdfReader(str(tmp_path / out)) as back:
            data = np.stack([back.readSignal(i) for i in range(back.signals_in_file)])
    start = int(5 * rate) if "--start" in options else 0
    original = originals[kind][:, start:]
    data = data[:, :original.shape[1]]  # EDF pads its last record
    damaged = np.zeros(original.shape[1], bool)
    damaged[max(2 * length - start, 0):3 * length - start] = True
    if out.endswith(".edf") and kind == "npy":
        step = (original.max(axis=1) - original.min(axis=1)) / 65535
        assert (np.abs(data[:, ~damaged] - original[:, ~damaged]).max(axis=1) <= step * 1.01).all()
        assert np.abs(data[:, damaged]).max() <= step.max()
    else:
        assert np.array_equal(data[:, ~damaged], original[:, ~damaged])
        assert np.array_equal(data[:, damaged], np.full(data[:, damaged].shape, float(filled)), equal_nan=True)


def test_salvage_refusals(tmp_path, recordings):
    files, _ = recordings
    for kind in ("wav", "npy"):
        run("pack", files[kind], tmp_path / (kind + ".zarr"), "--lossless", "--sample-rate", "500")
    for store, out, options, message in [
        ("wav", "w.wav", [], "holds int16 samples, which have no NaN: name the value for damaged chunks with --fill"),
        ("wav", "w.wav", ["--fill", "1.5"], "--fill 1.5 is not a whole number"),
        ("wav", "w.wav", ["--fill", "40000"], "--fill 40000 does not fit the recording's int16 samples"),
        ("npy", "f.edf", [], "EDF holds no NaN: name the value for damaged chunks with --fill"),
    ]:
        refused(run("unpack", tmp_path / (store + ".zarr"), tmp_path / out, "--salvage", *options, ok=False), 1,
                message)
    done = run("unpack", tmp_path / "wav.zarr", tmp_path / "w.wav", "--fill", "0", ok=False)
    assert done.returncode == 2 and "--fill is the value of damaged chunks: it needs --salvage" in done.stderr
    assert not (tmp_path / "w.wav").exists() and not (tmp_path / "f.edf").exists()


def piped(*args, data=b""):
    """The command with `data` on its standard input; stdout as bytes."""
    done = subprocess.run([EXE, *map(str, args)], input=data, capture_output=True, timeout=600)
    done.stderr = done.stderr.decode()
    return done


def test_version():
    import importlib.metadata

    expected = "quillaret %s\n" % importlib.metadata.version("quillaret")
    assert run("--version").stdout == expected
    module = subprocess.run([sys.executable, "-m", "quillaret_codecs", "--version"], capture_output=True, text=True)
    assert module.stdout == expected


def test_folders_as_input(tmp_path, recordings):
    files, originals = recordings
    folder = tmp_path / "in"
    (folder / "deeper" / ".hidden").mkdir(parents=True)
    shutil.copy(files["wav"], folder)
    shutil.copy(files["flac"], folder / "music.flac")
    shutil.copy(files["wfdb"], folder)
    shutil.copy(files["wfdb"].with_suffix(".dat"), folder)  # the record's signals, read through its .hea
    shutil.copy(files["edf"], folder / "deeper")
    shutil.copy(files["bdf"], folder / "deeper" / ".hidden")
    (folder / "notes.txt").write_text("not a recording")
    # A store is not a recording.
    run("pack", files["npy"], folder / "deeper" / "old.zarr", "--lossless", "--sample-rate", "500")
    run("pack", folder, tmp_path / "top.zarr", "--lossless")
    group = zarr.open_group(tmp_path / "top.zarr", mode="r")
    assert group.attrs["recordings"] == ["ecg", "music", "stereo"]
    assert np.array_equal(group["music"][:, :], originals["flac"])
    run("pack", folder, files["npy"], tmp_path / "all.zarr", "--lossless", "--recursive", "--sample-rate", "500")
    group = zarr.open_group(tmp_path / "all.zarr", mode="r")
    assert group.attrs["recordings"] == ["ecg", "music", "stereo", "night", "probe"]
    assert np.array_equal(group["night"][:, :], originals["edf"])
    (tmp_path / "empty" / "sub").mkdir(parents=True)
    shutil.copy(files["wav"], tmp_path / "empty" / "sub")
    for args, message in [
        ((folder, folder / "stereo.wav"), "%s is given twice" % (folder / "stereo.wav")),
        ((tmp_path / "empty",), "the folder holds no recordings (--recursive looks in its subfolders)"),
        ((folder / "ecg.dat",), "a WFDB record's signal file: give its header, %s" % (folder / "ecg.hea")),
        ((folder / "deeper" / "old.zarr",), "is a directory, not a recording"),
    ]:
        refused(run("pack", *args, tmp_path / "x.zarr", ok=False), 1, message)
    assert not (tmp_path / "x.zarr").exists()


@pytest.mark.parametrize("kind, fmt", [("wav", "wav"), ("flac", "flac"), ("wav", "npy")])
def test_standard_input_and_output(tmp_path, recordings, kind, fmt):
    files, originals = recordings
    done = piped("pack", "-", tmp_path / "s.zarr", "--lossless", data=files[kind].read_bytes())
    assert done.returncode == 0, done.stderr
    array = zarr.open_group(tmp_path / "s.zarr", mode="r")["stdin"]
    assert np.array_equal(array[:, :], originals[kind])
    assert array.attrs["audio"]["subtype"] == sf.info(files[kind]).subtype
    out = piped("unpack", tmp_path / "s.zarr", "-", "--format", fmt)
    assert out.returncode == 0 and out.stderr == "", out.stderr
    # The same bytes as the file of that format.
    run("unpack", tmp_path / "s.zarr", tmp_path / ("back." + fmt))
    assert out.stdout == (tmp_path / ("back." + fmt)).read_bytes()
    data, _ = read_back(tmp_path / ("back." + fmt))
    assert np.array_equal(data, originals[kind])


def test_standard_input_and_output_refusals(tmp_path, recordings):
    files, _ = recordings
    run("pack", files["wav"], tmp_path / "s.zarr", "--lossless", "--chunk-seconds", "0.5")
    before = sorted(p.name for p in tmp_path.iterdir())
    for args, data, message in [
        (("pack", "-", tmp_path / "x.zarr"), files["edf"].read_bytes(), "standard input: expected a WAV or FLAC"),
        (("pack", "-", tmp_path / "x.zarr"), files["wav"].read_bytes()[:5000], "standard input: truncated"),
        (("pack", "-", "-", tmp_path / "x.zarr"), b"", "- is given twice"),
        (("unpack", tmp_path / "s.zarr", "-"), b"", "standard output has no name to tell the format: choose it with "
                                                    "--format"),
        (("unpack", tmp_path / "s.zarr", tmp_path / "x.wav", "--format", "flac"), b"", "the name says wav, --format "
                                                                                        "says flac"),
    ]:
        done = piped(*args, data=data)
        assert done.stdout == b""
        refused(done, 1, message)
    damage(tmp_path / "s.zarr", chunk_key(tmp_path / "s.zarr", "stereo", 3))
    done = piped("unpack", tmp_path / "s.zarr", "-", "--format", "wav")
    refused(done, 1, "chunk 3 (samples 12000-15999) is damaged")
    assert done.stdout == b""  # nothing of a file cut short
    assert sorted(p.name for p in tmp_path.iterdir()) == before


def test_pack_json_summary(tmp_path, recordings):
    files, originals = recordings
    done = run("pack", files["wav"], files["edf"], tmp_path / "j.zip", "--max-error", "4", "--json")
    report = json.loads(done.stdout)
    assert report["output"] == str(tmp_path / "j.zip")
    wav, edf = report["recordings"]
    assert wav["input"] == str(files["wav"]) and wav["name"] == "stereo"
    assert (wav["channels"], wav["samples"], wav["dtype"]) == (2, originals["wav"].shape[1], "int16")
    assert edf["input"] == str(files["edf"]) and (edf["channels"], edf["samples"]) == originals["edf"].shape
    for entry, original in ((wav, originals["wav"]), (edf, originals["edf"])):
        assert entry["raw_bytes"] == original.nbytes and 0 < entry["stored_bytes"] < original.nbytes
        assert entry["ratio"] == pytest.approx(original.nbytes / entry["stored_bytes"])
        assert entry["error_bound"] == "max error 4" and entry["codec"]["max_error"] == 4
    with zipfile.ZipFile(tmp_path / "j.zip") as z:
        assert wav["stored_bytes"] == sum(i.file_size for i in z.infolist() if i.filename.startswith("stereo/"))


def test_explore_a_chosen_array_and_channel(tmp_path, recordings):
    files, _ = recordings
    run("pack", files["edf"], files["wav"], tmp_path / "both.zarr", "--lossless")
    # Explored from the lossless store or from the file itself: the same signal, the same table.
    stored = json.loads(run("explore", tmp_path / "both.zarr", "--array", "night", "--channel", "ECG", "--json").stdout)
    source = json.loads(run("explore", files["edf"], "--channel", "2", "--json").stdout)
    assert stored["recording"] == "night" and stored["channel_names"] == ["ECG"] and stored["channels"] == 1
    assert {k: v for k, v in stored.items() if k != "input"} == {k: v for k, v in source.items() if k != "input"}
    whole = json.loads(run("explore", files["edf"], "--json").stdout)
    assert whole["channels"] == 4 and whole["rows"] != source["rows"]
    for args, message in [
        ((tmp_path / "both.zarr",), "holds several recordings; choose one with --array (night, stereo)"),
        ((tmp_path / "both.zarr", "--array", "night", "--channel", "EMG"), "night has no channel 'EMG' (channels 0-3"),
        ((files["edf"], "--channel", "4"), "no channel '4'"),
    ]:
        refused(run("explore", *args, ok=False), 1, message)


def warned(done, *texts):
    """Carried out, with one warning line on stderr per text."""
    assert done.returncode == 0, done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == len(texts), done.stderr
    for line, text in zip(lines, texts):
        assert line.startswith("quillaret: warning: ") and text in line, line


def test_likely_mistakes_are_warned_and_carried_out(tmp_path, recordings):
    files, originals = recordings
    np.savez(tmp_path / "a.npz", x=originals["npy"])
    np.savez(tmp_path / "b.npz", x=originals["npy"], sample_rate=np.float64(250))
    no_rate = "no sample rate given (--sample-rate): taken as 1 Hz"
    for args, rate, texts in [
        ((files["npy"],), 1, ["probe.npy: " + no_rate]),
        ((tmp_path / "a.npz",), 1, ["a.npz: " + no_rate]),
        ((tmp_path / "b.npz",), 250, []),
        ((files["npy"], "--sample-rate", "500"), 500, []),
        ((files["npy"], "--max-relative-error", "2", "--sample-rate", "9"), 9,
         ["--max-relative-error 2 is above 1: every sample may come back anywhere in its chunk's range"]),
        ((files["npy"], "--max-relative-error", "1", "--sample-rate", "9"), 9, []),
    ]:
        shutil.rmtree(tmp_path / "w.zarr", ignore_errors=True)
        options = [] if "--max-relative-error" in args else ["--lossless"]
        warned(run("pack", *args, tmp_path / "w.zarr", *options, ok=False), *texts)
        (_, array), = zarr.open_group(tmp_path / "w.zarr", mode="r").arrays()
        assert array.attrs["sample_rate"] == rate
    warned(run("explore", files["npy"], "--duration", "1000", "--json", ok=False), "probe.npy: " + no_rate)
    # A refusal stays the only line, though an input read before it was warned about.
    refused(run("pack", files["npy"], tmp_path / "missing.wav", tmp_path / "x.zarr", "--lossless", ok=False), 1,
            "missing.wav: no such file")
    refused(run("pack", files["npy"], tmp_path / "x.zarr", "--max-relative-error", "2", "--max-error", "1",
                ok=False), 1, "invalid codec settings")


@pytest.mark.parametrize("command", ["pack", "explore"])
def test_channels_last_that_makes_more_channels_than_samples_is_refused(tmp_path, command):
    np.save(tmp_path / "wide.npy", np.zeros((3, 5000), np.int16))
    out = [tmp_path / "wide.zarr", "--lossless"] if command == "pack" else []
    refused(run(command, tmp_path / "wide.npy", *out, "--channels-last", "--sample-rate", "100", ok=False), 1,
            "wide.npy: --channels-last reads the array of shape (3, 5000) as 5000 channels of 3 samples")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["wide.npy"]


def snapshot(path):
    """Every file of a store (a directory or a zip file) with its bytes."""
    if path.is_file():
        return {path.name: path.read_bytes()}
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


def metadata(path):
    """The group's attributes and each array's attributes, shape, chunks and dtype."""
    group = zarr.open_group(zarr.storage.ZipStore(path, mode="r") if path.is_file() else path, mode="r")
    arrays = {name: (dict(a.attrs), a.shape, a.chunks, str(a.dtype)) for name, a in group.arrays()}
    return dict(group.attrs), arrays, group.metadata.zarr_format


def decoded(path):
    group = zarr.open_group(zarr.storage.ZipStore(path, mode="r") if path.is_file() else path, mode="r")
    return {name: a[:, :] for name, a in group.arrays()}


@pytest.mark.parametrize("name, zarr_format", [("r.zarr", 3), ("r.zip", 3), ("r2.zarr", 2)])
def test_recompress_codes_every_chunk_anew_and_keeps_the_metadata(tmp_path, recordings, name, zarr_format):
    files, originals = recordings
    packed = tmp_path / name
    positive = np.abs(originals["npy"]) + 1000  # a relative bound over a range the short last chunk's padding widens
    np.save(tmp_path / "positive.npy", positive)
    run("pack", files["edf"], files["wav"], tmp_path / "positive.npy", packed, "--lossless", "--sample-rate", "100",
        "--chunk-seconds", "3", "--zarr-format", zarr_format)
    kept = metadata(packed)
    listing = sorted(p.name for p in tmp_path.iterdir())
    sources = {"night": originals["edf"], "stereo": originals["wav"], "positive": positive}
    previous = sources
    for options, within in [
        (["--max-error", "4"], lambda x: 4),
        ([], lambda x: 4),  # the store's own settings: 4 again, from what it holds now
        (["--method", "db4"], lambda x: 4),  # its own bound, another method
        (["--max-relative-error", "1e-3"], lambda x: 1e-3 * (max(float(x.max()), 0) - min(float(x.min()), 0))),
        (["--lossless"], lambda x: 0),
    ]:
        before = sum(len(data) for data in snapshot(packed).values())
        report = json.loads(run("recompress", packed, *options, "--json").stdout)
        assert report["bytes_before"] == before
        assert report["bytes_after"] == sum(len(data) for data in snapshot(packed).values())
        assert metadata(packed) == kept
        if "--method" in options:
            assert all(r["codec"]["method"] == "db4" and r["codec"]["max_error"] == 4 for r in report["recordings"])
        assert zipfile.is_zipfile(packed) == name.endswith(".zip")
        assert sorted(p.name for p in tmp_path.iterdir()) == listing  # nothing left beside it
        now = decoded(packed)
        for recording, values in now.items():
            assert np.max(np.abs(values.astype(np.float64) - previous[recording])) <= within(previous[recording])
        previous = now
    assert [r["error_bound"] for r in report["recordings"]] == ["lossless"] * 3
    # Lossy once, the recordings are what the last lossy coding left, exactly.
    out = run("recompress", packed).stdout
    assert re.match(r"%s: 3 recordings coded anew and checked, \d+ -> \d+ bytes" % re.escape(str(packed)), out)
    assert "night: " in out and "lossless" in out


def test_recompress_with_effort_replaces_the_stream_settings_and_keeps_the_bound(tmp_path):
    # Effort and the stream's settings exclude each other: each given
    # replaces the other stored, and the stored bound stays.
    x = np.cumsum(np.random.default_rng(5).standard_normal((2, 4000)), axis=1).astype(np.float32)
    np.save(tmp_path / "x.npy", x)
    packed = tmp_path / "x.zarr"
    run("pack", tmp_path / "x.npy", packed, "--max-error", "0.5", "--method", "db4", "--sample-rate", "10")

    def codec_of(report):
        (recording,) = report["recordings"]
        return recording["codec"]

    # Each step codes what the one before left, within its own bound.
    steps = [
        (["--effort", "3"], {"max_error": 0.5, "method": None, "effort": 3}, 0.5),
        (["--lossless"], {"lossless": True, "max_error": None, "effort": 3}, 0),
        (["--method", "cdf53"], {"lossless": True, "method": "cdf53", "effort": None}, 0),
    ]
    for options, expected, bound in steps:
        before = decoded(packed)["x"].astype(np.float64)
        codec = codec_of(json.loads(run("recompress", packed, *options, "--json").stdout))
        assert {key: codec.get(key) for key in expected} == expected, options
        assert np.max(np.abs(decoded(packed)["x"] - before)) <= bound, options

    unbounded = tmp_path / "unbounded.zarr"
    run("pack", tmp_path / "x.npy", unbounded, "--scale", "9", "--sample-rate", "10")
    kept = snapshot(unbounded)
    refused(run("recompress", unbounded, "--effort", "3", ok=False), 1, "effort needs a bound or lossless")
    refused(run("recompress", unbounded, "--effort", "10", ok=False), 1, "effort must be 1..9, but it was 10")
    assert snapshot(unbounded) == kept


@pytest.mark.parametrize("name", ["long.zarr", "long.zip"])
def test_ctrl_c_during_recompress_leaves_the_store_as_it_was(tmp_path, name):
    np.save(tmp_path / "long.npy", smooth(np.random.default_rng(8), 4, 2_000_000, 1.0))
    packed = tmp_path / name
    run("pack", tmp_path / "long.npy", packed, "--lossless", "--sample-rate", "1", "--chunk-seconds", "20000")
    kept = snapshot(packed)
    interrupted_at_work(tmp_path, "recompress", packed, "--max-error", "1e-4")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["long.npy", name]
    assert snapshot(packed) == kept


def test_recompress_failures_leave_the_store_as_it_was(tmp_path, recordings):
    files, _ = recordings
    packed = tmp_path / "d.zarr"
    run("pack", files["wav"], packed, "--lossless", "--chunk-seconds", "1")
    damage(packed, chunk_key(packed, "stereo", 2))
    foreign = tmp_path / "foreign.zarr"  # written by zarr alone, with its own codecs
    group = zarr.open_group(foreign, mode="w")
    group.create_array("x", shape=(2, 100), dtype="i2", chunks=(2, 30))[:] = 7
    extra = tmp_path / "extra.zarr"
    run("pack", files["wav"], extra, "--lossless")
    zarr.open_group(extra, mode="a").create_array("notes", shape=(5,), dtype="i2")
    for store, args, message in [
        (packed, [], "d.zarr: recording 'stereo', chunk 2 (samples 16000-23999) is damaged"),
        (packed, ["--max-error", "1", "--lossless"], "invalid codec settings"),
        (foreign, [], "recording 'x' is not coded by quillaret: name the error mode"),
        (foreign, ["--method", "db4"], "recording 'x' is not coded by quillaret: name the error mode"),
        (extra, ["--max-error", "1"], "holds 'notes' besides its recordings"),
        (tmp_path / "none.zarr", [], "none.zarr: not a packed store"),
        (files["wav"], [], "stereo.wav: not a packed store"),
    ]:
        listing = sorted(p.name for p in tmp_path.iterdir())
        kept = snapshot(store) if store.exists() else None
        refused(run("recompress", store, *args, ok=False), 1, message)
        assert (snapshot(store) if store.exists() else None) == kept
        assert sorted(p.name for p in tmp_path.iterdir()) == listing
    run("recompress", foreign, "--lossless")
    assert np.all(decoded(foreign)["x"] == 7)
    assert json.loads(run("info", foreign, "--json").stdout)["recordings"][0]["error_bound"] == "lossless"
