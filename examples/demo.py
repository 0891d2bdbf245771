"""The main job on the bundled recording: an 8-channel EEG (examples/eeg_8ch.edf)
packed with the quillaret command into Zarr stores within a bound and
losslessly, described, a window unpacked, and the sizes set against FLAC and
zstd of the same samples. tools/demo runs it after installing the package.

    python examples/demo.py [OUTPUT_FOLDER]     (default: build/demo)

Needs the package with its command line: pip install ".[cli]" (CPython 3.11+).
"""

import os
import pathlib
import subprocess
import sys
import tempfile

import numpy as np

try:
    import numcodecs
    import pyedflib.highlevel as edf
    import soundfile
except ImportError as missing:
    sys.exit('the demo needs the quillaret command and its packages (%s): pip install ".[cli]" with CPython 3.11 '
             "or newer" % missing)

# Relative to the working folder where it can be, so the commands read as one would type them.
RECORDING = pathlib.Path(os.path.relpath(pathlib.Path(__file__).with_name("eeg_8ch.edf")))
MAX_ERROR = 5  # counts of 0.1 uV
START, DURATION = 20, 10  # the window unpacked, in seconds
# The command installed beside this interpreter (a venv's bin/), shown as typed.
QUILLARET = str(pathlib.Path(sys.executable).with_name("quillaret"))


def quillaret(*arguments):
    print("$ quillaret " + " ".join(str(a) for a in arguments), flush=True)
    subprocess.run([QUILLARET, *map(str, arguments)], check=True)


def on_disk(path):
    """Bytes of a file, or of every file in a folder (a Zarr store with its metadata)."""
    if path.is_file():
        return path.stat().st_size
    return sum(f.stat().st_size for f in path.rglob("*") if f.is_file())


def counts(path):
    """The EDF's samples as stored: (channels, time) int16."""
    signals, _, _ = edf.read_edf(str(path), digital=True, verbose=False)
    return np.asarray(signals).astype(np.int16)


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    original = counts(RECORDING)
    rate = 256
    print("%s: %d channels x %d samples at %d Hz (%d s), int16 counts of 0.1 uV, %d bytes\n"
          % (RECORDING.name, *original.shape, rate, original.shape[1] // rate, on_disk(RECORDING)))

    bounded, lossless = out / "eeg.zarr", out / "eeg-lossless.zarr"
    quillaret("pack", RECORDING, bounded, "--max-error", MAX_ERROR, "--chunk-seconds", 20, "--force")
    quillaret("pack", RECORDING, lossless, "--lossless", "--chunk-seconds", 20, "--force")
    quillaret("info", bounded)

    window = out / "window.edf"
    quillaret("unpack", bounded, window, "--start", START, "--duration", DURATION, "--force")
    expected = original[:, START * rate:(START + DURATION) * rate]
    error = np.abs(counts(window).astype(int) - expected).max()
    print("  %s against the same %d s of the original: largest difference %d counts (%.1f uV), bound %d"
          % (window.name, DURATION, error, error / 10, MAX_ERROR))
    whole = out / RECORDING.name
    quillaret("unpack", lossless, whole, "--force")
    print("  %s: %s the bundled file\n" % (whole.name, "byte for byte" if whole.read_bytes() == RECORDING.read_bytes()
                                           else "NOT the same bytes as"))

    raw = original.nbytes
    sizes = [("quillaret within %d counts (%.1f uV), Zarr store" % (MAX_ERROR, MAX_ERROR / 10), on_disk(bounded)),
             ("quillaret lossless, Zarr store", on_disk(lossless))]
    with tempfile.TemporaryDirectory() as scratch:
        flac = pathlib.Path(scratch) / "eeg.flac"
        soundfile.write(flac, original.T, rate, subtype="PCM_16", format="FLAC", compression_level=1.0)
        sizes.append(("FLAC, level 8 (lossless)", on_disk(flac)))
    for level in (3, 19):
        sizes.append(("zstd level %d of the samples (lossless)" % level,
                      len(numcodecs.Zstd(level=level).encode(original.tobytes()))))
    sizes.append(("the EDF file itself", on_disk(RECORDING)))
    print("sizes of the %d x %d int16 samples (%d bytes raw):" % (*original.shape, raw))
    for label, size in sizes:
        print("  %-50s %8d bytes  ratio %5.2f" % (label, size, raw / size))


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else os.path.join("build", "demo")))
