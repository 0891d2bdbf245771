"""Speed, ratio, error and memory of quillaret against the tools one would use instead.

    python3 bench/bench.py [--quick] [--json PATH]

Everything runs in this one process on one thread (memory probes excepted:
each runs in a subprocess), on the same signals side by side:
recorded speech and noise from Debian's alsa-utils (read at run time) and
fixed-seed synthetic signals of 2^20 and 2^24 samples. Throughput is MB/s of
float32 input (1 MB = 10^6 bytes) per second of this process's CPU time,
the median of several runs after a warm-up (wall-clock figures are kept in
the JSON: on a shared machine they grow with the load). Missing optional packages show as n/a. See bench/README.md.
"""

import argparse
import datetime
import json
import lzma
import math
import os
import platform
import subprocess
import sys
import time
import timeit
import zlib

import numpy as np

import common
from common import pywt, pysz, quillaret, zfpy

HERE = os.path.dirname(os.path.abspath(__file__))
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA2, "preset": 6}]
VARIANTS = (  # label, method, coder
    ("default", "cdf97", "auto"),
    ("deflate", "cdf97", "deflate"),
    ("cdf53", "cdf53", "auto"),
    ("db4", "db4", "auto"),
)


def mbps(nbytes, seconds):
    return nbytes / 1e6 / seconds if seconds else None


class Case:
    """One codec setting: how to compress x, decompress the result and size it."""

    def __init__(self, row, compress, decompress, size=len):
        self.row, self.compress, self.decompress, self.size = row, compress, decompress, size
        self.cpu = ([], [])
        self.wall = ([], [])

    def warm_up(self, x):
        self.blob = self.compress()
        self.row["ratio"] = x.nbytes / self.size(self.blob)
        self.row.update(common.error_figures(x, self.decompress(self.blob)))

    def run_once(self):
        for k, fn in enumerate((self.compress, lambda: self.decompress(self.blob))):
            c0, w0 = time.process_time(), time.perf_counter()
            out = fn()
            self.cpu[k].append(time.process_time() - c0)
            self.wall[k].append(time.perf_counter() - w0)
            if k == 0:
                self.blob = out

    def finish(self, nbytes):
        for k, key in enumerate(("comp_mbps", "decomp_mbps")):
            self.row[key] = mbps(nbytes, float(np.median(self.cpu[k])))
            self.row[key + "_wall"] = mbps(nbytes, float(np.median(self.wall[k])))
        return self.row


def measure_codecs(x, variants, scales, runs):
    """quillaret's settings, the hand pipeline, zfpy and SZ3 on x.

    After one warm-up round trip each, the cases are timed round-robin, one
    call each per round, so that a change in machine load during the
    measurement touches every tool alike. zfpy and SZ3 run at the max abs
    error that quillaret's default options reached at scale 11.
    """
    cases = []
    for scale in scales:
        for label, method, coder in variants:
            opts = common.options(method, scale, coder)
            cases.append(Case({"tool": "quillaret", "config": label, "scale": scale},
                              lambda o=opts: quillaret.compress_signal(x, o), quillaret.decompress_signal))
    placeholders = []
    for scale in scales:
        row = {"tool": "hand", "config": "pywt+zlib6", "scale": scale}
        if pywt is None:
            placeholders.append(row)
            continue
        cases.append(Case(row, lambda s=scale: common.hand_compress(x, s), lambda b: common.hand_decompress(*b),
                          lambda b: common.hand_size(*b)))
    for case in cases:
        case.warm_up(x)
        if case.row["tool"] == "quillaret":
            case.row["coder_byte"] = case.blob[14]
    tolerance = find([c.row for c in cases], "quillaret", "default")["max_err"]
    for tool, available, comp, decomp in (
            ("zfpy", zfpy is not None, lambda: common.zfp_compress(x, tolerance), common.zfp_decompress),
            ("sz3", pysz is not None, lambda: common.sz_compress(x, tolerance),
             lambda b: common.sz_decompress(b, x.size))):
        row = {"tool": tool, "config": "abs %.3g" % tolerance, "tolerance": tolerance}
        if available:
            cases.append(Case(row, comp, decomp))
            cases[-1].warm_up(x)
        else:
            placeholders.append(row)
    for _ in range(runs):
        for case in cases:
            case.run_once()
    return [case.finish(x.nbytes) for case in cases] + placeholders


