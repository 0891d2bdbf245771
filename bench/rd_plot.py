"""Rate-distortion plot and the markdown results table.

    python3 bench/rd_plot.py [--results PATH] [--out DIR] [--quick]

Sweeps each tool over its quality knob on the recorded and 2^20-sample
signals and plots compression ratio against PSNR, one curve per tool, into
DIR/rd.png (matplotlib; skipped when it is missing). quillaret runs at scales
6..12; the hand pipeline (PyWavelets + zlib) at the same scales; zfpy and SZ3
at the max abs error quillaret's default reached at each scale. Then turns
the JSON of bench/bench.py (default docs/bench/results.json, else
build/bench/results.json), and that of bench/large.py when DIR/large.json
exists, into DIR/results.md.
"""

import argparse
import json
import os

import numpy as np

import common
from common import pysz, pywt, quillaret, zfpy

SCALES = range(6, 13)


def sweep(x):
    """name -> list of (ratio, psnr) points, by increasing quality."""
    curves = {}

    def add(name, ratio, y):
        curves.setdefault(name, []).append((ratio, common.error_figures(x, y)["psnr"]))

    bounds = []
    for scale in SCALES:
        for label, method, coder in (("quillaret cdf97", "cdf97", "auto"), ("quillaret cdf97 deflate", "cdf97",
                                                                               "deflate"),
                                     ("quillaret cdf53", "cdf53", "auto"), ("quillaret db4", "db4", "auto")):
            stream = quillaret.compress_signal(x, common.options(method, scale, coder))
            y = quillaret.decompress_signal(stream)
            add(label, x.nbytes / len(stream), y)
            if label == "quillaret cdf97":
                bounds.append(float(np.max(np.abs(y.astype(np.float64) - x))))
        if pywt is not None:
            payload, meta = common.hand_compress(x, scale)
            add("hand (pywt + zlib-6)", x.nbytes / common.hand_size(payload, meta),
                common.hand_decompress(payload, meta))
    for bound in bounds:
        if zfpy is not None:
            blob = common.zfp_compress(x, bound)
            add("zfpy", x.nbytes / len(blob), common.zfp_decompress(blob))
        if pysz is not None:
            blob = common.sz_compress(x, bound)
            add("SZ3", x.nbytes / len(blob), common.sz_decompress(blob, x.size))
    return curves


