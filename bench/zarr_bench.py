"""One multichannel dataset written to and read from an on-disk Zarr store with
quillaret and with what one would use instead, on 1 and 2 threads.

    python bench/zarr_bench.py [--channels 16] [--samples 4194304] [--chunk 262144]
                               [--relative 1e-3] [--repeats 2] [--efforts 1,3] [--json PATH]

Needs the package installed with its `zarr` extra, and zfpy 1.0.1 (1.0.1.post0
breaks numcodecs' import); pysz adds an SZ3 size column when present.

The dataset: float32 channels of recorded speech and noise (alsa-utils,
shifted, scaled, on a slow random-walk baseline so no two channels or
periods repeat bit for bit) and synthetic random walks and sines with noise.
One absolute error bound E = relative x the data's range applies to every
lossy codec: quillaret gets max_error=E (with the stream coder, and at each
of --efforts); ZFPY gets the largest fixed-accuracy
tolerance E * 2^k whose measured error stays within E on the first chunk
(its error is usually well below its tolerance). Lossless: Blosc/zstd with
byte shuffle, and zarr's default (bytes + zstd level 0).

Each (codec, threads) run is a fresh process whose zarr thread pool and
chunk concurrency are set to that many threads, so the pool zarr creates
once is of the size measured. Codecs are called with one thread per chunk;
zarr runs chunks in parallel. MB/s are of raw float32 bytes (10^6 bytes) per
wall-clock second, the best of --repeats. Other processes on a shared
machine take cores away, so each run also reports the process CPU time:
"cpu MB/s" is MB per CPU second at one thread (the codec's own speed, load
aside), "cores" the CPU seconds the process got per wall second in the
two-thread runs (2.0: both cores were ours), and the "CPU-projected"
speed-up 2 x CPU(one thread) / CPU(two threads), what two free cores would
give when no thread waits for another (the codec releases the lock).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def dataset(channels, samples, seed=5):
    sys.path.insert(0, HERE)
    import common

    rng = np.random.default_rng(seed)
    recorded = list(common.recorded_signals().values())
    kinds = ("random-walk", "sines+noise")
    out = np.empty((channels, samples), np.float32)
    for c in range(channels):
        if recorded and c % 4 != 3:
            source = recorded[c % len(recorded)]
            base = np.resize(np.roll(source, rng.integers(source.size)), samples).astype(np.float64)
            drift = np.cumsum(rng.standard_normal(samples)) * 2e-4
            out[c] = rng.uniform(0.5, 2.0) * base + drift
        else:
            out[c] = common.synthetic(kinds[c % 2], samples, seed=seed + c)
    return out


def zfpy_tolerance(chunk, bound):
    from numcodecs import ZFPY

    best = bound
    for k in range(1, 12):
        codec = ZFPY(mode=4, tolerance=bound * 2**k)
        back = codec.decode(codec.encode(chunk)).reshape(chunk.shape)
        if np.max(np.abs(back.astype(np.float64) - chunk)) > bound:
            break
        best = bound * 2**k
    return best


def codecs(name, bound, tolerance):
    """create_array's codec arguments for each configuration."""
    import zarr
    from zarr.codecs import BloscCodec, BytesCodec
    from zarr.codecs.numcodecs import ZFPY

    from quillaret_codecs.zarr_codec import Quillaret

    if name == "quillaret":
        return {"serializer": Quillaret(max_error=bound), "compressors": None}
    if name.startswith("quillaret-e"):
        return {"serializer": Quillaret(max_error=bound, effort=int(name[len("quillaret-e"):])), "compressors": None}
    if name == "zfpy":
        return {"serializer": ZFPY(mode=4, tolerance=tolerance), "compressors": None}
    if name == "blosc-zstd":
        return {"serializer": BytesCodec(), "compressors": BloscCodec(cname="zstd", clevel=5, shuffle="shuffle")}
    if name == "zarr-default":
        return {}
    raise ValueError(name)


def store_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


def worker(args):
    """One configuration in this process: write, read, size and error."""
    import numcodecs.blosc
    import zarr

    zarr.config.set({"threading.max_workers": args.threads, "async.concurrency": args.threads})
    numcodecs.blosc.use_threads = False  # Blosc's own threads would hide zarr's
    warnings.simplefilter("ignore")
    x = np.load(args.data)
    config = json.loads(args.worker)
    writes, reads = [], []  # (wall, cpu) seconds

    def timed(action):
        wall, cpu = time.perf_counter(), time.process_time()
        result = action()
        return result, (time.perf_counter() - wall, time.process_time() - cpu)

    for _ in range(args.repeats):
        shutil.rmtree(args.store, ignore_errors=True)
        a = zarr.create_array(args.store, shape=x.shape, chunks=tuple(config["chunks"]), dtype=x.dtype,
                              fill_value=0, **codecs(config["codec"], config["bound"], config["tolerance"]))
        writes.append(timed(lambda: a.__setitem__(slice(None), x))[1])
        y, seconds = timed(lambda: zarr.open_array(args.store, mode="r")[:])
        reads.append(seconds)
    error = float(np.max(np.abs(y.astype(np.float64) - x)))
    megabytes = x.nbytes / 1e6
    write, read = min(writes), min(reads)
    print(json.dumps({"size": store_bytes(args.store), "write_mbs": megabytes / write[0],
                      "read_mbs": megabytes / read[0], "write_cpu": write[1], "read_cpu": read[1],
                      "write_cpu_mbs": megabytes / write[1], "read_cpu_mbs": megabytes / read[1],
                      "write_cores": write[1] / write[0], "read_cores": read[1] / read[0], "max_error": error}))


