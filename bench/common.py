"""Shared pieces of the benchmarks: signals, the tools compared, error figures.

Optional packages (PyWavelets, zfpy, pysz) are imported here once; a missing
one leaves its name bound to None and the tool shows as n/a.
"""

import glob
import json
import os
import shutil
import subprocess
import sys
import time
import wave
import zlib

# One thread everywhere: set before NumPy or any compressor is loaded.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

# A private build of the module to measure instead of the installed one (the
# installed one changes whenever anyone reinstalls); inherited by the
# subprocesses of the memory probes.
if os.environ.get("QUILLARET_BENCH_MODULE_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILLARET_BENCH_MODULE_DIR"]))

import quillaret  # noqa: E402

try:
    import pywt
except ImportError:
    pywt = None
try:
    import zfpy
except ImportError:
    zfpy = None
try:
    import pysz
except ImportError:
    pysz = None

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "bench")
SOUNDS = "/usr/share/sounds/alsa"
HEADER_SIZE = 52
HAND_WAVELET = "bior4.4"  # PyWavelets' name for the CDF 9/7 pair


# ---------------------------------------------------------------- signals

def _read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            return None
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        channels = w.getnchannels()
    return (frames.reshape(-1, channels)[:, 0].astype(np.float32) / np.float32(32768.0))


def recorded_signals():
    """Recorded speech and noise from Debian's alsa-utils, read at run time.

    The spoken channel names are joined into one signal; Noise.wav stays
    alone. Empty when the package is not installed.
    """
    files = sorted(glob.glob(os.path.join(SOUNDS, "*.wav")))
    voices = [s for f in files if "Noise" not in f and (s := _read_wav(f)) is not None]
    noise = [s for f in files if "Noise" in f and (s := _read_wav(f)) is not None]
    out = {}
    if voices:
        out["alsa-voices"] = np.concatenate(voices)
    if noise:
        out["alsa-noise"] = noise[0]
    return out


def synthetic(kind, n, seed=20260101):
    """Fixed-seed synthetic float32 signals of n samples."""
    rng = np.random.default_rng(seed)
    out = np.empty(n, dtype=np.float32)
    chunk = 1 << 20
    state = 0.0
    for start in range(0, n, chunk):
        t = np.arange(start, min(n, start + chunk), dtype=np.float64)
        if kind == "sines+noise":
            v = (np.sin(t * 2e-3) + 0.5 * np.sin(t * 0.031 + 1.0) + 0.25 * np.sin(t * 0.23)
                 + 0.05 * rng.standard_normal(t.size))
        elif kind == "random-walk":
            v = state + np.cumsum(rng.standard_normal(t.size))
            state = v[-1]
        elif kind == "chirp":
            # Frequency rises linearly from 0 to a quarter of the sample rate.
            v = np.sin(np.pi * 0.25 * t * t / n)
        elif kind == "white-noise":
            v = rng.standard_normal(t.size)
        else:
            raise ValueError(kind)
        out[start:start + t.size] = v
    return out


SYNTHETIC_KINDS = ("sines+noise", "random-walk", "chirp", "white-noise")


# ---------------------------------------------------------------- errors

def error_figures(x, y):
    """Max abs error, RMS error and PSNR (dB) against the signal's range."""
    d = y.astype(np.float64) - x.astype(np.float64)
    max_err = float(np.max(np.abs(d)))
    rms = float(np.sqrt(np.mean(d * d)))
    span = float(np.max(x)) - float(np.min(x))
    psnr = float("inf") if rms == 0 else 20.0 * np.log10(span / rms)
    return {"max_err": max_err, "rms_err": rms, "psnr": psnr}


def fewest_cpu_seconds(fn, runs):
    """Fewest CPU seconds of `runs` calls, and the last result: the call's
    own cost, which a busy neighbour only ever adds to."""
    best, result = float("inf"), None
    for _ in range(runs):
        start = time.process_time()
        result = fn()
        best = min(best, time.process_time() - start)
    return best, result


def timed(fn, runs, warmup=1):
    """Median CPU seconds and median wall seconds of `runs` calls after
    `warmup` calls, and the last result.

    CPU time of this (single-threaded) process is the figure reported: on a
    machine shared with other jobs it stays close to what an idle machine
    shows, while wall time grows with the load.
    """
    result = None
    for _ in range(warmup):
        result = fn()
    cpu, wall = [], []
    for _ in range(runs):
        c0, w0 = time.process_time(), time.perf_counter()
        result = fn()
        cpu.append(time.process_time() - c0)
        wall.append(time.perf_counter() - w0)
    return float(np.median(cpu)), float(np.median(wall)), result