def measure_blocks(x, runs, coder_runs, stages_exe):
    """The building blocks on the same data."""
    blocks = {}
    dst = np.empty_like(x)
    t, _, _ = common.timed(lambda: np.copyto(dst, x), runs)
    blocks["copyto_mbps"] = mbps(x.nbytes, t)
    if pywt is not None:
        w = (x - x.min()) * np.float32(1.0 / (x.max() - x.min()))
        w -= w.mean(dtype=np.float32)
        levels = common.level_count(x.size)
        t, _, coeffs = common.timed(lambda: pywt.wavedec(w, common.HAND_WAVELET, mode="periodization",
                                                         level=levels), runs)
        blocks["pywt_forward_mbps"] = mbps(x.nbytes, t)
        t, _, _ = common.timed(lambda: pywt.waverec(coeffs, common.HAND_WAVELET, mode="periodization"), runs)
        blocks["pywt_inverse_mbps"] = mbps(x.nbytes, t)

    coef = common.coefficient_bytes(x)
    blocks["coefficient_bytes"] = len(coef)
    warm = 1 if coder_runs > 1 else 0
    t, _, z = common.timed(lambda: zlib.compress(coef, 6), coder_runs, warm)
    blocks["zlib6_comp_mbps"] = mbps(len(coef), t)
    blocks["zlib6_ratio"] = len(coef) / len(z)
    t, _, _ = common.timed(lambda: zlib.decompress(z), coder_runs, warm)
    blocks["zlib6_decomp_mbps"] = mbps(len(coef), t)
    t, _, lz = common.timed(lambda: lzma.compress(coef, format=lzma.FORMAT_RAW, filters=LZMA_FILTERS),
                            coder_runs, warm)
    blocks["lzma_raw_comp_mbps"] = mbps(len(coef), t)
    blocks["lzma_raw_ratio"] = len(coef) / len(lz)
    t, _, back = common.timed(lambda: lzma.decompress(lz, format=lzma.FORMAT_RAW, filters=LZMA_FILTERS),
                              coder_runs, warm)
    assert back == coef
    blocks["lzma_raw_decomp_mbps"] = mbps(len(coef), t)

    stages = common.run_stages(stages_exe, x, runs) if stages_exe else None
    if stages:
        blocks["stages"] = stages
        n4 = 4 * stages["samples"]
        cb = stages["coefficient_bytes"]
        blocks.update({
            "forward_mbps": mbps(n4, stages["forward"]), "inverse_mbps": mbps(n4, stages["inverse"]),
            "arans_encode_mbps": mbps(cb, stages["arans_encode"]),
            "arans_decode_mbps": mbps(cb, stages["arans_decode"]),
            "arans_ratio": cb / stages["arans_bytes"],
            "deflate_cpp_mbps": mbps(cb, stages["deflate_encode"]),
        })
    return blocks


def measure_memory(x, name):
    """Peak extra RSS of compress_signal and decompress_signal, each in a fresh process."""
    os.makedirs(common.BUILD, exist_ok=True)
    signal_path = os.path.join(common.BUILD, "memory_input.f32")
    stream_path = os.path.join(common.BUILD, "memory_stream.qlrt")
    x.astype("<f4").tofile(signal_path)
    probe = os.path.join(HERE, "mem_probe.py")
    try:
        c = json.loads(subprocess.run([sys.executable, probe, "compress", signal_path, stream_path],
                                      check=True, capture_output=True, text=True).stdout)
        d = json.loads(subprocess.run([sys.executable, probe, "decompress", stream_path],
                                      check=True, capture_output=True, text=True).stdout)
    finally:
        for p in (signal_path, stream_path):
            if os.path.exists(p):
                os.remove(p)
    return {"signal": name, "samples": x.size, "measured_by": c["measured_by"],
            "compress_extra_bytes": c["extra_bytes"], "compress_x_input": c["extra_bytes"] / x.nbytes,
            "decompress_extra_bytes": d["extra_bytes"], "decompress_x_output": d["extra_bytes"] / x.nbytes}


