"""One set of settings rules at every door.

Each row of the table is offered to every door that can express it: the
array API, its settings type, the Zarr serializer, the numcodecs codec, the
HDF5 helper, the command line and the C interface itself. All must accept
the same rows and refuse the others with the same text, which is the
library's. Then the records ctypes declares are held to the C header,
compiled here, field by field."""

import ctypes
import json
import math
import os
import re
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quillaret_codecs as qc
from quillaret_codecs import _native

BOUND = "the error bound must be finite and at least 0"
STREAM_WITH_EFFORT = "method, scale, cutoff and coder are the stream's: they do not apply with effort"

# (settings, None when accepted or the refusal's text)
ROWS = [
    ({}, None),
    ({"max_error": 0.25, "scale": 9}, None),
    ({"lossless": True, "scale": 12}, None),
    ({"max_relative_error": 1e-3, "method": "db4", "cutoff": "high", "coder": "arans"}, None),
    ({"max_error": -1.0}, BOUND),
    ({"max_relative_error": math.nan}, BOUND),
    ({"max_error": math.inf}, BOUND),
    ({"max_error": 1.0, "lossless": True}, "give at most one of max_error, max_relative_error and lossless"),
    ({"scale": 13}, "scale must be 6..12, but it was 13"),
    ({"scale": 5, "max_error": 1.0}, "scale must be 6..12, but it was 5"),
    ({"method": "haar"}, "method must be one of 'cdf53', 'cdf97', 'db4', 'sym4' or None, not 'haar'"),
    ({"segment_length": 0}, "segment length must be 1..2147483647, but it was 0"),
    ({"segment_length": 2**31}, "segment length must be 1..2147483647, but it was 2147483648"),
    ({"lossless": True, "effort": 1}, None),
    ({"max_error": 0.25, "effort": 9}, None),
    ({"max_relative_error": 1e-3, "effort": 5, "segment_length": 1000}, None),
    ({"max_error": 0.25, "effort": 0}, "effort must be 1..9, but it was 0"),
    ({"lossless": True, "effort": 10}, "effort must be 1..9, but it was 10"),
    ({"max_error": 0.25, "effort": -1}, "effort must be 1..9, but it was -1"),
    ({"effort": 10}, "effort must be 1..9, but it was 10"),
    ({"effort": 5}, "effort needs a bound or lossless"),
    ({"max_error": 0.25, "scale": 9, "effort": 5}, STREAM_WITH_EFFORT),
    ({"lossless": True, "coder": "arans", "effort": 5}, STREAM_WITH_EFFORT),
    ({"max_error": 0.25, "method": "db4", "effort": 5}, STREAM_WITH_EFFORT),
]


def _python_doors():
    """Each door's offer of a row; the HDF5 helper takes no segment length
    (a chunk is coded at the default)."""
    doors = {
        "encode": lambda s: qc.encode(np.zeros(8), **s),
        "FrameSettings": lambda s: qc.FrameSettings(**s),
        "hdf5": lambda s: qc.hdf5(**s),
    }
    try:
        from quillaret_codecs.numcodecs_codec import QuillaretCodec
        from quillaret_codecs.zarr_codec import Quillaret
    except ImportError:  # Zarr and numcodecs run on CPython 3.11 and newer only
        return doors
    doors["zarr"] = lambda s: Quillaret(**s)
    doors["numcodecs"] = lambda s: QuillaretCodec(**s)
    return doors


def _c_door(settings):
    """The C interface's own check, on the record a C caller would build.
    None where the row cannot be said in C (names are a binding's; the C
    record has one mode, and 0 for the default segment length). An effort
    the record cannot hold (0 is unset there) goes to the check of one
    value, as a binding asks it."""
    modes = [m for m in ("max_error", "max_relative_error", "lossless") if settings.get(m) not in (None, False)]
    if len(modes) > 1 or "method" in settings or settings.get("segment_length") == 0:
        return None
    error = _native.Error()
    if settings.get("effort", 1) < 1:
        status = _native.frame_setting_check(_native.SETTING_EFFORT, settings["effort"], ctypes.addressof(error))
        return None if status == _native.QUILLARET_OK else error.text()
    options = _native.frame_options_default()
    if modes:
        options.mode = _native.MODES.index(modes[0])
        options.bound = 0.0 if modes[0] == "lossless" else settings[modes[0]]
    options.scale = settings.get("scale", 0)
    options.segment_length = settings.get("segment_length", options.segment_length)
    options.effort = settings.get("effort", 0)
    for name in ("cutoff", "coder"):
        if name in settings:
            setattr(options, name, getattr(_native, name.upper() + "S").index(settings[name]))
    status = _native.frame_options_check(ctypes.addressof(options), ctypes.addressof(error))
    return None if status == _native.QUILLARET_OK else error.text()


