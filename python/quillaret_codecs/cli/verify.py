"""quillaret verify: every chunk of a store, or a frame, read and checked.

Decoding checks each frame's checksums, so a chunk that decodes is the one
that was written. Every damaged chunk is named; the run goes on to the rest
and ends with exit code 1 if anything was damaged or unreadable.
"""

import os
import sys

import numpy as np

from . import codec, readers, store
from .errors import UserError
from .progress import Progress


def _store(path, quiet):
    """(summary, the DamagedChunks found) over every chunk of every recording."""
    arrays = store.arrays(store.open_group(path))
    if not arrays:
        raise UserError("%s: the store holds no recordings" % path)
    progress = Progress(sum(a.size for a in arrays.values()), "verifying", quiet=quiet)
    damaged, count = [], 0
    try:
        for array in arrays.values():
            for a, b in store.blocks(array, 0, array.shape[1]):
                try:
                    store.read(array, a, b, path)
                except store.DamagedChunk as failure:
                    damaged.append(failure)
                count += 1
                progress.advance((b - a) * array.shape[0])
    finally:
        progress.close()
    if damaged:
        return "%d of %d chunks damaged" % (len(damaged), count), damaged
    return "ok, %d recording%s, %d chunks" % (len(arrays), "" if len(arrays) == 1 else "s", count), damaged


def _blob(path):
    """(summary, []) for a frame or stream file, decoded whole."""
    try:
        blob = np.memmap(path, dtype=np.uint8, mode="r") if os.path.getsize(path) else b""
    except OSError as failure:
        raise UserError("%s: %s" % (path, failure.strerror or failure)) from None
    kind = codec.kind(bytes(blob[:4]))
    if kind is None:
        raise UserError("%s: not a Zarr store, a quillaret frame or a stream" % path)
    try:
        decoded = codec.decode(blob) if kind == "frame" else codec.decompress(blob)
    except ValueError as failure:
        raise UserError("%s: damaged %s: %s" % (path, kind, str(failure).split("reason: ", 1)[-1])) from None
    shape = " x ".join(map(str, decoded.shape))
    if kind == "frame":
        return "ok, frame of %s samples" % shape, []
    # A stream carries no checksum: decoding finds only damage to its structure.
    return "decodes, stream of %s samples (no checksum to check)" % shape, []


def run(args):
    readers.check_distinct(args.inputs)
    failed = False
    for path in args.inputs:
        try:
            if not os.path.exists(path):
                raise UserError("%s: no such file or directory" % path)
            summary, damaged = _store(path, args.quiet) if store.is_store(path) else _blob(path)
        except UserError as failure:
            print("quillaret: error: %s" % failure, file=sys.stderr)
            failed = True
            continue
        for failure in damaged:
            print("quillaret: error: %s" % failure, file=sys.stderr)
        failed |= bool(damaged)
        if not args.quiet:
            print("%s: %s" % (path, summary))
    return 1 if failed else 0
