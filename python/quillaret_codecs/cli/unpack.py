"""quillaret unpack: one packed recording back to a file, whole or a window."""

import numpy as np

from . import output, store, writers
from .progress import Progress


def run(args):
    writers.check_suffix(args.output)
    output.check_free(args.output, args.force)
    group = store.open_group(args.input)
    array = store.pick(group, args.input, args.array)
    first, last = store.window(array, args.start, args.duration)
    attrs = dict(array.attrs)

    def scan():
        lows = np.full(array.shape[0], np.inf)
        highs = np.full(array.shape[0], -np.inf)
        for a, b in store.blocks(array, first, last):
            block = store.read(array, a, b, args.input)
            lows = np.minimum(lows, np.nanmin(block, axis=1))
            highs = np.maximum(highs, np.nanmax(block, axis=1))
        return lows, highs

    signal = writers.Signal(array.dtype, array.shape[0], attrs, first, last, array.shape[1], scan)
    progress = Progress((last - first) * array.shape[0], "unpacking", quiet=args.quiet)
    try:
        with output.replaced(args.output, args.force) as temp:
            writer = writers.open_writer(args.output, temp, signal)
            try:
                # Only the chunks that overlap the window are read and decoded.
                for a, b in store.blocks(array, first, last):
                    writer.write(store.read(array, a, b, args.input))
                    progress.advance((b - a) * array.shape[0])
            finally:
                writer.close()
    finally:
        progress.close()
    if not args.quiet:
        print("unpacked %s (%d channels, %d samples) into %s" % (array.basename, array.shape[0], last - first,
                                                                 args.output))
