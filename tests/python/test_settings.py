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
import shutil
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quillaret_codecs as qc
from quillaret_codecs import _native

BOUND = "the error bound must be finite and at least 0"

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
    record has one mode, and 0 for the default segment length)."""
    modes = [m for m in ("max_error", "max_relative_error", "lossless") if settings.get(m) not in (None, False)]
    if len(modes) > 1 or "method" in settings or settings.get("segment_length") == 0:
        return None
    options = _native.frame_options_default()
    if modes:
        options.mode = _native.MODES.index(modes[0])
        options.bound = 0.0 if modes[0] == "lossless" else settings[modes[0]]
    options.scale = settings.get("scale", 0)
    options.segment_length = settings.get("segment_length", options.segment_length)
    for name in ("cutoff", "coder"):
        if name in settings:
            setattr(options, name, getattr(_native, name.upper() + "S").index(settings[name]))
    error = _native.Error()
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
