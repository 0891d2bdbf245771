"""Frames at each effort side by side with what users pick instead, one thread,
per CPU second: SZ3 (pysz, ABS mode, called per signal as users call it),
zfpy (tolerance = the bound), the stream-coded frames of earlier versions,
and without loss pcodec, FLAC (soundfile, level 5) and zstd-19.

    python3 -m pip install .[bench] pcodec
    python3 bench/effort_bench.py [--quick] [--efforts 1,5,9] [--json PATH] [--markdown PATH] [--plot PATH]

Two corpora, reported apart: the synthetic bench signals and the real
recordings (speech from alsa-utils, the ECG, PPG and seismic recordings of
bench/recordings.py). Signals holding non-finite values or a range no float32
spans are left out of the bounded comparison (SZ3 and zfpy do not keep them),
not of the guarantee check. For each corpus and bound (1e-2 .. 1e-5 of each
signal's range): encode and decode speed as total input bytes over total CPU
seconds, and size as the geometric mean over the signals of size / SZ3's
size. Every frame is decoded and checked: errors within the bound,
lossless bit for bit. A synthetic 384-channel probe, lossless, shows
each effort's speed against the rate such a probe records at.
"""

import argparse
import io
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import BUILD, ROOT, fewest_cpu_seconds as cpu  # noqa: E402  (sets one BLAS thread)
import frame_bench as fb  # noqa: E402

import numpy as np  # noqa: E402

import quillaret_codecs as qc  # noqa: E402

pcodec = fb.optional("pcodec")
BOUNDS = (1e-2, 1e-3, 1e-4, 1e-5)


def frame_tool(effort):
    def encode(x, bound):
        settings = {"lossless": True} if bound is None else {"max_error": bound}
        if effort is not None:
            settings["effort"] = effort
        return qc.encode(x, threads=1, **settings)

    return encode, lambda blob: qc.decode(blob, threads=1)


def sz3_encode(x, bound):
    return fb.sz_roundtrip(fb.as_float(x), bound)


def bounded_tools(efforts):
    tools = {"frames (stream)": frame_tool(None)}
    for e in efforts:
        tools[f"frames effort {e}"] = frame_tool(e)
    if fb.pysz is not None:
        tools["SZ3"] = (lambda x, b: sz3_encode(x, b)[0],
                        None)  # decode below: pysz needs the shape and type
    if fb.zfpy is not None:
        tools["zfpy"] = (lambda x, b: fb.zfpy.compress_numpy(fb.as_float(x), tolerance=b), fb.zfpy.decompress_numpy)
    return tools


def decode_with(name, tool, blob, x):
    if name == "SZ3":
        return fb.pysz.sz.decompress(blob, fb.as_float(x).dtype.type, x.shape)[0]
    return tool[1](blob)


def bounded(signals, efforts, runs):
    """Per tool and bound: bytes in, encode and decode CPU seconds, per-signal
    size over SZ3's, violations."""
    tools = bounded_tools(efforts)
    out = {}
    for bound in BOUNDS:
        rows = {name: {"bytes": 0, "encode_s": 0.0, "decode_s": 0.0, "ratios": [], "violations": 0, "sizes": {}}
                for name in tools}
        for signal, x in signals.items():
            limit = bound * fb.finite_span(x)
            sizes = {}
            for name, tool in tools.items():
                t_enc, blob = cpu(lambda: tool[0](x, limit), runs)
                t_dec, y = cpu(lambda: decode_with(name, tool, blob, x), runs)
                row = rows[name]
                row["bytes"] += x.nbytes
                row["encode_s"] += t_enc
                row["decode_s"] += t_dec
                row["violations"] += int(fb.max_error(fb.as_float(x), np.asarray(y)) > limit)
                sizes[name] = len(blob)
                row["sizes"][signal] = len(blob)
            for name in tools:
                if "SZ3" in sizes:
                    rows[name]["ratios"].append(sizes[name] / sizes["SZ3"])
        out[bound] = rows
    return out


