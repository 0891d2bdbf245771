"""The failures the command line reports as one line, without a traceback,
and the warnings it prints about what it was asked to do."""

import sys


class UserError(Exception):
    """Bad input, a refused option or an output in the way: the message says
    which file and why, and is all the user sees (unless --debug)."""


_warnings = []


def warn(text):
    """A request carried out as asked but most likely not what was meant:
    one line on stderr, shown by `show_warnings()` once the inputs are all
    read (or the command is done), so that a refusal stays the only line.
    Shown under --quiet too: it is about the output, not the progress."""
    if text not in _warnings:
        _warnings.append(text)


def show_warnings():
    for text in _warnings:
        print("quillaret: warning: %s" % text, file=sys.stderr)
    _warnings.clear()
