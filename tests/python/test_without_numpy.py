"""NumPy bound on first use: the module without NumPy, and the multiarray module the C API comes from."""

import subprocess
import sys
import textwrap

import pytest

HIDERS = {
    "absent": "sys.modules['numpy'] = None",
    "not-found": textwrap.dedent(
        """
        class HideNumpy:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    ASKED.append(name)
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None
        sys.meta_path.insert(0, HideNumpy())
        """
    ),
    "broken": "import types; sys.modules['numpy'] = types.ModuleType('numpy')",
}

CHECKS = textwrap.dedent(
    """
    before = sys.modules.get("numpy")
    import quillaret
    assert sys.modules.get("numpy") is before and not ASKED, "importing reached for NumPy"
    from quillaret import QuillaretCompressionOptions, compress_signal, decompress_signal

    assert quillaret.__all__ == ["QuillaretCompressionOptions", "compress_signal", "decompress_signal"]

    def raised(call):
        try:
            call()
        except BaseException as error:
            return error
        raise AssertionError("no exception")

    internal = None
    for data in ([1.0, 2.0], None, "text", object(), b"\\x00" * 8):
        for options in (None, QuillaretCompressionOptions(), QuillaretCompressionOptions("db4", 8)):
            error = raised(lambda: compress_signal(data, options))
            assert not isinstance(error, Exception), repr(error)
            assert type(error).__bases__ == (BaseException,), type(error).__mro__
            assert str(error).startswith("Failed to access NumPy array API capsule"), str(error)
            internal = internal or type(error)
            assert type(error) is internal  # one class for the whole process

    # Binding and the options check come before NumPy is needed.
    error = raised(lambda: compress_signal())
    assert type(error) is TypeError, repr(error)
    error = raised(lambda: compress_signal([1.0], 5))
    assert type(error) is TypeError and str(error).startswith("argument 'options': "), repr(error)

    # decompress_signal needs NumPy only to build its result.
    error = raised(lambda: decompress_signal(b"ABCD" + bytes(48)))
    assert type(error) is ValueError, repr(error)
    assert str(error) == "Magic should be 'QLRT' but it was 'ABCD'", str(error)
    error = raised(lambda: decompress_signal(bytearray(4)))
    assert type(error) is TypeError, repr(error)
    error = raised(lambda: decompress_signal(bytes.fromhex(VALID_STREAM)))
    assert type(error) is internal, repr(error)

    # A plain "except Exception" does not swallow it.
    try:
        try:
            compress_signal([1.0])
        except Exception:
            raise AssertionError("caught as Exception")
    except BaseException as error:
        assert type(error) is internal
    print("checked")
    """
)


@pytest.mark.parametrize("hider", sorted(HIDERS))
def test_module_without_numpy(hider, signal):
    from quillaret import compress_signal

    valid_stream = compress_signal(signal).hex()
    script = "import sys\nASKED = []\n" + HIDERS[hider] + f"\nVALID_STREAM = {valid_stream!r}\n" + CHECKS
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.strip() == "checked"


def test_import_does_not_load_numpy():
    script = "import sys, quillaret; print('numpy' in sys.modules)"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


# The C API table comes from numpy._core.multiarray on NumPy 2 and later and
# from numpy.core.multiarray before that. Both names are replaced by stand-ins
# over the real module that record which one gave up its _ARRAY_API; a faked
# __version__ steers the choice either way whatever NumPy is installed.
CHOICE = textwrap.dedent(
    """
    import importlib, sys, types
    import numpy
    real_major = numpy.lib.NumpyVersion(numpy.__version__).major
    real = importlib.import_module("numpy._core.multiarray" if real_major >= 2 else "numpy.core.multiarray")
    if FAKE_VERSION is not None:
        numpy.__version__ = FAKE_VERSION
    READ = []

    def stand_in(name):
        module = types.ModuleType(name)

        def __getattr__(attribute):
            if not attribute.startswith("__"):  # the import system probes dunders
                READ.append((name, attribute))
            return getattr(real, attribute)

        module.__getattr__ = __getattr__
        return module

    for name in ("numpy._core.multiarray", "numpy.core.multiarray"):
        sys.modules[name] = stand_in(name)

    import numpy as np
    import quillaret
    data = np.linspace(0.0, 1.0, 64, dtype=np.float32)
    assert quillaret.decompress_signal(quillaret.compress_signal(data)).shape == (64,)
    quillaret.compress_signal(data)
    print(real_major, READ)
    """
)


@pytest.mark.parametrize("fake_version", [None, "1.26.4", "1.22.0", "2.0.2", "2.3.0rc1"])
def test_c_api_comes_from_the_multiarray_module_of_the_numpy_major(fake_version):
    script = f"FAKE_VERSION = {fake_version!r}\n" + CHOICE
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    real_major, read = result.stdout.split(" ", 1)
    major = int(real_major) if fake_version is None else int(fake_version.split(".")[0])
    expected = "numpy._core.multiarray" if major >= 2 else "numpy.core.multiarray"
    # Bound once, on first use, and kept.
    assert read.strip() == repr([(expected, "_ARRAY_API")])
