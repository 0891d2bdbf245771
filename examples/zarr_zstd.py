"""Does zstd after the quillaret serializer pay? Writes one Zarr format 3 array
coded by the quillaret serializer with no compressor after it, with zarr's
default one (zstd level 0, what `compressors="auto"` or leaving it out gives)
and with zstd level 19, within two bounds and lossless, and prints the stored
sizes and the time each write and read took.

    python examples/zarr_zstd.py [SIGNALS.npy]

SIGNALS.npy: (channels, time), coded as float32; by default 16 channels of
2^20 samples (68 minutes at 256 Hz) of make_recording.eeg_like(), in
microvolts. Needs the package's zarr extra.
"""

import sys
import tempfile
import time

import numpy as np
import zarr
from zarr.codecs import ZstdCodec

from make_recording import eeg_like
from quillaret_codecs.zarr_codec import Quillaret

SETTINGS = [("max_error=0.1", dict(max_error=0.1)), ("max_error=1", dict(max_error=1.0)),
            ("lossless", dict(lossless=True))]
COMPRESSORS = [("none", None), ("zstd level 0 (zarr's default)", "auto"), ("zstd level 19", ZstdCodec(level=19))]


def measure(data, settings, compressors, folder):
    array = zarr.create_array(folder, shape=data.shape, chunks=(4, 262144), dtype=data.dtype,
                              serializer=Quillaret(**settings), compressors=compressors)
    started = time.perf_counter()
    array[...] = data
    written = time.perf_counter()
    back = zarr.open_array(folder)[...]
    read = time.perf_counter()
    error = np.abs(back.astype(np.float64) - data).max()
    return array.nbytes_stored(), written - started, read - written, error


def main(path):
    data = (np.load(path) if path else eeg_like(16, 1 << 20)).astype(np.float32)
    print("%s: %s float32, %d bytes, range %.1f" % (path or "eeg_like", data.shape, data.nbytes, np.ptp(data)))
    print("%-14s %-30s %11s %7s %8s %7s %10s" % ("serializer", "compressor after it", "stored", "ratio", "write s",
                                                 "read s", "max error"))
    for label, settings in SETTINGS:
        for name, compressors in COMPRESSORS:
            with tempfile.TemporaryDirectory() as folder:
                stored, write, read, error = measure(data, settings, compressors, folder)
            print("%-14s %-30s %11d %7.3f %8.2f %7.2f %10.4g" % (label, name, stored, data.nbytes / stored, write,
                                                                 read, error))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else None)
