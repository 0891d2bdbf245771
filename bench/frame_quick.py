"""Quick figures of the frame: ratio at equal max abs error against SZ3
(pysz) and zfpy, lossless int16 against FLAC (soundfile) and zstd, and speed
against one default compress of the same samples, on one and two threads.

    python3 -m pip install .        # quillaret and quillaret_codecs
    python3 bench/frame_quick.py

Needs numpy; pysz, zfpy, soundfile and zstandard are optional (n/a without).
Speed is CPU time of this process on one thread, wall time on two; the
median of 5 runs.
"""
import io
import os
import time

import numpy as np

import quillaret
import quillaret_codecs as qc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


pysz, zfpy, soundfile, zstandard = (optional(n) for n in ("pysz", "zfpy", "soundfile", "zstandard"))


def timed(f, wall=False, runs=5):
    clock = time.perf_counter if wall else time.process_time
    times = []
    for _ in range(runs):
        t = clock()
        f()
        times.append(clock() - t)
    return sorted(times)[runs // 2]


def signals():
    rng = np.random.default_rng(0)
    ecg = np.load(os.path.join(ROOT, "examples", "ecg_like.npy")).astype(np.float64)
    yield "ECG example x12", np.tile(ecg, 12)
    yield "random walk", np.cumsum(rng.normal(size=1 << 20))
    t = np.arange(1 << 20) / 8000.0
    yield "tone + noise", np.sin(2 * np.pi * 440 * t) + 0.01 * rng.normal(size=t.size)
    speech = speech_int16()
    if speech is not None:
        yield "speech (alsa)", speech.astype(np.float64)


def speech_int16():
    folder = "/usr/share/sounds/alsa"
    if soundfile is None or not os.path.isdir(folder):
        return None
    parts = [soundfile.read(os.path.join(folder, f), dtype="int16")[0] for f in sorted(os.listdir(folder))
             if f.endswith(".wav") and f != "Noise.wav"]
    parts = [p if p.ndim == 1 else p[:, 0] for p in parts]
    return np.concatenate(parts) if parts else None


def ratio_table():
    print("ratio at equal max abs error (bound = fraction of the range); SZ3 / zfpy at the same bound")
    print(f"{'signal':18s} {'bound':>7s} {'frame':>8s} {'SZ3':>8s} {'zfpy':>8s}  max err / bound")
    for name, x in signals():
        span = float(x.max() - x.min())
        for rel in (1e-2, 1e-3, 1e-4, 1e-5):
            bound = rel * span
            frame = qc.encode(x, max_error=bound)
            err = float(np.abs(qc.decode(frame) - x).max())
            sz = zf = float("nan")
            if pysz is not None:
                config = pysz.szConfig()
                config.errorBoundMode = pysz.szErrorBoundMode.ABS
                config.absErrorBound = bound
                sz = x.nbytes / pysz.sz.compress(x, config)[0].size
            if zfpy is not None:
                zf = x.nbytes / len(zfpy.compress_numpy(x, tolerance=bound))
            print(f"{name:18s} {rel:7.0e} {x.nbytes / len(frame):8.2f} {sz:8.2f} {zf:8.2f}  {err / bound:.3f}")


def lossless_table():
    x = speech_int16()
    if x is None:
        print("lossless int16: n/a (no soundfile or no alsa recordings)")
        return
    frame = qc.encode(x, lossless=True)
    assert np.array_equal(qc.decode(frame), x)
    line = f"lossless int16 speech ({x.size} samples): frame {x.nbytes / len(frame):.3f}"
    if soundfile is not None:
        buffer = io.BytesIO()
        soundfile.write(buffer, x, 16000, format="FLAC", subtype="PCM_16")
        line += f", FLAC {x.nbytes / len(buffer.getvalue()):.3f}"
    if zstandard is not None:
        line += f", zstd-19 {x.nbytes / len(zstandard.ZstdCompressor(level=19).compress(x.tobytes())):.3f}"
    print(line)


def speed_table():
    print("speed: time of one default compress of the samples as float32 = 1 (CPU time; wall time for 2 threads)")
    x = np.cumsum(np.random.default_rng(1).normal(size=1 << 20))
    x32 = x.astype(np.float32)
    base = timed(lambda: quillaret.compress_signal(x32))
    base_wall = timed(lambda: quillaret.compress_signal(x32), wall=True)
    span = float(x.max() - x.min())
    for label, options in (("max error 1e-3", {"max_error": 1e-3 * span}), ("max error 1e-5", {"max_error": 1e-5 * span}),
                           ("lossless", {"lossless": True})):
        frame = qc.encode(x, **options)
        enc1 = timed(lambda: qc.encode(x, threads=1, **options))
        dec1 = timed(lambda: qc.decode(frame))  # decode uses every core; on one core it is the one-thread figure
        enc2 = timed(lambda: qc.encode(x, threads=2, **options), wall=True)
        dec2 = timed(lambda: qc.decode(frame), wall=True)
        print(f"  random walk 2^20, {label:15s} encode {enc1 / base:5.2f} (2 threads {enc2 / base_wall:5.2f}), "
              f"decode {dec1 / base:5.2f} (wall {dec2 / base_wall:5.2f})")
    if pysz is not None and zfpy is not None:
        bound = 1e-3 * span
        config = pysz.szConfig()
        config.errorBoundMode = pysz.szErrorBoundMode.ABS
        config.absErrorBound = bound
        print(f"  SZ3 at 1e-3: encode {timed(lambda: pysz.sz.compress(x, config)) / base:5.2f}, "
              f"zfpy: encode {timed(lambda: zfpy.compress_numpy(x, tolerance=bound)) / base:5.2f}")


if __name__ == "__main__":
    ratio_table()
    lossless_table()
    speed_table()
