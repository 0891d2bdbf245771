"""Recordings read block by block, whatever file they come from.

Every reader turns its file into one or more `Recording`s: a (channels,
time) signal at one sample rate, read through `read(start, stop)` so a
recording of any length passes through in pieces of bounded size, plus the
metadata the store keeps beside it. Integer sources (PCM, EDF digital
values, WFDB ADC units) are handed over as integers of their own width, with
`gain` and `offset` saying how they map to physical units:

    physical = stored * gain + offset

Readers refuse what they cannot read faithfully with a `RecordingError`
naming the file and the reason; nothing here writes anything.
"""

import contextlib
import datetime
import os
import shutil
import struct
import sys
import tempfile

import numpy as np

from .errors import UserError, warn


class RecordingError(UserError):
    pass


class Recording:
    """One signal of a file: shape (channels, length), dtype `dtype`."""

    def __init__(self, name, path, fmt, sample_rate, channels, units, dtype, length, *, start_time=None, gain=None,
                 offset=None, extra=None):
        self.name = name
        self.path = path
        self.format = fmt
        self.sample_rate = float(sample_rate)
        self.channels = list(channels)
        self.units = list(units)
        self.dtype = np.dtype(dtype)
        self.length = int(length)
        self.start_time = start_time  # ISO 8601 text or None
        self.gain = gain  # per channel, or None when the values are physical already
        self.offset = offset
        self.extra = extra or {}  # what the source format needs to be written back alike

    def read(self, start, stop):
        """Samples [start, stop) of every channel, shape (channels, stop - start)."""
        raise NotImplementedError

    def close(self):
        pass

    def physical(self):
        """This recording in physical units (float64); itself if it has no scaling."""
        if self.gain is None:
            return self
        return _Physical(self)


class _Physical(Recording):
    def __init__(self, stored):
        super().__init__(stored.name, stored.path, stored.format, stored.sample_rate, stored.channels, stored.units,
                         np.float64, stored.length, start_time=stored.start_time, extra=stored.extra)
        self._stored = stored
        self._gain = np.asarray(stored.gain, dtype=np.float64)[:, None]
        self._offset = np.asarray(stored.offset, dtype=np.float64)[:, None]

    def read(self, start, stop):
        return self._stored.read(start, stop) * self._gain + self._offset

    def close(self):
        self._stored.close()


# ---------------------------------------------------------------- audio

