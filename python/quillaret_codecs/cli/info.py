"""quillaret info: what a packed store, a frame or a stream holds."""

import json
import os

import numpy as np

from . import codec, store
from .errors import UserError


def store_report(path):
    group = store.open_group(path)
    recordings = []
    for name, array in store.arrays(group).items():
        attrs = dict(array.attrs)
        rate = float(attrs.get("sample_rate") or 0) or None
        stored = store.stored_bytes(array)
        config = codec.array_config(array)
        recordings.append({
            "name": name,
            "channels": array.shape[0],
            "samples": array.shape[1],
            "sample_rate": rate,
            "duration": array.shape[1] / rate if rate else None,
            "dtype": str(array.dtype),
            "chunk_samples": array.chunks[1],
            "codec": config,
            "error_bound": codec.describe(config) if config is not None else "not quillaret-coded",
            "raw_bytes": int(array.nbytes),
            "stored_bytes": stored,
            "ratio": array.nbytes / stored if stored else None,
            "start_time": attrs.get("start_time"),
            "channel_names": attrs.get("channel_names"),
            "units": attrs.get("units"),
            "source": attrs.get("source"),
        })
    return {"kind": "store", "path": path, "zarr_format": group.metadata.zarr_format, "recordings": recordings}


def blob_report(path):
    try:
        size = os.path.getsize(path)
        if size == 0:
            raise UserError("%s: the file is empty" % path)
        # Mapped, not read: only the header and tables are touched.
        blob = np.memmap(path, dtype=np.uint8, mode="r")
    except OSError as failure:
        raise UserError("%s: %s" % (path, failure.strerror or failure)) from None
    try:
        kind, fields = codec.blob_info(blob)
    except UserError as failure:
        raise UserError("%s: %s" % (path, failure)) from None
    return {"kind": kind, "path": path, "bytes": size, **fields}


def report(path):
    if not os.path.exists(path):
        raise UserError("%s: no such file or directory" % path)
    if store.is_store(path):
        return store_report(path)
    return blob_report(path)


def _text(value):
    if isinstance(value, float):
        return "%.6g" % value
    if isinstance(value, (list, tuple)):
        return ", ".join(_text(v) for v in value)
    if isinstance(value, dict):
        return ", ".join("%s=%s" % (k, _text(v)) for k, v in value.items())
    return str(value)


def render(info):
    if info["kind"] != "store":
        lines = ["%s: quillaret %s" % (info["path"], info["kind"])]
        lines += ["  %-16s %s" % (k, _text(v)) for k, v in info.items() if k not in ("kind", "path")]
        return "\n".join(lines)
    lines = ["%s: Zarr format %d store, %d recording%s" % (info["path"], info["zarr_format"],
                                                          len(info["recordings"]),
                                                          "" if len(info["recordings"]) == 1 else "s")]
    for r in info["recordings"]:
        source = r["source"] or {}
        lines.append("  %s" % r["name"])
        rows = [
            ("source", "%s (%s)" % (source.get("file"), source.get("format")) if source else "-"),
            ("channels", "%d: %s" % (r["channels"], _text(r["channel_names"] or []))),
            ("units", _text(r["units"] or [])),
            ("samples", "%d at %s Hz (%s s)" % (r["samples"], _text(r["sample_rate"]), _text(r["duration"]))),
            ("start", r["start_time"] or "-"),
            ("dtype", r["dtype"]),
            ("chunks", "%d samples" % r["chunk_samples"]),
            ("settings", _text({k: v for k, v in (r["codec"] or {}).items() if v is not None and v is not False})),
            ("error bound", r["error_bound"]),
            ("size", "%d bytes stored, %d raw%s" % (r["stored_bytes"] or 0, r["raw_bytes"],
                                                   ", ratio %.2f" % r["ratio"] if r["ratio"] else "")),
        ]
        lines += ["    %-12s %s" % row for row in rows]
    return "\n".join(lines)


def run(args):
    info = report(args.file)
    print(json.dumps(info, indent=2, default=str) if args.json else render(info))
