"""Peak extra resident memory of one quillaret call, run in its own process.

    mem_probe.py compress SIGNAL.f32 STREAM_OUT [method scale coder]
    mem_probe.py decompress STREAM [SIGNAL.f32]

Prints one JSON object; a ValueError from compress_signal is reported in it. The input is read straight into its final buffer
(no temporaries), the module is warmed up on a tiny signal, and then the
peak is reset: on Linux through /proc/self/clear_refs, so VmHWM afterwards is
the high-water mark of the call alone. Without that, ru_maxrss is used, which
also counts anything the process touched before the call.
"""

import json
import os
import resource
import sys
import time

import numpy as np

if os.environ.get("QUILLARET_BENCH_MODULE_DIR"):
    sys.path.insert(0, os.path.abspath(os.environ["QUILLARET_BENCH_MODULE_DIR"]))
import quillaret  # noqa: E402


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def reset_peak():
    """Sets the high-water mark to the current RSS; returns the baseline in bytes and how it is read."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return status_kib("VmRSS") * 1024, "VmHWM"
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, "ru_maxrss"


def peak(how):
    if how == "VmHWM":
        return status_kib("VmHWM") * 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def main(argv):
    mode = argv[1]
    quillaret.decompress_signal(quillaret.compress_signal(np.linspace(0, 1, 1000, dtype=np.float32)))
    if mode == "compress":
        x = np.fromfile(argv[2], dtype="<f4")
        opts = quillaret.QuillaretCompressionOptions(method=argv[4], scale=int(argv[5]), coder=argv[6]) \
            if len(argv) > 4 else None
        base, how = reset_peak()
        t0 = time.perf_counter()
        try:
            stream = quillaret.compress_signal(x, opts)
        except ValueError as e:  # reported, not raised: some callers expect it
            stream = None
            result = {"input_bytes": x.nbytes, "error": type(e).__name__, "message": str(e)}
        seconds = time.perf_counter() - t0
        extra = peak(how) - base
        if stream is not None:
            with open(argv[3], "wb") as f:
                f.write(stream)
            result = {"input_bytes": x.nbytes, "stream_bytes": len(stream), "coder_byte": stream[14]}
    else:
        with open(argv[2], "rb") as f:
            stream = f.read()
        original = np.fromfile(argv[3], dtype="<f4") if len(argv) > 3 else None
        base, how = reset_peak()
        t0 = time.perf_counter()
        y = quillaret.decompress_signal(stream)
        seconds = time.perf_counter() - t0
        extra = peak(how) - base
        result = {"output_bytes": y.nbytes, "samples": y.size}
        if original is not None:
            result["length_ok"] = y.size == original.size
            if result["length_ok"]:
                max_err = 0.0
                sq = 0.0
                for start in range(0, y.size, 1 << 22):  # in slices: no big temporaries
                    d = y[start:start + (1 << 22)].astype(np.float64) - original[start:start + (1 << 22)]
                    max_err = max(max_err, float(np.abs(d).max()))
                    sq += float(np.dot(d, d))
                result["max_err"] = max_err
                result["rms_err"] = (sq / y.size) ** 0.5
                result["range"] = float(original.max()) - float(original.min())
    result.update({"seconds": seconds, "baseline_bytes": base, "extra_bytes": extra, "measured_by": how})
    print(json.dumps(result))


if __name__ == "__main__":
    main(sys.argv)