@pytest.mark.parametrize("settings, refusal", ROWS, ids=[json.dumps(s) for s, _ in ROWS])
def test_every_door_answers_the_same(settings, refusal):
    for door, offer in _python_doors().items():
        if door == "hdf5" and "segment_length" in settings:
            continue
        if refusal is None:
            offer(settings)
        else:
            with pytest.raises(ValueError) as raised:
                offer(settings)
            assert str(raised.value) == refusal, door
    row_in_c = not ({"max_error", "lossless"} <= settings.keys() or "method" in settings
                    or settings.get("segment_length") == 0)
    if row_in_c:
        assert _c_door(settings) == refusal


CLI_ROWS = [
    (["--max-error", "0.25", "--scale", "9"], None),
    (["--scale", "13"], "scale must be 6..12, but it was 13"),
    (["--max-error", "1", "--lossless"], "give at most one of max_error, max_relative_error and lossless"),
    (["--lossless", "--effort", "1"], None),
    (["--max-error", "0.25", "--effort", "9"], None),
    (["--lossless", "--effort", "0"], "effort must be 1..9, but it was 0"),
    (["--max-error", "1", "--effort", "10"], "effort must be 1..9, but it was 10"),
    (["--lossless", "--effort", "-1"], "effort must be 1..9, but it was -1"),
    (["--effort", "5"], "effort needs a bound or lossless"),
    (["--max-error", "0.25", "--scale", "9", "--effort", "5"], STREAM_WITH_EFFORT),
    (["--lossless", "--method", "db4", "--effort", "5"], STREAM_WITH_EFFORT),
]


@pytest.mark.skipif(shutil.which("quillaret") is None and not os.path.exists(
    os.path.join(os.path.dirname(sys.executable), "quillaret")), reason="the command line is not installed")
@pytest.mark.parametrize("flags, refusal", CLI_ROWS, ids=[" ".join(f) for f, _ in CLI_ROWS])
def test_the_command_line_answers_the_same(tmp_path, flags, refusal):
    pytest.importorskip("zarr")
    np.save(tmp_path / "x.npy", np.zeros((2, 500), np.float32))
    command = [os.path.join(os.path.dirname(sys.executable), "quillaret"), "pack", "--quiet",
               "--sample-rate", "100", str(tmp_path / "x.npy"), str(tmp_path / "x.zarr"), *flags]
    done = subprocess.run(command, capture_output=True, text=True)
    if refusal is None:
        assert done.returncode == 0, done.stderr
    else:
        assert done.returncode != 0 and refusal in done.stderr, done.stderr
        assert not (tmp_path / "x.zarr").exists()


# ---------------------------------------------------------------------------
# Effort through every door that codes: the array back within the bound,
# bit for bit when lossless. What effort does to the bytes is the encoder's;
# here only that each door hands it over and the frames decode.

EFFORT_SETTINGS = [{"lossless": True, "effort": 1}, {"max_error": 0.25, "effort": 9},
                   {"max_relative_error": 1e-3, "effort": 5}]


def _signal():
    walk = np.cumsum(np.random.default_rng(11).standard_normal((2, 3000)), axis=1) * 40
    return walk.astype(np.float32)


def _within(decoded, original, settings):
    assert decoded.dtype == original.dtype and decoded.shape == original.shape
    if settings.get("lossless"):
        assert decoded.tobytes() == original.tobytes()
        return
    # A relative bound is a fraction of the range of what one frame holds:
    # the whole array at most.
    bound = settings.get("max_error") or settings["max_relative_error"] * float(np.ptp(original))
    assert np.max(np.abs(decoded.astype(np.float64) - original.astype(np.float64))) <= bound


def _through_encode(x, settings, tmp_path):
    return qc.decode(qc.encode(x, **settings))


def _through_numcodecs(x, settings, tmp_path):
    numcodecs = pytest.importorskip("numcodecs")
    pytest.importorskip("quillaret_codecs.numcodecs_codec")
    codec = numcodecs.get_codec({"id": "quillaret", **settings})
    again = numcodecs.get_codec(json.loads(json.dumps(codec.get_config())))
    assert again == codec and again.get_config()["effort"] == settings["effort"]
    return np.frombuffer(again.decode(codec.encode(x)), x.dtype).reshape(x.shape)