def measure_small():
    x = common.synthetic("sines+noise", 64)
    raw = x.tobytes()
    number = 5000

    def per_call(stmt):
        return float(np.median(timeit.repeat(stmt, timer=time.process_time, number=number, repeat=7))) / number

    q = per_call(lambda: quillaret.decompress_signal(quillaret.compress_signal(x)))
    z = per_call(lambda: zlib.decompress(zlib.compress(raw, 6)))
    return {"samples": 64, "quillaret_us": q * 1e6, "zlib_us": z * 1e6,
            "quillaret_bytes": len(quillaret.compress_signal(x)), "zlib_bytes": len(zlib.compress(raw, 6))}


# ---------------------------------------------------------------- targets

def find(rows, tool, config, scale=11):
    for r in rows:
        if r["tool"] == tool and r.get("config") == config and r.get("scale", scale) == scale:
            return r
    return None


def geomean(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return math.exp(sum(math.log(v) for v in values) / len(values))


def evaluate(results):
    """Each target: the geometric mean over recorded and 2^20-sample signals of speed ratios."""
    chosen = [s for s in results["signals"] if s["target"]]

    def ratio_of(get_a, get_b):
        out = []
        for s in chosen:
            a, b = get_a(s), get_b(s)
            out.append(a / b if a and b else None)
        return geomean(out) if all(v is not None for v in out) and out else None

    def row(tool, config, key):
        return lambda s: (find(s["rows"], tool, config) or {}).get(key)

    def block(key):
        return lambda s: s["blocks"].get(key)

    targets = []

    def add(name, value, goal, detail=""):
        met = None if value is None else value >= goal
        targets.append({"target": name, "value": value, "goal": goal, "met": met, "detail": detail})

    add("compress default >= 2x hand pipeline", ratio_of(row("quillaret", "default", "comp_mbps"),
                                                          row("hand", "pywt+zlib6", "comp_mbps")), 2.0)
    add("compress default >= zfpy", ratio_of(row("quillaret", "default", "comp_mbps"),
                                              lambda s: zfp_row(s, "comp_mbps")), 1.0)
    add("decompress default >= 0.5x hand pipeline", ratio_of(row("quillaret", "default", "decomp_mbps"),
                                                              row("hand", "pywt+zlib6", "decomp_mbps")), 0.5)
    add("decompress default >= zfpy", ratio_of(row("quillaret", "default", "decomp_mbps"),
                                                lambda s: zfp_row(s, "decomp_mbps")), 1.0)
    add("coder deflate compress >= 2x hand pipeline", ratio_of(row("quillaret", "deflate", "comp_mbps"),
                                                                row("hand", "pywt+zlib6", "comp_mbps")), 2.0)
    add("coder deflate decompress >= 1x hand pipeline", ratio_of(row("quillaret", "deflate", "decomp_mbps"),
                                                                  row("hand", "pywt+zlib6", "decomp_mbps")), 1.0)
    add("aRANS encode >= 1.5x zlib-6 compress (same bytes)",
        ratio_of(block("arans_encode_mbps"), block("zlib6_comp_mbps")), 1.5)
    add("aRANS decode >= lzma raw decode (same bytes)",
        ratio_of(block("arans_decode_mbps"), block("lzma_raw_decomp_mbps")), 1.0)
    add("wavelet forward >= 2x pywt.wavedec", ratio_of(block("forward_mbps"), block("pywt_forward_mbps")), 2.0)
    add("wavelet inverse >= 2x pywt.waverec", ratio_of(block("inverse_mbps"), block("pywt_inverse_mbps")), 2.0)

    mem = results.get("memory") or []
    worst_c = max((m["compress_x_input"] for m in mem), default=None)
    worst_d = max((m["decompress_x_output"] for m in mem), default=None)
    # Memory goals are upper bounds: express them as goal / value >= 1.
    targets.append({"target": "compress peak extra RSS <= 6x input", "value": worst_c, "goal": 6.0,
                    "met": None if worst_c is None else worst_c <= 6.0, "upper": True})
    targets.append({"target": "decompress peak extra RSS <= 3x output", "value": worst_d, "goal": 3.0,
                    "met": None if worst_d is None else worst_d <= 3.0, "upper": True})
    small = results.get("small")
    speedup = small["zlib_us"] / small["quillaret_us"] if small else None
    add("64-sample round trip faster than zlib", speedup, 1.0)
    return targets


def zfp_row(signal, key):
    for r in signal["rows"]:
        if r["tool"] == "zfpy":
            return r.get(key)
    return None


# ---------------------------------------------------------------- output

def fmt(v, pattern):
    return "n/a" if v is None else format(v, pattern)


def print_signal(s):
    print("\n== %s: %s samples (%s), load %.2f ==" % (s["name"], format(s["samples"], ","), s["kind"],
                                                      s["load"] or 0))
    print("  %-26s %9s %9s %7s %10s %10s %7s" % ("tool", "comp MB/s", "dec MB/s", "ratio", "max err",
                                                 "rms err", "PSNR"))
    for r in s["rows"]:
        label = "%s %s" % (r["tool"], r.get("config", ""))
        if "scale" in r:
            label += " s%d" % r["scale"]
        print("  %-26s %9s %9s %7s %10s %10s %7s" % (
            label, fmt(r.get("comp_mbps"), ".1f"), fmt(r.get("decomp_mbps"), ".1f"), fmt(r.get("ratio"), ".2f"),
            fmt(r.get("max_err"), ".3e"), fmt(r.get("rms_err"), ".3e"), fmt(r.get("psnr"), ".1f")))
    b = s["blocks"]
    print("  blocks: copyto %s MB/s | pywt fwd %s inv %s | quillaret fwd %s inv %s MB/s" % (
        fmt(b.get("copyto_mbps"), ".0f"), fmt(b.get("pywt_forward_mbps"), ".0f"),
        fmt(b.get("pywt_inverse_mbps"), ".0f"), fmt(b.get("forward_mbps"), ".0f"), fmt(b.get("inverse_mbps"), ".0f")))
    st = b.get("stages") or {}
    print("  coefficient bytes %s: zlib-6 %s/%s MB/s (ratio %s) | lzma raw %s/%s (ratio %s) | "
          "aRANS %s/%s (ratio %s, %s/%s ns/decision)" % (
              format(b["coefficient_bytes"], ","), fmt(b.get("zlib6_comp_mbps"), ".1f"),
              fmt(b.get("zlib6_decomp_mbps"), ".0f"), fmt(b.get("zlib6_ratio"), ".2f"),
              fmt(b.get("lzma_raw_comp_mbps"), ".1f"), fmt(b.get("lzma_raw_decomp_mbps"), ".1f"),
              fmt(b.get("lzma_raw_ratio"), ".2f"), fmt(b.get("arans_encode_mbps"), ".1f"),
              fmt(b.get("arans_decode_mbps"), ".1f"), fmt(b.get("arans_ratio"), ".2f"),
              fmt(st.get("encode_ns_per_decision"), ".2f"), fmt(st.get("decode_ns_per_decision"), ".2f")))
    if st:
        ms = {k: 1e3 * v for k, v in st.items() if isinstance(v, float)}
        print("  C++ stages ms: compress %.1f = normalise+other %.1f, forward %.1f, quantise %.1f, aRANS %.1f | "
              "decompress %.1f = aRANS %.1f, dequantise %.1f, inverse %.1f, other %.1f" % (
                  ms["compress"], ms["normalise_other"], ms["forward"], ms["quantise"], ms["arans_encode"],
                  ms["decompress"], ms["arans_decode"], ms["dequantise"], ms["inverse"], ms["denormalise_other"]))


def print_targets(targets):
    print("\n== targets (geometric mean over recorded and 2^20-sample signals) ==")
    for t in targets:
        state = {True: "reached", False: "NOT reached", None: "n/a"}[t["met"]]
        value = "n/a" if t["value"] is None else "%.2fx" % t["value"]
        figure = "%s (%s %.2gx)" % (value, "limit" if t.get("upper") else "goal", t["goal"])
        print("  %-52s %-12s %s" % (t["target"], state, figure))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="small signals, few runs, no 2^24-sample signals")
    parser.add_argument("--json", default=None, help="where to write the results (default build/bench/results.json)")
    parser.add_argument("--src", default=None,
                        help="checkout whose CMake project builds the C++ stage timer (default: this one)")
    args = parser.parse_args()

    json_path = args.json or os.path.join(common.BUILD, "results-quick.json" if args.quick else "results.json")
    synth_n = 1 << 18 if args.quick else 1 << 20
    big_n = 1 << 24
    runs = 3 if args.quick else 7
    big_runs = 3

    stages_exe = common.stages_program(args.src)
    if stages_exe is None:
        print("CMake or the stage timer build is missing: C++ stage figures are n/a")
    missing = [name for name, mod in (("PyWavelets", pywt), ("zfpy", zfpy), ("pysz", pysz)) if mod is None]
    if missing:
        print("not installed, shown as n/a:", ", ".join(missing))

    signals = [(name, "recorded", x, True) for name, x in common.recorded_signals().items()]
    if not signals:
        print("no recorded audio under %s (apt-get install alsa-utils): recorded signals skipped" % common.SOUNDS)
    signals += [("%s 2^%d" % (k, synth_n.bit_length() - 1), "synthetic", common.synthetic(k, synth_n), True)
                for k in common.SYNTHETIC_KINDS]
    if not args.quick:
        signals += [("%s 2^24" % k, "synthetic", None, False) for k in common.SYNTHETIC_KINDS]

    results = {"meta": {
        "date": datetime.datetime.now().isoformat(timespec="seconds"), "quick": args.quick,
        "python": platform.python_version(), "numpy": np.__version__,
        "pywt": getattr(pywt, "__version__", None), "zfpy": getattr(zfpy, "__version__", None),
        "pysz": "installed" if pysz else None, "cpu": cpu_model(), "commit": git_commit(),
        "dirty": git_dirty(), "stage_sources": args.src or ".", "module": quillaret.__file__,
        "load_start": common.load_average(), "runs": runs, "big_runs": big_runs}, "signals": []}

    for name, kind, x, target in signals:
        big = x is None
        if big:
            x = common.synthetic(name.split()[0], big_n)
        load = common.load_average()
        if big:
            rows = measure_codecs(x, VARIANTS[:2], (11,), big_runs)
            blocks = measure_blocks(x, big_runs, 1, stages_exe)
        else:
            rows = measure_codecs(x, VARIANTS, (8, 11, 12), runs)
            # The blocks take milliseconds: more runs steady their medians.
            blocks = measure_blocks(x, 3 * runs, runs, stages_exe)
        s = {"name": name, "kind": kind, "samples": int(x.size), "target": target, "load": load,
             "rows": rows, "blocks": blocks}
        results["signals"].append(s)
        print_signal(s)
        sys.stdout.flush()

    memory_n = 1 << 20 if args.quick else big_n
    results["memory"] = [measure_memory(common.synthetic(k, memory_n), "%s 2^%d" % (k, memory_n.bit_length() - 1))
                         for k in common.SYNTHETIC_KINDS]
    print("\n== peak extra RSS (%s) ==" % results["memory"][0]["measured_by"])
    for m in results["memory"]:
        print("  %-22s compress %6.1f MB = %.2fx input   decompress %6.1f MB = %.2fx output" % (
            m["signal"], m["compress_extra_bytes"] / 1e6, m["compress_x_input"],
            m["decompress_extra_bytes"] / 1e6, m["decompress_x_output"]))
    results["small"] = measure_small()
    sm = results["small"]
    print("\n== 64-sample round trip: quillaret %.2f us (%d bytes), zlib-6 %.2f us (%d bytes) ==" % (
        sm["quillaret_us"], sm["quillaret_bytes"], sm["zlib_us"], sm["zlib_bytes"]))

    results["meta"]["load_end"] = common.load_average()
    results["targets"] = evaluate(results)
    print_targets(results["targets"])
    print("\nload average at start %.2f, at end %.2f (2 cores)" % (results["meta"]["load_start"] or 0,
                                                                 results["meta"]["load_end"] or 0))
    os.makedirs(os.path.dirname(os.path.abspath(json_path)), exist_ok=True)
    with open(json_path, "w") as f:
        json.dump(results, f, indent=1)
    print("wrote", os.path.relpath(json_path))


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or None


def git_commit():
    try:
        return subprocess.run(["git", "-C", common.ROOT, "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True).stdout.strip() or None
    except OSError:
        return None


def git_dirty():
    """Whether the library or module sources differ from the commit (the
    installed module may not match either: it is what was last installed)."""
    try:
        return bool(subprocess.run(["git", "-C", common.ROOT, "status", "--porcelain", "src", "python"],
                                   capture_output=True, text=True).stdout.strip())
    except OSError:
        return None


if __name__ == "__main__":
    main()
