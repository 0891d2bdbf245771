"""Very long signals: one compress and one decompress per case, each in its own process.

    nice -n 10 python3 bench/large.py [--json PATH]

Cases (fixed-seed sines + noise, float32):
  - 2^28 + 2^20 samples with the default options: too many coefficients for
    the aRANS decoder's plane limit, so the stream must carry coder byte 0
    (raw DEFLATE) at header offset 14; the same signal with coder="arans"
    must raise ValueError;
  - 2^27 samples with coder "deflate" and with coder "arans".
For each: wall time, peak extra RSS (bench/mem_probe.py), exact length of the
round trip and its max abs error, which must stay within twice what the first
2^20 samples reach when compressed alone with the same options.

The input file alone is 1 GB and a compress call needs several times that:
run it on a machine with room to spare (24 GiB here), when nothing else is heavy.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

import common
from common import quillaret

HERE = os.path.dirname(os.path.abspath(__file__))
CODER_OFFSET = 14  # header byte: 0 raw DEFLATE, 1 aRANS


def probe(*args):
    t0 = time.perf_counter()
    done = subprocess.run([sys.executable, os.path.join(HERE, "mem_probe.py"), *args], capture_output=True,
                          text=True)
    if done.returncode != 0:
        return {"failed": done.returncode, "stderr": done.stderr[-2000:], "wall": time.perf_counter() - t0}
    return json.loads(done.stdout)


def write_signal(path, n):
    # Written in slices so this process never holds the whole signal.
    chunk = 1 << 24
    with open(path, "wb") as f:
        for start in range(0, n, chunk):
            sines_noise_slice(start, min(n, start + chunk)).astype("<f4").tofile(f)


def sines_noise_slice(start, stop):
    # The sines + noise of common.synthetic, the noise seeded by the slice's position.
    rng = np.random.default_rng([20260101, start])
    t = np.arange(start, stop, dtype=np.float64)
    v = (np.sin(t * 2e-3) + 0.5 * np.sin(t * 0.031 + 1.0) + 0.25 * np.sin(t * 0.23)
         + 0.05 * rng.standard_normal(t.size))
    return v.astype(np.float32)


def reference_error(path, coder):
    """Max abs error on the first 2^20 samples compressed alone."""
    x = np.fromfile(path, dtype="<f4", count=1 << 20)
    y = quillaret.decompress_signal(quillaret.compress_signal(x, common.options(coder=coder)))
    return float(np.max(np.abs(y.astype(np.float64) - x)))


def run_case(name, path, n, coder, expect_coder_byte):
    stream = os.path.join(common.BUILD, "large_stream.qlrt")
    args = ["compress", path, stream] + (["cdf97", "11", coder] if coder != "default" else [])
    print("%s: compressing %s samples (%s) ..." % (name, format(n, ","), coder), flush=True)
    c = probe(*args)
    case = {"case": name, "samples": n, "coder": coder, "compress": c}
    if "stream_bytes" in c:
        print("%s: decompressing ..." % name, flush=True)
        d = probe("decompress", stream, path)
        os.remove(stream)
        case["decompress"] = d
        bound = 2 * reference_error(path, "auto" if coder == "default" else coder)
        case["error_bound"] = bound
        case["ok"] = (c["coder_byte"] == expect_coder_byte and d.get("length_ok") is True
                      and d.get("max_err", float("inf")) <= bound)
    else:
        case["ok"] = False
    return case


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--json", default=os.path.join(common.BUILD, "large.json"))
    args = parser.parse_args()
    os.makedirs(common.BUILD, exist_ok=True)
    path = os.path.join(common.BUILD, "large_input.f32")
    cases = []
    try:
        n = (1 << 28) + (1 << 20)
        write_signal(path, n)
        cases.append(run_case("2^28+2^20 default", path, n, "default", 0))
        print("2^28+2^20: coder='arans' must be refused ...", flush=True)
        refused = probe("compress", path, os.path.join(common.BUILD, "large_stream.qlrt"), "cdf97", "11", "arans")
        cases.append({"case": "2^28+2^20 arans", "samples": n, "coder": "arans", "compress": refused,
                      "ok": refused.get("error") == "ValueError"})
        n = 1 << 27
        write_signal(path, n)
        for coder, byte in (("deflate", 0), ("arans", 1)):
            cases.append(run_case("2^27 " + coder, path, n, coder, byte))
    finally:
        if os.path.exists(path):
            os.remove(path)

    print("\n%-20s %10s %10s %8s %12s %12s %10s %10s  %s" % (
        "case", "comp s", "decomp s", "ratio", "comp RSS+", "decomp RSS+", "max err", "bound", "result"))
    for case in cases:
        c, d = case["compress"], case.get("decompress", {})
        if "error" in c:
            print("%-20s %10.1f %10s %8s %9.2f GB %12s %10s %10s  %s: %s" % (
                case["case"], c["seconds"], "-", "-", c["extra_bytes"] / 1e9, "-", "-", "-",
                "ok" if case["ok"] else "FAILED", c["error"] + " " + c["message"]))
            continue
        if "stream_bytes" not in c:
            print("%-20s FAILED: %s" % (case["case"], c))
            continue
        print("%-20s %10.1f %10.1f %8.2f %9.2f GB %9.2f GB %10.3e %10.3e  %s (coder byte %d)" % (
            case["case"], c["seconds"], d.get("seconds", float("nan")), c["input_bytes"] / c["stream_bytes"],
            c["extra_bytes"] / 1e9, d.get("extra_bytes", float("nan")) / 1e9, d.get("max_err", float("nan")),
            case["error_bound"], "ok" if case["ok"] else "FAILED", c["coder_byte"]))
        print("%-20s %24s %8s %9.2fx in %9.2fx out" % ("", "", "", c["extra_bytes"] / c["input_bytes"],
                                                        d.get("extra_bytes", float("nan")) / c["input_bytes"]))
    with open(args.json, "w") as f:
        json.dump({"load": common.load_average(), "cases": cases}, f, indent=1)
    print("wrote", os.path.relpath(args.json))
    sys.exit(0 if all(c["ok"] for c in cases) else 1)


if __name__ == "__main__":
    main()
