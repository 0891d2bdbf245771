"""Writes an NWB file whose ElectricalSeries quillaret codes within 2 ADC
counts, then reads it back through pynwb in a fresh process.

    pip install ".[hdf5]" pynwb
    python examples/nwb_session.py [session.nwb]
"""

import os
import subprocess
import sys
import tempfile
from datetime import datetime, timezone

import h5py
import numpy as np
from hdmf.backends.hdf5 import H5DataIO
from pynwb import NWBHDF5IO, NWBFile
from pynwb.ecephys import ElectricalSeries

from quillaret_codecs.hdf5 import hdf5  # the import registers the filter with h5py: no HDF5_PLUGIN_PATH

CHANNELS, RATE, SECONDS = 16, 2000.0, 30


def recording():
    """(time, channels) int16 ADC counts: alpha rhythm, slow drift and noise."""
    rng = np.random.default_rng(5)
    t = np.arange(int(RATE * SECONDS)) / RATE
    alpha = 400 * np.sin(2 * np.pi * 10.0 * t)[:, None] * rng.uniform(0.2, 1.0, CHANNELS)
    drift = 300 * np.sin(2 * np.pi * 0.1 * t[:, None] + rng.uniform(0, 6, CHANNELS))
    noise = rng.normal(0.0, 30.0, (t.size, CHANNELS)).cumsum(axis=0) * 0.05 + rng.normal(0.0, 20.0, (t.size, CHANNELS))
    return np.round(alpha + drift + noise).astype(np.int16)


def write(path, counts):
    nwbfile = NWBFile(session_description="quillaret example", identifier="quillaret-example",
                      session_start_time=datetime(2024, 3, 1, 22, 15, tzinfo=timezone.utc))
    group = nwbfile.create_electrode_group(name="grid", description="16 contacts", location="cortex",
                                           device=nwbfile.create_device(name="amplifier"))
    for _ in range(CHANNELS):
        nwbfile.add_electrode(group=group, location="cortex")
    # NWB keeps (time, channels): time_axis=0, chunks of a long stretch of
    # every channel. hdmf accepts a filter id outside h5py's own filters only
    # with allow_plugin_filters=True (it then warns that gzip is more portable).
    data = H5DataIO(counts, chunks=(32768, CHANNELS), allow_plugin_filters=True,
                    **hdf5(max_error=2, time_axis=0))
    nwbfile.add_acquisition(ElectricalSeries(
        name="ecog", data=data, rate=RATE, conversion=0.195e-6,  # volts per count
        electrodes=nwbfile.create_electrode_table_region(region=list(range(CHANNELS)), description="all")))
    with NWBHDF5IO(path, "w") as io:
        io.write(nwbfile)


# What a reader runs: the one import, then pynwb as usual.
READ = """
import sys
import numpy as np
import quillaret_codecs.hdf5
from pynwb import NWBHDF5IO
with NWBHDF5IO(sys.argv[1], "r") as io:
    series = io.read().acquisition["ecog"]
    np.save(sys.argv[2], series.data[:])
    print("read %s x %s samples of %s, %s volts per count" % (*series.data.shape, series.data.dtype, series.conversion))
"""


def main(path):
    counts = recording()
    write(path, counts)
    with tempfile.TemporaryDirectory() as scratch:
        copy = os.path.join(scratch, "read.npy")
        subprocess.run([sys.executable, "-c", READ, path, copy], check=True)
        back = np.load(copy)
    with h5py.File(path) as f:
        stored = f["acquisition/ecog/data"].id.get_storage_size()
    print("%s: the series in %d bytes, %d raw; largest error %d counts"
          % (path, stored, counts.nbytes, np.abs(back.astype(int) - counts).max()))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "session.nwb")
