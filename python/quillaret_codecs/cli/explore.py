"""quillaret explore: sizes and errors of the user's own signal, setting by setting.

A stretch of the recording is coded under each error mode and setting; every
result is decoded again and measured against the original, so the table
shows what was reached, not what was asked. SZ3 (pysz) and zfpy run at the
same absolute bounds when they are installed. The recommendation is the
smallest quillaret setting in the mode of the target (a relative bound for a
relative target, an absolute one for an absolute target, or lossless) whose
measured error meets it. Settings that differ in the method alone and code
to the same size and the same decoded samples are one row, naming the others.
"""

import json
import math
import os

import numpy as np

from . import codec, output, readers, store
from .errors import UserError
from .progress import Progress

RELATIVE_BOUNDS = (1e-1, 3e-2, 1e-2, 3e-3, 1e-3, 3e-4, 1e-4)
SCALES = (6, 8, 10, 11, 12)
DEFAULT_SAMPLES = 1 << 18


class Row:
    def __init__(self, family, setting, options, size, error, psnr, decoded=None):
        self.family = family  # which curve of the plot the row belongs to
        self.setting = setting  # as the pack options that give it
        self.options = options
        self.size = size
        self.error = error
        self.psnr = psnr
        self.decoded = decoded
        self.same = []  # the settings that gave this very result too


def _measure(original, decoded):
    """Largest absolute error and PSNR over the signal's range, in float64."""
    x = original.astype(np.float64)
    diff = decoded.astype(np.float64) - x
    error = float(np.max(np.abs(diff))) if diff.size else 0.0
    rmse = math.sqrt(float(np.mean(diff * diff))) if diff.size else 0.0
    span = float(x.max() - x.min()) or 1.0
    return error, (math.inf if rmse == 0 else 20 * math.log10(span / rmse))


def _quillaret(signal, family, options):
    blob = codec.encode(signal, options)
    decoded = codec.decode(blob)
    error, psnr = _measure(signal, decoded)
    return Row(family, _flag(options), options, len(blob), error, psnr, decoded)


def _others(signal, bounds, progress):
    """SZ3 and zfpy at the same absolute bounds, one channel at a time."""
    rows = []
    x = np.ascontiguousarray(signal, dtype=np.float64)
    try:
        import pysz
    except ImportError:
        pysz = None
    try:
        import zfpy
    except ImportError:
        zfpy = None
    for bound in bounds:
        if pysz is not None and bound > 0:
            size, out = 0, np.empty_like(x)
            for i, row in enumerate(x):
                config = pysz.szConfig(row.shape)
                config.errorBoundMode = pysz.szErrorBoundMode.ABS
                config.absErrorBound = bound
                blob = pysz.sz.compress(row, config)[0]
                size += len(blob)
                out[i] = pysz.sz.decompress(blob, np.float64, row.shape)[0]
            rows.append(Row("SZ3", "sz3 abs %.3g" % bound, None, size, *_measure(x, out)))
        if zfpy is not None and bound > 0:
            size, out = 0, np.empty_like(x)
            for i, row in enumerate(x):
                blob = zfpy.compress_numpy(row, tolerance=bound)
                size += len(blob)
                out[i] = zfpy.decompress_numpy(blob)
            rows.append(Row("zfpy", "zfpy tolerance %.3g" % bound, None, size, *_measure(x, out)))
        progress.advance(1)
    return sorted(rows, key=lambda r: r.family)


def _flag(options):
    """The pack options that give exactly this row."""
    parts = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        parts.append(flag if value is True else "%s %s" % (flag, "%r" % value if isinstance(value, float) else value))
    return " ".join(parts)


def _three_digits_down(value):
    """A bound shown with three digits that is no looser than `value`."""
    if value <= 0:
        return 0.0
    step = 10.0 ** (math.floor(math.log10(value)) - 2)
    return float("%.3g" % (math.floor(value / step) * step))


def _collapse(rows):
    """The rows whose settings differ from an earlier row's in the method
    alone and whose result is the same (the same size and the same decoded
    samples) folded into that row's `same`. Settings that differ in more
    than the method stay apart even so: a relative and an absolute bound
    that coincide on this stretch differ on another."""
    def meaning(row):
        return {k: v for k, v in row.options.items() if k != "method"} if row.options is not None else None

    kept = []
    for row in rows:
        twin = next((k for k in kept if row.decoded is not None and k.decoded is not None and k.size == row.size
                     and meaning(k) == meaning(row)
                     and np.array_equal(k.decoded, row.decoded, equal_nan=row.decoded.dtype.kind == "f")), None)
        if twin is None:
            kept.append(row)
        else:
            twin.same.append(row.setting)
    return kept