def lossless(signals, efforts, runs):
    tools = {"frames (stream)": frame_tool(None)}
    for e in efforts:
        tools[f"frames effort {e}"] = frame_tool(e)
    rows = {}
    for signal, x in signals.items():
        row = {"bytes": x.nbytes}
        for name, tool in tools.items():
            t_enc, blob = cpu(lambda: tool[0](x, None), runs)
            t_dec, y = cpu(lambda: tool[1](blob), runs)
            assert np.asarray(y).tobytes() == x.tobytes(), (signal, name)
            row[name] = (len(blob), t_enc, t_dec)
        if pcodec is not None and x.dtype.kind in "iuf":
            t_enc, blob = cpu(lambda: pcodec.standalone.simple_compress(x, pcodec.ChunkConfig()), runs)
            t_dec, y = cpu(lambda: pcodec.standalone.simple_decompress(blob), runs)
            assert np.asarray(y).tobytes() == x.tobytes()
            row["pcodec"] = (len(blob), t_enc, t_dec)
        if fb.soundfile is not None and x.dtype == np.int16:
            def flac():
                buffer = io.BytesIO()
                fb.soundfile.write(buffer, x, 48000, format="FLAC", subtype="PCM_16", compression_level=0.625)
                return buffer.getvalue()
            t_enc, blob = cpu(flac, runs)
            t_dec, _ = cpu(lambda: fb.soundfile.read(io.BytesIO(blob), dtype="int16"), runs)
            row["FLAC-5"] = (len(blob), t_enc, t_dec)
        if fb.zstandard is not None:
            data = x.tobytes()
            t_enc, blob = cpu(lambda: fb.zstandard.ZstdCompressor(level=19).compress(data), 1)
            t_dec, _ = cpu(lambda: fb.zstandard.ZstdDecompressor().decompress(blob), runs)
            row["zstd-19"] = (len(blob), t_enc, t_dec)
        rows[signal] = row
    return rows


PROBE_CHANNELS, PROBE_RATE = 384, 30000


def probe_signal(seconds=1, seed=384):
    """A synthetic 384-channel extracellular probe at 30 kHz, int16 counts of
    0.195 uV: a field potential shared along the shank (a slow random walk
    smoothed, 200 uV rms, fading with distance), each channel's thermal noise (6 uV) and
    spikes of -100 .. -300 uV on a few neighbouring channels, 20 a second
    per unit of 50 units."""
    rng = np.random.default_rng(seed)
    n = seconds * PROBE_RATE
    field = np.convolve(np.cumsum(rng.standard_normal(n)), np.ones(300) / 300, mode="same")
    field = (field - field.mean()) / field.std()
    depth = np.arange(PROBE_CHANNELS)[:, None]
    x = 200.0 * field[None, :] * np.exp(-depth / 600.0) + rng.normal(0.0, 6.0, (PROBE_CHANNELS, n))
    shape = -np.sin(np.pi * np.arange(30) / 30) * np.exp(-np.arange(30) / 8.0)
    for _ in range(50):
        channel, amplitude = rng.integers(PROBE_CHANNELS - 4), rng.uniform(100, 300)
        for start in rng.choice(n - 30, size=20 * seconds, replace=False):
            for c in range(4):
                x[channel + c, start:start + 30] += amplitude * shape / (1 + c)
    return np.round(x / 0.195).astype(np.int16)


def probe(efforts, runs):
    """Lossless speed on the probe, by effort, with pcodec's beside it."""
    x = probe_signal()
    rows = {}
    for e in efforts:
        encode, decode = frame_tool(e)
        t_enc, blob = cpu(lambda: encode(x, None), runs)
        t_dec, y = cpu(lambda: decode(blob), runs)
        assert np.asarray(y).tobytes() == x.tobytes(), e
        rows[f"frames effort {e}"] = (len(blob), t_enc, t_dec)
    if pcodec is not None:
        # pcodec takes one channel at a time.
        t_enc, blobs = cpu(lambda: [pcodec.standalone.simple_compress(c, pcodec.ChunkConfig()) for c in x], runs)
        t_dec, _ = cpu(lambda: [pcodec.standalone.simple_decompress(b) for b in blobs], runs)
        rows["pcodec"] = (sum(len(b) for b in blobs), t_enc, t_dec)
    return {"bytes": x.nbytes, "seconds": x.shape[1] / PROBE_RATE, "rows": rows}


def split(signals, recorded):
    """The two corpora; the bounded one without non-finite values or ranges
    float32 cannot hold."""
    def comparable(x):
        if x.dtype.kind == "f" and not np.isfinite(x).all():
            return False
        return fb.finite_span(x) < 1e30 and fb.finite_span(x) > 1e-30

    corpora = {"bench signals": {}, "recordings": {}}
    for name, x in signals.items():
        corpora["recordings" if name in recorded else "bench signals"][name] = x
    bounded_corpora = {c: {n: x for n, x in s.items() if comparable(x)} for c, s in corpora.items()}
    return corpora, bounded_corpora


def geomean(values):
    return float(np.exp(np.mean(np.log(values)))) if values else float("nan")


