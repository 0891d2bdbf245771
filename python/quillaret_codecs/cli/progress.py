"""A progress bar on a terminal; nothing at all anywhere else."""

import sys
import time


class Progress:
    def __init__(self, total, label, *, quiet=False, stream=None):
        self._stream = stream or sys.stderr
        self._on = not quiet and total > 0 and self._stream.isatty()
        self.total = total
        self._done = 0
        self._label = label
        self._start = time.monotonic()
        self._shown = 0.0

    def advance(self, count):
        self._done += count
        now = time.monotonic()
        if self._on and (now - self._shown >= 0.1 or self._done >= self.total):
            self._shown = now
            fraction = min(1.0, self._done / self.total)
            bar = "#" * int(30 * fraction)
            self._stream.write("\r%s [%-30s] %3d%%" % (self._label, bar, 100 * fraction))
            self._stream.flush()

    def close(self):
        if self._on:
            self._stream.write("\n")
            self._stream.flush()
            self._on = False
