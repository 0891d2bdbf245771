"""Lossless float recordings as readers return them: frames (effort 1 and 9,
and the stream coder) against pcodec and zstd-19, one thread, CPU seconds.

Recorded floats are mostly counts in disguise. The signals here are the
counts of the real recordings (bench/recordings.py, and the EEG of
examples/eeg_8ch.edf) turned into floats the ways readers do it:

- EDF formula: (d - dmin) * ((pmax - pmin) / (dmax - dmin)) + pmin in
  float64, and that cast to float32 (MNE and most EDF readers);
- pyEDFlib: readSignal() of an EDF file written with pyedflib from the
  counts (edflib's bitvalue * (offset + d));
- MNE: get_data() of the same files (read_raw_edf, read_raw_bdf), in volts:
  (d * cal + offset) * 1e-6 for a signal in µV, in that order (cal =
  (pmax - pmin) / (dmax - dmin), offset = pmin - dmin * cal), and that cast
  to float32;
- soundfile: a 16-bit WAV of the counts read as float32 and float64;
- decimal text: values logged with a fixed number of decimals and parsed
  back (with NaN gaps in one of them);
- the KARC velocity recording (m/s, a float64 recording of its own).

Each float signal's frame is compared with the lossless frame of its own
counts (int16/int32, same effort): the `x counts` column.

    python3 bench/float_bench.py [--quick] [--markdown docs/bench/float.md] [--json out.json]
"""

import argparse
import io
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import ROOT, fewest_cpu_seconds as cpu  # noqa: E402  (sets one BLAS thread)
import recordings  # noqa: E402

import numpy as np  # noqa: E402

import quillaret_codecs as qc  # noqa: E402

try:
    import pcodec
    import pcodec.standalone  # noqa: F401
except ImportError:
    pcodec = None
try:
    import zstandard
except ImportError:
    zstandard = None
try:
    import pyedflib
except ImportError:
    pyedflib = None
try:
    import soundfile
except ImportError:
    soundfile = None
try:
    import mne
except ImportError:
    mne = None

EFFORTS = (1, 9)


def edf_formula(d, dmin, dmax, pmin, pmax):
    return (d.astype(np.float64) - dmin) * ((pmax - pmin) / (dmax - dmin)) + pmin


def mne_read(path):
    """get_data() of every signal of an EDF or BDF file, as MNE returns it."""
    read = mne.io.read_raw_bdf if path.endswith(".bdf") else mne.io.read_raw_edf
    return read(path, preload=True, verbose="error").get_data()


def edf_read(d, dmin, dmax, pmin, pmax):
    """The counts written to an EDF (16-bit) or BDF (24-bit) file in µV by
    pyEDFlib, and what the readers return for them: {"pyEDFlib":
    readSignal(), "MNE": get_data()} (MNE's only where it is installed),
    and the counts the file holds."""
    bdf = dmax > 32767 or dmin < -32768
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "x.bdf" if bdf else "x.edf")
        writer = pyedflib.EdfWriter(path, 1, file_type=pyedflib.FILETYPE_BDFPLUS if bdf else pyedflib.FILETYPE_EDFPLUS)
        writer.setSignalHeaders([{"label": "x", "dimension": "uV", "sample_frequency": 100,
                                  "physical_max": pmax, "physical_min": pmin,
                                  "digital_max": int(dmax), "digital_min": int(dmin)}])
        # Whole data records only: the tail shorter than a second is dropped.
        n = d.size - d.size % 100
        writer.writeSamples([d[:n].astype(np.int32)], digital=True)
        writer.close()
        reader = pyedflib.EdfReader(path)
        read = {"pyEDFlib": reader.readSignal(0)}
        back = reader.readSignal(0, digital=True)
        reader.close()
        if mne is not None:
            read["MNE"] = mne_read(path)[0]
    assert np.array_equal(back, d[:n])
    return read, d[:n]


def wav_read(d, dtype):
    buffer = io.BytesIO()
    soundfile.write(buffer, d.astype(np.int16), 8000, format="WAV", subtype="PCM_16")
    buffer.seek(0)
    return soundfile.read(buffer, dtype=dtype)[0]


