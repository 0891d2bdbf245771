"""What the README tells users to run: install lines that work from a checkout
or a wheel, its advice to put no zstd after the Zarr serializer, and the demo
(tools/demo runs examples/demo.py once the package is installed)."""

import importlib.util
import pathlib
import re
import shlex
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).parents[2]
README = (ROOT / "README.md").read_text()


def example(name):
    """A module of examples/, loaded from its file."""
    spec = importlib.util.spec_from_file_location(name, ROOT / "examples" / (name + ".py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_every_pip_install_names_a_checkout_or_a_wheel():
    # quillaret is on no package index: `pip install quillaret` would fail,
    # or install whatever someone else publishes under that name.
    commands = re.findall(r"pip install ([^`\n]+)", README)
    assert len(commands) >= 3
    for command in commands:
        target = shlex.split(command, comments=True)[-1]
        assert re.fullmatch(r"\.(\[[a-z0-9,]+\])?|.*\.whl\)?(\[[a-z0-9,]+\])?", target), command


def test_zstd_after_the_serializer_saves_nothing():
    zarr = pytest.importorskip("zarr", reason="zarr has no build for this interpreter")
    from quillaret_codecs.zarr_codec import Quillaret

    data = example("make_recording").eeg_like(4, 1 << 18).astype(np.float32)
    for settings in (dict(max_error=0.1), dict(lossless=True)):
        sizes = []
        for compressors in (None, "auto"):  # "auto": zarr's zstd after the serializer
            array = zarr.create_array({}, shape=data.shape, chunks=(4, 65536), dtype=data.dtype,
                                      serializer=Quillaret(**settings), compressors=compressors)
            array[...] = data
            sizes.append(array.nbytes_stored())
        assert sizes[1] >= sizes[0], (settings, sizes)


def test_demo_packs_describes_and_unpacks_the_bundled_recording(tmp_path):
    for module in ("zarr", "pyedflib", "soundfile"):
        pytest.importorskip(module, reason="the command line's packages are not installed")
    done = subprocess.run([sys.executable, ROOT / "examples" / "demo.py", tmp_path / "demo"], cwd=ROOT,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    shown = done.stdout
    for expected in ["$ quillaret pack examples/eeg_8ch.edf", "$ quillaret info", "error bound  max error 5",
                     "$ quillaret unpack", "eeg_8ch.edf: byte for byte the bundled file", "FLAC", "zstd level 19"]:
        assert expected in shown, (expected, shown)
    assert int(re.search(r"largest difference (\d+) counts", shown).group(1)) <= 5, shown
    # Every size was measured, and the bounded store is the smallest.
    sizes = {label.strip(): int(size) for label, size in re.findall(r"^  (.+?) +(\d+) bytes  ratio", shown, re.M)}
    assert len(sizes) == 6 and min(sizes.values()) == sizes["quillaret within 5 counts (0.5 uV), Zarr store"], sizes