def _through_zarr(x, settings, tmp_path):
    zarr = pytest.importorskip("zarr")
    from quillaret_codecs.zarr_codec import Quillaret

    path = str(tmp_path / "effort.zarr")
    zarr.create_array(path, shape=x.shape, chunks=(2, 1000), dtype=x.dtype, compressors=None,
                      serializer=Quillaret(**settings))[:] = x
    with open(os.path.join(path, "zarr.json")) as f:
        assert json.load(f)["codecs"][0]["configuration"]["effort"] == settings["effort"]
    return zarr.open_array(path, mode="r")[:]


def _through_hdf5(x, settings, tmp_path):
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "effort.h5", "w") as f:
        dataset = f.create_dataset("x", data=x, chunks=(2, 1000), **qc.hdf5(**settings))
        values = dataset.id.get_create_plist().get_filter_by_id(qc.HDF5_FILTER_ID)[1]
        # Past the chunk description: 8 settings, type, byte order, rank, 2 dims.
        assert len(values) == 14 and values[-1] == settings["effort"]
        return dataset[...]


def _through_the_command_line(x, settings, tmp_path):
    exe = os.path.join(os.path.dirname(sys.executable), "quillaret")
    if not os.path.exists(exe):
        pytest.skip("the command line is not installed")
    pytest.importorskip("zarr")
    np.save(tmp_path / "x.npy", x)
    flags = ["--effort", str(settings["effort"])]
    for name, value in settings.items():
        if name != "effort":
            flags += ["--" + name.replace("_", "-")] + ([] if value is True else [repr(value)])
    for command in (["pack", "--sample-rate", "100", str(tmp_path / "x.npy"), str(tmp_path / "x.zarr"), *flags],
                    ["unpack", str(tmp_path / "x.zarr"), str(tmp_path / "back.npy")]):
        done = subprocess.run([exe, command[0], "--quiet", *command[1:]], capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
    return np.load(tmp_path / "back.npy")


@pytest.mark.parametrize("settings", EFFORT_SETTINGS, ids=[json.dumps(s) for s in EFFORT_SETTINGS])
@pytest.mark.parametrize("door", [_through_encode, _through_numcodecs, _through_zarr, _through_hdf5,
                                  _through_the_command_line], ids=lambda door: door.__name__[len("_through_"):])
def test_effort_codes_within_the_bound_at_every_door(tmp_path, door, settings):
    x = _signal()
    _within(door(x, settings, tmp_path), x, settings)


def test_configurations_without_effort_are_those_earlier_releases_wrote_and_read():
    # An unset effort is left out, so metadata written without it has only
    # the keys an earlier FrameSettings accepts; with it, it is kept.
    earlier = {"max_error": 0.5, "max_relative_error": None, "scale": None, "lossless": False, "method": None,
               "cutoff": None, "coder": None, "segment_length": 65536, "time_axis": -1}
    assert qc.FrameSettings(**earlier).config() == earlier
    assert qc.FrameSettings(**earlier, effort=3).config() == {**earlier, "effort": 3}
    assert qc.FrameSettings(**earlier, effort=None) == qc.FrameSettings(**earlier)
    assert qc.FrameSettings(**earlier, effort=3) != qc.FrameSettings(**earlier)


def test_hdf5_lists_without_effort_keep_the_earlier_layout(tmp_path):
    h5py = pytest.importorskip("h5py")
    assert qc.hdf5(lossless=True, effort=4)["compression_opts"] == qc.hdf5(lossless=True)["compression_opts"] + (4,)
    x = _signal()
    with h5py.File(tmp_path / "layout.h5", "w") as f:
        plain = f.create_dataset("plain", data=x, chunks=(2, 1000), **qc.hdf5(max_error=0.25))
        assert len(plain.id.get_create_plist().get_filter_by_id(qc.HDF5_FILTER_ID)[1]) == 13
        # A creation list copied from a dataset with effort keeps it for new chunks.
        f.create_dataset("with", data=x, chunks=(2, 1000), **qc.hdf5(max_error=0.25, effort=7))
        dcpl = f["with"].id.get_create_plist()
        dcpl.set_chunk((1, 1500))
        space = h5py.h5s.create_simple(x.shape)
        copied = h5py.Dataset(h5py.h5d.create(f.id, b"copied", h5py.h5t.IEEE_F32LE, space, dcpl=dcpl))
        copied[...] = x
        values = copied.id.get_create_plist().get_filter_by_id(qc.HDF5_FILTER_ID)[1]
        assert values[8:] == (8, 0, 2, 1, 1500, 7)
        _within(copied[...], x, {"max_error": 0.25})
        for opts, refusal in [((3, 0, 0, 0, 0, 0, 0, 0, 10), "effort must be 1..9, but it was 10"),
                              ((0, 0, 0, 0, 0, 0, 0, 0, 5), "effort needs a bound or lossless"),
                              ((3, 0, 0, 0, 9, 0, 0, 0, 5), STREAM_WITH_EFFORT)]:
            with pytest.raises(ValueError, match="quillaret: " + re.escape(refusal)):
                f.create_dataset("refused", shape=x.shape, chunks=(2, 1000), dtype=x.dtype,
                                 compression=qc.HDF5_FILTER_ID, compression_opts=opts)
            assert "refused" not in f


def test_bound_and_scale_together_keep_the_bound_at_that_scale():
    x = np.cumsum(np.random.default_rng(3).standard_normal(5000))
    frame = qc.encode(x, max_error=0.25, scale=9)
    assert qc.info(frame).scale == 9
    assert np.max(np.abs(qc.decode(frame) - x)) <= 0.25


def test_the_axis_setting_of_earlier_configurations_still_works_and_warns():
    with pytest.warns(DeprecationWarning, match="now called time_axis"):
        settings = qc.FrameSettings(axis=0)
    assert settings.time_axis == 0 and "axis" not in settings.config()
    x = np.arange(12.0).reshape(4, 3)
    with pytest.warns(DeprecationWarning):
        frame = qc.encode(x, lossless=True, axis=0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert qc.info(frame).time_axis == 0
    with pytest.warns(DeprecationWarning):
        assert qc.info(frame).axis == 0


def test_an_earlier_zarr_store_with_axis_in_its_metadata_reads(tmp_path):
    zarr = pytest.importorskip("zarr")
    from quillaret_codecs.zarr_codec import Quillaret

    x = np.arange(600, dtype=np.float32).reshape(3, 200)
    path = str(tmp_path / "earlier.zarr")
    zarr.create_array(path, shape=x.shape, chunks=(3, 100), dtype=x.dtype, compressors=None,
                      serializer=Quillaret(lossless=True, time_axis=1))[:] = x
    meta_path = os.path.join(path, "zarr.json")
    with open(meta_path) as f:
        meta = json.load(f)
    configuration = meta["codecs"][0]["configuration"]
    configuration["axis"] = configuration.pop("time_axis")  # as earlier releases wrote it
    with open(meta_path, "w") as f:
        json.dump(meta, f)
    with pytest.warns(DeprecationWarning, match="now called time_axis"):
        np.testing.assert_array_equal(zarr.open_array(path, mode="r")[:], x)


# ---------------------------------------------------------------------------
# The ctypes records against the C header.

HEADER_DIR = os.path.join(os.path.dirname(__file__), "..", "..", "include")
RECORDS = {
    "quillaret_error": _native.Error,
    "quillaret_options": _native.COptions,
    "quillaret_header": _native.Header,
    "quillaret_layout": _native.Layout,
    "quillaret_frame_options": _native.FrameOptions,
    "quillaret_frame_info": _native.FrameInfo,
    "quillaret_setting_bounds": _native.SettingBounds,
}


@pytest.mark.skipif(shutil.which("cc") is None, reason="no C compiler")
def test_ctypes_records_match_the_c_header(tmp_path):
    lines = []
    for record, mirror in RECORDS.items():
        lines.append('printf("%s - %%zu %%zu\\n", sizeof(%s), _Alignof(%s));' % (record, record, record))
        for field, _ in mirror._fields_:
            lines.append('printf("%s %s %%zu %%zu\\n", offsetof(%s, %s), sizeof(((%s*)0)->%s));'
                         % (record, field, record, field, record, field))
    source = tmp_path / "layout.c"
    source.write_text('#include <stddef.h>\n#include <stdio.h>\n#include "quillaret.h"\nint main(void) {\n%s\n'
                      'return 0;\n}\n' % "\n".join(lines))
    program = tmp_path / "layout"
    subprocess.run(["cc", "-std=c11", "-I", HEADER_DIR, str(source), "-o", str(program)], check=True)
    measured = {}
    for line in subprocess.run([str(program)], capture_output=True, text=True, check=True).stdout.splitlines():
        record, field, offset, size = line.split()
        measured[record, field] = (int(offset), int(size))
    for record, mirror in RECORDS.items():
        assert measured[record, "-"] == (ctypes.sizeof(mirror), ctypes.alignment(mirror)), record
        for field, _ in mirror._fields_:
            declared = getattr(mirror, field)
            assert measured[record, field] == (declared.offset, declared.size), (record, field)
