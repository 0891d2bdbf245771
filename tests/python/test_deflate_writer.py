"""Which library wrote a DEFLATE payload. The two builds write different bytes
(both decode the same), so this checks the build the run names in
QUILLARET_DEFLATE_WRITER ("libdeflate" or "zlib", as tools/test sets it) and
is skipped when the run names none: zlib at level 6 rewrites the very bytes of
a payload zlib wrote, and not those of one libdeflate wrote."""

import os
import struct
import zlib

import pytest

from quillaret import QuillaretCompressionOptions, compress_signal

WRITER = os.environ.get("QUILLARET_DEFLATE_WRITER")
HEADER_SIZE = 52


@pytest.mark.skipif(WRITER is None, reason="the run does not say which writer the build has")
def test_payload_comes_from_the_configured_writer(signal):
    assert WRITER in ("libdeflate", "zlib")
    stream = compress_signal(signal, QuillaretCompressionOptions(coder="deflate"))
    (payload_len,) = struct.unpack_from("<I", stream, 32)
    assert stream[14] == 0 and len(stream) == HEADER_SIZE + payload_len  # coder 0: raw DEFLATE
    payload = stream[HEADER_SIZE:]

    inflater = zlib.decompressobj(wbits=-15)
    coefficients = inflater.decompress(payload)
    assert inflater.eof and not inflater.unused_data and len(coefficients) >= 2 * signal.size
    rewriter = zlib.compressobj(6, zlib.DEFLATED, -15)
    assert (rewriter.compress(coefficients) + rewriter.flush() == payload) == (WRITER == "zlib")
