"""The stream the C example wrote (WORK_DIR/roundtrip.qlrt) is, byte for
byte, what quillaret.compress_signal makes of the same samples."""

import sys
from pathlib import Path

import numpy as np

import quillaret

work = Path(sys.argv[1])
samples = np.fromfile(work / "samples.f32", dtype="<f4")
stream = (work / "roundtrip.qlrt").read_bytes()
expected = quillaret.compress_signal(samples)
print("%d samples, %d bytes: %s" % (samples.size, len(stream), "same" if stream == expected else "DIFFERENT"))
sys.exit(0 if stream == expected else 1)
