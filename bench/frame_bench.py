"""Frames (quillaret_codecs.encode/decode) measured: the error guarantee over a
corpus, ratio at equal max abs error against SZ3 (pysz) and zfpy, lossless
audio (int16, and 24-bit as soundfile reads it) against FLAC (soundfile) and zstd, encode/decode speed on one and
two threads, the quiet part of a one-event seismic trace, and the
rate-distortion plot.

    python3 -m pip install .        # quillaret and quillaret_codecs
    python3 bench/frame_bench.py [--quick] [--json PATH] [--markdown PATH] [--plot PATH]

pysz, zfpy (1.0.1), soundfile, zstandard and matplotlib are optional (n/a
without them). Speech comes from alsa-utils (/usr/share/sounds/alsa); the
other recordings (ECG, PPG, seismic) from bench/recordings.py.
"""

import argparse
import io
import json
import os
import platform
import subprocess
import sys
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import BUILD, ROOT, SOUNDS, pysz, synthetic, timed, zfpy  # noqa: E402  (sets one BLAS thread)
from recordings import recordings  # noqa: E402

import numpy as np  # noqa: E402

import quillaret  # noqa: E402
import quillaret_codecs as qc  # noqa: E402


def optional(name):
    try:
        return __import__(name)
    except ImportError:
        return None


soundfile, zstandard = optional("soundfile"), optional("zstandard")

BOUNDS = (1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7)  # fractions of the finite range
RATIO_BOUNDS = (1e-2, 1e-3, 1e-4, 1e-5)


# ---------------------------------------------------------------- corpus


def speech_int16():
    """The alsa-utils spoken channel names, first channel, joined: int16 PCM."""
    if not os.path.isdir(SOUNDS):
        return None
    parts = []
    for name in sorted(os.listdir(SOUNDS)):
        if not name.endswith(".wav") or name == "Noise.wav":
            continue
        with wave.open(os.path.join(SOUNDS, name), "rb") as w:
            if w.getsampwidth() != 2:
                continue
            frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
            parts.append(frames.reshape(-1, w.getnchannels())[:, 0])
    return np.concatenate(parts) if parts else None


def ppg_counts(n, rng):
    """A 100 Hz pulse wave on a breathing baseline, as 16-bit ADC counts."""
    t = np.arange(n) / 100.0
    phase = (t * 1.2) % 1.0
    pulse = np.exp(-(((phase - 0.2) / 0.08) ** 2)) + 0.4 * np.exp(-(((phase - 0.45) / 0.1) ** 2))
    v = 30000 + 8000 * pulse + 2000 * np.sin(2 * np.pi * 0.25 * t) + rng.normal(0, 40, n)
    return np.round(v).astype(np.uint16)


def seismic_counts(n, rng):
    """A day of background noise in counts (sigma 100) with one 2e6-count
    quake in the middle; returns the trace and a mask of its quiet part."""
    v = np.cumsum(rng.normal(0, 20, n)) * 0.05 + rng.normal(0, 100, n)
    start, length = n // 2, n // 64
    t = np.arange(length)
    v[start : start + length] += 2e6 * np.exp(-t / (length / 6)) * np.sin(2 * np.pi * t / 40) * (1 - np.exp(-t / 30))
    quiet = np.ones(n, bool)
    quiet[start - 64 : start + length + 64] = False
    return np.round(v).astype(np.int32), quiet