def plot(signals, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot")
        return False
    cols = 3
    rows = (len(signals) + cols - 1) // cols
    fig, axes = plt.subplots(rows, cols, figsize=(5 * cols, 4 * rows), squeeze=False)
    styles = {"quillaret cdf97": "o-", "quillaret cdf97 deflate": "o--", "quillaret cdf53": "s-",
              "quillaret db4": "^-", "hand (pywt + zlib-6)": "x-", "zfpy": "d-", "SZ3": "v-"}
    for ax, (name, curves) in zip(axes.flat, signals):
        for tool, points in curves.items():  # in the order of the quality knob
            ax.plot([p[1] for p in points], [p[0] for p in points], styles.get(tool, ".-"), label=tool,
                    markersize=4, linewidth=1)
        ax.set_title(name)
        ax.set_xlabel("PSNR (dB, against the signal's range)")
        ax.set_ylabel("compression ratio")
        ax.set_yscale("log")
        ax.grid(True, which="both", alpha=0.3)
    for ax in list(axes.flat)[len(signals):]:
        ax.axis("off")
    handles, labels = axes.flat[0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=len(labels), fontsize=9)
    fig.suptitle("Rate-distortion: quillaret at scales 6-12 against the alternatives")
    fig.tight_layout(rect=(0, 0.05, 1, 0.97))
    fig.savefig(path, dpi=90)
    print("wrote", os.path.relpath(path))
    return True


# ---------------------------------------------------------------- markdown

def f(v, pattern):
    return "n/a" if v is None else format(v, pattern)


def label(r):
    text = "%s %s" % (r["tool"], r.get("config", ""))
    return text + (" s%d" % r["scale"] if "scale" in r else "")


def large_section(large):
    out = ["## Very long signals (bench/large.py)", "",
           "One call each in a fresh process, sines + noise, wall time at load average %s; the error bound is twice "
           "the max abs error of the first 2^20 samples compressed alone." % f(large.get("load"), ".1f"), "",
           "| case | compress s | decompress s | ratio | compress extra RSS | decompress extra RSS | max abs err | "
           "result |", "|---|---:|---:|---:|---:|---:|---:|---|"]
    for case in large["cases"]:
        c, d = case["compress"], case.get("decompress", {})
        if "error" in c:
            out.append("| %s | %.1f | - | - | %.2f GB | - | - | %s: %s %s |" % (
                case["case"], c["seconds"], c["extra_bytes"] / 1e9, "ok" if case["ok"] else "FAILED", c["error"],
                c["message"]))
        elif "stream_bytes" in c:
            out.append("| %s | %.1f | %.1f | %.2f | %.2f GB (%.2fx) | %.2f GB (%.2fx) | %.2e | %s, coder byte %d |" % (
                case["case"], c["seconds"], d["seconds"], c["input_bytes"] / c["stream_bytes"], c["extra_bytes"] / 1e9,
                c["extra_bytes"] / c["input_bytes"], d["extra_bytes"] / 1e9, d["extra_bytes"] / c["input_bytes"],
                d["max_err"], "ok" if case["ok"] else "FAILED", c["coder_byte"]))
    return out + [""]


def markdown(results, plotted, large=None):
    m = results["meta"]
    out = ["# Benchmark results", "",
           "Produced by `python3 bench/bench.py --json docs/bench/results.json` and "
           "`python3 bench/rd_plot.py` (see `bench/README.md`).", "",
           "Machine: %s; Python %s, NumPy %s, PyWavelets %s, zfpy %s. Commit %s%s, %s%s. "
           "Load average %s at the start, %s at the end (2 cores shared with other jobs)." % (
               m.get("cpu"), m.get("python"), m.get("numpy"), m.get("pywt") or "n/a", m.get("zfpy") or "n/a",
               m.get("commit"), " with local changes" if m.get("dirty") else "", m.get("date"), ", quick run" if m.get("quick") else "",
               f(m.get("load_start"), ".1f"), f(m.get("load_end"), ".1f")), "",
           "Throughput is MB/s (10^6 bytes) of float32 samples per CPU second of the single benchmark "
           "thread, the median of %s runs (three times as many for the transforms and C++ stages of the shorter "
           "signals, %s on 2^24 samples) after a warm-up, the codecs timed round-robin. Errors are against the "
           "original float32 samples; PSNR is against the signal's range. zfpy (fixed accuracy) and SZ3 "
           "(absolute bound) run at the max abs error quillaret's default reached on the same signal." % (
               m.get("runs"), m.get("big_runs")), ""]

    out += ["## Targets", "", "Geometric mean over the recorded and 2^20-sample signals.", "",
            "| target | figure | state |", "|---|---:|---|"]
    for t in results["targets"]:
        state = {True: "reached", False: "**not reached**", None: "n/a"}[t["met"]]
        bound = "limit" if t.get("upper") else "goal"
        figure = "n/a" if t["value"] is None else "%.2fx" % t["value"]
        out.append("| %s | %s (%s %gx) | %s |" % (t["target"], figure, bound, t["goal"], state))
    out.append("")

    if plotted:
        out += ["## Rate-distortion", "", "![ratio against PSNR](rd.png)", ""]

    out += ["## Per signal", "",
            "| signal | tool | compress MB/s | decompress MB/s | ratio | max abs err | RMS err | PSNR dB |",
            "|---|---|---:|---:|---:|---:|---:|---:|"]
    for s in results["signals"]:
        for r in s["rows"]:
            if r.get("scale", 11) != 11:
                continue
            out.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                s["name"], label(r), f(r.get("comp_mbps"), ".1f"), f(r.get("decomp_mbps"), ".1f"),
                f(r.get("ratio"), ".2f"), f(r.get("max_err"), ".2e"), f(r.get("rms_err"), ".2e"),
                f(r.get("psnr"), ".1f")))
    out += ["", "Scales 8 and 12 and the wall-clock figures are in the JSON.", ""]

    out += ["## Building blocks", "",
            "Transforms: MB/s of float32 samples (quillaret's CDF 9/7 timed in C++, PyWavelets' `bior4.4` "
            "with `mode='periodization'`). Coders: MB/s of the same serialised int16 coefficients "
            "(quillaret's own, default options); lzma is `FORMAT_RAW` with `FILTER_LZMA2` preset 6.", "",
            "| signal | copyto | pywt fwd / inv | quillaret fwd / inv | zlib-6 c / d (ratio) | "
            "lzma raw c / d (ratio) | aRANS c / d (ratio) | aRANS ns/decision c / d |",
            "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for s in results["signals"]:
        b = s["blocks"]
        st = b.get("stages") or {}
        out.append("| %s | %s | %s / %s | %s / %s | %s / %s (%s) | %s / %s (%s) | %s / %s (%s) | %s / %s |" % (
            s["name"], f(b.get("copyto_mbps"), ".0f"), f(b.get("pywt_forward_mbps"), ".0f"),
            f(b.get("pywt_inverse_mbps"), ".0f"), f(b.get("forward_mbps"), ".0f"), f(b.get("inverse_mbps"), ".0f"),
            f(b.get("zlib6_comp_mbps"), ".1f"), f(b.get("zlib6_decomp_mbps"), ".0f"), f(b.get("zlib6_ratio"), ".2f"),
            f(b.get("lzma_raw_comp_mbps"), ".1f"), f(b.get("lzma_raw_decomp_mbps"), ".1f"),
            f(b.get("lzma_raw_ratio"), ".2f"), f(b.get("arans_encode_mbps"), ".1f"),
            f(b.get("arans_decode_mbps"), ".1f"), f(b.get("arans_ratio"), ".2f"),
            f(st.get("encode_ns_per_decision"), ".2f"), f(st.get("decode_ns_per_decision"), ".2f")))
    out.append("")

    out += ["## Where the time goes (C++ stages, ms, default options)", "",
            "| signal | compress | normalise + other | forward | quantise | aRANS encode | decompress | "
            "aRANS decode | dequantise | inverse | other |", "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for s in results["signals"]:
        st = s["blocks"].get("stages")
        if not st:
            continue
        keys = ("compress", "normalise_other", "forward", "quantise", "arans_encode", "decompress", "arans_decode",
                "dequantise", "inverse", "denormalise_other")
        out.append("| %s | %s |" % (s["name"], " | ".join("%.1f" % (1e3 * st[k]) for k in keys)))
    out += ["", "\"other\" is the whole call minus the timed stages (sanitising, normalising, the level choice, "
            "copies); CPU-time noise can make it slightly negative.", ""]

    mem = results.get("memory") or []
    if mem:
        out += ["## Peak extra memory", "",
                "One call in a fresh process, measured by %s after the input was in place." % mem[0]["measured_by"],
                "", "| signal | compress extra | x input | decompress extra | x output |", "|---|---:|---:|---:|---:|"]
        for r in mem:
            out.append("| %s | %.1f MB | %.2f | %.1f MB | %.2f |" % (
                r["signal"], r["compress_extra_bytes"] / 1e6, r["compress_x_input"],
                r["decompress_extra_bytes"] / 1e6, r["decompress_x_output"]))
        out.append("")
    if large:
        out += large_section(large)
    small = results.get("small")
    if small:
        out += ["## Small calls", "",
                "Round trip of 64 float32 samples: quillaret %.2f us (%d bytes), zlib-6 compress + decompress of "
                "the same 256 bytes %.2f us (%d bytes)." % (small["quillaret_us"], small["quillaret_bytes"],
                                                           small["zlib_us"], small["zlib_bytes"]), ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--results", default=None, help="bench.py JSON to tabulate")
    parser.add_argument("--out", default=os.path.join(common.ROOT, "docs", "bench"))
    parser.add_argument("--quick", action="store_true", help="2^18-sample synthetic signals")
    parser.add_argument("--large", default=None, help="bench/large.py JSON to add (default DIR/large.json if present)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    n = 1 << 18 if args.quick else 1 << 20
    signals = list(common.recorded_signals().items())
    signals += [("%s 2^%d" % (k, n.bit_length() - 1), common.synthetic(k, n)) for k in common.SYNTHETIC_KINDS]
    curves = []
    for name, x in signals:
        print("sweeping", name, flush=True)
        curves.append((name, sweep(x)))
    plotted = plot(curves, os.path.join(args.out, "rd.png"))

    path = args.results
    if path is None:
        for candidate in (os.path.join(args.out, "results.json"), os.path.join(common.BUILD, "results.json")):
            if os.path.exists(candidate):
                path = candidate
                break
    if path is None:
        print("no bench.py results found: results.md not written")
        return
    with open(path) as fh:
        results = json.load(fh)
    large = None
    large_path = args.large or os.path.join(args.out, "large.json")
    if os.path.exists(large_path):
        with open(large_path) as fh:
            large = json.load(fh)
    md = os.path.join(args.out, "results.md")
    with open(md, "w") as fh:
        fh.write(markdown(results, plotted, large))
    print("wrote", os.path.relpath(md), "from", os.path.relpath(path))


if __name__ == "__main__":
    main()
