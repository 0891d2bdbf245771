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
    found = importlib.util.spec_from_file_location(name, ROOT / "examples" / (name + ".py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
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


def test_python_examples_run_as_shown(tmp_path, monkeypatch):
    """Every ```python block, in order and in one namespace, where the files
    it names exist: an int32 day of counts and a 24-bit WAV written by
    soundfile. A >>> block's statements run; its shown output is checked
    where it states a result of the code (the round trip's True)."""
    blocks = re.findall(r"```python\n(.*?)```", README, re.S)
    assert blocks
    needed = set(re.findall(r"^(?:from|import) (\w+)", "\n".join(blocks), re.M)) - {"numpy", "quillaret",
                                                                                      "quillaret_codecs"}
    for module in sorted(needed):
        pytest.importorskip(module)
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(7)
    np.save("seismic_day.npy", np.cumsum(rng.integers(-40, 41, (3, 20000)), axis=1).astype(np.int32))
    soundfile = pytest.importorskip("soundfile")
    speech = np.sin(np.arange(48000) / 9.0) * 0.5 + rng.normal(0, 0.01, 48000)
    soundfile.write("take24.wav", speech, 16000, subtype="PCM_24")
    namespace = {}
    for block in blocks:
        if block.lstrip().startswith(">>>"):
            lines = [line[4:] for line in block.splitlines() if line.startswith(">>> ")]
            shown = [line for line in block.splitlines() if line and not line.startswith(">>>")]
            *statements, last = lines
            exec("\n".join(statements), namespace)
            result = eval(last, namespace)
            assert result[-1] is True and "True" in shown[-1]
        else:
            exec(block, namespace)
