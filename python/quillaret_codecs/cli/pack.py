"""quillaret pack: recordings into one store, streamed with bounded memory."""

import json
import os

from . import codec, output, readers, store
from .errors import UserError, show_warnings
from .progress import Progress

# Bytes held per sample of a chunk in flight: the block read from the source,
# zarr's chunk copy, the coder's float64 work buffers and its output. Set from
# the peak resident memory of packs of a 64 MB file under several limits.
_WORK_BYTES_PER_SAMPLE = 40
_MIN_CHUNK = 1024
DEFAULT_CHUNK = 1 << 20
# What --json tells of each recording packed.
_SUMMARY = ("name", "channels", "samples", "sample_rate", "dtype", "raw_bytes", "stored_bytes", "ratio", "error_bound",
            "codec")


def chunk_length(recording, chunk_seconds, jobs, memory_limit):
    """Samples per channel in one chunk: as asked (or the default), cut down
    so `jobs` chunks in flight fit in `memory_limit` bytes."""
    if chunk_seconds is not None:
        wanted = int(round(chunk_seconds * recording.sample_rate))
        if wanted < 1:
            raise UserError("--chunk-seconds %g holds no sample at %g Hz" % (chunk_seconds, recording.sample_rate))
    else:
        wanted = DEFAULT_CHUNK
    per_sample = len(recording.channels) * (2 * recording.dtype.itemsize + _WORK_BYTES_PER_SAMPLE)
    fits = memory_limit // (jobs * per_sample)
    if fits < min(_MIN_CHUNK, wanted, recording.length):
        raise UserError("--memory-limit %d bytes is too small for %d channels (%d jobs need at least %d)"
                        % (memory_limit, len(recording.channels), jobs, jobs * per_sample * _MIN_CHUNK))
    return max(1, min(wanted, fits, recording.length))


def run(args):
    options = codec.settings(max_error=args.max_error, max_relative_error=args.max_relative_error,
                             lossless=args.lossless, scale=args.scale, method=args.method, effort=args.effort)
    destination = args.output
    if not destination.lower().endswith((".zarr", ".zip")):
        raise UserError("%s: the output must be a .zarr directory or a .zip file" % destination)
    output.check_free(destination, args.force, store.MARKERS)
    inputs = readers.expand(args.inputs, args.recursive)
    readers.check_distinct(inputs)
    recordings = []
    try:
        for path in inputs:
            if path == readers.STDIN:
                found = [readers.from_stdin(os.path.dirname(destination) or ".")]
            else:
                found = readers.open_recordings(path, sample_rate=args.sample_rate, channels_last=args.channels_last)
            recordings += [r.physical() if args.physical else r for r in found]
        names = {}
        for recording in recordings:
            if recording.name in names:
                raise UserError("%s and %s would both be stored as %r; rename one of them"
                                % (names[recording.name], recording.path, recording.name))
            names[recording.name] = recording.path
        chunks = [chunk_length(r, args.chunk_seconds, args.jobs, args.memory_limit) for r in recordings]
        show_warnings()  # before the work, now that every input is read and checked
        _configure_zarr(args.jobs)
        total = sum(r.length * len(r.channels) for r in recordings)
        progress = Progress(total, "packing", quiet=args.quiet)
        try:
            with output.replaced(destination, args.force, store.MARKERS) as temp:
                # Like every write below, creating the store runs in zarr's own
                # thread: held from interruption, so nothing is still writing
                # into the partial output when it is removed.
                with output.uninterrupted():
                    group, zarr_store = store.create(temp, store.is_zip(destination), args.zarr_format,
                                                     {"recordings": list(names)})
                try:
                    for recording, chunk in zip(recordings, chunks):
                        _pack_one(group, recording, chunk, options, args, progress)
                finally:
                    with output.uninterrupted():
                        zarr_store.close()
        finally:
            progress.close()
    finally:
        for recording in recordings:
            recording.close()
    if args.json:
        from . import info

        report = {r["name"]: r for r in info.store_report(destination)["recordings"]}
        print(json.dumps({"output": destination, "recordings": [
            {"input": path, **{key: report[name][key] for key in _SUMMARY}} for name, path in names.items()]},
            indent=2))
    elif not args.quiet:
        print("packed %d recording%s into %s" % (len(names), "" if len(names) == 1 else "s", destination))


def _pack_one(group, recording, chunk, options, args, progress):
    with output.uninterrupted():
        array = store.create_array(group, recording, chunk, options, args.zarr_format)
    for a, b in store.blocks(array, 0, recording.length, args.jobs):
        block = recording.read(a, b)
        with output.uninterrupted():
            array[:, a:b] = block
        progress.advance((b - a) * len(recording.channels))


def _configure_zarr(jobs):
    import zarr

    zarr.config.set({"async.concurrency": jobs, "threading.max_workers": jobs})


def default_jobs():
    return max(1, len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1)
