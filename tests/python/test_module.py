"""The module object, its functions and its class as Python sees them."""

import inspect
import shutil
import subprocess
import sys

import pytest

import quillaret

NAMES = ["QuillaretCompressionOptions", "compress_signal", "decompress_signal"]
ON_CPYTHON = sys.implementation.name == "cpython"


def test_all_lists_the_three_names_in_order():
    assert type(quillaret.__all__) is list
    assert quillaret.__all__ == NAMES


# What the import system itself sets on every extension module.
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_module_has_no_other_attributes():
    assert set(vars(quillaret)) == IMPORT_ATTRIBUTES | {"__all__", *NAMES}
    # __all__ is made by the first addition, before the attribute itself.
    assert [name for name in vars(quillaret) if name not in IMPORT_ATTRIBUTES] == ["__all__", *NAMES]
    assert quillaret.__doc__ == ""


EMPTY = inspect.Parameter.empty


@pytest.mark.parametrize(
    "function, signature, parameters, description",
    [
        (
            quillaret.compress_signal,
            "(data, options=None)",
            [("data", EMPTY), ("options", None)],
            "Compress a 1-D float32 **or** float64 NumPy array into Quillaret `bytes`.\n"
            "\n"
            "float64 input is downcast to float32 before compression (the codec works in\n"
            "f32 internally and always reconstructs f32 on decompress).",
        ),
        (
            quillaret.decompress_signal,
            "(data)",
            [("data", EMPTY)],
            "Decompress a Quillaret bytes object into a 1-D float32 NumPy array.",
        ),
    ],
)
def test_functions_are_builtins_with_text_signatures(function, signature, parameters, description):
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__module__ == "quillaret"
    assert function.__text_signature__ == signature
    assert function.__doc__ == description
    if ON_CPYTHON:  # PyPy's built-in functions have no __self__ at all
        assert function.__self__ is quillaret
    found = inspect.signature(function).parameters.values()
    assert [(p.name, p.default) for p in found] == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in found)


def test_options_class_reports_only_its_signature():
    cls = quillaret.QuillaretCompressionOptions
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == "QuillaretCompressionOptions"
    assert cls.__text_signature__ == '(method="cdf97", scale=11, cutoff="low", coder=None)'
    assert not cls.__doc__
    assert cls.__bases__ == (object,)
    parameters = inspect.signature(cls).parameters.values()
    assert [(p.name, p.default) for p in parameters] == [
        ("method", "cdf97"),
        ("scale", 11),
        ("cutoff", "low"),
        ("coder", None),
    ]


def test_options_class_cannot_be_subclassed():
    with pytest.raises(TypeError):

        class Derived(quillaret.QuillaretCompressionOptions):
            pass


@pytest.mark.parametrize("name", ["method", "scale", "cutoff", "coder", "anything", "__dict__"])
def test_options_instances_expose_and_accept_no_attributes(name):
    options = quillaret.QuillaretCompressionOptions()
    with pytest.raises(AttributeError):
        getattr(options, name)
    with pytest.raises(AttributeError):
        setattr(options, name, 1)
    with pytest.raises(AttributeError):
        delattr(options, name)
    # Whatever a host lets object.__setattr__ do, nothing becomes readable.
    try:
        object.__setattr__(options, name, 1)
    except (AttributeError, TypeError):
        pass
    with pytest.raises(AttributeError):
        getattr(options, name)
    with pytest.raises(TypeError):
        vars(options)


@pytest.mark.skipif(not ON_CPYTHON, reason="PyPy gives every object of an extension type weak-reference support")
def test_options_instances_refuse_weak_references():
    import weakref

    with pytest.raises(TypeError):
        weakref.ref(quillaret.QuillaretCompressionOptions())


def test_options_instances_use_identity_equality_and_hashing():
    first = quillaret.QuillaretCompressionOptions()
    second = quillaret.QuillaretCompressionOptions()
    assert first == first and first != second
    assert hash(first) == hash(first)


def test_module_file_exports_only_its_init_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", quillaret.__file__], check=True, capture_output=True, text=True
    ).stdout
    exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert exported == {"PyInit_quillaret"}


def test_reimporting_reuses_the_options_class():
    import importlib

    # Importing again after dropping the module from sys.modules runs the
    # module's initialisation a second time on a new module object.
    original = sys.modules.pop("quillaret")
    try:
        again = importlib.import_module("quillaret")
    finally:
        sys.modules["quillaret"] = original
    assert again is not quillaret
    assert again.QuillaretCompressionOptions is quillaret.QuillaretCompressionOptions
    assert again.__all__ == NAMES


# Run in a fresh process with the main interpreter holding the module, as a
# host embedding both would: a second interpreter must be refused the module
# rather than handed the first one's process-wide class objects.
SUBINTERPRETER_SCRIPT = """
import quillaret
try:
    import _interpreters as interpreters  # 3.13
except ImportError:
    import _xxsubinterpreters as interpreters  # 3.12
code = '''
try:
    import quillaret
except ImportError as error:
    print("ImportError:", error, flush=True)
else:
    print("imported", flush=True)
'''
interp = interpreters.create()
try:
    interpreters.run_string(interp, code)
finally:
    interpreters.destroy(interp)
"""


@pytest.mark.skipif(
    not ON_CPYTHON or sys.version_info < (3, 12), reason="the host declares sub-interpreter support from CPython 3.12"
)
def test_sub_interpreters_are_refused_the_module():
    result = subprocess.run([sys.executable, "-c", SUBINTERPRETER_SCRIPT], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("ImportError:"), result.stdout
    assert "quillaret" in result.stdout and "subinterpreters" in result.stdout
