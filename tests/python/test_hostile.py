"""decompress_signal on hostile bytes: random strings, every truncation of valid
streams, every single-bit flip of small streams, and headers that claim huge
sizes over small payloads. Each call must return a 1-D float32 array of the
header's sample count or raise ValueError, and the whole process must stay
under 512 MiB at its peak. Each family runs in a fresh interpreter so that its
peak memory is its own."""

import json
import subprocess
import sys

import pytest

PEAK_LIMIT_KIB = 512 * 1024

CHILD = r'''
import json, random, resource, struct, sys

import numpy as np
from quillaret import QuillaretCompressionOptions, compress_signal, decompress_signal

HEADER = struct.Struct("<4sH2s4sBBBBIfffI16s")
METHODS = ("cdf53", "cdf97", "db4", "sym4")
TAGS = (b"cf53", b"cf97", b"db04", b"sym4")


def stream(n, method, coder, seed=1):
    rng = np.random.default_rng(seed)
    x = np.cumsum(rng.standard_normal(n)).astype(np.float32)
    return compress_signal(x, QuillaretCompressionOptions(method, 11, "low", coder))


def header(n, levels=4, tag=b"cf97", coder=1, payload=b"", payload_len=None, scale=11):
    if payload_len is None:
        payload_len = len(payload)
    return HEADER.pack(b"QLRT", 1, b"f3", tag, levels, scale, coder, 0, n,
                       -1.0, 1.0, 0.0, payload_len, bytes(16)) + payload


def with_payload(s, payload):
    """s with its payload replaced and payload_len rewritten to match."""
    return s[:32] + struct.pack("<I", len(payload)) + s[36:52] + payload


def random_strings():
    rng = random.Random(11)
    prefixes = [b""] + [HEADER.pack(b"QLRT", 1, b"f3", t, 0, 0, 0, 0, 0, 0, 0, 0, 0, bytes(16))[:12]
                        for t in TAGS]
    valid = [stream(60, "db4", coder) for coder in ("deflate", "arans")]
    for i in range(3000):
        body = rng.randbytes(rng.randrange(0, 400))
        if i % 3 == 0:  # a valid header over a random payload
            yield with_payload(rng.choice(valid), body)
        else:
            yield rng.choice(prefixes) + body


def truncations():
    for method in METHODS:
        for coder in ("deflate", "arans"):
            s = stream(90, method, coder)
            for cut in range(len(s)):
                yield s[:cut]
                if cut >= 52:
                    yield with_payload(s, s[52:cut])


def bit_flips():
    for method, coder in (("db4", "arans"), ("cdf53", "deflate")):
        s = stream(40, method, coder, seed=5)
        for bit in range(8 * len(s)):
            damaged = bytearray(s)
            damaged[bit // 8] ^= 1 << (bit % 8)
            yield bytes(damaged)


def huge_claims():
    small = {coder: stream(60, "db4", coder)[52:] for coder in ("deflate", "arans")}
    # All-zero coefficients pack tightly: these decode to megabytes, still far
    # below what the header claims.
    zeros = np.zeros(1 << 20, np.float32)
    bombs = [compress_signal(zeros, QuillaretCompressionOptions("cdf53", 11, "low", c))[52:]
             for c in ("deflate", "arans")]
    arans_at_limit = bytes([0, 3, 0x80, 0x80, 0x80, 0x80, 0x01, 4]) + bytes([0, 0, 1, 0]) * 2
    arans_at_limit_noise = bytes([0, 8, 0x80, 0x80, 0x80, 0x80, 0x01, 0x20]) + random.Random(3).randbytes(96)
    leb_max = bytes([0, 3]) + b"\xff" * 9 + b"\x01" + bytes(8)
    payloads = [b"", small["deflate"], small["arans"], arans_at_limit, arans_at_limit_noise, leb_max]
    for n in (2**31 - 1, 2**31 - 2, 2**30, 2**28 + 3):
        for tag in TAGS:
            for levels in (1, 8, 10):
                for coder in (0, 1):
                    for payload in payloads:
                        yield header(n, levels, tag, coder, payload)
    for tag in (b"cf53", b"sym4"):
        for levels in (1, 10):
            for coder in (0, 1):
                for payload in bombs:
                    yield header(2**31 - 1, levels, tag, coder, payload)
    for n in (2**31 - 1, 2**32 - 1, 0, 60):
        yield header(n, payload=small["arans"], payload_len=0xFFFFFFFF)
        for levels in (0, 11, 255):
            yield header(n, levels, payload=small["arans"])
        for scale in (0, 5, 13, 255):
            yield header(n, 8, scale=scale, payload=small["arans"])


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB on Linux


def outcome(data):
    """'array' or 'ValueError' when decompress_signal behaved, else what went wrong."""
    try:
        out = decompress_signal(data)
    except ValueError as e:
        return "ValueError" if str(e) else "ValueError without a message"
    except BaseException as e:
        return type(e).__name__ + ": " + str(e)
    claimed = struct.unpack_from("<I", data, 16)[0] if len(data) >= 52 else None
    if isinstance(out, np.ndarray) and out.dtype == np.float32 and out.ndim == 1 and out.shape[0] == claimed:
        return "array"
    return "returned %r of shape %r, header says %r" % (type(out).__name__, getattr(out, "shape", None), claimed)


def main(family, limit_kib):
    outcomes = {"array": 0, "ValueError": 0}
    violations = []
    for data in globals()[family]():
        result = outcome(data)
        if result in outcomes:
            outcomes[result] += 1
        else:
            violations.append((data.hex(), result))
        if peak_kib() >= limit_kib:  # stop at the first call that went over
            violations.append((data.hex(), "peak memory %d KiB" % peak_kib()))
            break
    print(json.dumps({"outcomes": outcomes, "violations": violations[:5], "peak_kib": peak_kib()}))


main(sys.argv[1], int(sys.argv[2]))
'''


@pytest.mark.parametrize("family", ["random_strings", "truncations", "bit_flips", "huge_claims"])
def test_hostile_streams_are_refused_or_decoded_within_bounded_memory(family):
    child = subprocess.run([sys.executable, "-c", CHILD, family, str(PEAK_LIMIT_KIB)],
                           capture_output=True, text=True, timeout=600)
    assert child.returncode == 0, child.stderr[-4000:]
    report = json.loads(child.stdout.strip().splitlines()[-1])
    assert report["violations"] == []
    assert report["outcomes"]["ValueError"] > 0
    assert report["peak_kib"] < PEAK_LIMIT_KIB, report