def study(signal, target, relative, progress):
    """The rows of every setting and the recommended one for the max abs
    error `target`; `relative` is the target as a fraction of the range
    when it was asked for as one (None for an absolute target)."""
    span = float(signal.max()) - float(signal.min()) or 1.0
    settings = [("quillaret max relative error", {"max_relative_error": b}) for b in RELATIVE_BOUNDS]
    settings += [("quillaret scale (no bound)", {"scale": s}) for s in SCALES]
    mode = "max_relative_error" if relative is not None else "max_error"
    bound = {mode: relative if relative is not None else _three_digits_down(target)}
    # The encoder's own choice of method first: where the methods make no
    # difference, it is the row the others fold into.
    settings += [("quillaret at target", dict(bound, **method)) for method in
                 [{}] + [{"method": m} for m in codec.METHODS] if dict(bound, **method) not in [o for _, o in settings]]
    settings += [("quillaret lossless", {"lossless": True})]
    bounds = [b * span for b in RELATIVE_BOUNDS]
    progress.total = len(settings) + len(bounds)
    rows = []
    for family, options in settings:
        rows.append(_quillaret(signal, family, options))
        progress.advance(1)
    rows = _collapse(rows) + _others(signal, bounds, progress)
    # Only the mode asked for promises the target on the rest of the
    # recording: an absolute bound met here is a different fraction of
    # another stretch's range, and the other way round; a fixed scale met
    # the target on this stretch alone. Lossless meets any target.
    ours = [r for r in rows if r.options is not None and (mode in r.options or r.options.get("lossless"))
            and r.error <= target]
    best = min(ours, key=lambda r: r.size) if ours else None
    return rows, best


def table(rows, raw_bytes):
    lines = ["%-36s %10s %8s %12s %9s" % ("setting", "bytes", "ratio", "max error", "PSNR dB")]
    for r in rows:
        psnr = "inf" if math.isinf(r.psnr) else "%.1f" % r.psnr
        lines.append("%-36s %10d %8.2f %12.4g %9s" % (r.setting, r.size, raw_bytes / r.size, r.error, psnr))
    lines += ["%s: the same bytes count and samples with %s, shown once" % (r.setting, ", ".join(r.same))
              for r in rows if r.same]
    return "\n".join(lines)


