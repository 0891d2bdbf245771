"""quillaret recompress: every chunk of a packed store coded again by today's coder.

Each recording is coded anew chunk by chunk, with the settings given (over
its own) or its own, into a new store written beside the old one; every new
chunk is read back from it and held to its bound (exactly, when lossless)
against the chunk it replaces. Only when every chunk of every recording is
well is the new store renamed into place and the old one removed after it:
a damaged chunk, a chunk out of its bound, an error or Ctrl-C leaves the
store as it was. The group's and every recording's attributes are copied
as they are.
"""

import json
import os

import numpy as np

from . import codec, output, store
from .errors import UserError, show_warnings
from .progress import Progress


def _disk_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, names in os.walk(path) for name in names)


def _options(array, given, path):
    """The settings `array` is coded with anew: `given` over its own."""
    own = codec.array_config(array)
    if own is None and not set(given) & set(codec.ERROR_MODE):
        # A method alone would code it with no bound at all.
        raise UserError("%s: recording %r is not coded by quillaret: name the error mode to code it with "
                        "(--max-error, --max-relative-error, --lossless or --scale)" % (path, array.basename))
    return codec.settings(base=own, **given)


def _holds(original, recoded, limit):
    """Whether `recoded` is `original` within `limit` (None: any finite
    error), with every non-finite value kept as it was."""
    if original.dtype.kind == "f":
        finite = np.isfinite(original)
        if not (np.array_equal(finite, np.isfinite(recoded))
                and np.array_equal(original[~finite], recoded[~finite], equal_nan=True)):
            return False
        original, recoded = original[finite], recoded[finite]
    if limit is None or not original.size:
        return True
    if original.dtype.kind in "iu":
        # The difference of two integers of any width, exact in uint64.
        high, low = np.maximum(original, recoded), np.minimum(original, recoded)
        error = high.astype(np.uint64) - low.astype(np.uint64)
    else:
        error = np.abs(recoded.astype(np.float64) - original.astype(np.float64))
    return bool(error.max() <= limit)


def _recode(array, group, options, zarr_format, path, progress):
    """`array` coded anew into `group`, every chunk read back and checked."""
    with output.uninterrupted():
        new = store.new_array(group, array.basename, array.shape, array.dtype, array.chunks[1], dict(array.attrs),
                              options, zarr_format, fill_value=array.fill_value)
    length = array.chunks[1]
    for a, b in store.blocks(array, 0, array.shape[1]):
        block = store.read(array, a, b, path)
        with output.uninterrupted():
            new[:, a:b] = block
        # A chunk shorter than the rest is coded padded with the fill value,
        # which counts in the range a relative bound is a fraction of.
        coded = block if b - a == length else np.append(block.ravel(), np.asarray(array.fill_value, array.dtype))
        if not _holds(block, store.read(new, a, b, path), codec.bound(options, coded)):
            raise UserError("%s does not come back within %s when coded anew; the store is left as it was"
                            % (store.chunk_name(path, array, a), codec.describe(options)))
        progress.advance(block.size)
    return new


def run(args):
    path = args.store
    given = {key: value for key, value in (("max_error", args.max_error),
                                          ("max_relative_error", args.max_relative_error),
                                          ("lossless", args.lossless), ("scale", args.scale),
                                          ("method", args.method), ("effort", args.effort))
             if value not in (None, False)}
    if given:
        # Refused before anything is read. Without an error mode the stored
        # one completes them; any mode stands in for it here, as only
        # effort's need of some mode depends on it.
        codec.settings(**given) if set(given) & set(codec.ERROR_MODE) else codec.settings(lossless=True, **given)
    if not store.is_store(path) or not os.path.exists(path):
        raise UserError("%s: not a packed store (a .zarr directory or a .zip file)" % path)
    source = store.open_group(path)
    recordings = store.arrays(source)
    if not recordings:
        raise UserError("%s: the store holds no recordings" % path)
    with output.uninterrupted():
        others = sorted(name for name, _ in source.members() if name not in recordings)
    if others:
        # Copied chunk by chunk, only recordings would reach the new store.
        raise UserError("%s holds %s besides its recordings; only a store of recordings is recompressed"
                        % (path, ", ".join(repr(name) for name in others)))
    plans = [(array, _options(array, given, path)) for array in recordings.values()]
    show_warnings()  # before the work, now that the settings are all known
    zarr_format = source.metadata.zarr_format
    before = _disk_bytes(path)
    report = []
    progress = Progress(sum(a.size for a in recordings.values()), "recompressing", quiet=args.quiet)
    try:
        with output.replaced(path, True, store.MARKERS) as temp:
            with output.uninterrupted():
                group, target = store.create(temp, store.is_zip(path), zarr_format, dict(source.attrs))
            try:
                for array, options in plans:
                    new = _recode(array, group, options, zarr_format, path, progress)
                    report.append({"name": array.basename, "error_bound": codec.describe(options), "codec": options,
                                   "stored_bytes_before": store.stored_bytes(array),
                                   "stored_bytes_after": store.stored_bytes(new)})
            finally:
                with output.uninterrupted():
                    target.close()
                    source.store.close()
    finally:
        progress.close()
    after = _disk_bytes(path)
    if args.json:
        print(json.dumps({"store": path, "bytes_before": before, "bytes_after": after, "recordings": report},
                         indent=2))
    elif not args.quiet:
        print("%s: %d recording%s coded anew and checked, %d -> %d bytes (%.1f%%)"
              % (path, len(report), "" if len(report) == 1 else "s", before, after, 100.0 * after / before))
        for r in report:
            print("  %s: %s -> %s bytes, %s" % (r["name"], r["stored_bytes_before"], r["stored_bytes_after"],
                                               r["error_bound"]))