def sz3_bytes(x, chunks, bound):
    """SZ3's size coding each chunk row on its own at the same bound."""
    try:
        sys.path.insert(0, HERE)
        import common
    except ImportError:
        return None
    if common.pysz is None:
        return None
    total = 0
    for c in range(x.shape[0]):
        for s in range(0, x.shape[1], chunks[1]):
            total += len(common.sz_compress(np.ascontiguousarray(x[c, s:s + chunks[1]]), bound))
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--channels", type=int, default=16)
    parser.add_argument("--samples", type=int, default=1 << 22)
    parser.add_argument("--chunk", type=int, default=1 << 18, help="samples per chunk along time")
    parser.add_argument("--chunk-channels", type=int, default=4, help="channels per chunk")
    parser.add_argument("--relative", type=float, default=1e-3, help="error bound as a fraction of the range")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--efforts", default="1,3", help="quillaret efforts measured besides the stream coder")
    parser.add_argument("--json", help="write the figures here too")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--threads", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--data", help=argparse.SUPPRESS)
    parser.add_argument("--store", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        return worker(args)

    x = dataset(args.channels, args.samples)
    chunks = (min(args.chunk_channels, args.channels), min(args.chunk, args.samples))
    bound = args.relative * float(np.ptp(x.astype(np.float64)))
    tolerance = zfpy_tolerance(np.ascontiguousarray(x[:chunks[0], :chunks[1]]), bound)
    print("%d channels x %d samples float32 (%.0f MB), chunks %s, max error %.4g (ZFPY tolerance %.4g)"
          % (args.channels, args.samples, x.nbytes / 1e6, chunks, bound, tolerance))
    names = ["quillaret"] + ["quillaret-e" + e for e in args.efforts.split(",") if e] + \
        ["zfpy", "blosc-zstd", "zarr-default"]
    rows = []
    with tempfile.TemporaryDirectory(dir=os.path.join(HERE, "..", "build")) as tmp:
        data = os.path.join(tmp, "data.npy")
        np.save(data, x)
        for name in names:
            for threads in (1, 2):
                config = json.dumps({"codec": name, "bound": bound, "tolerance": tolerance, "chunks": chunks})
                done = subprocess.run([sys.executable, __file__, "--worker", config, "--threads", str(threads),
                                       "--data", data, "--store", os.path.join(tmp, "store.zarr"),
                                       "--repeats", str(args.repeats)], capture_output=True, text=True, check=True)
                rows.append({"codec": name, "threads": threads, **json.loads(done.stdout.strip().splitlines()[-1])})
                print("  %-13s %d thread(s): %s" % (name, threads, rows[-1]))
        sz3 = sz3_bytes(x, chunks, bound)

    raw = x.nbytes
    print("\nload average %.1f; wall MB/s at 1 / 2 threads (speed-up), cpu MB/s at 1 thread, cores used at 2"
          " threads, CPU-projected 2-thread speed-up" % os.getloadavg()[0])
    print("\n| codec | store MB | ratio | max error | write MB/s | write cpu MB/s, cores, projected "
          "| read MB/s | read cpu MB/s, cores, projected |")
    print("|---|---|---|---|---|---|---|---|")
    by = {(r["codec"], r["threads"]): r for r in rows}
    for name in names:
        one, two = by[(name, 1)], by[(name, 2)]
        cells = []
        for op in ("write", "read"):
            cells.append("%.1f / %.1f (%.2fx)" % (one[op + "_mbs"], two[op + "_mbs"],
                                                  two[op + "_mbs"] / one[op + "_mbs"]))
            cells.append("%.1f, %.2f, %.2fx" % (one[op + "_cpu_mbs"], two[op + "_cores"],
                                                2 * one[op + "_cpu"] / two[op + "_cpu"]))
        print("| %s | %.1f | %.2f | %.3g | %s |" % (name, one["size"] / 1e6, raw / one["size"], one["max_error"],
                                                    " | ".join(cells)))
    if sz3 is not None:
        print("| SZ3 (rows of each chunk, no store) | %.1f | %.2f | <= %.3g | | | | |" % (sz3 / 1e6, raw / sz3, bound))
    z1, z2 = by[("zfpy", 1)], by[("zfpy", 2)]
    for name in (n for n in names if n.startswith("quillaret")):
        q1, q2 = by[(name, 1)], by[(name, 2)]
        print("\n%s size / ZFPY size at the same bound: %.2f (goal <= 0.67)" % (name, q1["size"] / z1["size"]))
        for op in ("write", "read"):
            print("%s %s: 2 threads / 1 thread %.2fx wall, %.2fx CPU-projected (goal >= 1.7); "
                  "2-thread wall / ZFPY's %.2fx, cpu MB/s / ZFPY's %.2fx (goal >= 1)"
                  % (name, op, q2[op + "_mbs"] / q1[op + "_mbs"], 2 * q1[op + "_cpu"] / q2[op + "_cpu"],
                     q2[op + "_mbs"] / z2[op + "_mbs"], q1[op + "_cpu_mbs"] / z1[op + "_cpu_mbs"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"args": vars(args), "bound": bound, "zfpy_tolerance": tolerance, "rows": rows,
                       "sz3_bytes": sz3}, f, indent=1)


if __name__ == "__main__":
    main()