# ---------------------------------------------------------------- quillaret

def level_count(n, minimum_length=10):
    """The level count quillaret starts from (CDF 9/7: minimum length 10)."""
    if n < 80:
        return n // 20 + 1
    q = n // minimum_length
    return max(1, min(int(q).bit_length() - 1, 8)) if q > 1 else 1


def options(method="cdf97", scale=11, coder="auto"):
    return quillaret.QuillaretCompressionOptions(method=method, scale=scale, coder=coder)


def coefficient_bytes(x, scale=11):
    """quillaret's serialised int16 coefficients (default method) for x."""
    stream = quillaret.compress_signal(x, options(scale=scale, coder="deflate"))
    payload_len = int.from_bytes(stream[32:36], "little")
    return zlib.decompress(stream[HEADER_SIZE:HEADER_SIZE + payload_len], wbits=-15)


# ---------------------------------------------------------------- the hand pipeline

def hand_compress(x, scale=11):
    """What a user would write: NumPy normalisation, PyWavelets CDF 9/7 in
    float32, int16 quantisation at 2^scale, zlib level 6."""
    mn, mx = x.min(), x.max()
    w = (x - mn) * np.float32(1.0 / (mx - mn))
    mean = w.mean(dtype=np.float32)
    w -= mean
    coeffs = pywt.wavedec(w, HAND_WAVELET, mode="periodization", level=level_count(x.size))
    c = np.concatenate(coeffs)
    c *= np.float32(2.0 ** scale)
    q = np.clip(c, -32768, 32767).astype(np.int16)
    meta = (x.size, float(mn), float(mx), float(mean), scale, [a.size for a in coeffs])
    return zlib.compress(q.tobytes(), 6), meta


def hand_decompress(payload, meta):
    n, mn, mx, mean, scale, lengths = meta
    c = np.frombuffer(zlib.decompress(payload), dtype=np.int16).astype(np.float32)
    c *= np.float32(2.0 ** -scale)
    coeffs = np.split(c, np.cumsum(lengths)[:-1])
    y = pywt.waverec(coeffs, HAND_WAVELET, mode="periodization")[:n]
    return (y + np.float32(mean)) * np.float32(mx - mn) + np.float32(mn)


def hand_size(payload, meta):
    # The payload plus what its reader needs: length, range, mean, scale and
    # one length per band.
    return len(payload) + 4 * (4 + len(meta[5]))


# ---------------------------------------------------------------- other compressors

def zfp_compress(x, tolerance):
    return zfpy.compress_numpy(x, tolerance=tolerance)


def zfp_decompress(blob):
    return zfpy.decompress_numpy(blob)


def sz_compress(x, bound):
    config = pysz.szConfig(x.shape)
    config.errorBoundMode = pysz.szErrorBoundMode.ABS
    config.absErrorBound = bound
    return pysz.sz.compress(x, config)[0]


def sz_decompress(blob, n):
    return pysz.sz.decompress(blob, np.float32, (n,))[0]


# ---------------------------------------------------------------- the C++ stage timer

def stages_program(root=None):
    """Path of bench/stages_bench built by the CMake project of the checkout
    at `root` (default: this one), in its build/bench/cmake, or None without
    CMake or on a failed build."""
    root = os.path.abspath(root or ROOT)
    out = os.path.join(root, "build", "bench", "cmake")
    if shutil.which("cmake") is None:
        return None
    configure = ["cmake", "-S", root, "-B", out, "-DCMAKE_BUILD_TYPE=Release",
                 "-DQUILLARET_BUILD_BENCH=ON", "-DQUILLARET_BUILD_TESTS=OFF"]
    if shutil.which("ninja") and not os.path.exists(os.path.join(out, "CMakeCache.txt")):
        configure += ["-G", "Ninja"]
    print("building stages_bench in", out, "...", flush=True)
    for cmd in (configure, ["cmake", "--build", out, "--target", "stages_bench"]):
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            print(done.stdout[-2000:], done.stderr[-2000:], file=sys.stderr)
            return None
    return os.path.join(out, "bench", "stages_bench")


def run_stages(exe, x, repeats, method="cdf97", scale=11):
    path = os.path.join(BUILD, "stages_input.f32")
    x.astype("<f4").tofile(path)
    try:
        done = subprocess.run([exe, path, method, str(scale), str(repeats)], capture_output=True, text=True)
    finally:
        os.remove(path)
    if done.returncode != 0:
        print(done.stderr, file=sys.stderr)
        return None
    return json.loads(done.stdout)


def load_average():
    try:
        return os.getloadavg()[0]
    except OSError:
        return None
