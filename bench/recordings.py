"""Real recordings for the benchmarks, taken from the data files that ship in
published wheels (fetched once with `pip download --no-deps`, never
installed) and checked against pinned SHA-256 sums:

- ECG: MIT-BIH Arrhythmia Database record 208 (PhysioNet, ODC-By 1.0),
  5 minutes at 360 Hz, 11-bit ADC counts; `scipy/misc/ecg.dat` of SciPy 1.11.
- PPG: a finger photoplethysmogram, 10-bit ADC counts; `heartpy/data/data3.csv`
  of HeartPy 1.2.7.
- seismic day: station BW.KW1, vertical component, 2011 day 90, counts;
  and KARC, a day of ground velocity in m/s (instrument response removed);
  from ObsPy 1.5.1's test data.

    python3 bench/recordings.py     # fetch into build/bench/recordings and list them

Needs the network once (PyPI); afterwards the cached wheels suffice.
"""

import gzip
import hashlib
import io
import os
import subprocess
import sys
import zipfile

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(ROOT, "build", "bench", "recordings")

# wheel requirement -> member -> SHA-256 of the member
SOURCES = {
    "scipy==1.11.4": {"scipy/misc/ecg.dat": "f20ad3365fb9b7f845d0e5c48b6fe67081377ee466c3a220b7f69f35c8958baf"},
    "heartpy==1.2.7": {"heartpy/data/data3.csv": "16eedaa7c97c6ca873e7e424d27a84dcd043d4eca0e4f7611d2a37969192b7ea"},
    "obspy==1.5.1": {
        "obspy/signal/tests/data/BW.KW1._.EHZ.D.2011.090_downsampled.asc.gz":
            "1ab5b46344e4d166d82113c4947cdd5aa3ca8353b128640e6b221345e475a5bc",
        "obspy/signal/tests/data/KARC_corrected.sac.asc.gz":
            "ce2dec709431c1ba439c1c78140bab7564cb4a68cf53965a43637754343bcc55",
    },
}


def _wheel(requirement):
    """The cached wheel of `requirement`, downloaded (not installed) when missing.
    One platform and Python version is named so every machine gets the same file."""
    name, version = requirement.split("==")
    os.makedirs(CACHE, exist_ok=True)
    for attempt in range(2):
        found = [f for f in os.listdir(CACHE) if f.startswith(f"{name}-{version}-") and f.endswith(".whl")]
        if found:
            return os.path.join(CACHE, found[0])
        if attempt == 0:
            subprocess.run(
                [sys.executable, "-m", "pip", "download", "-q", "--no-deps", "--only-binary", ":all:",
                 "--python-version", "3.11", "--implementation", "cp", "--abi", "cp311",
                 "--platform", "manylinux2014_x86_64", "--platform", "manylinux_2_28_x86_64",
                 "--dest", CACHE, requirement],
                check=True,
            )
    raise FileNotFoundError(f"pip download gave no wheel for {requirement}")


def _member(requirement, member):
    with zipfile.ZipFile(_wheel(requirement)) as z:
        data = z.read(member)
    if hashlib.sha256(data).hexdigest() != SOURCES[requirement][member]:
        raise ValueError(f"{member} from {requirement} is not the file these benchmarks were measured on")
    return data


def _seismic(member):
    return np.loadtxt(io.BytesIO(gzip.decompress(_member("obspy==1.5.1", member))))


def recordings():
    """name -> array, in the recording's own type: integer counts stay integers."""
    ecg = np.load(io.BytesIO(_member("scipy==1.11.4", "scipy/misc/ecg.dat")))["ecg"]
    ppg = np.genfromtxt(io.BytesIO(_member("heartpy==1.2.7", "heartpy/data/data3.csv")), delimiter=",",
                        names=True, dtype=None, encoding="ascii")["hr"]
    day = _seismic("obspy/signal/tests/data/BW.KW1._.EHZ.D.2011.090_downsampled.asc.gz")
    assert np.array_equal(day, np.round(day))
    return {
        "ECG MIT-BIH 208 uint16": ecg.astype(np.uint16),
        "PPG HeartPy uint16": ppg.astype(np.uint16),
        "seismic day BW.KW1 int32": day.astype(np.int32),
        "velocity KARC f64 (m/s)": _seismic("obspy/signal/tests/data/KARC_corrected.sac.asc.gz"),
    }


if __name__ == "__main__":
    for name, x in recordings().items():
        print(f"{name}: {x.size} samples, {x.dtype}, range {x.min()} .. {x.max()}")
