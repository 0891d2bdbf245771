"""Packed stores: one Zarr group, one (channels, time) array per recording.

Each array is chunked along time only, so a chunk holds every channel over
one stretch of time and a time window reads just the chunks it overlaps.
Its attributes carry what a reader of the recording expects:

    sample_rate    samples per second per channel
    start_time     ISO 8601 (or null)
    channel_names, units
    gain, offset   physical = stored * gain + offset (integer sources only)
    source         {"file": file name, "format": "WAV", "EDF+", ...}
    audio / edf / wfdb   what that format needs to be written back alike

Zarr format 3 names the axes in `dimension_names`; format 2 in the
`_ARRAY_DIMENSIONS` attribute, as xarray reads them.
"""

import os

from . import codec, output, readers
from .errors import UserError

DIMENSIONS = ("channel", "time")
# What makes a directory a Zarr group (formats 3 and 2).
MARKERS = ("zarr.json", ".zgroup")


def is_store(path):
    return os.path.isdir(path) or is_zip(path)


def is_zip(path):
    return path.lower().endswith(".zip")


def create(path, zip_file, zarr_format, attributes):
    """A new group at `path`: a zip file if `zip_file`, else a directory.
    (`path` is a temporary name, so its suffix says nothing.)"""
    import zarr

    store = zarr.storage.ZipStore(path, mode="w") if zip_file else zarr.storage.LocalStore(path)
    return zarr.open_group(store, mode="w", zarr_format=zarr_format, attributes=attributes), store


def open_group(path):
    import zarr

    if not os.path.exists(path):
        raise UserError("%s: no such file or directory" % path)
    try:
        store = zarr.storage.ZipStore(path, mode="r") if os.path.isfile(path) else zarr.storage.LocalStore(
            path, read_only=True)
        with output.uninterrupted():
            return zarr.open_group(store, mode="r")
    except Exception as failure:  # zarr reports a missing or bad group in many ways
        raise UserError("%s: not a readable Zarr store (%s)" % (path, str(failure).splitlines()[0] if str(failure)
                                                                 else type(failure).__name__)) from None


def arrays(group):
    """The recordings of a packed store, by name, in the order they were packed."""
    import zarr

    with output.uninterrupted():
        members = group.members()
    found = {name: a for name, a in members if isinstance(a, zarr.Array) and a.ndim == 2}
    packed = [n for n in group.attrs.get("recordings") or [] if n in found]
    return {n: found[n] for n in packed + sorted(set(found) - set(packed))}


def pick(group, path, name):
    found = arrays(group)
    if not found:
        raise UserError("%s: the store holds no recordings" % path)
    return readers.choose(found, path, name)


class Stored(readers.Recording):
    """A packed recording as a source: decoded a chunk at a time."""

    def __init__(self, array, where):
        attrs = dict(array.attrs)
        count = array.shape[0]
        super().__init__(array.basename, where, "packed", attrs["sample_rate"],
                         attrs.get("channel_names") or ["ch%d" % i for i in range(count)],
                         attrs.get("units") or [""] * count, array.dtype, array.shape[1],
                         start_time=attrs.get("start_time"), gain=attrs.get("gain"), offset=attrs.get("offset"))
        self._array = array

    def read(self, start, stop):
        import numpy as np

        return np.concatenate([block for _, _, block in chunks(self._array, start, stop, self.path)], axis=1)


def create_array(group, recording, chunk_length, options, zarr_format):
    attributes = {
        "sample_rate": recording.sample_rate,
        "start_time": recording.start_time,
        "channel_names": recording.channels,
        "units": recording.units,
        "source": {"file": os.path.basename(recording.path), "format": recording.format},
        **recording.extra,
    }
    if recording.gain is not None:
        attributes["gain"] = [float(g) for g in recording.gain]
        attributes["offset"] = [float(o) for o in recording.offset]
    shape = (len(recording.channels), recording.length)
    return new_array(group, recording.name, shape, recording.dtype, chunk_length, attributes, options, zarr_format)


