"""quillaret unpack: one packed recording back to a file, whole or a window."""

import sys

import numpy as np

from . import output, store, writers
from .errors import UserError
from .progress import Progress


def fill_value(text, dtype, suffix):
    """What a damaged chunk's samples become under --salvage: NaN for floats
    (unless --fill says otherwise), the --fill value for integers."""
    if text is None:
        if dtype.kind != "f":
            raise UserError("the recording holds %s samples, which have no NaN: name the value for damaged chunks "
                            "with --fill" % dtype)
        if suffix in (".edf", ".bdf"):
            raise UserError("%s holds no NaN: name the value for damaged chunks with --fill" % suffix[1:].upper())
        return np.nan
    try:
        value = int(text) if dtype.kind in "iu" else float(text)
    except ValueError:
        raise UserError("--fill %s is not %s" % (text, "a whole number" if dtype.kind in "iu" else "a number")) \
            from None
    if dtype.kind in "iu" and not np.iinfo(dtype).min <= value <= np.iinfo(dtype).max:
        raise UserError("--fill %s does not fit the recording's %s samples" % (text, dtype))
    return value


def run(args):
    suffix = writers.output_format(args.output, args.format)
    output.check_free(args.output, args.force)
    group = store.open_group(args.input)
    array = store.pick(group, args.input, args.array)
    first, last = store.window(array, args.start, args.duration)
    attrs = dict(array.attrs)
    damaged = [] if args.salvage else None
    fill = fill_value(args.fill, array.dtype, suffix) if args.salvage else None

    def chunks(found):
        return store.chunks(array, first, last, args.input, found, fill)

    def scan():
        lows = np.full(array.shape[0], np.inf)
        highs = np.full(array.shape[0], -np.inf)
        for _, _, block in chunks([] if args.salvage else None):
            lows = np.minimum(lows, np.nanmin(block, axis=1))
            highs = np.maximum(highs, np.nanmax(block, axis=1))
        return lows, highs

    signal = writers.Signal(array.dtype, array.shape[0], attrs, first, last, array.shape[1], scan)
    progress = Progress((last - first) * array.shape[0], "unpacking", quiet=args.quiet)
    try:
        with output.replaced(args.output, args.force) as temp:
            writer = writers.open_writer(suffix, temp, signal)
            try:
                # Only the chunks that overlap the window are read and decoded.
                for a, b, block in chunks(damaged):
                    writer.write(block)
                    progress.advance((b - a) * array.shape[0])
            finally:
                writer.close()
    except store.DamagedChunk as failure:
        raise UserError("%s (unpack --salvage writes the rest)" % failure) from failure
    finally:
        progress.close()
    for failure in damaged or []:
        print("quillaret: %s is damaged (%s): written as %s" % (failure.chunk, failure.reason, args.fill or "NaN"),
              file=sys.stderr)
    if not args.quiet and args.output != output.STDOUT:
        print("unpacked %s (%d channels, %d samples) into %s" % (array.basename, array.shape[0], last - first,
                                                                 args.output))