def plot(target, fmt, signal, rows, best, rate, raw_bytes, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ((size_error, size_psnr), (wave, error)) = plt.subplots(2, 2, figsize=(12, 8))
    families = []
    for r in rows:
        if r.family not in families:
            families.append(r.family)
    for colour, family in enumerate(families):
        chosen = sorted((r for r in rows if r.family == family), key=lambda r: r.size)
        style = dict(color="C%d" % colour, label=family, marker="o" if len(chosen) > 1 else "s",
                     linestyle="-" if len(chosen) > 1 and "target" not in family else "none")
        lossy = [r for r in chosen if r.error > 0]
        if lossy:
            size_error.plot([r.error for r in lossy], [raw_bytes / r.size for r in lossy], **style)
        else:
            # Exact rows have no place on a log error axis: a level line instead.
            size_error.axhline(raw_bytes / chosen[0].size, color=style["color"], linestyle=":", label=family)
        finite = [r for r in chosen if math.isfinite(r.psnr)]
        if finite:
            size_psnr.plot([r.psnr for r in finite], [raw_bytes / r.size for r in finite], **style)
    size_error.set(xscale="log", yscale="log", xlabel="max abs error", ylabel="compression ratio",
                   title="size against max error")
    size_psnr.set(yscale="log", xlabel="PSNR (dB)", ylabel="compression ratio", title="size against PSNR")
    size_error.legend(fontsize=8)
    size_error.grid(True, which="both", alpha=0.3)
    size_psnr.grid(True, alpha=0.3)
    shown = best if best is not None else min((r for r in rows if r.decoded is not None), key=lambda r: r.error)
    n = min(signal.shape[1], 2000)
    t = np.arange(n) / rate
    wave.plot(t, signal[0, :n], label="original", linewidth=1)
    wave.plot(t, shown.decoded[0, :n], label="reconstruction", linewidth=1, alpha=0.8)
    wave.set(xlabel="time (s)", title="channel 0, %s" % shown.setting)
    wave.legend(fontsize=8)
    error.plot(t, shown.decoded[0, :n].astype(np.float64) - signal[0, :n], linewidth=1, color="tab:red")
    error.set(xlabel="time (s)", ylabel="reconstruction - original", title="error (max %.3g)" % shown.error)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(target, format=fmt, dpi=100)
    plt.close(fig)


def _channels(recording, chosen):
    """The rows to explore: every channel, or the one --channel names (by its
    name, else its number from 0)."""
    if chosen is None:
        return slice(None)
    if chosen in recording.channels:
        row = recording.channels.index(chosen)
    else:
        try:
            row = int(chosen)
        except ValueError:
            row = -1
        if not 0 <= row < len(recording.channels):
            raise UserError("%s has no channel %r (channels 0-%d: %s)" % (recording.name, chosen,
                                                                        len(recording.channels) - 1,
                                                                        ", ".join(recording.channels)))
    return slice(row, row + 1)


def run(args):
    if args.plot:
        output.check_free(args.plot, args.force)
    if store.is_store(args.input):
        recordings = [store.Stored(store.pick(store.open_group(args.input), args.input, args.array), args.input)]
    else:
        recordings = readers.open_recordings(args.input, sample_rate=args.sample_rate,
                                             channels_last=args.channels_last)
    try:
        recording = readers.choose({r.name: r for r in recordings}, args.input, args.array)
        recording = recording.physical() if args.physical else recording
        rows = _channels(recording, args.channel)
        first = int(round((args.start or 0) * recording.sample_rate))
        if not 0 <= first < recording.length:
            raise UserError("--start %g s is outside the recording" % (args.start or 0))
        count = DEFAULT_SAMPLES if args.duration is None else max(1, int(round(args.duration * recording.sample_rate)))
        signal = recording.read(first, min(recording.length, first + count))[rows]
    finally:
        for r in recordings:
            r.close()
    names = [recording.channels[i] for i in range(len(recording.channels))[rows]]
    span = float(signal.max()) - float(signal.min())
    if args.target_error is not None:
        target, relative = args.target_error, None
    else:
        relative = args.target_relative_error if args.target_relative_error is not None else 1e-3
        target = relative * (span or 1.0)
    progress = Progress(1, "exploring", quiet=args.quiet)
    try:
        rows, best = study(signal, target, relative, progress)
    finally:
        progress.close()
    raw_bytes = signal.nbytes
    if args.json:
        print(json.dumps({
            "input": args.input, "recording": recording.name, "channels": signal.shape[0], "channel_names": names,
            "samples": signal.shape[1], "dtype": str(signal.dtype), "target_error": target,
            "target_relative_error": relative,
            "rows": [{"family": r.family, "setting": r.setting, "bytes": r.size, "ratio": raw_bytes / r.size,
                      "max_error": r.error, "psnr": None if math.isinf(r.psnr) else r.psnr, "same_as": r.same}
                     for r in rows],
            "recommended": best.setting if best else None,
        }, indent=2))
    else:
        print("%s: %s, %d channel%s (%s) x %d samples (%s), range %.6g"
              % (args.input, recording.name, signal.shape[0], "" if signal.shape[0] == 1 else "s", ", ".join(names),
                 signal.shape[1], signal.dtype, span))
        print(table(rows, raw_bytes))
        asked = "max error %.4g" % target if relative is None else \
            "max relative error %g (max error %.4g here)" % (relative, target)
        if best is not None:
            print("recommended for %s: quillaret pack %s (ratio %.2f, max error %.4g)"
                  % (asked, best.setting, raw_bytes / best.size, best.error))
        else:
            print("no setting reached %s" % asked)
    if args.plot:
        with output.replaced(args.plot, args.force) as temp:
            with open(temp, "wb") as f:
                fmt = os.path.splitext(args.plot)[1].lstrip(".").lower() or "png"
                plot(f, fmt, signal, rows, best, recording.sample_rate, raw_bytes,
                     "%s (%s)" % (args.input, recording.name))