def new_array(group, name, shape, dtype, chunk_length, attributes, options, zarr_format, fill_value=0):
    """An empty (channels, time) array coded by the codec with `options`."""
    chunks = (shape[0], chunk_length)
    if zarr_format == 2:
        attributes = {**attributes, "_ARRAY_DIMENSIONS": list(DIMENSIONS)}
        return group.create_array(name, shape=shape, dtype=dtype, chunks=chunks, compressor=codec.compressor(options),
                                  filters=None, fill_value=fill_value, attributes=attributes)
    return group.create_array(name, shape=shape, dtype=dtype, chunks=chunks, serializer=codec.serializer(options),
                              compressors=None, filters=None, fill_value=fill_value, attributes=attributes,
                              dimension_names=DIMENSIONS)


def blocks(array, start, stop, chunks_per_block=1):
    """(a, b) ranges covering [start, stop) that never split a chunk between
    two ranges, so every chunk is decoded once."""
    step = array.chunks[1] * chunks_per_block
    a = start
    while a < stop:
        b = min(stop, (a // step + 1) * step)
        yield a, b
        a = b


def chunk_name(where, array, at):
    """The chunk holding sample `at`, named by store, recording and the samples it covers."""
    length = array.chunks[1]
    index = at // length
    return "%s: recording %r, chunk %d (samples %d-%d)" % (
        where, array.basename, index, index * length, min((index + 1) * length, array.shape[1]) - 1)


class DamagedChunk(UserError):
    """A chunk that cannot be read or decoded: `chunk` names the store, the
    recording and the chunk, with the samples it covers."""

    def __init__(self, where, array, at, failure):
        self.chunk = chunk_name(where, array, at)
        text = (str(failure).strip().splitlines() or [""])[0]
        # The codec's refusals read "Can't decompress data, reason: ...": the reason is what says something.
        self.reason = text.split("reason: ", 1)[-1] or "unreadable"
        super().__init__("%s is damaged: %s" % (self.chunk, self.reason))


def read(array, a, b, where):
    """Samples [a, b) of every channel, decoded; [a, b) within one chunk.

    Held from interruption, as every zarr call is: a Ctrl-C that leaves
    zarr's event loop with reads in flight gets their tasks torn down at
    exit, with tracebacks. A chunk that fails to read or decode is reported
    as a DamagedChunk in the store `where`."""
    try:
        with output.uninterrupted():
            return array[:, a:b]
    except Exception as failure:
        raise DamagedChunk(where, array, a, failure) from failure


def chunks(array, first, last, where, damaged=None, fill=None):
    """(a, b, samples) over [first, last), a chunk at a time. A damaged chunk
    raises its DamagedChunk, or, given a `damaged` list, is added to it and
    comes as samples that are all `fill`."""
    import numpy as np

    for a, b in blocks(array, first, last):
        try:
            block = read(array, a, b, where)
        except DamagedChunk as failure:
            if damaged is None:
                raise
            damaged.append(failure)
            block = np.full((array.shape[0], b - a), fill, dtype=array.dtype)
        yield a, b, block


def window(array, start, duration):
    """Sample range of a window given in seconds from the recording's start."""
    rate = float(array.attrs["sample_rate"])
    length = array.shape[1]
    first = 0 if start is None else int(round(start * rate))
    if first < 0 or first >= length and length:
        raise UserError("--start %g s is outside the recording (%.6g s long)" % (start, length / rate))
    last = length if duration is None else min(length, first + int(round(duration * rate)))
    if last <= first:
        raise UserError("the window holds no samples (--duration %g s at %g Hz)" % (duration, rate))
    return first, last


def stored_bytes(array):
    try:
        with output.uninterrupted():
            return int(array.nbytes_stored())
    except (NotImplementedError, TypeError, ValueError):
        return None
