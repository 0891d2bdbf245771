"""quillaret_codecs on threads: the two-thread speed-up of compress and
decompress over one thread on 2^20-sample signals, and the cost of a call on
64 samples next to the quillaret module's.

    python bench/codecs_threads.py [--json PATH]

Runs on CPython and PyPy alike. The speed-up is the same work (CALLS calls)
done by one thread and by two threads sharing it, best of ROUNDS wall times.
Other processes on the machine take cores away from the two threads, so each
row also shows the CPU time the process got per second of wall time during
the two-thread runs ("cores": 2.0 means both cores were ours throughout) and
the load average; a speed-up below 2 with cores well below 2 is the machine's
doing, not the library's. "CPU-projected" is 2 x CPU(one thread) / CPU(two
threads): the speed-up two free cores would give if nothing made one thread
wait for the other.
"""

import argparse
import json
import os
import platform
import sys
import threading
import time

import numpy as np

import quillaret
import quillaret_codecs

CALLS = 8
ROUNDS = 5
SMALL_CALLS = 20000


def run_split(function, items, threads):
    """Wall and process CPU seconds to apply function to every item, the items
    dealt out to `threads` threads that all start together."""
    barrier = threading.Barrier(threads + 1)
    shares = [items[k::threads] for k in range(threads)]

    def work(share):
        barrier.wait()
        for item in share:
            function(item)

    workers = [threading.Thread(target=work, args=(share,)) for share in shares]
    for w in workers:
        w.start()
    barrier.wait()
    wall, cpu = time.perf_counter(), time.process_time()
    for w in workers:
        w.join()
    return time.perf_counter() - wall, time.process_time() - cpu


def speedup(function, items):
    function(items[0])  # warm up (PyPy's JIT, first-touch of the buffers)
    one_wall, one_cpu = min(run_split(function, items, 1) for _ in range(ROUNDS))
    two_wall, two_cpu = min(run_split(function, items, 2) for _ in range(ROUNDS))
    return {
        "one_thread_s": one_wall,
        "two_threads_s": two_wall,
        "speedup": one_wall / two_wall,
        "cores": two_cpu / two_wall,
        # What two threads would reach with a core each, from CPU seconds
        # alone: the work the two threads added over one. It cannot see a
        # thread waiting for the other (that costs no CPU), which the
        # wall-clock speed-up on a quiet machine does.
        "cpu_projected": 2.0 * one_cpu / two_cpu,
    }


def per_call_us(function, argument):
    for _ in range(2000):  # warm up
        function(argument)
    best = float("inf")
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(SMALL_CALLS):
            function(argument)
        best = min(best, time.perf_counter() - start)
    return best / SMALL_CALLS * 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()

    rng = np.random.default_rng(20)
    signals = [np.cumsum(rng.standard_normal(1 << 20)).astype(np.float32) for _ in range(CALLS)]
    streams = [quillaret_codecs.compress(x) for x in signals]
    small = signals[0][:64].copy()
    small_stream = quillaret.compress_signal(small)

    interpreter = "%s %s" % (platform.python_implementation(), platform.python_version())
    result = {
        "interpreter": interpreter,
        "numpy": np.__version__,
        "load_average_before": os.getloadavg()[0],
        "compress_2^20": speedup(quillaret_codecs.compress, signals),
        "decompress_2^20": speedup(quillaret_codecs.decompress, streams),
        "load_average_after": os.getloadavg()[0],
        "per_call_us_64_samples": {
            "quillaret.compress_signal": per_call_us(quillaret.compress_signal, small),
            "quillaret_codecs.compress": per_call_us(quillaret_codecs.compress, small),
            "quillaret.decompress_signal": per_call_us(quillaret.decompress_signal, small_stream),
            "quillaret_codecs.decompress": per_call_us(quillaret_codecs.decompress, small_stream),
        },
    }

    print("%s, NumPy %s, load average %.2f -> %.2f" % (interpreter, np.__version__, result["load_average_before"],
                                                      result["load_average_after"]))
    print("| 2^20 samples | 1 thread (s) | 2 threads (s) | speed-up | cores | CPU-projected |")
    print("|---|---|---|---|---|---|")
    for name in ("compress_2^20", "decompress_2^20"):
        r = result[name]
        print("| %s x%d | %.3f | %.3f | %.2fx | %.2f | %.2fx |" % (
            name.split("_")[0], CALLS, r["one_thread_s"], r["two_threads_s"], r["speedup"], r["cores"],
            r["cpu_projected"]))
    calls = result["per_call_us_64_samples"]
    print("| 64 samples, per call | quillaret (us) | quillaret_codecs (us) | overhead (us) |")
    print("|---|---|---|---|")
    for op, module_name in (("compress", "compress_signal"), ("decompress", "decompress_signal")):
        a, b = calls["quillaret." + module_name], calls["quillaret_codecs." + op]
        print("| %s | %.1f | %.1f | %+.1f |" % (op, a, b, b - a))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
