"""Recordings written back to files, block by block.

A writer gets the stored array's description (`Signal`) and then the
samples in consecutive (channels, n) blocks, so an output of any length is
written with bounded memory. What the packed attributes recorded about the
source (PCM bit depth, EDF headers and annotations) is used to write the
file back as it was; a signal from another source gets the nearest faithful
form, and one that the format cannot hold is refused before anything is
written.
"""

import datetime
import fractions
import math
import os

import numpy as np

from .errors import UserError


TICKS = 10 ** 7  # times of EDF+ files are written to 100 ns


class Signal:
    """What a writer needs to know about the samples it will be given."""

    def __init__(self, dtype, channels, attrs, first, last, total, scan):
        self.dtype = np.dtype(dtype)
        self.channels = channels
        self.length = last - first
        self.attrs = attrs
        self.rate = float(attrs["sample_rate"])
        # Where the window starts in the recording, and whether it is all of it.
        self.offset_seconds = first / self.rate
        self.offset_ticks = int(round(first * TICKS / self.rate))
        self.whole = first == 0 and last == total
        self.scan = scan  # () -> (mins, maxs) per channel, one extra pass over the samples

    def start(self):
        """The window's start as (the time to the whole second, the 100 ns
        ticks past it, whether the date is known), or None if unknown."""
        text = self.attrs.get("start_time")
        if not text:
            return None
        try:
            start, dated = datetime.datetime.fromisoformat(text), True
        except ValueError:
            try:
                # A time of day without a date: EDF's convention for an unknown date.
                start = datetime.datetime.combine(datetime.date(1985, 1, 1), datetime.time.fromisoformat(text))
                dated = False
            except ValueError:
                return None
        ticks = start.microsecond * 10 + self.offset_ticks
        return start.replace(microsecond=0) + datetime.timedelta(seconds=ticks // TICKS), ticks % TICKS, dated


# ---------------------------------------------------------------- audio

class _Sound:
    def __init__(self, temp, fmt, signal):
        import soundfile

        rate = int(round(signal.rate))
        if rate <= 0 or abs(rate - signal.rate) > 1e-9 * signal.rate:
            raise UserError("%s holds whole sample rates only; this recording has %g Hz" % (fmt, signal.rate))
        audio = signal.attrs.get("audio") or {}
        if fmt == "FLAC" and signal.channels > 8:
            raise UserError("FLAC holds at most 8 channels; this recording has %d: unpack to .wav or .npy"
                            % signal.channels)
        if signal.dtype.kind == "f":
            if fmt == "FLAC":
                raise UserError("FLAC holds integer samples; this recording is %s: unpack to .wav or .npy"
                                % signal.dtype)
            subtype = "DOUBLE" if signal.dtype.itemsize == 8 else "FLOAT"
            self._shift, self._container = 0, signal.dtype
        else:
            bits = audio.get("bits") or 8 * signal.dtype.itemsize
            allowed = {"WAV": (8, 16, 24, 32), "FLAC": (8, 16, 24)}[fmt]
            if bits not in allowed or signal.dtype.kind == "u":
                raise UserError("%s cannot hold %d-bit %s samples" % (fmt, bits, signal.dtype))
            subtype = {8: "PCM_U8" if fmt == "WAV" else "PCM_S8"}.get(bits, "PCM_%d" % bits)
            self._container = np.dtype(np.int16 if bits <= 16 else np.int32)
            self._shift = 8 * self._container.itemsize - bits
        self._bits = None if signal.dtype.kind == "f" else bits
        self._file = soundfile.SoundFile(temp, "w", samplerate=rate, channels=signal.channels, subtype=subtype,
                                         format=fmt)

    def write(self, block):
        if self._bits is not None:
            low, high = -(1 << (self._bits - 1)), (1 << (self._bits - 1)) - 1
            if block.size and (block.min() < low or block.max() > high):
                raise UserError("the samples exceed %d-bit PCM; unpack to .npy" % self._bits)
        data = block.astype(self._container).T
        if self._shift:
            data = data << self._shift
        self._file.write(data)

    def close(self):
        self._file.close()


# ---------------------------------------------------------------- EDF, BDF

_EDF_RANGE = {False: (-32768, 32767), True: (-8388608, 8388607)}
_MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")
# Records of a signal without a record duration of its own hold at least
# this many samples per channel: in shorter ones the annotation signal's
# time stamps outweigh the samples.
_RECORD_SAMPLES = 128


def _number(value, rounding=round):
    """`value` as an 8-character EDF number field: plain decimals (no
    exponent), the last digit kept rounded by `rounding`."""
    if math.isfinite(value):
        for decimals in range(7, -1, -1):
            units = int(rounding(value * 10 ** decimals))
            whole, fraction = divmod(abs(units), 10 ** decimals)
            text = ("-" if units < 0 else "") + str(whole)
            if fraction:
                text += "." + ("%0*d" % (decimals, fraction)).rstrip("0")
            if len(text) <= 8:
                return text
    raise UserError("%g does not fit an EDF header field" % value)


def _tal_time(ticks, decimals=4):
    """A time in 100 ns ticks as an EDF+ annotation list writes it: whole
    seconds bare, else with `decimals` decimals if they hold it, else 7.
    These are EDFlib's forms, so a file it wrote comes back byte for byte."""
    whole, fraction = divmod(abs(ticks), TICKS)
    text = ("-" if ticks < 0 else "+") + str(whole)
    if fraction:
        cut = 10 ** (7 - decimals)
        text += ".%0*d" % (decimals, fraction // cut) if fraction % cut == 0 else ".%07d" % fraction
    return text


def _record(rate, length, duration):
    """(seconds, samples per channel) of one data record.

    The source's own record duration while it holds whole samples; else
    whole seconds: the fewest that hold _RECORD_SAMPLES samples per channel
    (the whole signal if it is shorter), or up to twice as many if that pads
    the last record less."""
    if duration:
        samples = rate * duration
        if abs(samples - round(samples)) <= 1e-6 and round(samples) >= 1:
            return duration, int(round(samples))
    exact = fractions.Fraction(rate).limit_denominator(10 ** 6)
    if abs(float(exact) - rate) > 1e-9 * rate:
        raise UserError("EDF needs a whole number of samples per data record; %g Hz has none" % rate)
    seconds, samples = exact.denominator, exact.numerator  # the shortest record of whole seconds
    least, most = -(-_RECORD_SAMPLES // samples), -(-length // samples)
    k = most if most <= least else min(range(least, 2 * least), key=lambda k: -length % (samples * k))
    return seconds * k, samples * k


def _too_wide(bdf, bits):
    """The refusal of `bits`-bit samples: EDF holds 16 bits, BDF 24."""
    if not bdf and bits <= 24:
        return "EDF holds 16-bit samples; these need %d bits: unpack to .bdf" % bits
    return "%s holds %d-bit samples; these need more: unpack to .npy" % ("BDF" if bdf else "EDF", 24 if bdf else 16)


def _field(text, width):
    return str(text).encode("latin-1", "replace")[:width].ljust(width)


class _Edf:
    """EDF+/BDF+ (plain EDF/BDF when the source was): the header, then the
    data records as the blocks come, each with its part of the annotations."""

    def __init__(self, temp, bdf, signal):
        attrs = signal.attrs
        edf = attrs.get("edf") or {}
        n = signal.channels
        low, high = _EDF_RANGE[bdf]
        self._width = 3 if bdf else 2
        self._plus = (attrs.get("source") or {}).get("format") not in ("EDF", "BDF")
        labels = list(attrs.get("channel_names") or ["ch%d" % i for i in range(n)])
        units = list(attrs.get("units") or [""] * n)
        stored = edf.get("signals")
        self._quantise = signal.dtype.kind == "f"
        if stored:
            # Back from an EDF/BDF: its own calibration, whether the store
            # kept the digital values or (--physical) the physical ones.
            dmin, dmax = stored["digital_min"], stored["digital_max"]
            pmin = [_number(v) for v in stored["physical_min"]]
            pmax = [_number(v) for v in stored["physical_max"]]
            transducer, prefilter = stored["transducer"], stored["prefilter"]
        else:
            transducer = prefilter = [""] * n
            dmin, dmax = [low] * n, [high] * n
            if signal.dtype.kind in "iu" and attrs.get("gain") is not None:
                # Integers with a known scaling: written as they are.
                dmin = [max(low, int(np.iinfo(signal.dtype).min))] * n
                dmax = [min(high, int(np.iinfo(signal.dtype).max))] * n
                gain, offset = attrs["gain"], attrs["offset"]
                pmin = [_number(d * g + o) for d, g, o in zip(dmin, gain, offset)]
                pmax = [_number(d * g + o) for d, g, o in zip(dmax, gain, offset)]
            else:
                # Values without a scaling: quantised over each channel's own
                # range, its ends rounded outwards so that no value is clipped.
                lows, highs = signal.scan()
                pmin = [_number(v, math.floor) for v in lows]
                pmax = [_number(v, math.ceil) for v in highs]
                pmax = [top if float(top) > float(bottom) else _number(float(bottom) + 1)
                        for bottom, top in zip(pmin, pmax)]
                self._quantise = True
        bits = (attrs.get("audio") or {}).get("bits")
        if min(dmin) < low or max(dmax) > high or bits and bits > 8 * self._width:
            raise UserError(_too_wide(bdf, bits or 24))
        self._bdf = bdf
        self._range = (np.asarray(dmin)[:, None], np.asarray(dmax)[:, None])
        # physical = digital * gain + offset, by the header's own numbers
        gain = (np.asarray(pmax, float) - np.asarray(pmin, float)) / (np.asarray(dmax) - np.asarray(dmin))
        self._scale = (gain[:, None], (np.asarray(pmin, float) - gain * np.asarray(dmin))[:, None])

        duration, self._per_record = _record(signal.rate, signal.length, edf.get("data_record_duration"))
        records = -(-signal.length // self._per_record)
        start = signal.start()
        if start is None:
            start, fraction, dated = datetime.datetime(1985, 1, 1), 0, False  # EDF's unknown start
        else:
            start, fraction, dated = start
        if not self._plus and fraction:
            raise UserError("plain %s starts on a whole second; this window starts %.7g s past one: choose another "
                            "--start" % ("BDF" if bdf else "EDF", fraction / TICKS))
        if not 1985 <= start.year <= 2084:
            raise UserError("EDF holds start dates from 1985 to 2084; this recording starts in %d" % start.year)
        # The source's patient and recording fields as it wrote them (EDF+'s
        # "unknown" in every subfield for other sources), the date moved to
        # the window's.
        patient = edf.get("patient") or ("X X X X" if self._plus else "")
        recording = edf.get("recording") or ("Startdate X X X X" if self._plus else "")
        if self._plus:
            parts = recording.split(" ")
            if parts[0] == "Startdate" and len(parts) > 1:
                parts[1] = "%02d-%s-%04d" % (start.day, _MONTHS[start.month - 1], start.year) if dated else "X"
            recording = " ".join(parts)

        # Annotations: each record holds its own time stamp, then its share
        # of the annotations in their order, timed from the header's start.
        self._record_ticks, self._fraction = int(round(duration * TICKS)), fraction
        self._notes, self._per_note, note_bytes = [], 1, 0
        if self._plus:
            end = signal.offset_seconds + signal.length / signal.rate
            for onset, length, text in edf.get("annotations") or []:
                if signal.whole or signal.offset_seconds <= onset < end:
                    tal = _tal_time(int(round(onset * TICKS)) - signal.offset_ticks + fraction)
                    if length >= 0:
                        tal += "\x15" + _tal_time(int(round(length * TICKS)))[1:]
                    self._notes.append((tal + "\x14" + text + "\x14\0").encode("utf-8"))
            self._per_note = max(1, -(-len(self._notes) // records))
            longest = max((len(self._notes_of(k)) for k in range(-(-len(self._notes) // self._per_note))), default=0)
            note_bytes = max(len(self._stamp(records - 1)) + longest, edf.get("annotation_bytes") or 0)
            note_bytes += -note_bytes % self._width
        self._note_bytes = note_bytes

        columns = [list(c) for c in (labels, transducer, units, pmin, pmax, dmin, dmax, prefilter,
                                     [self._per_record] * n)]
        if self._plus:
            annotations = ("BDF" if bdf else "EDF") + " Annotations"
            for column, value in zip(columns, (annotations, "", "", "-1", "1", low, high, "", note_bytes // self._width)):
                column.append(value)
        count = len(columns[0])
        header = b"".join([
            b"\xffBIOSEMI" if bdf else _field("0", 8), _field(patient, 80), _field(recording, 80),
            _field(start.strftime("%d.%m.%y%H.%M.%S"), 16), _field(256 * (count + 1), 8),
            _field(("BDF+C" if bdf else "EDF+C") if self._plus else "", 44), _field(records, 8),
            _field(_number(duration), 8), _field(count, 4)]
            + [_field(value, width) for column, width in zip(columns, (16, 80, 8, 8, 8, 8, 8, 80, 8))
               for value in column] + [_field("", 32)] * count)
        self._record_index = 0
        self._pending = np.empty((n, 0), dtype=np.int32)
        self._file = open(temp, "wb")
        self._file.write(header)

    def _stamp(self, record):
        """The time-keeping annotation that opens a data record."""
        return (_tal_time(self._fraction + record * self._record_ticks, 7) + "\x14\x14\0").encode("ascii")

    def _notes_of(self, record):
        return b"".join(self._notes[record * self._per_note:(record + 1) * self._per_note])

    def write(self, block):
        if self._quantise:
            gain, offset = self._scale
            block = np.clip(np.rint((block - offset) / gain), *self._range)
        elif block.size and ((block < self._range[0]).any() or (block > self._range[1]).any()):
            raise UserError(_too_wide(self._bdf, 24 if -(1 << 23) <= block.min() and block.max() < 1 << 23 else 32))
        self._pending = np.concatenate([self._pending, block.astype(np.int32)], axis=1)
        whole = self._pending.shape[1] // self._per_record * self._per_record
        if whole:
            self._emit(self._pending[:, :whole])
            self._pending = self._pending[:, whole:]

    def _emit(self, data):
        """Whole data records: each channel's samples in turn, little-endian
        at the format's width, then the annotations."""
        n, count = data.shape[0], data.shape[1] // self._per_record
        samples = np.ascontiguousarray(data.reshape(n, count, self._per_record).transpose(1, 0, 2), dtype="<i4")
        records = samples.view(np.uint8).reshape(count, -1, 4)[:, :, :self._width].reshape(count, -1)
        if self._plus:
            notes = b"".join((self._stamp(k) + self._notes_of(k)).ljust(self._note_bytes, b"\0")
                             for k in range(self._record_index, self._record_index + count))
            records = np.concatenate([records, np.frombuffer(notes, np.uint8).reshape(count, -1)], axis=1)
        self._file.write(records.tobytes())
        self._record_index += count

    def close(self):
        if self._pending.shape[1]:
            # EDF holds whole data records: the last one is padded with zeros.
            self._emit(np.pad(self._pending, ((0, 0), (0, -self._pending.shape[1] % self._per_record))))
        self._file.close()


# ---------------------------------------------------------------- NumPy

class _Npy:
    def __init__(self, temp, signal):
        # An array read from NumPy goes back in its own shape: 1-D, or time
        # first; the blocks are written through a (channels, time) view.
        axes = (signal.attrs.get("numpy") or {}).get("axes")
        if axes == ["time"]:
            self._array = np.lib.format.open_memmap(temp, mode="w+", dtype=signal.dtype, shape=(signal.length,))
            self._view = self._array.reshape(1, -1)
        elif axes == ["time", "channel"]:
            self._array = np.lib.format.open_memmap(temp, mode="w+", dtype=signal.dtype,
                                                    shape=(signal.length, signal.channels))
            self._view = self._array.T
        else:
            self._array = np.lib.format.open_memmap(temp, mode="w+", dtype=signal.dtype,
                                                    shape=(signal.channels, signal.length))
            self._view = self._array
        self._at = 0

    def write(self, block):
        self._view[:, self._at:self._at + block.shape[1]] = block
        self._at += block.shape[1]

    def close(self):
        self._array.flush()
        del self._array, self._view


SUFFIXES = (".wav", ".flac", ".edf", ".bdf", ".npy")


def output_format(path, chosen=None):
    """The suffix of the format to write: `chosen` (--format) or the name's.
    Standard output ("-") has no name: it needs --format."""
    suffix = os.path.splitext(path)[1].lower() if path != "-" else ""
    if chosen is not None:
        chosen = "." + chosen
        if suffix in SUFFIXES and suffix != chosen:
            raise UserError("%s: the name says %s, --format says %s" % (path, suffix[1:], chosen[1:]))
        return chosen
    if path == "-":
        raise UserError("standard output has no name to tell the format: choose it with --format")
    if suffix not in SUFFIXES:
        raise UserError("%s: unsupported output format %r (expected one of %s, or --format)"
                        % (path, suffix or os.path.basename(path), ", ".join(SUFFIXES)))
    return suffix


def open_writer(suffix, temp, signal):
    """A writer of the format `suffix` names that writes to `temp`."""
    if suffix in (".wav", ".flac"):
        return _Sound(temp, suffix[1:].upper(), signal)
    if suffix in (".edf", ".bdf"):
        return _Edf(temp, suffix == ".bdf", signal)
    return _Npy(temp, signal)
