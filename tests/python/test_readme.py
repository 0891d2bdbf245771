"""What the README tells users to run: install lines that work from a checkout
or a wheel, and its advice to put no zstd after the Zarr serializer."""

import importlib.util
import pathlib
import re
import shlex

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