def decimal_text(values, decimals, gaps=False, seed=0):
    text = "\n".join(f"{v:.{decimals}f}" for v in values)
    x = np.array([float(t) for t in text.split("\n")])
    if gaps:
        rng = np.random.default_rng(seed)
        for start in rng.integers(0, x.size - 50, size=x.size // 2000):
            x[start:start + rng.integers(1, 50)] = np.nan
    return x


def example_eeg():
    """Counts and header of each channel of examples/eeg_8ch.edf, what
    readSignal() returns for them, and what MNE's get_data() does (None
    without MNE)."""
    path = os.path.join(ROOT, "examples", "eeg_8ch.edf")
    if pyedflib is None or not os.path.exists(path):
        return None
    reader = pyedflib.EdfReader(path)
    counts, physical, header = [], [], []
    for ch in range(reader.signals_in_file):
        counts.append(reader.readSignal(ch, digital=True))
        physical.append(reader.readSignal(ch))
        header.append((reader.getDigitalMinimum(ch), reader.getDigitalMaximum(ch),
                       reader.getPhysicalMinimum(ch), reader.getPhysicalMaximum(ch)))
    reader.close()
    return np.stack(counts), np.stack(physical), header, mne_read(path) if mne is not None else None


def signals(quick):
    """name -> (float signal, its counts or None)."""
    rec = recordings.recordings()
    out = {}
    limit = 200_000 if quick else None
    ecg = rec["ECG MIT-BIH 208 uint16"].astype(np.int32)[:limit]
    ppg = rec["PPG HeartPy uint16"].astype(np.int32)[:limit]
    day = rec["seismic day BW.KW1 int32"].astype(np.int32)[:limit]
    # ECG: 11-bit counts centred at 1024, 200 counts per mV (MIT-BIH).
    ecg_header = (-1024, 1023, -5.12, 5.115)
    ecg_d = ecg - 1024
    out["ECG EDF f64 (mV)"] = (edf_formula(ecg_d, *ecg_header), ecg_d.astype(np.int16))
    out["ECG EDF f32 (mV)"] = (edf_formula(ecg_d, *ecg_header).astype(np.float32), ecg_d.astype(np.int16))
    ppg_header = (0, 1023, 0.0, 3.3)  # a 10-bit ADC at 3.3 V
    out["PPG EDF f64 (V)"] = (edf_formula(ppg, *ppg_header), ppg.astype(np.int16))
    out["PPG EDF f32 (V)"] = (edf_formula(ppg, *ppg_header).astype(np.float32), ppg.astype(np.int16))
    lo, hi = int(day.min()), int(day.max())
    day_header = (-8388608, 8388607, -8388608 * 1.5e-3, 8388607 * 1.5e-3)  # 24-bit, 1.5 nm/s per count
    assert -8388608 <= lo and hi <= 8388607
    out["seismic BW.KW1 EDF f64"] = (edf_formula(day, *day_header), day)
    out["seismic BW.KW1 EDF f32"] = (edf_formula(day, *day_header).astype(np.float32), day)
    if pyedflib is not None:
        read, d = edf_read(ecg_d, *ecg_header)
        d = d.astype(np.int16)
        out["ECG pyEDFlib readSignal f64"] = (read["pyEDFlib"], d)
        if "MNE" in read:
            out["ECG MNE read_raw_edf f64 (V)"] = (read["MNE"], d)
            out["ECG MNE read_raw_edf f32 (V)"] = (read["MNE"].astype(np.float32), d)
        read, d = edf_read(day, *day_header)
        out["seismic BW.KW1 pyEDFlib (BDF) f64"] = (read["pyEDFlib"], d)
        if "MNE" in read:
            out["seismic BW.KW1 MNE read_raw_bdf f64 (V)"] = (read["MNE"], d)
            out["seismic BW.KW1 MNE read_raw_bdf f32 (V)"] = (read["MNE"].astype(np.float32), d)
    eeg = example_eeg()
    if eeg is not None:
        counts, physical, header, volts = eeg
        for ch in (0, 1):
            d = counts[ch].astype(np.int16)
            out[f"example EEG ch{ch} pyEDFlib f64"] = (physical[ch], d)
            out[f"example EEG ch{ch} EDF f32"] = (edf_formula(d, *header[ch]).astype(np.float32), d)
            if volts is not None:
                out[f"example EEG ch{ch} MNE f64 (V)"] = (volts[ch], d)
                out[f"example EEG ch{ch} MNE f32 (V)"] = (volts[ch].astype(np.float32), d)
    if soundfile is not None:
        wav = (ecg_d * 16).astype(np.int16)
        out["ECG WAV soundfile f32"] = (wav_read(wav, "float32"), wav)
        out["ECG WAV soundfile f64"] = (wav_read(wav, "float64"), wav)
    millivolts = ecg_d / 200.0
    out["ECG logged %.3f (mV)"] = (decimal_text(millivolts, 3), None)
    out["PPG logged %.2f V, NaN gaps"] = (decimal_text(ppg * (3.3 / 1023), 2, gaps=True), None)
    out["velocity KARC f64 (m/s)"] = (rec["velocity KARC f64 (m/s)"], None)
    return out


def frame(x, effort):
    settings = {"lossless": True}
    if effort is not None:
        settings["effort"] = effort
    return qc.encode(x, threads=1, **settings)


def measure(x, counts, runs):
    row = {"bytes": x.nbytes, "dtype": str(x.dtype)}
    tools = {"stream": None, **{f"effort {e}": e for e in EFFORTS}}
    for name, effort in tools.items():
        t_enc, blob = cpu(lambda: frame(x, effort), runs)
        t_dec, y = cpu(lambda: qc.decode(blob, threads=1), runs)
        assert np.asarray(y).tobytes() == x.tobytes(), name
        row[name] = (len(blob), t_enc, t_dec)
        if counts is not None and effort is not None:
            row[f"counts {name}"] = len(frame(counts, effort))
    if pcodec is not None:
        t_enc, blob = cpu(lambda: pcodec.standalone.simple_compress(x, pcodec.ChunkConfig()), runs)
        t_dec, y = cpu(lambda: pcodec.standalone.simple_decompress(blob), runs)
        assert np.asarray(y).tobytes() == x.tobytes()
        row["pcodec"] = (len(blob), t_enc, t_dec)
    if zstandard is not None:
        data = x.tobytes()
        t_enc, blob = cpu(lambda: zstandard.ZstdCompressor(level=19).compress(data), 1)
        t_dec, _ = cpu(lambda: zstandard.ZstdDecompressor().decompress(blob), runs)
        row["zstd-19"] = (len(blob), t_enc, t_dec)
    return row


def markdown(rows, quick):
    tools = ["stream", *[f"effort {e}" for e in EFFORTS], "pcodec", "zstd-19"]
    lines = [
        "# Lossless float recordings as readers return them",
        "",
        "Written by `bench/float_bench.py`" + (" --quick" if quick else "") + ". Compression ratio (raw bytes over"
        " compressed) per tool; `x counts` is each effort's frame size over the lossless frame, at that effort,"
        " of the counts the floats were made from (1.00: the floats cost what their counts cost). Encode and"
        " decode in MB/s of raw data, one thread, CPU time.",
        "",
        "| signal | type | " + " | ".join(tools) + " | x counts (effort 1, 9) |",
        "|---|---|" + "---:|" * len(tools) + "---:|",
    ]
    for name, row in rows.items():
        cells = []
        for t in tools:
            cells.append(f"{row['bytes'] / row[t][0]:.2f}" if t in row else "n/a")
        versus = []
        for e in EFFORTS:
            key = f"counts effort {e}"
            versus.append(f"{row[f'effort {e}'][0] / row[key]:.2f}" if key in row else "-")
        lines.append(f"| {name} | {row['dtype']} | " + " | ".join(cells) + " | " + ", ".join(versus) + " |")
    lines += ["", "| tool | encode MB/s | decode MB/s |", "|---|---:|---:|"]
    for t in tools:
        total = sum(r["bytes"] for r in rows.values() if t in r)
        enc = sum(r[t][1] for r in rows.values() if t in r)
        dec = sum(r[t][2] for r in rows.values() if t in r)
        if total:
            lines.append(f"| {t} | {total / 1e6 / max(enc, 1e-9):.1f} | {total / 1e6 / max(dec, 1e-9):.1f} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--quick", action="store_true", help="the first 200000 samples of each recording, one run")
    parser.add_argument("--markdown", default=os.path.join(ROOT, "docs", "bench", "float.md"))
    parser.add_argument("--json")
    args = parser.parse_args()
    runs = 1 if args.quick else 3
    rows = {}
    for name, (x, counts) in signals(args.quick).items():
        rows[name] = measure(np.ascontiguousarray(x), counts, runs)
        print(name, {k: v for k, v in rows[name].items() if k != "dtype"}, flush=True)
    text = markdown(rows, args.quick)
    os.makedirs(os.path.dirname(os.path.abspath(args.markdown)), exist_ok=True)
    with open(args.markdown, "w") as f:
        f.write(text)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    print(text)


if __name__ == "__main__":
    main()
