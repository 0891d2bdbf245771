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
import os

import numpy as np

from .errors import UserError


class Signal:
    """What a writer needs to know about the samples it will be given."""

    def __init__(self, dtype, channels, length, attrs, offset_seconds, scan):
        self.dtype = np.dtype(dtype)
        self.channels = channels
        self.length = length
        self.attrs = attrs
        self.rate = float(attrs["sample_rate"])
        self.offset_seconds = offset_seconds  # where the window starts in the recording
        self.scan = scan  # () -> (mins, maxs) per channel, one extra pass over the samples

    def start_datetime(self):
        text = self.attrs.get("start_time")
        if not text:
            return None
        try:
            start = datetime.datetime.fromisoformat(text)
        except ValueError:
            try:
                # A time of day without a date: EDF's convention for an unknown date.
                start = datetime.datetime.combine(datetime.date(1985, 1, 1), datetime.time.fromisoformat(text))
            except ValueError:
                return None
        return start + datetime.timedelta(seconds=self.offset_seconds)


# ---------------------------------------------------------------- audio

class _Sound:
    def __init__(self, temp, fmt, signal):
        import soundfile

        rate = int(round(signal.rate))
        if rate <= 0 or abs(rate - signal.rate) > 1e-9 * signal.rate:
            raise UserError("%s holds whole sample rates only; this recording has %g Hz" % (fmt, signal.rate))
        audio = signal.attrs.get("audio") or {}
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


def _edf_field(value):
    """A number as EDF's 8-character header field can hold it."""
    for digits in range(8, 0, -1):
        text = ("%.*g" % (digits, value))
        if len(text) <= 8:
            return float(text)
    raise UserError("%g does not fit an EDF header field" % value)


class _Edf:
    def __init__(self, temp, bdf, signal):
        import pyedflib

        attrs = signal.attrs
        edf = attrs.get("edf") or {}
        stored = edf.get("signals")
        n = signal.channels
        labels = list(attrs.get("channel_names") or ["ch%d" % i for i in range(n)])
        units = list(attrs.get("units") or [""] * n)
        self._digital = signal.dtype.kind in "iu"
        low, high = _EDF_RANGE[bdf]
        if stored:
            # Back from an EDF/BDF: its own calibration, whether the store
            # kept the digital values or (--physical) the physical ones.
            dmin, dmax = stored["digital_min"], stored["digital_max"]
            pmin, pmax = stored["physical_min"], stored["physical_max"]
            transducer, prefilter = stored["transducer"], stored["prefilter"]
        else:
            transducer = prefilter = [""] * n
            dmin, dmax = [low] * n, [high] * n
            if self._digital and attrs.get("gain") is not None:
                # Integers with a known scaling: written as they are.
                dmin = [max(low, int(np.iinfo(signal.dtype).min))] * n
                dmax = [min(high, int(np.iinfo(signal.dtype).max))] * n
                gain, offset = attrs["gain"], attrs["offset"]
                pmin = [_edf_field(d * g + o) for d, g, o in zip(dmin, gain, offset)]
                pmax = [_edf_field(d * g + o) for d, g, o in zip(dmax, gain, offset)]
            else:
                # Values without a scaling: quantised over each channel's own range.
                lows, highs = signal.scan()
                pmin = [_edf_field(v) for v in lows]
                pmax = [_edf_field(top if top > bottom else bottom + 1) for bottom, top in zip(lows, highs)]
                self._digital = False
        if min(dmin) < low or max(dmax) > high:
            raise UserError("the samples need %s; unpack to %s" % (("more than 24 bits", ".npy") if bdf else
                                                                  ("24 bits", ".bdf")))
        self._range = (np.asarray(dmin)[:, None], np.asarray(dmax)[:, None])
        duration = float(edf.get("data_record_duration") or 1.0)
        per_record = signal.rate * duration
        if abs(per_record - round(per_record)) > 1e-6 or round(per_record) < 1:
            duration = 1.0
            per_record = signal.rate
            if abs(per_record - round(per_record)) > 1e-6:
                raise UserError("EDF needs a whole number of samples per data record; %g Hz has none" % signal.rate)
        self._per_record = int(round(per_record))
        self._pending = np.empty((n, 0), dtype=np.int32 if self._digital else np.float64)
        kind = pyedflib.FILETYPE_BDFPLUS if bdf else pyedflib.FILETYPE_EDFPLUS
        self._file = pyedflib.EdfWriter(temp, n, file_type=kind)
        headers = [{"label": labels[i], "dimension": units[i], "sample_frequency": signal.rate,
                    "physical_min": pmin[i], "physical_max": pmax[i], "digital_min": int(dmin[i]),
                    "digital_max": int(dmax[i]), "transducer": transducer[i], "prefilter": prefilter[i]}
                   for i in range(n)]
        self._file.setSignalHeaders(headers)
        if duration != 1.0:
            import warnings

            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self._file.setDatarecordDuration(duration)
        header = edf.get("header") or {}
        for key, setter in (("technician", "setTechnician"), ("recording_additional", "setRecordingAdditional"),
                            ("patientname", "setPatientName"), ("patientcode", "setPatientCode"),
                            ("patient_additional", "setPatientAdditional"), ("equipment", "setEquipment"),
                            ("admincode", "setAdmincode")):
            if header.get(key):
                getattr(self._file, setter)(str(header[key]))
        start = signal.start_datetime()
        if start is not None:
            self._file.setStartdatetime(start)
        end = signal.offset_seconds + signal.length / signal.rate
        for onset, length, text in edf.get("annotations") or []:
            if signal.offset_seconds <= onset < end:
                self._file.writeAnnotation(onset - signal.offset_seconds, length, text)

    def write(self, block):
        if self._digital:
            low, high = self._range
            if block.size and ((block < low).any() or (block > high).any()):
                raise UserError("the samples exceed the EDF digital range; unpack to .npy")
        self._pending = np.concatenate([self._pending, block.astype(self._pending.dtype)], axis=1)
        whole = self._pending.shape[1] // self._per_record * self._per_record
        if whole:
            self._emit(self._pending[:, :whole])
            self._pending = self._pending[:, whole:]

    def _emit(self, data):
        self._file.writeSamples([np.ascontiguousarray(row) for row in data], digital=self._digital)

    def close(self):
        if self._pending.shape[1]:
            # EDF holds whole data records: the last one is padded with zeros.
            self._emit(self._pending)
        self._file.close()


# ---------------------------------------------------------------- NumPy

class _Npy:
    def __init__(self, temp, signal):
        self._array = np.lib.format.open_memmap(temp, mode="w+", dtype=signal.dtype,
                                                shape=(signal.channels, signal.length))
        self._at = 0

    def write(self, block):
        self._array[:, self._at:self._at + block.shape[1]] = block
        self._at += block.shape[1]

    def close(self):
        self._array.flush()
        del self._array


SUFFIXES = (".wav", ".flac", ".edf", ".bdf", ".npy")


def check_suffix(path):
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in SUFFIXES:
        raise UserError("%s: unsupported output format %r (expected one of %s)"
                        % (path, suffix or os.path.basename(path), ", ".join(SUFFIXES)))
    return suffix


def open_writer(path, temp, signal):
    """A writer for `path`'s format that writes to `temp`."""
    suffix = check_suffix(path)
    if suffix in (".wav", ".flac"):
        return _Sound(temp, suffix[1:].upper(), signal)
    if suffix in (".edf", ".bdf"):
        return _Edf(temp, suffix == ".bdf", signal)
    return _Npy(temp, signal)