# Integer PCM is read at the smallest width soundfile offers and shifted down
# to the file's own bit depth, so one unit is one step of the file.
_PCM_BITS = {"PCM_S8": 8, "PCM_U8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}
_PCM_TYPES = {8: np.int8, 16: np.int16, 24: np.int32, 32: np.int32}
_FLOAT_TYPES = {"FLOAT": np.float32, "DOUBLE": np.float64}


# Wave64 names its chunks by GUID: the name, then these 12 bytes.
_W64_TAIL = {b"riff": bytes.fromhex("2e91cf11a5d628db04c10000"), b"data": bytes.fromhex("f3acd3118cd100c04f8edb8a")}


def _chunk_data(f, at, name_bytes, size_format, wanted, align):
    """(start, end) of the body of chunk `wanted` as its header states it, for
    chunk lists laid out from byte `at`; None if it is not found or its
    length is unstated (0 or 0xFFFFFFFF, as streamed files leave it)."""
    stated = None  # RF64 states the data's length in its ds64 chunk
    header_size = name_bytes + struct.calcsize(size_format)
    while True:
        f.seek(at)
        header = f.read(header_size)
        if len(header) < header_size:
            return None
        name, size = header[:name_bytes], struct.unpack(size_format, header[name_bytes:])[0]
        start = at + header_size
        if name_bytes == 16:
            size -= header_size  # Wave64 sizes count the chunk's own header
        if size < 0:
            return None
        if name == b"ds64":
            stated = struct.unpack("<Q", f.read(16)[8:].ljust(8, b"\0"))[0]
        if name == wanted:
            if size == 0xFFFFFFFF and stated is not None:
                size = stated
            return None if size in (0, 0xFFFFFFFF) else (start, start + size)
        at = start + size + (-size) % align


def _audio_data_check(path, source=None):
    """The file's length against the sample data its header promises
    (`source`: the file already open, read from its start).

    The sound library reads a cut-off WAV, AIFF, AU or Wave64 file as if it
    were whole, as many samples as are left; the header says how many there
    should be."""
    try:
        with open(path, "rb") if source is None else contextlib.nullcontext(source) as f:
            f.seek(0)
            head = f.read(16)
            if head[:4] in (b"RIFF", b"RIFX", b"RF64") and head[8:12] == b"WAVE":
                data = _chunk_data(f, 12, 4, ">I" if head[:4] == b"RIFX" else "<I", b"data", 2)
            elif head[:4] == b"FORM" and head[8:12] in (b"AIFF", b"AIFC"):
                data = _chunk_data(f, 12, 4, ">I", b"SSND", 2)
                data = data and (data[0] + 8, data[1])  # the samples follow an offset and a block size
            elif head == b"riff" + _W64_TAIL[b"riff"]:
                data = _chunk_data(f, 40, 16, "<Q", b"data" + _W64_TAIL[b"data"], 8)
            elif head[:4] == b".snd" and len(head) == 16:
                offset, size = struct.unpack(">II", head[4:12])
                data = None if size in (0, 0xFFFFFFFF) else (offset, offset + size)
            else:
                data = None
            size = os.fstat(f.fileno()).st_size
    except OSError as failure:
        raise RecordingError("%s: %s" % (path, failure.strerror or failure)) from None
    if data is not None and size < data[1]:
        raise RecordingError("%s: truncated: the header promises %d bytes of samples, the file holds %d"
                             % (path, data[1] - data[0], max(0, size - data[0])))


class _Sound(Recording):
    def __init__(self, path, name, source=None):
        import soundfile

        _audio_data_check(path, source)
        try:
            if source is not None:
                source.seek(0)
            self._file = soundfile.SoundFile(path if source is None else source)
            self._source = source
        except (soundfile.LibsndfileError, RuntimeError, TypeError) as failure:
            raise RecordingError("%s: not a readable audio file (%s)" % (path, _first_line(failure))) from None
        f = self._file
        bits = _PCM_BITS.get(f.subtype)
        if bits is not None:
            dtype = _PCM_TYPES[bits]
            self._read_as = "int16" if bits <= 16 else "int32"
            self._shift = (16 if bits <= 16 else 32) - bits
            gain = [2.0 ** (1 - bits)] * f.channels
            offset = [0.0] * f.channels
        else:
            # Compressed or float sources decode to floats: kept as such.
            dtype = _FLOAT_TYPES.get(f.subtype, np.float32)
            self._read_as = np.dtype(dtype).name
            self._shift = 0
            gain = offset = None
        if f.frames <= 0:
            raise RecordingError("%s: the audio file holds no samples" % path)
        super().__init__(name, path, f.format, f.samplerate, ["ch%d" % i for i in range(f.channels)],
                         ["" for _ in range(f.channels)], dtype, f.frames, gain=gain, offset=offset,
                         extra={"audio": {"format": f.format, "subtype": f.subtype, "bits": bits}})

    def read(self, start, stop):
        import soundfile

        try:
            self._file.seek(start)
            block = self._file.read(stop - start, dtype=self._read_as, always_2d=True)
        except soundfile.LibsndfileError as failure:
            raise RecordingError("%s: damaged audio data (%s)" % (self.path, _first_line(failure))) from None
        if block.shape[0] != stop - start:
            raise RecordingError("%s: the audio file ends early, at sample %d of %d" % (self.path, start + block.shape[0],
                                                                                         self.length))
        if self._shift:
            block = block >> self._shift
        return np.ascontiguousarray(block.T, dtype=self.dtype)

    def close(self):
        self._file.close()
        if self._source is not None:
            self._source.close()


# ---------------------------------------------------------------- EDF, EDF+, BDF, BDF+

def _edf_header(path):
    """What the fixed header holds that the EDF library does not hand over as
    written, checked against the file's length first.

    The EDF library prints its own complaint about a short file to standard
    output before refusing it; checking first keeps the message ours. The
    patient and recording fields are kept as the file has them (the library
    splits EDF+ fields into subfields and ignores plain EDF's), and so is the
    room each data record gives to annotations."""
    try:
        with open(path, "rb") as f:
            head = f.read(256)
            size = os.fstat(f.fileno()).st_size
            if len(head) < 256:
                raise RecordingError("%s: not an EDF/BDF file (shorter than its 256-byte header)" % path)
            try:
                header_bytes = int(head[184:192].decode("ascii"))
                records = int(head[236:244].decode("ascii"))
                signals = int(head[252:256].decode("ascii"))
            except (UnicodeDecodeError, ValueError):
                raise RecordingError("%s: not an EDF/BDF file (unreadable header fields)" % path) from None
            if signals <= 0 or header_bytes != 256 * (signals + 1) or size < header_bytes:
                raise RecordingError("%s: not an EDF/BDF file (header size does not match its signal count)" % path)
            labels = f.read(16 * signals)
            f.seek(256 + 216 * signals)
            per_record = f.read(8 * signals)
            try:
                samples = [int(per_record[8 * i:8 * i + 8].decode("ascii")) for i in range(signals)]
            except (UnicodeDecodeError, ValueError):
                raise RecordingError("%s: not an EDF/BDF file (unreadable samples per record)" % path) from None
    except OSError as failure:
        raise RecordingError("%s: %s" % (path, failure.strerror or failure)) from None
    width = 3 if head[0:1] == b"\xff" else 2
    expected = header_bytes + records * sum(samples) * width
    if records < 0 or size < expected:
        raise RecordingError("%s: truncated: the header promises %d data records (%d bytes), the file holds %d bytes"
                             % (path, records, expected, size))
    notes = [n for i, n in enumerate(samples) if labels[16 * i:16 * i + 16].strip() in _ANNOTATION_LABELS]
    return {"patient": head[8:88].decode("latin-1").rstrip(" "), "recording": head[88:168].decode("latin-1").rstrip(" "),
            "annotation_bytes": sum(notes) * width}


_ANNOTATION_LABELS = (b"EDF Annotations", b"BDF Annotations")


def _edf_start(reader, plus, recording):
    """The start as ISO 8601 text: a time of day alone when an EDF+ file says
    its date is unknown ("Startdate X"). The sub-second part is read as the
    file holds it, in units of 100 ns (getStartdatetime() scales it wrongly)."""
    time = datetime.time(reader.starttime_hour, reader.starttime_minute, reader.starttime_second,
                         reader.starttime_subsecond // 10)
    if plus and recording.split(" ")[:2] == ["Startdate", "X"]:
        return time.isoformat()
    date = datetime.date(reader.startdate_year, reader.startdate_month, reader.startdate_day)
    return datetime.datetime.combine(date, time).isoformat()


class _EdfGroup(Recording):
    """The channels of one EDF file that share a sample rate."""

    def __init__(self, reader, indices, name, path, fmt, start_time, extra):
        headers = [reader.getSignalHeader(i) for i in indices]
        self._reader = reader
        self._indices = indices
        bdf = fmt.startswith("BDF")
        dmin = [h["digital_min"] for h in headers]
        dmax = [h["digital_max"] for h in headers]
        pmin = [h["physical_min"] for h in headers]
        pmax = [h["physical_max"] for h in headers]
        gain = [(b - a) / (d - c) for a, b, c, d in zip(pmin, pmax, dmin, dmax)]
        offset = [a - g * c for a, g, c in zip(pmin, gain, dmin)]
        signals = {
            "digital_min": dmin, "digital_max": dmax, "physical_min": pmin, "physical_max": pmax,
            "transducer": [h["transducer"] for h in headers], "prefilter": [h["prefilter"] for h in headers],
        }
        super().__init__(name, path, fmt, headers[0]["sample_frequency"], [h["label"] for h in headers],
                         [h["dimension"] for h in headers], np.int32 if bdf else np.int16,
                         int(reader.getNSamples()[indices[0]]), start_time=start_time, gain=gain, offset=offset,
                         extra={"edf": dict(extra, signals=signals)})

    def read(self, start, stop):
        out = np.empty((len(self._indices), stop - start), dtype=self.dtype)
        for row, index in enumerate(self._indices):
            out[row] = self._reader.readSignal(index, start, stop - start, digital=True)
        return out


def _edf_recordings(path, name):
    import pyedflib

    fields = _edf_header(path)
    try:
        reader = pyedflib.EdfReader(path)
    except OSError as failure:
        raise RecordingError("%s: not a readable EDF/BDF file (%s)" % (path, _first_line(failure))) from None
    fmt = {pyedflib.FILETYPE_EDF: "EDF", pyedflib.FILETYPE_EDFPLUS: "EDF+", pyedflib.FILETYPE_BDF: "BDF",
           pyedflib.FILETYPE_BDFPLUS: "BDF+"}.get(reader.filetype, "EDF")
    header = reader.getHeader()
    del header["startdate"]
    onsets, durations, texts = reader.readAnnotations()
    extra = {
        "data_record_duration": float(reader.datarecord_duration),
        "header": header,
        **fields,
        "annotations": [[float(o), float(d), str(t)] for o, d, t in zip(onsets, durations, texts)],
    }
    start = _edf_start(reader, fmt.endswith("+"), fields["recording"])
    rates = [reader.getSampleFrequency(i) for i in range(reader.signals_in_file)]
    if not rates:
        reader.close()
        raise RecordingError("%s: the EDF file holds no signals" % path)
    distinct = sorted(set(rates), key=rates.index)
    groups = []
    for rate in distinct:
        indices = [i for i, r in enumerate(rates) if r == rate]
        group_name = name if len(distinct) == 1 else "%s_%gHz" % (name, rate)
        groups.append(_EdfGroup(reader, indices, group_name, path, fmt, start, extra))
    # One reader serves every group; the last group closes it.
    groups[-1].close = reader.close
    return groups


# ---------------------------------------------------------------- WFDB

_WFDB_16 = {"8", "16", "61", "80", "160", "212", "310", "311"}


class _Wfdb(Recording):
    def __init__(self, record_name, path, name):
        import wfdb

        try:
            header = wfdb.rdheader(record_name)
        except (OSError, ValueError, IndexError, KeyError) as failure:
            raise RecordingError("%s: not a readable WFDB header (%s)" % (path, _first_line(failure))) from None
        if header.n_sig is None or header.n_sig == 0 or not header.sig_len:
            raise RecordingError("%s: the WFDB record holds no samples" % path)
        if any(s != 1 for s in (header.samps_per_frame or [1])):
            raise RecordingError("%s: WFDB records with several samples per frame are not supported" % path)
        self._record = record_name
        fmts = [str(f) for f in header.fmt]
        dtype = np.int16 if all(f in _WFDB_16 for f in fmts) else np.int32
        gain = [1.0 / g if g else 1.0 for g in header.adc_gain]
        offset = [-b / g if g else 0.0 for b, g in zip(header.baseline, header.adc_gain)]
        start = header.base_datetime if header.base_date is not None else header.base_time
        super().__init__(name, path, "WFDB", header.fs, header.sig_name, header.units, dtype, header.sig_len,
                         start_time=_iso(start), gain=gain, offset=offset,
                         extra={"wfdb": {"fmt": fmts, "adc_gain": [float(g) for g in header.adc_gain],
                                         "baseline": [int(b) for b in header.baseline],
                                         "adc_res": [int(r) for r in header.adc_res],
                                         "comments": list(header.comments or [])}})

    def read(self, start, stop):
        import wfdb

        try:
            record = wfdb.rdrecord(self._record, sampfrom=start, sampto=stop, physical=False, return_res=32)
        except (OSError, ValueError, IndexError) as failure:
            raise RecordingError("%s: damaged WFDB data (%s)" % (self.path, _first_line(failure))) from None
        block = record.d_signal
        if block is None or block.shape[0] != stop - start:
            raise RecordingError("%s: the WFDB signal file ends early" % self.path)
        return np.ascontiguousarray(block.T, dtype=self.dtype)


# ---------------------------------------------------------------- NumPy

class _Array(Recording):
    def __init__(self, shape, dtype, name, path, fmt, sample_rate, channels_last):
        if dtype.kind not in "iuf" or len(shape) not in (1, 2):
            raise RecordingError("%s: expected a 1-D or 2-D numeric array, found %s of shape %s" % (path, dtype, shape))
        rows, length = (1, shape[0]) if len(shape) == 1 else (shape[::-1] if channels_last else shape)
        if channels_last and rows > length:
            # Refused, not warned: --channels-last is a claim about the
            # array's layout, and one that makes more channels than samples
            # is almost surely the wrong axis. Packed as asked, every
            # channel would be a few samples coded alone at the wrong rate,
            # and a warning is easily missed among a batch's outputs while
            # the store looks whole.
            raise RecordingError("%s: --channels-last reads the array of shape %s as %d channels of %d samples; "
                                 "its channels are most likely its rows (leave out --channels-last)"
                                 % (path, tuple(shape), rows, length))
        if length == 0:
            raise RecordingError("%s: the array holds no samples" % path)
        # The array's own axes, so that it is written back in its own shape.
        axes = ["time"] if len(shape) == 1 else ["time", "channel"] if channels_last else ["channel", "time"]
        super().__init__(name, path, fmt, sample_rate, ["ch%d" % i for i in range(rows)], ["" for _ in range(rows)],
                         dtype.newbyteorder("="), length, extra={"numpy": {"axes": axes}})


class _InMemory(_Array):
    def __init__(self, array, name, path, fmt, sample_rate, channels_last):
        super().__init__(array.shape, array.dtype, name, path, fmt, sample_rate, channels_last)
        self._array = array.reshape(1, -1) if array.ndim == 1 else (array.T if channels_last else array)

    def read(self, start, stop):
        return np.ascontiguousarray(self._array[:, start:stop], dtype=self.dtype)


class _NpyFile(_Array):
    """A .npy file read with plain reads of just the bytes a block needs
    (a memory map would keep every page it touched resident)."""

    def __init__(self, path, name, sample_rate, channels_last):
        try:
            self._file = open(path, "rb")
            version = np.lib.format.read_magic(self._file)
            header = {(1, 0): np.lib.format.read_array_header_1_0, (2, 0): np.lib.format.read_array_header_2_0}
            if version not in header:
                raise ValueError("format version %d.%d" % version)
            shape, fortran, dtype = header[version](self._file)
        except (OSError, ValueError) as failure:
            raise RecordingError("%s: not a readable NumPy file (%s)" % (path, _first_line(failure))) from None
        if dtype.hasobject:
            raise RecordingError("%s: not a readable NumPy file (it holds Python objects)" % path)
        self._data = self._file.tell()
        self._stored = dtype
        super().__init__(shape, dtype, name, path, "NPY", sample_rate, channels_last)
        expected = self._data + int(np.prod(shape)) * dtype.itemsize
        if os.fstat(self._file.fileno()).st_size < expected:
            raise RecordingError("%s: not a readable NumPy file (truncated: %d bytes of data expected)"
                                 % (path, expected - self._data))
        # Whether one time step of every channel is contiguous on disk.
        self._time_major = len(shape) == 1 or fortran != channels_last

    def _items(self, offset, count):
        self._file.seek(self._data + offset * self._stored.itemsize)
        return np.fromfile(self._file, dtype=self._stored, count=count)

    def read(self, start, stop):
        rows, n = len(self.channels), stop - start
        if self._time_major:
            block = self._items(start * rows, n * rows).reshape(n, rows).T
        else:
            block = np.stack([self._items(row * self.length + start, n) for row in range(rows)])
        return np.ascontiguousarray(block, dtype=self.dtype)

    def close(self):
        self._file.close()


def _unstated_rate(path, found):
    """`found`, with a warning that its rate is taken as 1 Hz."""
    warn("%s: no sample rate given (--sample-rate): taken as 1 Hz, so its times and durations count samples" % path)
    return found


def _numpy_recordings(path, name, sample_rate, channels_last):
    if path.lower().endswith(".npy"):
        found = [_NpyFile(path, name, sample_rate or 1.0, channels_last)]
        return found if sample_rate else _unstated_rate(path, found)
    # Members of an archive may be compressed: each is read whole.
    try:
        with np.load(path, allow_pickle=False) as archive:
            members = {key: archive[key] for key in archive.files}
    except (OSError, ValueError, EOFError) as failure:
        raise RecordingError("%s: not a readable NumPy file (%s)" % (path, _first_line(failure))) from None
    rate = sample_rate
    for key in ("sample_rate", "fs"):
        if rate is None and key in members and members[key].ndim == 0:
            rate = float(members.pop(key))
    signals = [(key, a) for key, a in members.items() if a.ndim > 0]
    if not signals:
        raise RecordingError("%s: the archive holds no arrays" % path)
    found = [_InMemory(a, "%s.%s" % (name, key), path, "NPZ", rate or 1.0, channels_last) for key, a in signals]
    return found if rate else _unstated_rate(path, found)


# ---------------------------------------------------------------- dispatch

AUDIO_SUFFIXES = (".wav", ".flac", ".ogg", ".oga", ".aif", ".aiff", ".au", ".w64", ".rf64", ".caf")
SUFFIXES = AUDIO_SUFFIXES + (".edf", ".bdf", ".hea", ".npy", ".npz")


STDIN = "-"


def from_stdin(directory):
    """The WAV or FLAC file piped in, as a recording named "stdin".

    The sound library seeks in what it reads: the stream is first copied to
    an unnamed file in `directory` (where the output goes, so there is room),
    which is gone when it is closed or the process ends."""
    label = "standard input"
    if sys.stdin is None or sys.stdin.isatty():
        raise RecordingError("%s is a terminal: pipe a WAV or FLAC file into it" % label)
    spool = tempfile.TemporaryFile(dir=directory)
    try:
        shutil.copyfileobj(sys.stdin.buffer, spool, 1 << 20)
        spool.seek(0)
        head = spool.read(12)
        if not (head[:4] in (b"RIFF", b"RIFX", b"RF64") and head[8:12] == b"WAVE" or head[:4] == b"fLaC"):
            raise RecordingError("%s: expected a WAV or FLAC file" % label)
        return _Sound(label, "stdin", spool)
    except BaseException:
        spool.close()
        raise


def expand(paths, recursive):
    """The inputs named, each folder replaced by the recordings in it (and in
    its subfolders if `recursive`) in name order. What is not a recording
    is passed over: hidden files, Zarr stores, a WFDB record's signal files
    (its .hea names them), anything else."""
    from .store import MARKERS

    def is_store(folder):
        return any(os.path.exists(os.path.join(folder, m)) for m in MARKERS)

    found = []
    for path in paths:
        if path == STDIN or not os.path.isdir(path) or is_store(path):
            found.append(path)
            continue
        inside = []
        for root, folders, names in os.walk(path):
            folders[:] = sorted(f for f in folders if recursive and not f.startswith(".")
                                and not is_store(os.path.join(root, f)))
            inside += [os.path.join(root, n) for n in sorted(names)
                       if not n.startswith(".") and os.path.splitext(n)[1].lower() in SUFFIXES]
        if not inside:
            raise RecordingError("%s: the folder holds no recordings%s" % (path, "" if recursive else
                                                                            " (--recursive looks in its subfolders)"))
        found += inside
    return found


def open_recordings(path, *, sample_rate=None, channels_last=False):
    """The recordings a file holds, named after the file's stem."""
    base = os.path.basename(path)
    stem, suffix = os.path.splitext(base)
    suffix = suffix.lower()
    if suffix == ".dat" and os.path.exists(path[:-4] + ".hea"):
        raise RecordingError("%s: a WFDB record's signal file: give its header, %s" % (path, path[:-4] + ".hea"))
    if not os.path.exists(path):
        raise RecordingError("%s: no such file" % path)
    if os.path.isdir(path):
        raise RecordingError("%s: is a directory, not a recording" % path)
    if suffix in AUDIO_SUFFIXES:
        return [_Sound(path, stem)]
    if suffix in (".edf", ".bdf"):
        return _edf_recordings(path, stem)
    if suffix == ".hea":
        return [_Wfdb(path[:-4], path, stem)]
    if suffix in (".npy", ".npz"):
        return _numpy_recordings(path, stem, sample_rate, channels_last)
    raise RecordingError("%s: unsupported input format %r (expected one of %s)"
                         % (path, suffix or base, ", ".join(SUFFIXES)))


def choose(found, path, name):
    """The recording `name` of those `path` holds ({name: recording}); the
    only one when `name` is None."""
    if name is None:
        if len(found) > 1:
            raise UserError("%s holds several recordings; choose one with --array (%s)" % (path, ", ".join(found)))
        return next(iter(found.values()))
    if name not in found:
        raise UserError("%s: no recording named %r (it holds %s)" % (path, name, ", ".join(found)))
    return found[name]


def check_distinct(paths):
    """Refuses a file named twice, under one spelling or two."""
    seen = {}
    for path in paths:
        try:
            status = os.stat(path)
            key = (status.st_dev, status.st_ino)
        except OSError:
            key = path  # reported as missing when it is read
        if key in seen:
            raise UserError("%s is given twice" % path if seen[key] == path
                            else "%s and %s are the same file, given twice" % (seen[key], path))
        seen[key] = path


def _iso(value):
    if isinstance(value, (datetime.datetime, datetime.time, datetime.date)):
        return value.isoformat()
    return None


def _first_line(failure):
    text = str(failure).strip() or type(failure).__name__
    return text.splitlines()[0]
