"""Outputs that appear whole or not at all.

Everything is written to a hidden name beside the output and renamed into
place only when complete, so an error, Ctrl-C or a kill leaves the old state
(nothing, or the previous output) and no half-written file or store. The
paths are the ones the user named; nothing is resolved or redirected.
Standard output ("-") is written the same way: the file is made in a
temporary folder and copied out whole.
"""

import contextlib
import os
import shutil
import signal
import sys
import tempfile

from .errors import UserError

STDOUT = "-"


def _remove(path):
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with contextlib.suppress(FileNotFoundError):
            os.remove(path)


def check_free(path, force, markers=()):
    """Refuses an output that exists unless `force`; the directory must exist.

    Even with `force` a directory is replaced only when it holds one of
    `markers` (it is an earlier output of the same kind), never a directory
    that happens to have the name."""
    if path == STDOUT:
        if sys.stdout.isatty():
            raise UserError("standard output is a terminal: redirect it to a file or a pipe")
        return
    if os.path.lexists(path):
        if not force:
            raise UserError("%s already exists (use --force to replace it)" % path)
        if os.path.isdir(path) and not any(os.path.exists(os.path.join(path, m)) for m in markers):
            raise UserError("%s is a directory this command did not write; it is not replaced" % path)
    parent = os.path.dirname(path) or "."
    if not os.path.isdir(parent):
        raise UserError("%s: no such directory" % parent)


@contextlib.contextmanager
def replaced(path, force, markers=()):
    """Yields the temporary path to write; renames it to `path` on success.
    Standard output ("-") gets the whole file copied to it on success: an
    output cut short by a failure is never seen there either."""
    check_free(path, force, markers)
    with contextlib.ExitStack() as stack:
        if path == STDOUT:
            temp = os.path.join(stack.enter_context(tempfile.TemporaryDirectory()), "output")
            hidden, shown = temp, "standard output"
        else:
            parent, base = os.path.split(path)
            temp = os.path.join(parent, ".%s.%d.partial" % (base, os.getpid()))
            hidden, shown = os.path.basename(temp), os.path.basename(path)
        _remove(temp)
        try:
            yield temp
            _put(temp, path)
        except BaseException as failure:
            _remove(temp)
            text = str(failure)
            if not isinstance(failure, (UserError, KeyboardInterrupt)) and hidden in text:
                # A library's message names the file it was given: the user named another.
                raise UserError(text.replace(temp, path).replace(hidden, shown)) from failure
            raise


def _put(temp, path):
    if path == STDOUT:
        with open(temp, "rb") as f:
            shutil.copyfileobj(f, sys.stdout.buffer, 1 << 20)
        sys.stdout.buffer.flush()
    elif os.path.lexists(path):
        # --force: the old output goes only once the new one is complete.
        parent, base = os.path.split(path)
        old = os.path.join(parent, ".%s.%d.old" % (base, os.getpid()))
        os.rename(path, old)
        os.rename(temp, path)
        _remove(old)
    else:
        os.rename(temp, path)


@contextlib.contextmanager
def uninterrupted():
    """Holds Ctrl-C and SIGTERM back until the block inside is done.

    Zarr writes chunks from its own event-loop thread: interrupting the
    thread that waits for them would leave that work running, still writing
    into the partial output while it is being removed. Held back, the
    interrupt lands between two blocks, with nothing in flight."""
    received = []
    previous = {number: signal.signal(number, lambda n, frame: received.append(n))
                for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    if received:
        raise KeyboardInterrupt
