"""Memory running out inside a call becomes a Python exception; the host process lives on."""

import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="needs RLIMIT_AS and /proc")

# Caps the address space a few MiB above what the process already maps, so the
# call's first large allocation (the float32 copy of float64 input, the
# codec's working signal, the decoded samples) fails inside the C++ code.
SCRIPT = textwrap.dedent(
    """
    import resource
    import numpy as np
    import quillaret

    wide = np.sin(np.arange(1 << 21) * 0.001)
    narrow = wide.astype(np.float32)
    if CALL == "float64":
        call = lambda: quillaret.compress_signal(wide)
    elif CALL == "float32":
        call = lambda: quillaret.compress_signal(narrow)
    else:
        # Made by the test, not here: a large call in this process would
        # leave freed memory mapped for the decoder to reuse under the cap.
        stream = open(STREAM, "rb").read()
        call = lambda: quillaret.decompress_signal(stream)

    mapped = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (4 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        call()
    except MemoryError as error:
        print("MemoryError:", error)
    """
)

# What each call's MemoryError names: the first large allocation under the cap.
SAYS = {
    "float64": "the float32 copy of the float64 samples",
    "float32": "the working memory to compress 2097152 samples",
    "decompress": "the working memory to decompress",
}


@pytest.mark.parametrize("call", ["float64", "float32", "decompress"])
def test_allocation_failure_raises_memory_error(call, tmp_path):
    import numpy as np
    import quillaret

    stream = tmp_path / "stream.qlrt"
    # A DEFLATE stream: the aRANS decoder reports a refused reservation as
    # its own length error, a ValueError, by design.
    deflate = quillaret.QuillaretCompressionOptions(coder="deflate")
    stream.write_bytes(quillaret.compress_signal(np.sin(np.arange(1 << 21) * 0.001).astype(np.float32), deflate))
    script = f"CALL = {call!r}\nSTREAM = {str(stream)!r}\n" + SCRIPT
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.startswith("MemoryError: Out of memory: can't allocate " + SAYS[call]), result.stdout


# The aRANS encoder's output buffer follows what it codes: with 256 MiB of
# address space beyond what the process maps (four times the signal), a
# 64 MiB signal compresses with the default coder as it does with DEFLATE.
# Reserving for the coder's worst case took more than 512 MiB.
BIG_SCRIPT = textwrap.dedent(
    """
    import resource
    import numpy as np
    import quillaret

    t = np.arange(1 << 24, dtype=np.float32)
    x = np.sin(t * np.float32(0.001)) + np.float32(0.01) * np.sin(t * np.float32(0.37))
    del t
    mapped = next(int(line.split()[1]) * 1024 for line in open("/proc/self/status") if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
    stream = quillaret.compress_signal(x, quillaret.QuillaretCompressionOptions(coder=CODER))
    print(len(stream))
    """
)


@pytest.mark.parametrize("coder", ["auto", "deflate"])
def test_large_signal_compresses_within_a_modest_address_space(coder):
    script = f"CODER = {coder!r}\n" + BIG_SCRIPT
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert int(result.stdout) > 52
