"""Quick figures of the frame: ratio at equal max abs error against SZ3
(pysz) and zfpy, lossless int16 against FLAC (soundfile) and zstd, and speed
against one default compress of the same samples, on one and two threads.

    cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release && cmake --build build/cpp -j2
    python3 bench/frame_quick.py

Needs numpy; pysz, zfpy, soundfile and zstandard are optional (n/a without).
Speed is CPU time of this process on one thread, wall time on two; the
median of 5 runs.
"""
import ctypes
import os
import subprocess
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORE = os.path.join(ROOT, "build", "cpp", "libquillaret_core.a")
SHIM = os.path.join(ROOT, "build", "bench", "frame_shim.so")
TYPES = {np.dtype(np.int16): 1, np.dtype(np.int32): 2, np.dtype(np.float32): 8, np.dtype(np.float64): 9}
MAX_ERROR, LOSSLESS = 1, 3


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


pysz, zfpy, soundfile, zstandard = (optional(n) for n in ("pysz", "zfpy", "soundfile", "zstandard"))


def load_shim():
    source = os.path.join(ROOT, "bench", "frame_shim.cpp")
    if not os.path.exists(CORE):
        sys.exit("build the core first: cmake --build build/cpp")
    if not os.path.exists(SHIM) or os.path.getmtime(SHIM) < max(os.path.getmtime(CORE), os.path.getmtime(source)):
        os.makedirs(os.path.dirname(SHIM), exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++23", "-shared", "-fPIC", "-I" + os.path.join(ROOT, "src"), source,
                        CORE, "-ldeflate", "-lz", "-pthread", "-o", SHIM], check=True)
    lib = ctypes.CDLL(SHIM)
    lib.frame_shim_encode.restype = ctypes.c_longlong
    lib.frame_shim_encode.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_ulonglong, ctypes.c_int,
                                      ctypes.c_double, ctypes.c_int, ctypes.c_ulonglong, ctypes.c_uint,
                                      ctypes.c_void_p, ctypes.c_ulonglong]
    lib.frame_shim_decode.argtypes = [ctypes.c_void_p, ctypes.c_ulonglong, ctypes.c_void_p, ctypes.c_ulonglong,
                                      ctypes.c_uint]
    lib.frame_shim_default_compress.restype = ctypes.c_longlong
    lib.frame_shim_default_compress.argtypes = [ctypes.c_void_p, ctypes.c_ulonglong]
    return lib


LIB = load_shim()


def encode(x, mode, bound=0.0, threads=1):
    out = np.empty(x.nbytes * 2 + (1 << 16), np.uint8)
    n = LIB.frame_shim_encode(x.ctypes.data, TYPES[x.dtype], x.size, mode, bound, -1, 0, threads, out.ctypes.data,
                              out.size)
    assert n > 0
    return out[:n].copy()


def decode(frame, like, threads=1):
    y = np.empty_like(like)
    assert LIB.frame_shim_decode(frame.ctypes.data, frame.size, y.ctypes.data, y.nbytes, threads) == 0
    return y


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
            frame = encode(x, MAX_ERROR, bound)
            err = float(np.abs(decode(frame, x) - x).max())
            sz = zf = float("nan")
            if pysz is not None:
                config = pysz.szConfig()
                config.errorBoundMode = pysz.szErrorBoundMode.ABS
                config.absErrorBound = bound
                sz = x.nbytes / pysz.sz.compress(x, config)[0].size
            if zfpy is not None:
                zf = x.nbytes / len(zfpy.compress_numpy(x, tolerance=bound))
            print(f"{name:18s} {rel:7.0e} {x.nbytes / frame.size:8.2f} {sz:8.2f} {zf:8.2f}  {err / bound:.3f}")


def lossless_table():
    x = speech_int16()
    if x is None:
        print("lossless int16: n/a (no soundfile or no alsa recordings)")
        return
    frame = encode(x, LOSSLESS)
    assert np.array_equal(decode(frame, x), x)
    line = f"lossless int16 speech ({x.size} samples): frame {x.nbytes / frame.size:.3f}"
    if soundfile is not None:
        import io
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
    base = timed(lambda: LIB.frame_shim_default_compress(x32.ctypes.data, x32.size))
    base_wall = timed(lambda: LIB.frame_shim_default_compress(x32.ctypes.data, x32.size), wall=True)
    span = float(x.max() - x.min())
    for label, mode, bound in (("max error 1e-3", MAX_ERROR, 1e-3 * span), ("max error 1e-5", MAX_ERROR, 1e-5 * span),
                               ("lossless", LOSSLESS, 0.0)):
        frame = encode(x, mode, bound)
        enc1 = timed(lambda: encode(x, mode, bound, 1))
        dec1 = timed(lambda: decode(frame, x, 1))
        enc2 = timed(lambda: encode(x, mode, bound, 2), wall=True)
        dec2 = timed(lambda: decode(frame, x, 2), wall=True)
        print(f"  random walk 2^20, {label:15s} encode {enc1 / base:5.2f} (2 threads {enc2 / base_wall:5.2f}), "
              f"decode {dec1 / base:5.2f} (2 threads {dec2 / base_wall:5.2f})")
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
