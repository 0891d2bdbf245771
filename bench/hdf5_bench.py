"""HDF5 datasets through h5py: the quillaret filter against gzip and the lossy
filters of hdf5plugin (Zfp in accuracy mode, SZ3 with an absolute bound), at
equal max error.

    python3 bench/hdf5_bench.py [--quick] [--json PATH]

Needs the `hdf5` and `bench` extras and hdf5plugin (`pip install hdf5plugin`);
a filter that is not installed shows as n/a. Files live in memory (h5py's
core driver) so the figures are the filters', not the disk's. Speeds are MB of
raw samples per CPU second (every thread of the process counted, so a filter
that codes chunks on several threads gains nothing from it here) and per wall
second.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402  (sets the one-thread environment first)

import h5py  # noqa: E402
import numpy as np  # noqa: E402

import quillaret_codecs as qc  # noqa: E402

try:
    import hdf5plugin
except ImportError:
    hdf5plugin = None


def recording(samples):
    """(channels, time) float32: every synthetic kind at two amplitudes."""
    rows = [scale * common.synthetic(kind, samples, seed=seed)
            for seed, kind in enumerate(common.SYNTHETIC_KINDS) for scale in (1.0, 40.0)]
    return np.array(rows, dtype=np.float32)


def filters(bound):
    """(name, create_dataset keywords or None when unavailable) at one max error."""
    out = [("gzip-4 (lossless)", {"compression": "gzip", "compression_opts": 4}),
           ("quillaret", qc.hdf5(max_error=bound))]
    for name, make in (("zfp accuracy", lambda: hdf5plugin.Zfp(accuracy=bound)),
                       ("sz3 absolute", lambda: hdf5plugin.SZ3(absolute=bound))):
        out.append((name, dict(make()) if hdf5plugin is not None else None))
    return out


def measure(data, chunks, keywords, runs):
    files = []

    def write():
        if files:
            files.pop().close()
        files.append(h5py.File("bench.h5", "w", driver="core", backing_store=False))
        files[-1].create_dataset("x", data=data, chunks=chunks, **keywords)
        return files[-1]

    def read():
        return handle["x"][...]

    write_cpu, write_wall, handle = common.timed(write, runs)
    read_cpu, read_wall, decoded = common.timed(read, runs)
    size = handle["x"].id.get_storage_size()
    handle.close()
    mb = data.nbytes / 1e6
    return {"ratio": data.nbytes / size, "bytes": size,
            "write_mbps_cpu": mb / write_cpu, "write_mbps_wall": mb / write_wall,
            "read_mbps_cpu": mb / read_cpu, "read_mbps_wall": mb / read_wall,
            "max_err": float(np.max(np.abs(decoded.astype(np.float64) - data.astype(np.float64))))}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="shorter signals, one run each")
    parser.add_argument("--json", help="write the rows here as JSON")
    args = parser.parse_args()

    samples, runs = (1 << 16, 1) if args.quick else (1 << 20, 3)
    data = recording(samples)
    chunks = (data.shape[0], 65536)
    print("%d channels x %d float32 samples (%.1f MB), chunks %s, h5py %s, HDF5 %s"
          % (data.shape[0], samples, data.nbytes / 1e6, chunks, h5py.__version__, h5py.version.hdf5_version))
    print()
    print("| max error | filter | ratio | write MB/s (CPU / wall) | read MB/s (CPU / wall) | max error reached |")
    print("|---:|---|---:|---:|---:|---:|")
    rows = []
    for bound in (1e-2, 1e-3, 1e-4):
        for name, keywords in filters(bound):
            if keywords is None:
                print("| %g | %s | n/a | | | |" % (bound, name))
                continue
            row = {"bound": bound, "filter": name, **measure(data, chunks, keywords, runs)}
            rows.append(row)
            print("| %g | %s | %.2f | %.0f / %.0f | %.0f / %.0f | %.2g |"
                  % (bound, name, row["ratio"], row["write_mbps_cpu"], row["write_mbps_wall"],
                     row["read_mbps_cpu"], row["read_mbps_wall"], row["max_err"]))
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"samples": samples, "channels": data.shape[0], "rows": rows}, out, indent=1)


if __name__ == "__main__":
    main()
