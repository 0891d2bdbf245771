"""quillaret_codecs codes with the interpreter lock released: two threads
compress at once while a third, pure-Python thread keeps running, and the
streams are still exactly the module's."""

import threading
import time

import numpy as np

import quillaret
import quillaret_codecs as qc

CALLS = 3


class Ticker(threading.Thread):
    """Pure Python work in small steps, noting the time as it goes."""

    def __init__(self):
        super().__init__(daemon=True)
        self.ticks = []
        self.stop = threading.Event()

    def run(self):
        # At most one note a millisecond: a note per step would grow the
        # list by millions within the test.
        last = time.perf_counter()
        while not self.stop.is_set():
            sum(range(300))
            now = time.perf_counter()
            if now - last >= 0.001:
                self.ticks.append(now)
                last = now

    def longest_stall(self, start, end):
        """The longest stretch of [start, end] in which the ticker made no step,
        as a fraction of the whole."""
        inside = [t for t in self.ticks if start < t < end]
        edges = [start] + inside + [end]
        return max(b - a for a, b in zip(edges, edges[1:])) / (end - start)


def timed(function, *args):
    start = time.perf_counter()
    result = function(*args)
    return result, start, time.perf_counter()


def test_two_threads_compress_while_a_third_keeps_running():
    rng = np.random.default_rng(5)
    signals = [np.cumsum(rng.standard_normal(1 << 21)).astype(np.float32) for _ in range(2)]
    options = qc.Options("db4", 10, "medium", "arans")
    ticker = Ticker()
    ticker.start()
    barrier = threading.Barrier(2)
    calls = [[], []]

    def worker(k):
        barrier.wait()
        for _ in range(CALLS):
            calls[k].append(timed(qc.compress, signals[k], options))

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    # The control: the module holds the lock for its whole call, and the
    # measure below sees the ticker stall for nearly all of it.
    _, start, end = timed(quillaret.compress_signal, signals[0], quillaret.QuillaretCompressionOptions("db4", 10, "medium", "arans"))
    ticker.stop.set()
    ticker.join()
    assert ticker.longest_stall(start, end) > 0.5

    for k in range(2):
        expected = quillaret.compress_signal(signals[k], quillaret.QuillaretCompressionOptions("db4", 10, "medium", "arans"))
        for stream, start, end in calls[k]:
            assert stream == expected
            assert ticker.longest_stall(start, end) < 0.5, (end - start)
    # The two workers' calls ran at the same time, not one after the other.
    assert any(a_start < b_end and b_start < a_end
               for _, a_start, a_end in calls[0] for _, b_start, b_end in calls[1])


def test_threads_decode_shared_streams_to_the_module_samples():
    rng = np.random.default_rng(9)
    streams = [quillaret.compress_signal(np.cumsum(rng.standard_normal(n)).astype(np.float32))
               for n in (1, 100, 5000, 70000)]
    expected = [quillaret.decompress_signal(s).tobytes() for s in streams]
    results = [None] * 8

    def worker(k):
        results[k] = [qc.decompress(s).tobytes() for s in streams * 5]

    workers = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert all(r == expected * 5 for r in results)