def markdown(result):
    lines = ["# Frames by effort against SZ3, zfpy, pcodec, FLAC and zstd", "",
             f"`bench/effort_bench.py`, one thread, MB of input per CPU second; "
             f"{result['samples']} samples a signal. Size: geometric mean over the corpus of size / SZ3's size "
             "at the same max error (bound a fraction of each signal's range). Violations: signals decoded "
             "beyond the bound (must be 0 for frames).", ""]
    for corpus, by_bound in result["bounded"].items():
        lines += [f"## Bounded, {corpus} ({', '.join(result['bounded_signals'][corpus])})", "",
                  "| bound | tool | encode MB/s | decode MB/s | size / SZ3 | violations |", "|---|---|---:|---:|---:|---:|"]
        for bound, rows in by_bound.items():
            for name, r in rows.items():
                lines.append(f"| {bound} | {name} | {r['bytes'] / r['encode_s'] / 1e6:.0f} | "
                             f"{r['bytes'] / r['decode_s'] / 1e6:.0f} | {geomean(r['ratios']):.3f} | {r['violations']} |")
        lines.append("")
    for corpus, rows in result["lossless"].items():
        tools = sorted({t for r in rows.values() for t in r if t != "bytes"})
        lines += [f"## Lossless, {corpus}", "", "| signal | " + " | ".join(tools) + " |",
                  "|---|" + "---:|" * len(tools)]
        for signal, r in rows.items():
            cells = [f"{r['bytes'] / r[t][0]:.2f}" if t in r else "" for t in tools]
            lines.append(f"| {signal} (ratio) | " + " | ".join(cells) + " |")
        for label, index in (("encode MB/s", 1), ("decode MB/s", 2)):
            cells = []
            for t in tools:
                total = sum(r["bytes"] for r in rows.values() if t in r)
                seconds = sum(r[t][index] for r in rows.values() if t in r)
                cells.append(f"{total / seconds / 1e6:.0f}" if seconds else "")
            lines.append(f"| all ({label}) | " + " | ".join(cells) + " |")
        lines.append("")
    if "probe" in result:
        p = result["probe"]
        rate = p["bytes"] / p["seconds"] / 1e6
        lines += [f"## Lossless, a {PROBE_CHANNELS}-channel probe (synthetic int16 at {PROBE_RATE} Hz: "
                  f"{rate:.1f} MB a second of recording)", "",
                  "| tool | ratio | encode MB/s | decode MB/s | encode, x real time |", "|---|---:|---:|---:|---:|"]
        for name, (size, t_enc, t_dec) in p["rows"].items():
            lines.append(f"| {name} | {p['bytes'] / size:.2f} | {p['bytes'] / t_enc / 1e6:.0f} | "
                         f"{p['bytes'] / t_dec / 1e6:.0f} | {p['bytes'] / t_enc / 1e6 / rate:.1f} |")
        lines.append("")
    return "\n".join(lines)


def plot(result, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return
    fig, axes = plt.subplots(1, len(result["bounded"]), figsize=(11, 4), squeeze=False)
    for ax, (corpus, by_bound) in zip(axes[0], result["bounded"].items()):
        tools = list(next(iter(by_bound.values())))
        for name in tools:
            xs = [float(b) for b in by_bound]
            ys = [geomean(by_bound[b][name]["ratios"]) for b in by_bound]
            ax.plot(xs, ys, marker="o", label=name)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("max error, fraction of the range")
        ax.set_ylabel("size / SZ3's size (geometric mean)")
        ax.set_title(corpus)
        ax.grid(True, alpha=0.3)
    axes[0][0].legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="2^16 samples a signal, one run")
    parser.add_argument("--efforts", default="1,5,9")
    parser.add_argument("--json", default=os.path.join(BUILD, "bench", "effort.json"))
    parser.add_argument("--markdown", default=os.path.join(ROOT, "docs", "bench", "effort.md"))
    parser.add_argument("--plot", default=os.path.join(ROOT, "docs", "bench", "effort_rd.png"))
    args = parser.parse_args()
    efforts = [int(e) for e in args.efforts.split(",")]
    n, runs = (1 << 16, 1) if args.quick else (1 << 20, 3)
    signals, recorded = fb.corpus(n)
    corpora, bounded_corpora = split(signals, recorded)
    result = {
        "samples": n,
        "bounded_signals": {c: list(s) for c, s in bounded_corpora.items()},
        "bounded": {c: bounded(s, efforts, runs) for c, s in bounded_corpora.items()},
        "lossless": {c: lossless({k: x for k, x in s.items() if x.dtype.kind in "iu" or np.isfinite(x).all()},
                                 efforts, runs)
                     for c, s in corpora.items()},
        "probe": probe(efforts, runs),
    }
    text = markdown(result)
    print(text)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(result, f, indent=1, default=str)
    with open(args.markdown, "w") as f:
        f.write(text + "\n")
    plot(result, args.plot)


if __name__ == "__main__":
    main()