def with_non_finite(x, rng):
    """float32 with NaNs of several payloads and both infinities at random places."""
    x = x.astype(np.float32)
    bits = x.view(np.uint32)
    places = rng.choice(x.size, size=x.size // 100, replace=False)
    kinds = rng.integers(0, 5, places.size)
    payloads = np.array([0x7FC00000, 0x7FC00001, 0xFFC12345, 0x7F800001, 0x7F800000], np.uint32)  # qNaN, sNaN, -, +inf
    bits[places[kinds < 4]] = payloads[kinds[kinds < 4]]
    bits[places[kinds == 4]] = 0xFF800000  # -inf
    return x


def corpus(n):
    """name -> signal, and the names of the real recordings among them."""
    rng = np.random.default_rng(16)
    ecg = np.load(os.path.join(ROOT, "examples", "ecg_like.npy"))
    out = {
        "random walk f64": np.cumsum(rng.normal(size=n)),
        "ECG-like f32": np.tile(ecg, -(-n // ecg.size))[:n],
    }
    speech = speech_int16()
    if speech is not None:
        out["speech int16"] = speech[:n] if n < speech.size else speech
    out["white noise f32"] = synthetic("white-noise", n)
    out["PPG-like uint16"] = ppg_counts(n, rng)
    out["seismic-like int32"] = seismic_counts(n, rng)[0]
    walk = np.cumsum(rng.normal(size=n))
    out["SI 1e-6 f32 (m/s)"] = (walk / np.ptp(walk) * 2.8e-6).astype(np.float32)
    out["SI 1e-12 f64 (T)"] = walk / np.ptp(walk) * 1e-12
    out["1e300 f64"] = walk * 1e300
    out["NaN/inf mix f32"] = with_non_finite(walk, rng)
    recorded = ["speech int16"] if speech is not None else []
    for name, x in recordings().items():
        out[name] = x[:n]
        recorded.append(name)
    return out, recorded


# ---------------------------------------------------------------- errors


def finite_span(x):
    f = x[np.isfinite(x)] if x.dtype.kind == "f" else x
    return float(np.max(f).astype(np.float64) - np.min(f).astype(np.float64))


def max_error(x, y):
    """Largest |y - x| over finite samples, in float64."""
    x64, y64 = x.astype(np.float64), y.astype(np.float64)
    finite = np.isfinite(x64)
    return float(np.max(np.abs(y64[finite] - x64[finite]))) if finite.any() else 0.0


def non_finite_exact(x, y):
    if x.dtype.kind != "f":
        return True
    where = ~np.isfinite(x)
    bits = {4: np.uint32, 8: np.uint64}[x.dtype.itemsize]
    return bool(np.array_equal(x[where].view(bits), y[where].view(bits)) and np.isfinite(y[~where]).all())


def as_float(x):
    """Integer counts as float32 (exact below 2^24), which every tool compared takes."""
    if x.dtype.kind in "iu":
        assert np.abs(x).max() < 1 << 24
        return x.astype(np.float32)
    return x


def psnr(x, y):
    d = y.astype(np.float64) - x.astype(np.float64)
    rms = float(np.sqrt(np.mean(d * d)))
    return float("inf") if rms == 0 else 20 * np.log10(finite_span(x) / rms)


# ---------------------------------------------------------------- the tools compared


def sz_roundtrip(x, bound):
    config = pysz.szConfig(x.shape)
    config.errorBoundMode = pysz.szErrorBoundMode.ABS
    config.absErrorBound = bound
    blob = pysz.sz.compress(x, config)[0]
    return blob, lambda: pysz.sz.decompress(blob, x.dtype.type, x.shape)[0]


def zfp_roundtrip(x, bound):
    blob = zfpy.compress_numpy(x, tolerance=bound)
    return blob, lambda: zfpy.decompress_numpy(blob)


def flac_size(x, rate=48000):
    """FLAC at the samples' own width: int16 as 16-bit, int32 (24-bit audio as
    soundfile reads it) as 24-bit."""
    buffer = io.BytesIO()
    soundfile.write(buffer, x, rate, format="FLAC", subtype="PCM_16" if x.dtype == np.int16 else "PCM_24")
    return len(buffer.getvalue())


def as_24_bit(x, rate=48000):
    """int16 samples written to a 24-bit WAV by soundfile and read back as it
    hands 24-bit audio over: int32, the samples in the top three bytes."""
    buffer = io.BytesIO()
    soundfile.write(buffer, x, rate, format="WAV", subtype="PCM_24")
    buffer.seek(0)
    return soundfile.read(buffer, dtype="int32")[0]


# ---------------------------------------------------------------- sections


def guarantee(signals):
    """Every signal at every bound and lossless: violations, non-finite values, exactness."""
    rows = []
    for name, x in signals.items():
        span = finite_span(x)
        for rel in BOUNDS + (None,):
            options = {"lossless": True} if rel is None else {"max_relative_error": rel}
            frame = qc.encode(x, **options)
            y = qc.decode(frame)
            bound = 0.0 if rel is None else rel * span
            d = np.abs(y.astype(np.float64) - x.astype(np.float64))
            finite = np.isfinite(x.astype(np.float64))
            rows.append(
                {
                    "signal": name,
                    "dtype": str(x.dtype),
                    "samples": int(x.size),
                    "relative": rel,
                    "bound": bound,
                    "frame_bound": qc.info(frame).absolute_bound,
                    "violations": int(np.count_nonzero(d[finite] > bound)),
                    "max_error": float(d[finite].max()),
                    "non_finite": int(x.size - np.count_nonzero(finite)),
                    "non_finite_exact": non_finite_exact(x, y),
                    "same_dtype_shape": y.dtype == x.dtype and y.shape == x.shape,
                    "exact": bool(np.array_equal(x.view(np.uint8), y.view(np.uint8))),
                    "ratio": x.nbytes / len(frame),
                }
            )
    return rows


def ratios(signals):
    """Ratio at equal max abs error: frame, SZ3 and zfpy at one absolute bound."""
    rows = []
    for name, x in signals.items():
        x = as_float(x)
        span = finite_span(x)
        for rel in RATIO_BOUNDS:
            bound = rel * span
            row = {"signal": name, "relative": rel, "bound": bound}
            frame = qc.encode(x, max_error=bound)
            row["frame"], row["frame_error"] = x.nbytes / len(frame), max_error(x, qc.decode(frame))
            for tool, roundtrip in (("SZ3", sz_roundtrip if pysz else None), ("zfpy", zfp_roundtrip if zfpy else None)):
                if roundtrip is None:
                    continue
                blob, back = roundtrip(x, bound)
                row[tool], row[tool + "_error"] = x.nbytes / len(blob), max_error(x, back())
            rows.append(row)
    return rows


def lossless(runs):
    """Audio without loss: frame, FLAC and zstd (levels 3 and 19)."""
    rows = []
    sounds = {"speech int16": speech_int16()}
    if soundfile is not None and sounds["speech int16"] is not None:
        sounds["speech 24-bit as int32"] = as_24_bit(sounds["speech int16"])
    noise = os.path.join(SOUNDS, "Noise.wav")
    if os.path.exists(noise):
        with wave.open(noise, "rb") as w:
            sounds["Noise.wav int16"] = np.frombuffer(w.readframes(w.getnframes()), "<i2")[:: w.getnchannels()].copy()
    for name, x in sounds.items():
        if x is None:
            continue
        cpu, wall, frame = timed(lambda: qc.encode(x, lossless=True, threads=1), runs)
        assert np.array_equal(qc.decode(frame), x)
        row = {
            "signal": name,
            "samples": int(x.size),
            "frame": x.nbytes / len(frame),
            "frame_encode_mbs": x.nbytes / cpu / 1e6,
        }
        if soundfile is not None:
            row["FLAC"] = x.nbytes / flac_size(x)
        if zstandard is not None:
            for level in (3, 19):
                row[f"zstd-{level}"] = x.nbytes / len(zstandard.ZstdCompressor(level=level).compress(x.tobytes()))
        rows.append(row)
    return rows


def timed_two(fn, runs):
    """timed() for a call on two threads, plus the seconds two free cores
    would take: the larger of the calling thread's CPU time (it works too)
    and the rest of the process's (the one extra worker). On a loaded machine
    wall time shows the second core's absence instead."""
    fn()
    cpu, wall, busiest = [], [], []
    for _ in range(runs):
        c, t, w = time.process_time(), time.thread_time(), time.perf_counter()
        result = fn()
        wall.append(time.perf_counter() - w)
        caller, total = time.thread_time() - t, time.process_time() - c
        cpu.append(total)
        busiest.append(max(caller, total - caller))
    return float(np.median(cpu)), float(np.median(wall)), float(np.median(busiest)), result


def parallelism():
    """How many cores this process got just now: wall time of zlib (which
    releases the interpreter lock) on one thread twice over, against two
    threads at once. Near 1 while other jobs hold the second core."""
    import threading
    import zlib

    data = np.random.default_rng(0).integers(0, 16, 1 << 22, np.uint8).tobytes()

    def work():
        zlib.compress(data, 6)

    work()
    t = time.perf_counter()
    work()
    work()
    serial = time.perf_counter() - t
    pair = [threading.Thread(target=work) for _ in range(2)]
    t = time.perf_counter()
    for thread in pair:
        thread.start()
    for thread in pair:
        thread.join()
    return serial / (time.perf_counter() - t)


def speed(signals, runs):
    """MB/s of input, per CPU second and per wall second, on float32 data;
    the frame on 1 and 2 threads, SZ3 and zfpy on one; and the frame's encode
    time against one default compress_signal of the same samples."""
    rows = []
    for name, x in signals.items():
        x = x.astype(np.float32)
        cores = parallelism()
        mb = x.nbytes / 1e6
        span = finite_span(x)
        for rel in (None, 1e-3, 1e-5):
            # Timed next to the frame's encode, so that the host's speed, which
            # drifts within a run, moves both alike.
            base_cpu, _, _ = timed(lambda: quillaret.compress_signal(x), runs)
            bound = None if rel is None else rel * span
            options = {} if rel is None else {"max_error": bound}
            row = {"signal": name, "relative": rel, "mb": mb, "compress_signal_cpu": base_cpu, "cores_given": cores}
            row["span"] = span
            cpu, wall, frame = timed(lambda: qc.encode(x, threads=1, **options), runs)
            row["frame_enc1"] = (mb / cpu, mb / wall)
            cpu, wall, _ = timed(lambda: qc.decode(frame, threads=1), runs)
            row["frame_dec1"] = (mb / cpu, mb / wall)
            cpu, wall, busiest, _ = timed_two(lambda: qc.encode(x, threads=2, **options), runs)
            row["frame_enc2"] = (mb / cpu, mb / wall, mb / busiest)
            cpu, wall, busiest, _ = timed_two(lambda: qc.decode(frame, threads=2), runs)
            row["frame_dec2"] = (mb / cpu, mb / wall, mb / busiest)
            row["encode_vs_compress"] = mb / row["frame_enc1"][0] / base_cpu
            row["frame_ratio"] = x.nbytes / len(frame)
            # With no error option the others are held to the error the frame reached.
            if bound is None:
                bound = qc.info(frame).bound_reached
            row["bound"] = bound
            if bound > 0:
                for tool, roundtrip in (
                    ("SZ3", sz_roundtrip if pysz else None),
                    ("zfpy", zfp_roundtrip if zfpy else None),
                ):
                    if roundtrip is None:
                        continue
                    cpu, wall, (blob, back) = timed(lambda: roundtrip(x, bound), runs)
                    row[tool + "_enc"] = (mb / cpu, mb / wall)
                    cpu, wall, _ = timed(back, runs)
                    row[tool + "_dec"] = (mb / cpu, mb / wall)
                    row[tool + "_ratio"] = x.nbytes / len(blob)
            rows.append(row)
    return rows


def seismic(n):
    """The quiet part of a trace with one huge event: its max error against
    the bound, and the plain stream's at default settings for contrast."""
    x, quiet = seismic_counts(n, np.random.default_rng(16))
    sigma = float(np.std(np.diff(x[quiet].astype(np.float64))) / np.sqrt(2))
    rows = []
    plain = quillaret.decompress_signal(quillaret.compress_signal(x.astype(np.float32)))
    rows.append(
        {
            "coding": "plain stream, default (float32)",
            "bound": None,
            "ratio": x.nbytes / len(quillaret.compress_signal(x.astype(np.float32))),
            "quiet_error": max_error(x[quiet], plain[quiet]),
            "event_error": max_error(x[~quiet], plain[~quiet]),
        }
    )
    frame = qc.encode(x)
    y = qc.decode(frame)
    rows.append(
        {
            "coding": "frame, no error option",
            "bound": qc.info(frame).bound_reached,
            "ratio": x.nbytes / len(frame),
            "quiet_error": max_error(x[quiet], y[quiet]),
            "event_error": max_error(x[~quiet], y[~quiet]),
        }
    )
    for label, bound in (
        ("frame, max_error = sigma", sigma),
        ("frame, max_error = sigma / 4", sigma / 4),
        ("frame, max_error = 1 count", 1.0),
        ("frame, max_relative_error = 1e-4", 1e-4 * finite_span(x)),
    ):
        options = {"max_relative_error": 1e-4} if "relative" in label else {"max_error": bound}
        frame = qc.encode(x, **options)
        y = qc.decode(frame)
        rows.append(
            {
                "coding": label,
                "bound": bound,
                "ratio": x.nbytes / len(frame),
                "quiet_error": max_error(x[quiet], y[quiet]),
                "event_error": max_error(x[~quiet], y[~quiet]),
            }
        )
    return {"samples": n, "sigma": sigma, "span": finite_span(x), "rows": rows}


def rate_distortion(signals):
    """Ratio against max abs error (fraction of the range) for each coding."""
    curves = {}
    for name, x in signals.items():
        x = as_float(x)
        span = finite_span(x)
        c = curves[name] = {}
        c["frame max_error"] = []
        for rel in (3e-2, 1e-2, 3e-3, 1e-3, 3e-4, 1e-4, 3e-5, 1e-5, 1e-6):
            frame = qc.encode(x, max_error=rel * span)
            y = qc.decode(frame)
            c["frame max_error"].append((max_error(x, y) / span, psnr(x, y), x.nbytes / len(frame)))
        for key, encode in (
            ("frame scale", lambda s: qc.encode(x, scale=s)),
            (
                "plain stream scale",
                lambda s: quillaret.compress_signal(
                    x.astype(np.float32), quillaret.QuillaretCompressionOptions(scale=s)
                ),
            ),
        ):
            c[key] = []
            for s in range(6, 13):
                blob = encode(s)
                y = qc.decode(blob) if key.startswith("frame") else quillaret.decompress_signal(blob)
                c[key].append((max_error(x, y) / span, psnr(x, y), x.nbytes / len(blob)))
        for tool, roundtrip in (("SZ3", sz_roundtrip if pysz else None), ("zfpy", zfp_roundtrip if zfpy else None)):
            if roundtrip is None:
                continue
            c[tool] = []
            for rel in (3e-2, 1e-2, 3e-3, 1e-3, 3e-4, 1e-4, 3e-5, 1e-5, 1e-6):
                blob, back = roundtrip(x, rel * span)
                y = back()
                c[tool].append((max_error(x, y) / span, psnr(x, y), x.nbytes / len(blob)))
    return curves


# ---------------------------------------------------------------- output


def plot(curves, path):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, len(curves), figsize=(5 * len(curves), 4.2), squeeze=False)
    styles = {"frame max_error": "o-", "frame scale": "s--", "plain stream scale": "x:", "SZ3": "^-", "zfpy": "v-"}
    for ax, (name, c) in zip(axes[0], curves.items()):
        for key, points in c.items():
            points = sorted(points)
            ax.loglog([p[0] for p in points], [p[2] for p in points], styles[key], label=key, markersize=4)
        ax.set_title(name)
        ax.set_xlabel("max abs error / range")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("compression ratio")
    axes[0][0].legend()
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    return True


def fmt(v, digits=3):
    if v is None:
        return ""
    if isinstance(v, float):
        return f"{v:.{digits}g}"
    return str(v)


def geomean(values):
    values = [v for v in values if v and v > 0]
    return float(np.exp(np.mean(np.log(values)))) if values else float("nan")


def goals(result):
    """(goal, figure, reached) for each goal the frame is held to."""
    g, s, q = result["guarantee"], result["summary"], result["seismic"]
    violations = sum(r["violations"] for r in g)
    recorded = {n: v for n, v in s["frame_vs_sz3_by_signal"].items() if n in s["recorded"]}
    flac = [r["frame"] / r["FLAC"] for r in result["lossless"] if "FLAC" in r]
    bounded = [r for r in q["rows"] if r["bound"] is not None and r["coding"].startswith("frame, max")]
    return [
        ("no finite sample beyond the bound", f"{violations} violations in {len(g)} encodings", violations == 0),
        (
            "NaN and infinities bit for bit",
            "exact" if all(r["non_finite_exact"] for r in g) else "not exact",
            all(r["non_finite_exact"] for r in g),
        ),
        (
            "lossless exact",
            "exact on every signal" if all(r["exact"] for r in g if r["relative"] is None) else "not exact",
            all(r["exact"] for r in g if r["relative"] is None),
        ),
        (
            "ratio at equal max error at least SZ3's on recorded signals",
            f"{fmt(s['frame_vs_sz3_recorded'])}x SZ3 on the {len(recorded)} recordings ("
            + ", ".join(f"{n} {fmt(v)}" for n, v in recorded.items())
            + ")",
            bool(recorded) and min(recorded.values()) >= 1,
        ),
        (
            "lossless audio at least FLAC's",
            ", ".join(f"{r['signal']} {fmt(r['frame'] / r['FLAC'])}x FLAC" for r in result["lossless"] if "FLAC" in r),
            bool(flac) and min(flac) >= 1,
        ),
        (
            "encode on 2 threads faster than zfpy on one, with no error option (zfpy at the error the frame reached)",
            f"{fmt(s['none_enc2_wall'])} MB/s per wall second "
            f"({fmt(s['none_enc2_projected'])} on two free cores) against {fmt(s['none_zfpy_enc_wall'])} "
            f"({fmt(s['none_zfpy_enc_cpu'])} per CPU second)",
            s["none_enc2_projected"] > s["none_zfpy_enc_cpu"],
        ),
        (
            "encode on 2 threads faster than zfpy on one, with a bound",
            f"{fmt(s['enc2_wall'])} MB/s per wall second "
            f"({fmt(s['enc2_projected'])} on two free cores) against {fmt(s['zfpy_enc_wall'])} "
            f"({fmt(s['zfpy_enc_cpu'])} per CPU "
            "second)",
            s["enc2_projected"] > s["zfpy_enc_cpu"],
        ),
        (
            "encode at most 3x one default compress",
            f"{fmt(s['encode_vs_compress_bounded'])}x with a bound, {fmt(s['encode_vs_compress'])}x over all rows",
            s["encode_vs_compress_bounded"] <= 3,
        ),
        (
            "one-event trace: quiet part within the bound",
            ", ".join(f"{fmt(r['quiet_error'])} <= {fmt(r['bound'])}" for r in bounded),
            all(r["quiet_error"] <= r["bound"] for r in bounded),
        ),
    ]


def markdown(result):
    m = result["machine"]
    out = [
        "# Frames: error guarantee, size and speed",
        "",
        f"`bench/frame_bench.py{' --quick' if result['quick'] else ''}`, library code of commit {m['commit']}, "
        f"{m['date']}; "
        f"{m['cpus']} cores shared with other jobs, load average {m['load_before']} before and {m['load_after']} "
        f"after; {m['seconds']:.0f} s in all. Signals of {result['samples']} samples, recordings whole up to that "
        "length: speech (alsa-utils), and from `bench/recordings.py` an ECG (MIT-BIH record 208), a PPG (HeartPy), "
        "a seismometer's day in counts (BW.KW1) and a day of ground velocity in m/s (KARC).",
        "",
        "| goal | measured | reached |",
        "|---|---|---|",
        *(f"| {goal} | {figure} | {'yes' if met else '**no**'} |" for goal, figure, met in goals(result)),
        "",
        "## Guarantee",
        "",
        "`max_relative_error` = the bound as a fraction of the finite range, then `lossless=True`; the bound in data "
        "units is that fraction of the range computed in float64, and every finite decoded sample is compared with "
        "the original in float64. Violations: samples farther than the bound. Non-finite: NaN (several payloads) "
        "and infinities, compared bit for bit. Exact: decoded bytes equal to the input's.",
        "",
        "| signal | dtype | bound / range | violations | max error / bound | ratio | non-finite exact | exact |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in result["guarantee"]:
        rel = "lossless" if r["relative"] is None else f"{r['relative']:.0e}"
        share = fmt(r["max_error"] / r["bound"]) if r["bound"] else fmt(r["max_error"])  # lossless: the error itself
        nf = (
            f"yes ({r['non_finite']})"
            if r["non_finite"] and r["non_finite_exact"]
            else ("no" if r["non_finite"] else "-")
        )
        out.append(
            f"| {r['signal']} | {r['dtype']} | {rel} | {r['violations']} | {share} | {r['ratio']:.2f} | {nf} | "
            f"{'yes' if r['exact'] else 'no'} |"
        )
    g = result["guarantee"]
    out += [
        "",
        f"In all: {sum(r['violations'] for r in g)} violations in {len(g)} encodings; non-finite values "
        f"{'exact' if all(r['non_finite_exact'] for r in g) else 'NOT exact'} everywhere; lossless "
        f"{'exact' if all(r['exact'] for r in g if r['relative'] is None) else 'NOT exact'} on every signal; "
        f"dtype and shape restored {'everywhere' if all(r['same_dtype_shape'] for r in g) else 'NOT everywhere'}.",
        "",
    ]

    out += [
        "## Ratio at equal max abs error",
        "",
        "One absolute bound (fraction of the range) for all three; integer signals as float32 (exact). Max error "
        "reached / bound in brackets.",
        "",
        "| signal | bound / range | frame | SZ3 | zfpy | frame / SZ3 | frame / zfpy |",
        "|---|---|---|---|---|---|---|",
    ]
    for r in result["ratios"]:

        def cell(tool):
            return f"{r[tool]:.2f} ({r[tool + '_error'] / r['bound']:.2f})" if tool in r else "n/a"

        out.append(
            f"| {r['signal']} | {r['relative']:.0e} | {cell('frame')} | {cell('SZ3')} | {cell('zfpy')} | "
            f"{fmt(r['frame'] / r['SZ3']) if 'SZ3' in r else ''} | "
            f"{fmt(r['frame'] / r['zfpy']) if 'zfpy' in r else ''} |"
        )
    s = result["summary"]
    out += [
        "",
        f"Geometric mean of frame / SZ3: {fmt(s['frame_vs_sz3_recorded'])} on the recordings "
        f"({', '.join(s['recorded'])}), {fmt(s['frame_vs_sz3_all'])} on all; "
        f"frame / zfpy: "
        f"{fmt(s['frame_vs_zfpy_all'])} on all. Frame / SZ3 by signal: "
        + ", ".join(f"{n} {fmt(v)}" for n, v in s["frame_vs_sz3_by_signal"].items())
        + ".",
        "",
    ]

    out += [
        "## Lossless audio",
        "",
        "Ratios (of the array's bytes: 4 per sample for int32); the frame's encode speed (one thread) in MB/s per "
        "CPU second. The 24-bit row is the speech written to a 24-bit WAV and read back by soundfile as int32, "
        "the samples in the top three bytes; its FLAC is 24-bit.",
        "",
        "| signal | samples | frame | FLAC | zstd-3 | zstd-19 | frame / FLAC | frame encode MB/s |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for r in result["lossless"]:
        out.append(
            f"| {r['signal']} | {r['samples']} | {r['frame']:.3f} | {fmt(r.get('FLAC'), 4)} | "
            f"{fmt(r.get('zstd-3'), 4)} | {fmt(r.get('zstd-19'), 4)} | "
            f"{fmt(r['frame'] / r['FLAC']) if 'FLAC' in r else ''} | {r['frame_encode_mbs']:.1f} |"
        )

    out += [
        "",
        "## Speed",
        "",
        f"float32 input, MB/s of input (10^6 bytes), median of {result['runs']} runs: per CPU second / per wall "
        "second; on 2 threads a third figure, per second of the busier thread's CPU time (what two free cores "
        'would give). The frame on 1 and 2 threads (`threads=`), SZ3 and zfpy on one. "x compress": the frame\'s '
        "one-thread encode CPU time over one default `quillaret.compress_signal` of the same samples.",
        "",
        "| signal | mode | frame enc 1 thr | frame enc 2 thr | SZ3 enc | zfpy enc | frame dec 1 thr | frame dec 2 thr "
        "| SZ3 dec | zfpy dec | x compress |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]

    def pair(v):
        return " / ".join(f"{f:.1f}" for f in v) if v else "n/a"

    for r in result["speed"]:
        mode = (
            f"no option (reached {r['bound'] / r['span']:.1e})" if r["relative"] is None else f"max_error {r['relative']:.0e}"
        )
        out.append(
            f"| {r['signal']} | {mode} | {pair(r['frame_enc1'])} | {pair(r['frame_enc2'])} | "
            f"{pair(r.get('SZ3_enc'))} | "
            f"{pair(r.get('zfpy_enc'))} | {pair(r['frame_dec1'])} | {pair(r['frame_dec2'])} | "
            f"{pair(r.get('SZ3_dec'))} | "
            f"{pair(r.get('zfpy_dec'))} | {r['encode_vs_compress']:.2f} |"
        )
    out += [
        "",
        "With no error option SZ3 and zfpy are held to the max error the frame reached. "
        f"Geometric means over the rows with a bound, per CPU second: frame encode {fmt(s['enc1_cpu'])} MB/s "
        f"(1 thread), SZ3 {fmt(s['sz3_enc_cpu'])}, zfpy {fmt(s['zfpy_enc_cpu'])}; frame decode {fmt(s['dec1_cpu'])}, "
        f"SZ3 {fmt(s['sz3_dec_cpu'])}, zfpy {fmt(s['zfpy_dec_cpu'])}. Per wall second on 2 threads: frame encode "
        f"{fmt(s['enc2_wall'])}, decode {fmt(s['dec2_wall'])} (zfpy one thread, wall: {fmt(s['zfpy_enc_wall'])} / "
        f"{fmt(s['zfpy_dec_wall'])}); per second of the busier thread: encode {fmt(s['enc2_projected'])}, decode "
        f"{fmt(s['dec2_projected'])}. Cores this process got (zlib on two threads against one, measured before "
        f"each signal): {', '.join(f'{c:.2f}' for c in s['cores_given'])}. Encode time against one default "
        f"compress: {fmt(s['encode_vs_compress_bounded'])}x on average with a bound, "
        f"{fmt(s['encode_vs_compress'])}x over all rows (geometric means; goal at most 3x).",
        "",
    ]

    q = result["seismic"]
    out += [
        "## One huge event",
        "",
        f"seismic-like int32, {q['samples']} samples: background sigma {q['sigma']:.1f} counts, range "
        f"{q['span']:.3g} counts (one event). Quiet part: everything but the event (and 64 samples around it).",
        "",
        "| coding | bound (counts) | ratio | quiet part max error | quiet error / sigma | event max error |",
        "|---|---|---|---|---|---|",
    ]
    for r in q["rows"]:
        out.append(
            f"| {r['coding']} | {fmt(r['bound'])} | {r['ratio']:.2f} | {fmt(r['quiet_error'])} | "
            f"{r['quiet_error'] / q['sigma']:.3g} | {fmt(r['event_error'])} |"
        )
    out += [
        "",
        "## Rate and distortion",
        "",
        "![ratio against max error](frame_rd.png)",
        "",
        "Ratio against max abs error (fraction of the range): the frame with `max_error`, the frame at fixed "
        "`scale` 6..12, the plain stream (`compress_signal`, float32) at scale 6..12, SZ3 and zfpy at the same "
        "bounds. JSON with every point (and PSNR): `build/bench/frame.json`.",
        "",
    ]
    return "\n".join(out)


def summarise(result):
    rr = result["ratios"]
    recorded = [n for n in result["recorded"] if any(r["signal"] == n for r in rr)]
    speed_rows = [r for r in result["speed"] if r["relative"] is not None]
    none_rows = [r for r in result["speed"] if r["relative"] is None]

    def mean(key, index, rows=speed_rows):
        return geomean([r[key][index] for r in rows if key in r])

    return {
        "recorded": recorded,
        "frame_vs_sz3_recorded": geomean([r["frame"] / r["SZ3"] for r in rr if "SZ3" in r and r["signal"] in recorded]),
        "frame_vs_sz3_all": geomean([r["frame"] / r["SZ3"] for r in rr if "SZ3" in r]),
        "frame_vs_zfpy_all": geomean([r["frame"] / r["zfpy"] for r in rr if "zfpy" in r]),
        "frame_vs_sz3_by_signal": {
            n: geomean([r["frame"] / r["SZ3"] for r in rr if "SZ3" in r and r["signal"] == n])
            for n in dict.fromkeys(r["signal"] for r in rr)
        },
        "enc1_cpu": mean("frame_enc1", 0),
        "dec1_cpu": mean("frame_dec1", 0),
        "enc2_wall": mean("frame_enc2", 1),
        "dec2_wall": mean("frame_dec2", 1),
        "enc2_projected": mean("frame_enc2", 2),
        "dec2_projected": mean("frame_dec2", 2),
        "sz3_enc_cpu": mean("SZ3_enc", 0),
        "sz3_dec_cpu": mean("SZ3_dec", 0),
        "zfpy_enc_cpu": mean("zfpy_enc", 0),
        "zfpy_dec_cpu": mean("zfpy_dec", 0),
        "zfpy_enc_wall": mean("zfpy_enc", 1),
        "none_enc2_wall": mean("frame_enc2", 1, none_rows),
        "none_enc2_projected": mean("frame_enc2", 2, none_rows),
        "none_zfpy_enc_cpu": mean("zfpy_enc", 0, none_rows),
        "none_zfpy_enc_wall": mean("zfpy_enc", 1, none_rows),
        "zfpy_dec_wall": mean("zfpy_dec", 1),
        "cores_given": list(dict.fromkeys(r["cores_given"] for r in result["speed"])),
        "encode_vs_compress": geomean([r["encode_vs_compress"] for r in result["speed"]]),
        "encode_vs_compress_bounded": geomean([r["encode_vs_compress"] for r in speed_rows]),
    }


def main():
    np.seterr(invalid="ignore")  # widening a signalling NaN to float64 raises the flag; the NaN is compared by its bits
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="2^18 samples, one run: under a minute")
    parser.add_argument("--json", default=os.path.join(BUILD, "frame.json"))
    parser.add_argument("--markdown", default=os.path.join(ROOT, "docs", "bench", "frame.md"))
    parser.add_argument("--plot", default=os.path.join(ROOT, "docs", "bench", "frame_rd.png"))
    args = parser.parse_args()
    n, runs = (1 << 18, 1) if args.quick else (1 << 20, 3)
    started = time.perf_counter()
    # The last commit that changed the code measured, not the benchmark's own.
    commit = subprocess.run(
        ["git", "-C", ROOT, "log", "-1", "--format=%h", "--", "src", "capi", "python"], capture_output=True, text=True
    ).stdout.strip()
    result = {
        "quick": args.quick,
        "samples": n,
        "runs": runs,
        "machine": {
            "commit": commit or "unknown",
            "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
            "cpus": os.cpu_count(),
            "python": platform.python_version(),
            "load_before": " ".join(f"{v:.2f}" for v in os.getloadavg()),
        },
    }

    signals, result["recorded"] = corpus(n)
    steps = (
        ("guarantee", lambda: guarantee(signals)),
        (
            "ratios",
            lambda: ratios(
                {
                    k: v
                    for k, v in signals.items()
                    if np.isfinite(v.astype(np.float64)).all() and not k.startswith(("SI", "1e300"))
                }
            ),
        ),
        ("lossless", lambda: lossless(runs)),
        (
            "speed",
            lambda: speed(
                {k: signals[k] for k in ("random walk f64", "ECG-like f32", "speech int16") if k in signals}, runs
            ),
        ),
        ("seismic", lambda: seismic(max(n, 1 << 18))),
        (
            "curves",
            lambda: rate_distortion(
                {k: signals[k] for k in ("ECG-like f32", "speech int16", "random walk f64") if k in signals}
            ),
        ),
    )
    for key, step in steps:
        t = time.perf_counter()
        result[key] = step()
        print(f"{key}: {time.perf_counter() - t:.1f} s", file=sys.stderr, flush=True)
    result["summary"] = summarise(result)
    result["machine"]["load_after"] = " ".join(f"{v:.2f}" for v in os.getloadavg())
    result["machine"]["seconds"] = time.perf_counter() - started

    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json + ".tmp", "w") as f:
        json.dump(result, f, indent=1, default=str)
    os.replace(args.json + ".tmp", args.json)
    if plot(result["curves"], args.plot + ".tmp.png"):
        os.replace(args.plot + ".tmp.png", args.plot)
    text = markdown(result)
    with open(args.markdown + ".tmp", "w") as f:
        f.write(text + "\n")
    os.replace(args.markdown + ".tmp", args.markdown)
    print(text)


if __name__ == "__main__":
    main()
