"""Calls from several threads at once, on shared inputs, give the very bytes and
arrays that single-threaded calls give."""

import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np

from quillaret import QuillaretCompressionOptions, compress_signal, decompress_signal

WORKERS = 8
ROUNDS = 4


def shared_jobs():
    rng = np.random.default_rng(3)
    signals = [
        np.cumsum(rng.standard_normal(n)).astype(dtype)
        for n, dtype in ((1, np.float32), (37, np.float64), (1500, np.float32), (20000, np.float64))
    ]
    options = [
        None,
        QuillaretCompressionOptions("cdf53", 6, "high", "deflate"),
        QuillaretCompressionOptions("db4", 12, "medium", "arans"),
        QuillaretCompressionOptions("sym4", 9, "low", "auto"),
    ]
    return [(x, o) for x in signals for o in options]


def run_together(function, items):
    """Maps function over items ROUNDS times on WORKERS threads, all running before any work is queued."""
    barrier = threading.Barrier(WORKERS)

    def start(item):
        return function(*item)

    def released(_):
        barrier.wait()

    with ThreadPoolExecutor(WORKERS) as pool:
        list(pool.map(released, range(WORKERS)))  # every worker exists before the work is queued
        return list(pool.map(start, items * ROUNDS))


def compress_job(x, options):
    return compress_signal(x, options) if options is not None else compress_signal(x)


def test_threaded_calls_match_single_threaded_calls():
    jobs = shared_jobs()
    streams = [compress_job(x, o) for x, o in jobs]
    arrays = [decompress_signal(s) for s in streams]

    threaded_streams = run_together(compress_job, jobs)
    threaded_arrays = run_together(decompress_signal, [(s,) for s in streams])

    for k, stream in enumerate(threaded_streams):
        assert stream == streams[k % len(jobs)]
    for k, array in enumerate(threaded_arrays):
        expected = arrays[k % len(jobs)]
        assert array.dtype == np.float32 and array.shape == expected.shape
        assert array.tobytes() == expected.tobytes()
    # Results are independent objects: writing one changes no other.
    threaded_arrays[0][...] = 123.0
    assert not np.any(threaded_arrays[len(jobs)] == 123.0)


FIRST_USE = r"""
import sys, threading
from concurrent.futures import ThreadPoolExecutor
import numpy as np
import quillaret

x = np.linspace(-1.0, 1.0, 500)
barrier = threading.Barrier(8)

def first_calls(_):
    barrier.wait()
    options = quillaret.QuillaretCompressionOptions("db4", 10, "medium", "arans")
    stream = quillaret.compress_signal(x, options)
    return stream, quillaret.decompress_signal(stream).tobytes()

with ThreadPoolExecutor(8) as pool:
    results = list(pool.map(first_calls, range(8)))
stream = quillaret.compress_signal(x, quillaret.QuillaretCompressionOptions("db4", 10, "medium", "arans"))
expected = (stream, quillaret.decompress_signal(stream).tobytes())
sys.exit(0 if all(r == expected for r in results) else 3)
"""


def test_first_calls_of_a_process_may_come_from_threads_at_once():
    # Process-wide values (the NumPy API table) are set up on first use.
    child = subprocess.run([sys.executable, "-c", FIRST_USE], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-4000:]
