"""Compresses the bundled ECG-like trace with several settings and reports the cost and the error.

    python examples/demo.py [signal.npy]
"""

import pathlib
import sys

import numpy as np

from quillaret import QuillaretCompressionOptions, compress_signal, decompress_signal

SETTINGS = [
    ("defaults (cdf97, scale 11, low, auto)", None),
    ("cdf97, scale 12", QuillaretCompressionOptions(scale=12)),
    ("cdf53, scale 10, deflate", QuillaretCompressionOptions("cdf53", 10, coder="deflate")),
    ("db4, scale 9, medium cutoff", QuillaretCompressionOptions("db4", 9, "medium")),
    ("sym4, scale 8, high cutoff, arans", QuillaretCompressionOptions("sym4", 8, "high", "arans")),
    ("cdf97, scale 6, high cutoff", QuillaretCompressionOptions(scale=6, cutoff="high")),
]


def main(path):
    signal = np.load(path)
    raw = signal.nbytes
    print(f"{path.name}: {signal.size} float32 samples, {raw} bytes, range {signal.min():.3f} .. {signal.max():.3f}")
    print(f"{'settings':40} {'bytes':>8} {'ratio':>7} {'max error':>11} {'RMS error':>11}")
    for label, options in SETTINGS:
        stream = compress_signal(signal, options)
        error = decompress_signal(stream).astype(np.float64) - signal
        rms = float(np.sqrt(np.mean(error**2)))
        print(f"{label:40} {len(stream):8d} {raw / len(stream):7.2f} {np.max(np.abs(error)):11.6f} {rms:11.6f}")


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).with_name("ecg_like.npy"))
